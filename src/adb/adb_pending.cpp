// FIXME: stand-in until the ADB protocol engine arrives; that work replaces this file.
// Initialisation fails with EFI_UNSUPPORTED after waiting a second, so that the main
// loop, which retries at once and logs each failure, does not flood the console.
#include "adb/adb.h"

namespace {
boot_target adb_target = TARGET_NONE;
}

EFI_STATUS adb_init() {
  adb_target = TARGET_NONE;
  BS->Stall(1000000);
  return EFI_UNSUPPORTED;
}
EFI_STATUS adb_run() { return EFI_UNSUPPORTED; }
boot_target adb_get_boot_target() { return adb_target; }
void adb_set_boot_target(boot_target target) { adb_target = target; }
EFI_STATUS adb_exit() { return EFI_SUCCESS; }
