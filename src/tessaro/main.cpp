// Start-up and shutdown of the environment layer: the core modules, the loaded image of
// the loader, the driver list. tessaro_main, which runs the loader between them, is in
// main_entry.cpp.
#include "runtime/runtime.h"
#include "tessaro/core.h"

namespace tessaro {
namespace {

// The core modules in start-up order. Modules from the third one on own interfaces and
// have exit routines.
const core_module CORE_MODULES[] = {
    {"boot services", boot_services_init, nullptr},
    {"runtime services", runtime_services_init, nullptr},
    {"console in", console_in_init, console_in_exit},
    {"console out", console_out_init, console_out_exit},
    {"serial", serial_init, serial_exit},
    {"smbios", smbios_init, smbios_exit},
};
constexpr unsigned CORE_MODULE_COUNT = sizeof(CORE_MODULES) / sizeof(CORE_MODULES[0]);
constexpr unsigned FIRST_MODULE_WITH_EXIT = 2;

const layer_version THE_LAYER_VERSION = {2, 2};

// Runs the exit routines of the modules in [FIRST_MODULE_WITH_EXIT, end), ignoring
// failures (used when start-up is undone).
void core_modules_undo(EFI_SYSTEM_TABLE* table, unsigned end) {
  for (unsigned k = FIRST_MODULE_WITH_EXIT; k < end; ++k) {
    if (CORE_MODULES[k].exit) CORE_MODULES[k].exit(table);
  }
}

void image_protocols_uninstall(EFI_HANDLE image) {
  if (!image) return;
  uninstall_protocol_interface(image, guid_arg(LAYER_VERSION_GUID),
                               const_cast<layer_version*>(&THE_LAYER_VERSION));
  uninstall_protocol_interface(image, guid_arg(LOADED_IMAGE_GUID), loaded_image());
}

}  // namespace

EFI_STATUS tessaro_layer_init(int count, char** words, EFI_SYSTEM_TABLE** out_table,
                              EFI_HANDLE* image) {
  if ((!words && count != 0) || !out_table || !image) return EFI_INVALID_PARAMETER;

  system_table_reset();
  EFI_SYSTEM_TABLE* table = system_table();
  for (unsigned k = 0; k < CORE_MODULE_COUNT; ++k) {
    EFI_STATUS status = CORE_MODULES[k].init(table);
    if (EFI_ERROR(status)) {
      rt::console_printf("tessaro: %s failed to initilized\n", CORE_MODULES[k].name);
      core_modules_undo(table, k);
      return status;
    }
  }

  EFI_STATUS status = load_options_build(0, nullptr);  // a fresh record without options
  if (!EFI_ERROR(status)) {
    status = install_protocol_interface(image, guid_arg(LOADED_IMAGE_GUID), EFI_NATIVE_INTERFACE,
                                        loaded_image());
  }
  if (!EFI_ERROR(status)) {
    status = install_protocol_interface(image, guid_arg(LAYER_VERSION_GUID), EFI_NATIVE_INTERFACE,
                                        const_cast<layer_version*>(&THE_LAYER_VERSION));
  }
  if (!EFI_ERROR(status)) status = load_options_build(count, words);
  if (!EFI_ERROR(status)) {
    table_header_update_crc(&table->Hdr);
    status = host_params_store(count, words);
  }
  if (EFI_ERROR(status)) {
    load_options_free();
    image_protocols_uninstall(*image);
    core_modules_undo(table, CORE_MODULE_COUNT);
    return status;
  }
  boot_storage_detect();
  *out_table = table;
  return EFI_SUCCESS;
}

EFI_STATUS tessaro_layer_exit(EFI_HANDLE image) {
  EFI_SYSTEM_TABLE* table = system_table();
  for (unsigned k = FIRST_MODULE_WITH_EXIT; k < CORE_MODULE_COUNT; ++k) {
    EFI_STATUS status = CORE_MODULES[k].exit(table);
    if (EFI_ERROR(status)) {
      rt::console_printf("tessaro: %s failed to exit\n", CORE_MODULES[k].name);
      return status;
    }
  }
  // Both image protocols go, so that no handle outlives the layer in the registry.
  image_protocols_uninstall(image);
  variables_free_all();
  load_options_free();
  host_params_forget();
  acpi_forget();
  return EFI_SUCCESS;
}

EFI_STATUS tessaro_drivers_init(EFI_SYSTEM_TABLE* table, const tessaro_driver* drivers) {
  if (!drivers) return EFI_UNSUPPORTED;
  for (const tessaro_driver* driver = drivers; driver->name; ++driver) {
    if (!driver->init) continue;
    EFI_STATUS status = driver->init(table);
    if (!EFI_ERROR(status)) continue;
    rt::console_printf("tessaro: Failed to initialize '%s' driver\n", driver->name);
    for (const tessaro_driver* earlier = drivers; earlier != driver; ++earlier) {
      if (earlier->exit) earlier->exit(table);
    }
    return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS tessaro_drivers_exit(EFI_SYSTEM_TABLE* table, const tessaro_driver* drivers) {
  if (!drivers) return EFI_UNSUPPORTED;
  for (const tessaro_driver* driver = drivers; driver->name; ++driver) {
    if (!driver->exit) continue;
    EFI_STATUS status = driver->exit(table);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

}  // namespace tessaro
