// The kernel command line of a verified slot: the options that tell the Android system
// how the slot was verified, the dm-verity error mode, and the partition GUIDs that
// replace their placeholders.
#pragma once

#include "avb/lib/avb_slot_verify.h"
#include "avb/lib/avb_vbmeta_image.h"
#include "avb/lib/uefi_avb_ops.h"

#include <cstdint>

// The slot's cmdline becomes old + " " + key + "=" + value (key + "=" + value when there
// was none or it was empty). False when the new string cannot be allocated; the old one
// is then kept.
bool cmdline_append_option(AvbSlotData* slot_data, const char* key, const char* value);

// Appends the verification options in their fixed order (vbmeta device, library version,
// device state, digest name, total size and digest of slot_data's vbmeta images,
// invalidate-on-error, verity mode) and fills in "$(ANDROID_VERITY_MODE)" unless the
// top-level header disables the hashtree. OK; ERROR_OOM when an append fails; ERROR_IO
// when the device state cannot be read.
AvbSlotVerifyResult cmdline_append_options(AvbOps* ops, AvbSlotData* slot_data,
                                           const AvbVBMetaHeader* toplevel_header,
                                           uint32_t toplevel_algorithm_type,
                                           AvbVerityErrorMode verity_error_mode);

// A new string: cmdline with the unique GUIDs of "system", "boot" and "vbmeta" (or "boot"
// when vbmeta_in_boot), each with ab_suffix, in place of their placeholders. Null when a
// name with its suffix does not fit 31 characters, a GUID cannot be read (a missing
// partition included) or memory runs out.
char* cmdline_substitute(AvbOps* ops, const char* cmdline, const char* ab_suffix,
                         bool vbmeta_in_boot);
