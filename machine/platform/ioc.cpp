/*
 * Gives the loader a protocol whose calls are noted in one static ioc_state, with firmware images
 * also written to a file. ioc_install clears the record and publishes interface_table, the calls
 * then update the record, and ioc_recorded reads it. A non-null boot_services marks the protocol
 * as installed and guards both install and uninstall.
 */
#include "machine/platform/ioc.h"

#include <cstdio>

#include "efi/protocols.h"
#include "machine/config.h"

namespace machine {
namespace {

EFI_GUID ioc_guid = IOC_UEFI_PROTOCOL_GUID;

// The controller's state: what the loader asked of it (kept after uninstall, for
// ioc_recorded; cleared by the next install) and where the protocol is installed.
struct ioc_state {
  ioc_record record;
  EFI_HANDLE handle = nullptr;
  EFI_BOOT_SERVICES* boot_services = nullptr;
};

ioc_state& ioc() {
  static ioc_state state;
  return state;
}

ioc_record& record() { return ioc().record; }

EFI_STATUS EFIAPI ioc_suppress_heart_beat(ioc_uefi_interface* self, UINT32 timeout_seconds) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  record().heartbeat_calls++;
  record().last_heartbeat_seconds = timeout_seconds;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ioc_set_ready(ioc_uefi_interface* self) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  record().ready_calls++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ioc_update_firmware(ioc_uefi_interface* self, void* data, UINT32 size) {
  // Null data is accepted with a size of zero, which records an empty image.
  if (self == nullptr || (data == nullptr && size != 0)) return EFI_INVALID_PARAMETER;
  record().firmware_updates++;
  // The record is updated before the file is opened, so it shows the image even when the loader
  // gets EFI_DEVICE_ERROR.
  record().firmware.assign(static_cast<const char*>(data), size);
  std::string path = ioc_firmware_path();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "vantorel-vm: ioc: cannot keep the firmware image in %s\n", path.c_str());
    return EFI_DEVICE_ERROR;
  }
  bool ok = std::fwrite(data, 1, size, file) == size;
  ok = std::fclose(file) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "vantorel-vm: ioc: cannot write the firmware image to %s\n", path.c_str());
    return EFI_DEVICE_ERROR;
  }
  std::fprintf(stderr, "vantorel-vm: ioc: firmware update of %u bytes kept in %s\n", size,
               path.c_str());
  return EFI_SUCCESS;
}

// Has static storage because the installed protocol refers to this object until it is uninstalled.
ioc_uefi_interface interface_table = {ioc_suppress_heart_beat, ioc_set_ready, ioc_update_firmware};

}  // namespace

std::string ioc_firmware_path() { return current_config().disk_path + ".ioc-firmware"; }

const ioc_record& ioc_recorded() { return record(); }

void ioc_install(EFI_SYSTEM_TABLE* system_table) {
  ioc_state& s = ioc();
  if (system_table == nullptr || s.boot_services != nullptr) return;
  s.record = ioc_record{};
  // A null handle asks InstallProtocolInterface to create a new one.
  s.handle = nullptr;
  EFI_STATUS status = system_table->BootServices->InstallProtocolInterface(
      &s.handle, &ioc_guid, EFI_NATIVE_INTERFACE, &interface_table);
  if (EFI_ERROR(status)) {
    std::fprintf(stderr, "vantorel-vm: ioc: cannot install the I/O controller (0x%llx)\n",
                 static_cast<unsigned long long>(status));
    return;
  }
  // Set only after success, so that after a failed install ioc_uninstall does nothing and another
  // install can be tried.
  s.boot_services = system_table->BootServices;
}

void ioc_uninstall(EFI_SYSTEM_TABLE* system_table) {
  (void)system_table;
  ioc_state& s = ioc();
  if (s.boot_services == nullptr) return;
  // The handle, GUID and interface must be the ones given at install, so the saved state is used
  // rather than the argument.
  s.boot_services->UninstallProtocolInterface(s.handle, &ioc_guid, &interface_table);
  s.boot_services = nullptr;
  s.handle = nullptr;
}

}  // namespace machine
