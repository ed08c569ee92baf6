// A/B slot management: whether the device uses slots, the current slot, and the A/B
// metadata operations that the verified A/B flow uses.
#pragma once

#include "avb/ab/avb_ab_flow.h"
#include "efi/efi.h"

// Decides whether slots are in use and loads the A/B metadata (always EFI_SUCCESS).
EFI_STATUS slot_init();
// Reads the A/B metadata and chooses the current slot (always EFI_SUCCESS).
EFI_STATUS slot_load_current();
// Makes "_a" or "_b" current by the suffix's second character; other texts clear it.
void slot_set_active_cached(const char* suffix);
// The slot-management A/B operations table for avb_ab_flow (null while slots are off).
AvbABMetadataOps* slot_get_ab_ops();
