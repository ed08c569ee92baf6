// Flashing lock and unlock: "flashing" in the main command list dispatches into the
// flashing list.
#pragma once

#include "efi/efi.h"

// Publishes the lock variables and registers the flashing sub-commands, then "flashing"
// in the main list. The first failure is returned.
EFI_STATUS fastboot_flashing_init();
// Frees the flashing list.
void fastboot_flashing_free();
// Publishes "secure" and "unlocked" from the lock state, then the device-information
// variables. The first failure is returned.
EFI_STATUS publish_lock_vars();
