// The crash-mode debug bridge engine.
#pragma once

#include "efi/efi.h"
#include "libvantorel/targets.h"

// Registers the ADB transports and starts one.
EFI_STATUS adb_init();
// One polling step.
EFI_STATUS adb_run();
// The boot target the host chose (TARGET_NONE until then).
boot_target adb_get_boot_target();
void adb_set_boot_target(boot_target target);
// Closes every socket and stops the transport (EFI_SUCCESS).
EFI_STATUS adb_exit();
