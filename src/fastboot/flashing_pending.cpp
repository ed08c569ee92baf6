// FIXME: stand-in until flashing lock and unlock arrive; that work replaces this file. It
// publishes the lock variables and registers no command, so "flashing" is answered
// "unknown command".
#include "fastboot/fastboot.h"
#include "fastboot/flashing.h"
#include "fastboot/info.h"
#include "libvantorel/security.h"

EFI_STATUS publish_lock_vars() {
  EFI_STATUS status = fastboot_publish("secure", device_is_locked() ? "yes" : "no");
  if (EFI_ERROR(status)) return status;
  status = fastboot_publish("unlocked", device_is_unlocked() ? "yes" : "no");
  if (EFI_ERROR(status)) return status;
  return publish_device_info_vars();
}

EFI_STATUS fastboot_flashing_init() { return publish_lock_vars(); }

void fastboot_flashing_free() {}
