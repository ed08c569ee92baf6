// The OEM commands: "oem" in the main command list dispatches into the OEM list.
#pragma once

#include "efi/efi.h"

// Publishes the OEM variables and registers the OEM sub-commands, then "oem" in the main
// list. The first failure is returned.
EFI_STATUS fastboot_oem_init();
// Frees the OEM list.
void fastboot_oem_free();
