// Boot targets, reboot, halt, pause and the IOC notifications.
#include "libvantorel/targets.h"

#include "libvantorel/log.h"
#include "libvantorel/vars.h"

EFI_GUID ioc_uefi_protocol_guid = IOC_UEFI_PROTOCOL_GUID;

namespace {

struct target_text {
  boot_target target;
  const CHAR16* text;
};

// The texts name_to_boot_target accepts.
const target_text ACCEPTED_NAMES[] = {
    {NORMAL_BOOT, W("")},      {NORMAL_BOOT, W("boot")},  {FASTBOOT, W("bootloader")},
    {FASTBOOT, W("fastboot")}, {RECOVERY, W("recovery")}, {CRASHMODE, W("crashmode")},
    {DNX, W("dnx")},           {CHARGER, W("charging")},
};

// The name recorded for each target value 0..11; null where a target has none.
const CHAR16* const RECORDED_NAMES[] = {
    W(""),            // NORMAL_BOOT
    W("bootloader"),  // FASTBOOT
    nullptr,          // 2: no target
    W("recovery"),    // RECOVERY
    W("crashmode"),   // CRASHMODE
    W("dnx"),         // DNX
    nullptr,          // ESP_BOOTIMAGE
    nullptr,          // ESP_EFI_IMAGE
    nullptr,          // RAM_BOOTIMAGE
    W("charging"),    // CHARGER
    nullptr,          // POWER_OFF
    nullptr,          // EXIT_SHELL
};
static_assert(sizeof(RECORDED_NAMES) / sizeof(RECORDED_NAMES[0]) == 12);

// Bit n set for each valid target value n (2 is not a target).
constexpr UINT32 VALID_TARGETS_MASK = 0xFFB;

constexpr UINTN MICROSECONDS_PER_SECOND = 1000000;
constexpr UINTN ONESHOT_FAILURE_PAUSE_SECONDS = 30;

[[noreturn]] void loop_forever() {
  for (;;) {
  }
}

}  // namespace

boot_target name_to_boot_target(const CHAR16* name) {
  if (!name) return TARGET_NONE;
  for (const target_text& entry : ACCEPTED_NAMES) {
    if (StrCmp(name, entry.text) == 0) return entry.target;
  }
  return TARGET_NONE;
}

const CHAR16* boot_target_name(boot_target target) {
  if (target < 0 || target >= 12) return nullptr;
  if (!(VALID_TARGETS_MASK & (1u << target))) return nullptr;
  return RECORDED_NAMES[target];
}

void pause(UINTN seconds) { BS->Stall(seconds * MICROSECONDS_PER_SECOND); }

void halt_system() {
  RT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  log_error(W("Failed to halt the device ... looping forever\n"));
  loop_forever();
}

void reboot(const CHAR16* name, EFI_RESET_TYPE reset_type) {
  if (name) {
    UINTN size = (StrLen(name) + 1) * sizeof(CHAR16);
    EFI_STATUS status =
        set_efi_variable(&loader_guid, W("LoaderEntryOneShot"), size, name, TRUE, TRUE);
    if (EFI_ERROR(status)) {
      log_error(W("Unable to set LoaderEntryOneShot\n"));
      pause(ONESHOT_FAILURE_PAUSE_SECONDS);
      halt_system();
    }
  }
  RT->ResetSystem(reset_type, EFI_SUCCESS, 0, const_cast<CHAR16*>(name));
  log_error(W("Failed to reboot the device ... looping forever\n"));
  loop_forever();
}

EFI_STATUS reboot_to_target(boot_target target, EFI_RESET_TYPE reset_type) {
  const CHAR16* name = boot_target_name(target);
  if (!name) return EFI_UNSUPPORTED;
  reboot(name, reset_type);
}

namespace {

// The platform's IOC interface, or an error status when it offers none.
EFI_STATUS locate_ioc(ioc_uefi_interface** ioc) {
  void* interface = nullptr;
  EFI_STATUS status = LibLocateProtocol(&ioc_uefi_protocol_guid, &interface);
  if (EFI_ERROR(status)) return status;
  // A lookup that succeeds without an interface means there is none.
  if (!interface) return EFI_NOT_FOUND;
  *ioc = static_cast<ioc_uefi_interface*>(interface);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS notify_ioc_ready() {
  ioc_uefi_interface* ioc = nullptr;
  EFI_STATUS status = locate_ioc(&ioc);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get iocprotocol: %r\n"), status);
    return status;
  }
  status = ioc->SetCmReady(ioc);
  if (EFI_ERROR(status)) log_error(W("Failed to set CM ready to IOC: %r\n"), status);
  return status;
}

EFI_STATUS suppress_ioc_heartbeat(UINT32 seconds) {
  ioc_uefi_interface* ioc = nullptr;
  EFI_STATUS status = locate_ioc(&ioc);
  if (EFI_ERROR(status)) return status;
  status = ioc->SuppressHeartBeatTimeout(ioc, seconds);
  if (EFI_ERROR(status)) log_error(W("Failed to set suppress heart beat timeout: %r\n"), status);
  return status;
}
