// A/B slot management: whether the device uses slots, the current slot, slot-qualified
// partition labels, the A/B metadata kept in memory and the answers to the fastboot slot
// queries.
#pragma once

#include "avb/ab/avb_ab_flow.h"
#include "avb/ab/avb_ab_metadata.h"
#include "efi/efi.h"

// Builds the suffixes, decides whether slots are in use (a "boot" partition with a slot
// suffix exists) and loads the A/B metadata from "misc", resetting it when its magic is
// wrong. Always EFI_SUCCESS: problems disable slot management or fall back to defaults.
EFI_STATUS slot_init();
// The module's exit: frees the operations table and forgets the slots, the record and
// the current slot, as at load.
void slot_exit();
// Re-evaluates the partition scheme (after the partition table changed) and writes fresh
// default A/B metadata. Always EFI_SUCCESS.
EFI_STATUS slot_reset();
// Reads the metadata at start-up and chooses the current slot: the one with the higher
// priority, "_a" on a tie. A preferred slot with no tries left that never booted is first
// cleared in "misc", so the choice then falls on the slot the record prefers after that.
// Always EFI_SUCCESS.
EFI_STATUS slot_load_current();
// True when slot management is enabled.
bool use_slot();

// How many of label+"_a" and label+"_b" exist: 0, 1 or 2 (label+"_b" only counts when
// label+"_a" exists). Lookup failures other than "not found" are logged and give 0.
UINTN slot_get_count(const CHAR16* label);
// The label with the current slot's suffix for a slotted partition (the current slot as
// get_active_slot gives it), the label itself for an unslotted one or when slots are off,
// null for a null label. A built label lives in a shared buffer that stays valid until
// the next call that builds one; a label too long for it gives "".
const CHAR16* slot_label(const CHAR16* label);
// The label without its "_a" or "_b" suffix (in a shared buffer), the label itself when
// slots are off or the label is null; null when the label has no slot suffix.
const CHAR16* slot_base(const CHAR16* label);

// The current suffix ("_a" or "_b"); null only when slots are off. When none is known yet
// it becomes the one the record in "misc" prefers (the higher priority, "_a" on a tie, a
// damaged record read as the default one), found without writing anything.
const char* get_active_slot();
// Makes "_a" or "_b" current by the suffix's second character; other texts (and null)
// clear it.
void slot_set_active_cached(const char* suffix);
// Makes a slot active in the metadata and current. "a"/"b" stand for "_a"/"_b".
// EFI_NOT_FOUND when slots are off or the suffix names no slot.
EFI_STATUS slot_set_active(const char* suffix);

// The number of slots: 2 with *suffixes the list {"_a", "_b"} when slots are in use,
// else 0 with *suffixes null.
UINTN slot_get_suffixes(const char* const** suffixes);
// The slot's record after a fresh read of "misc" that never writes (a damaged record reads
// as the default one; a failed read gives the record last known); null (logged) when
// slots are off or the suffix is not exactly "_a" or "_b".
const AvbABSlotInfo* slot_get_metadata(const char* suffix);
// Fastboot answers for a slot suffix: "yes"/"no" for a successful boot and for priority
// 0, the tries remaining as one decimal digit (null when 10 or more); null whenever
// slot_get_metadata gives null.
const char* slot_is_successful(const char* suffix);
const char* slot_is_unbootable(const char* suffix);
const char* slot_retry_count(const char* suffix);

// Told by the flash code after "system", "vendor" or "oem" was written; no effect,
// EFI_SUCCESS.
EFI_STATUS slot_partition_written(bool flag);

// The slot-management A/B operations table for avb_ab_flow (null while slots are off or
// no operations table could be made).
AvbABMetadataOps* slot_get_ab_ops();
