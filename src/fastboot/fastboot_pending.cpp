// FIXME: stand-in until the fastboot protocol engine arrives; that work replaces this
// file. Every run fails with EFI_UNSUPPORTED. It waits a second first, so that the main
// loop, which retries at once and logs each failure, does not flood the console.
#include "fastboot/fastboot.h"

EFI_STATUS fastboot_start(void** bootimage, void** efiimage, UINTN* imagesize,
                          boot_target* target) {
  if (!bootimage || !efiimage || !imagesize || !target) return EFI_INVALID_PARAMETER;
  *target = TARGET_NONE;
  BS->Stall(1000000);
  return EFI_UNSUPPORTED;
}
