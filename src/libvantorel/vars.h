// Settings kept in EFI variables, and the loader's variable helpers.
#pragma once

#include "efi/efi.h"

extern EFI_GUID fastboot_guid;
extern EFI_GUID loader_guid;

EFI_STATUS set_efi_variable(EFI_GUID* guid, const CHAR16* name, UINTN size, const void* data,
                            BOOLEAN non_volatile, BOOLEAN runtime);
EFI_STATUS set_efi_variable_str(EFI_GUID* guid, const CHAR16* name, BOOLEAN non_volatile,
                                BOOLEAN runtime, const CHAR16* text);
// The caller releases *data with FreePool. attributes may be null.
EFI_STATUS get_efi_variable(EFI_GUID* guid, const CHAR16* name, UINTN* size, void** data,
                            UINT32* attributes);
CHAR16* get_efi_variable_str(EFI_GUID* guid, const CHAR16* name);
CHAR16* get_efi_variable_str16(EFI_GUID* guid, const CHAR16* name);
EFI_STATUS get_efi_variable_byte(EFI_GUID* guid, const CHAR16* name, UINT8* byte);
EFI_STATUS del_efi_variable(EFI_GUID* guid, const CHAR16* name);

BOOLEAN get_off_mode_charge();
EFI_STATUS set_off_mode_charge(BOOLEAN flag);
EFI_STATUS set_crash_event_menu(BOOLEAN flag);
EFI_STATUS set_slot_fallback(BOOLEAN flag);
EFI_STATUS set_watchdog_counter_max(UINT8 value);
BOOLEAN get_disable_watchdog();

const CHAR16* get_reboot_reason();
EFI_STATUS set_reboot_reason(const CHAR16* text);

EFI_STATUS erase_loader_variables();

const char* get_bootloader_version();
const char* get_serial_number();
// An SMBIOS text by structure type and field offset, or "N/A" when missing.
const char* smbios_get_string(UINT8 type, UINT8 field_offset);
