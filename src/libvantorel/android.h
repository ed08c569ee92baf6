// The Android boot image and the kernel handover.
#pragma once

#include "avb/ab/avb_ab_flow.h"
#include "efi/efi.h"
#include "libvantorel/targets.h"

// Starts the kernel of the Android boot image in memory with the command line built from
// the image, the settings, the verification data (may be null) and the host words
// (host_cmdline, may be null). Does not return on success.
EFI_STATUS android_image_start_buffer(EFI_HANDLE parent, void* image, boot_target target,
                                      UINT8 boot_state, AvbSlotData* slot_data,
                                      const char* host_cmdline);

// Checks the result of the verified A/B flow and derives *boot_state from it.
// EFI_INVALID_PARAMETER without data or boot state.
EFI_STATUS get_avb_flow_result(AvbSlotData* slot_data, bool allow_verification_error,
                               AvbABFlowResult flow_result, UINT8* boot_state);
