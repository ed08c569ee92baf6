// Boot targets: what the machine should do next, their names, and the reboot, halt and
// pause operations. The loader never boots a target itself: it records the target's name
// in "LoaderEntryOneShot" and resets; the host firmware boots it. Also the two
// notifications to the platform's I/O controller (IOC).
#pragma once

#include "efi/efi.h"
#include "efi/protocols.h"

enum boot_target : INT32 {
  TARGET_NONE = -1,
  NORMAL_BOOT = 0,
  FASTBOOT = 1,
  RECOVERY = 3,
  CRASHMODE = 4,
  DNX = 5,
  ESP_BOOTIMAGE = 6,
  ESP_EFI_IMAGE = 7,
  RAM_BOOTIMAGE = 8,
  CHARGER = 9,
  POWER_OFF = 10,
  EXIT_SHELL = 11,
};

// The target a text names ("boot", "bootloader", "recovery" ...; compared exactly);
// TARGET_NONE for any other text or null.
boot_target name_to_boot_target(const CHAR16* name);

// The name recorded in "LoaderEntryOneShot" for a target ("" for NORMAL_BOOT,
// "bootloader" for FASTBOOT ...), or null for a target without a name.
const CHAR16* boot_target_name(boot_target target);

// Records the target's name and resets with reset_type; does not return for a target with
// a name. EFI_UNSUPPORTED for a value outside 0..11, for 2 and for targets without a name.
EFI_STATUS reboot_to_target(boot_target target, EFI_RESET_TYPE reset_type);

// Writes name (when given) to "LoaderEntryOneShot" and resets. Never returns: a failed
// write pauses 30 seconds and powers off; a reset that returns loops for ever.
[[noreturn]] void reboot(const CHAR16* name, EFI_RESET_TYPE reset_type);

// Powers the machine off; loops for ever if that returns.
[[noreturn]] void halt_system();

// Waits seconds with the boot service Stall.
void pause(UINTN seconds);

// The I/O controller's protocol (efi/protocols.h), which the platform may offer; the
// loader only consumes it.
extern EFI_GUID ioc_uefi_protocol_guid;

// Tells the I/O controller that the loader is ready (once per entry into fastboot mode).
// The protocol lookup's status when the platform has no IOC, else SetCmReady's status.
EFI_STATUS notify_ioc_ready();

// Asks the I/O controller to hold off its heartbeat timeout for seconds. Fails silently
// (the lookup's status) when the platform has no IOC.
EFI_STATUS suppress_ioc_heartbeat(UINT32 seconds);
