// Settings kept in EFI variables, and the loader's variable helpers.
#pragma once

#include "efi/efi.h"

// The build's boot-loader version text (a build-time constant).
#ifndef VANTOREL_BOOTLOADER_VERSION
#define VANTOREL_BOOTLOADER_VERSION "Fastboot-vQRT-1.0-userdebug"
#endif

extern EFI_GUID fastboot_guid;
extern EFI_GUID loader_guid;

// Writes a variable with boot-services access, plus non-volatile and runtime access when
// asked. An existing variable with other attributes is deleted first. A size of 0 deletes
// the variable. Returns the status of the write, of a failed attribute read, or of a
// failed delete ("Couldn't clear EFI variable: %r\n"); EFI_OUT_OF_RESOURCES without memory.
EFI_STATUS set_efi_variable(EFI_GUID* guid, const CHAR16* name, UINTN size, const void* data,
                            BOOLEAN non_volatile, BOOLEAN runtime);
// Writes text with its NUL as CHAR16 ((length + 1) * 2 bytes); a null text deletes.
EFI_STATUS set_efi_variable_str(EFI_GUID* guid, const CHAR16* name, BOOLEAN non_volatile,
                                BOOLEAN runtime, const CHAR16* text);
// The caller releases *data with FreePool. attributes may be null.
EFI_STATUS get_efi_variable(EFI_GUID* guid, const CHAR16* name, UINTN* size, void** data,
                            UINT32* attributes);
// A stored ASCII text ending in NUL, widened to a new CHAR16 pool string; null when
// absent or malformed. The caller releases it with FreePool.
CHAR16* get_efi_variable_str(EFI_GUID* guid, const CHAR16* name);
// A stored CHAR16 text (non-zero even size, last character NUL) as a new pool string;
// null when absent or malformed. The caller releases it with FreePool.
CHAR16* get_efi_variable_str16(EFI_GUID* guid, const CHAR16* name);
// The first byte of a variable; EFI_NOT_FOUND when it is absent or empty.
EFI_STATUS get_efi_variable_byte(EFI_GUID* guid, const CHAR16* name, UINT8* byte);
// Deletes a variable; an absent one counts as success.
EFI_STATUS del_efi_variable(EFI_GUID* guid, const CHAR16* name);

BOOLEAN get_off_mode_charge();
EFI_STATUS set_off_mode_charge(BOOLEAN flag);
EFI_STATUS set_crash_event_menu(BOOLEAN flag);
EFI_STATUS set_slot_fallback(BOOLEAN flag);
EFI_STATUS set_watchdog_counter_max(UINT8 value);
BOOLEAN get_disable_watchdog();

// The reboot reason the host firmware left ("LoaderEntryRebootReason"), at most 63
// characters, cached; null when there is none.
const CHAR16* get_reboot_reason();
EFI_STATUS set_reboot_reason(const CHAR16* text);

// Deletes every variable under loader_guid and fastboot_guid except "OEMLock"
// (fastboot_guid) and "VantorelLogs" (loader_guid).
EFI_STATUS erase_loader_variables();

// "<BIOS version>_Fastboot-vQRT-1.0-userdebug" made safe and lower case; computed once.
const char* get_bootloader_version();
// The SMBIOS serial number cleaned up, or "00badbios00badbios00"; computed once.
const char* get_serial_number();
// An SMBIOS text by structure type and field offset, or "N/A" when missing.
const char* smbios_get_string(UINT8 type, UINT8 field_offset);

// The module's exit: forgets the setting caches, the reboot reason, the version and the
// serial number, as at load.
void vars_exit();
