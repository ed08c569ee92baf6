// tessaro: the small UEFI environment that the loader runs on. This header is the layer's
// internal interface between its core (start-up, service tables, registry, variables,
// consoles, configuration table, SMBIOS, host parameters, ACPI lookup, media) and its
// drivers (drivers/<name>/). The loader itself sees only UEFI.
//
// Every UEFI service is EFIAPI; the layer's internal routines use the ordinary convention.
// Messages go to the runtime console (rt::console_printf), each beginning "tessaro: ";
// services never print.
#pragma once

#include "efi/efi.h"

// The loader's entry point, called by tessaro_main.
extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

namespace tessaro {

// ---- start-up (main.cpp) ----
struct tessaro_driver;
// Called by the runtime with the host's command-line words; 0 on success, 1 on failure.
// Runs tessaro_run with the default drivers.
int tessaro_main(int count, char** words);
// Brings the layer and the drivers up, runs the loader and takes everything down again;
// 0 on success, 1 on failure.
int tessaro_run(int count, char** words, const tessaro_driver* drivers);
EFI_STATUS tessaro_layer_init(int count, char** words, EFI_SYSTEM_TABLE** system_table,
                              EFI_HANDLE* image);
EFI_STATUS tessaro_layer_exit(EFI_HANDLE image);
// Runs the init (exit) routine of each driver of the list in list order; a failing init
// undoes the drivers before it, a failing exit stops there. EFI_UNSUPPORTED for no list,
// else the first failure.
EFI_STATUS tessaro_drivers_init(EFI_SYSTEM_TABLE* system_table, const tessaro_driver* drivers);
EFI_STATUS tessaro_drivers_exit(EFI_SYSTEM_TABLE* system_table, const tessaro_driver* drivers);

struct core_module {
  const char* name;
  EFI_STATUS (*init)(EFI_SYSTEM_TABLE* system_table);
  EFI_STATUS (*exit)(EFI_SYSTEM_TABLE* system_table);  // null: none
};

struct tessaro_driver {
  const char* name;
  const char* description;
  EFI_STATUS (*init)(EFI_SYSTEM_TABLE* system_table);
  EFI_STATUS (*exit)(EFI_SYSTEM_TABLE* system_table);  // null: none
};
// The machine's driver list, terminated by an entry with a null name.
extern const tessaro_driver TESSARO_DEFAULT_DRIVERS[];

// ---- interfaces on new handles ----
// Installs a heap copy of template_ (size bytes) under guid on *handle (a new handle when
// *handle is null) and hands the copy out. EFI_INVALID_PARAMETER on a null argument,
// EFI_OUT_OF_RESOURCES without memory; the copy is freed when installation fails.
EFI_STATUS interface_install(EFI_SYSTEM_TABLE* system_table, EFI_GUID* guid, EFI_HANDLE* handle,
                             const void* template_, UINTN size, void** interface);
// Looks the interface up with HandleProtocol, uninstalls it and frees it.
EFI_STATUS interface_remove(EFI_SYSTEM_TABLE* system_table, EFI_GUID* guid, EFI_HANDLE handle);

// ---- variable store hooks ----
struct env_variable {
  env_variable* next;
  CHAR16* name;
  EFI_GUID guid;
  UINT32 attributes;
  void* data;
  UINTN data_size;
};
struct variable_store_hooks {
  EFI_STATUS (*load)();
  EFI_STATUS (*set)(env_variable* variable);
  EFI_STATUS (*del)(env_variable* variable, env_variable* previous);
};
// EFI_INVALID_PARAMETER for null; stores the table and runs its load callback.
EFI_STATUS register_variable_store(const variable_store_hooks* hooks);
void unregister_variable_store();
// Frees every variable (layer exit).
void variables_free_all();

// ---- configuration table ----
EFI_STATUS config_table_add(EFI_SYSTEM_TABLE* system_table, EFI_GUID* guid,
                            EFI_CONFIGURATION_TABLE** entry);
EFI_STATUS config_table_remove(EFI_SYSTEM_TABLE* system_table, EFI_GUID* guid);

// ---- ACPI lookup ----
EFI_STATUS acpi_get_table(const char* signature, void** table);

// ---- host parameters ----
EFI_STATUS host_params_store(int count, char** words);
// The value of the first word "key=value" with a non-empty value; null when none.
const char* host_param_get(const char* key);
void host_params_forget();
// Reads an unsigned number from host text the way the host writes it: base 16 takes an
// optional "0x"; base 0 chooses decimal, hexadecimal after "0x" or octal after a leading 0.
// Stops at the first character that is no digit of the base and stores its position in
// *end (when end is not null); *end == text when no digit was read. Saturates at the
// largest 64-bit value.
UINT64 host_value_parse(const char* text, unsigned base, const char** end);

// ---- boot storage ----
struct boot_storage {
  UINT32 type;      // 0 eMMC, 1 UFS, 2 SD, 3 SATA, 4 NVMe, 5 virtual media
  UINT32 disk_bus;  // byte 0: PCI function, byte 1: PCI device
};
void boot_storage_detect();
boot_storage* boot_storage_get();

// ---- SMBIOS ----
EFI_STATUS smbios_init(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS smbios_exit(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS smbios_set_string(UINT8 type, UINT8 field_offset, const char* text);

// ---- the service tables (boot_services.cpp, runtime_services.cpp) ----
EFI_SYSTEM_TABLE* system_table();
EFI_STATUS boot_services_init(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS runtime_services_init(EFI_SYSTEM_TABLE* system_table);
// Recomputes a table header's CRC32 (after a driver patched an entry).
void table_header_update_crc(EFI_TABLE_HEADER* header);

}  // namespace tessaro
