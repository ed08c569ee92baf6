// The fastboot protocol engine.
#pragma once

#include "efi/efi.h"
#include "libvantorel/targets.h"

// One fastboot run: sets the engine up, serves the host until a handler stops it and
// hands out what the host asked for. *target is set to TARGET_NONE at entry and receives
// the run's target if one was chosen; the images (heap copies owned by the caller) and
// the size are written only when the run ends normally. EFI_INVALID_PARAMETER for a null
// argument.
EFI_STATUS fastboot_start(void** bootimage, void** efiimage, UINTN* imagesize,
                          boot_target* target);
