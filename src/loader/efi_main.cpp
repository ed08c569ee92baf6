// The loader's UEFI entry: reads the host command line, initialises the boot storage,
// secure storage and slot management, then serves the host for ever in fastboot mode or
// crash mode. Kept alone in this file so that programs which bring their own entry can
// link the rest of the loader.
#include "adb/adb.h"
#include "avb/ab/avb_ab_flow.h"
#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/uefi_avb_ops.h"
#include "efi/efi.h"
#include "fastboot/fastboot.h"
#include "libvantorel/android.h"
#include "libvantorel/log.h"
#include "libvantorel/rpmb.h"
#include "libvantorel/security.h"
#include "libvantorel/slot.h"
#include "libvantorel/storage.h"
#include "libvantorel/targets.h"
#include "loader/boottime.h"
#include "loader/cmdline.h"

namespace {

// Verifies the slots on disk and starts a boot image that the host downloaded and the
// fastboot boot command prepared. Returns only when nothing was started: EFI_SUCCESS on a
// locked device (the image is not used), else the failure.
EFI_STATUS process_bootimage(android_boot* boot) {
  log_printf(W("Processing boot image\n"));
  static const char* const requested_partitions[] = {"boot", nullptr};
  UINT8 boot_state = BOOT_STATE_GREEN;
  AvbSlotData* slot_data = nullptr;

  AvbOps* ops = avb_init();
  if (!ops) return EFI_UNSUPPORTED;
  bool unlocked = false;
  if (ops->read_is_unlocked(ops, &unlocked) != IO_OK)
    avb_fatal("Error determining whether device is unlocked.\n");

  AvbSlotVerifyFlags flags = unlocked ? ALLOW_VERIFICATION_ERROR : AVB_SLOT_VERIFY_FLAGS_NONE;
  AvbABFlowResult flow_result =
      avb_ab_flow(slot_get_ab_ops(), requested_partitions, flags, VERITY_RESTART, &slot_data);
  // The slot the flow chose is current from now on; when it chose none, the current slot
  // is found again from the record as the flow left it.
  slot_set_active_cached(slot_data ? slot_data->ab_suffix : nullptr);
  EFI_STATUS status = get_avb_flow_result(slot_data, unlocked, flow_result, &boot_state);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get avb slot a/b flow result for boot: %r\n"), status);
    slot_data_free(slot_data);
    slot_data = nullptr;
  }

  if (device_is_unlocked()) {
    // The boot state derived from the verification result goes to the kernel, so that an
    // unlocked device never reports itself as verified.
    status = android_boot_start(boot, nullptr, boot_state, slot_data);
    log_error(W("Couldn't load Boot image: %r\n"), status);
    slot_data_free(slot_data);
    return status;
  }
  slot_data_free(slot_data);
  return EFI_SUCCESS;
}

// Crash mode: one ADB session until a run fails or the host chooses a target.
void run_crash_mode(boot_target* target) {
  EFI_STATUS status = adb_init();
  if (EFI_ERROR(status)) {
    log_error(W("Failed to initialize adb: %r\n"), status);
    // Starting crash mode again would fail the same way, for ever.
    adb_exit();
    reboot_to_target(FASTBOOT, EfiResetCold);
    return;
  }
  log_printf(W("adb implementation is initialized\n"));
  for (;;) {
    if (EFI_ERROR(adb_run())) break;
    *target = adb_get_boot_target();
    if (*target != TARGET_NONE) break;
  }
  adb_exit();
  // Crash mode starts again in place. Everything else leaves through a reset: a named
  // target ("adb reboot recovery", "adb reboot") would be dropped by the fastboot runs,
  // which start with no target, and fastboot itself needs the RPMB key that crash mode
  // took out of memory before serving dumps: only a fresh start sets it up again, so the
  // bootloader target (also after a failed session) is a reset into the boot loader.
  if (*target == CRASHMODE) return;
  if (*target == TARGET_NONE) *target = FASTBOOT;
  reboot_to_target(*target, EfiResetCold);
}

// After fastboot runs that failed in a row (no transport yet, say: the network may come
// later) the next run waits, 1 s at first, twice as long each time up to a minute, so that
// a missing transport is not tried in a tight loop. A failure like the one before is not
// saved to the log variable again.
constexpr UINT64 RETRY_FIRST_US = 1000000;
constexpr UINT64 RETRY_MOST_US = 60000000;
constexpr UINT64 STALL_PIECE_US = 100000;

struct fastboot_retry {
  EFI_STATUS last_failure;
  UINT64 delay_us;
};

void wait_before_retry(fastboot_retry* retry, EFI_STATUS status) {
  if (status == retry->last_failure)
    log_printf(W("Fastboot mode failed: %r\n"), status);
  else
    log_error(W("Fastboot mode failed: %r\n"), status);
  retry->last_failure = status;
  retry->delay_us = retry->delay_us == 0 ? RETRY_FIRST_US : retry->delay_us * 2;
  if (retry->delay_us > RETRY_MOST_US) retry->delay_us = RETRY_MOST_US;
  log_printf(W("Next fastboot run in %d s\n"),
             static_cast<UINT32>(retry->delay_us / RETRY_FIRST_US));
  for (UINT64 waited = 0; waited < retry->delay_us; waited += STALL_PIECE_US)
    BS->Stall(STALL_PIECE_US);
}

// Fastboot mode: runs the engine again and again; returns when the main loop should start
// again (a failed run or boot, or crash mode).
void run_fastboot_mode(boot_target* target, fastboot_retry* retry) {
  EFI_STATUS status = notify_ioc_ready();
  if (EFI_ERROR(status)) log_error(W("notify ioc ready failed: %r\n"), status);

  for (;;) {
    *target = TARGET_NONE;
    android_boot* boot = nullptr;
    void* efiimage = nullptr;
    UINTN imagesize = 0;
    status = fastboot_start(&boot, &efiimage, &imagesize, target);
    // No EFI image is started from here; the caller owns and releases it.
    if (efiimage) FreePool(efiimage);
    if (EFI_ERROR(status)) {
      android_boot_free(boot);
      wait_before_retry(retry, status);
      return;
    }
    retry->last_failure = EFI_SUCCESS;
    retry->delay_us = 0;

    if (boot) {
      status = process_bootimage(boot);
      android_boot_free(boot);
      if (EFI_ERROR(status)) {
        log_error(W("Process bootimage failed: %r\n"), status);
        // The RPMB keys leave memory just before the kernel is entered. A start that
        // failed after that leaves fastboot unable to record a lock state: a fresh start
        // of the boot loader sets them up again.
        UINT8* keys = nullptr;
        UINT8 count = 0;
        if (get_rpmb_derived_key(&keys, &count) == EFI_NOT_FOUND)
          reboot_to_target(FASTBOOT, EfiResetCold);
        return;
      }
    }

    if (*target == TARGET_NONE) continue;
    if (*target == CRASHMODE) return;
    // Returns only for targets without a name; the next run starts then.
    reboot_to_target(*target, EfiResetCold);
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
  set_boottime_stamp(BOOTTIME_STAMP_ENTRY);
  InitializeLib(image, system_table);

  boot_target target = FASTBOOT;
  host_words_exit();
  EFI_LOADED_IMAGE* loaded_image = nullptr;
  EFI_STATUS status =
      BS->OpenProtocol(image, &LoadedImageProtocol, reinterpret_cast<void**>(&loaded_image), image,
                       nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to open LoadedImageProtocol: %r\n"), status);
  } else {
    read_host_command_line(loaded_image, &target);
  }

  if (EFI_ERROR(storage_find_boot_device(STORAGE_ANY))) {
    log_error(W("Failed to find boot device\n"));
    return EFI_NO_MEDIA;
  }
  secure_store_select();
  if (target != CRASHMODE) provide_simulated_store_key(secure_store_kind() == LOCK_STORE_TEEDATA);
  status = slot_init();
  if (EFI_ERROR(status)) {
    log_error(W("Slot management initialization failed: %r\n"), status);
    return status;
  }
  log_printf(W("target=%d\n"), static_cast<INT32>(target));
  if (target != CRASHMODE && EFI_ERROR(secure_store_key_setup()))
    log_error(W("rpmb key init failure for loader\n"));
  status = slot_load_current();
  if (EFI_ERROR(status)) {
    log_error(W("Slot management initialization failed by misc: %r\n"), status);
    return status;
  }

  fastboot_retry retry = {EFI_SUCCESS, 0};
  for (;;) {
    if (target == CRASHMODE)
      run_crash_mode(&target);
    else
      run_fastboot_mode(&target, &retry);
  }
}
