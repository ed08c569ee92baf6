// FIXME: stand-in until the OEM commands arrive; that work replaces this file. It
// publishes the OEM variables and registers no command, so "oem" is answered
// "unknown command".
#include "fastboot/fastboot.h"
#include "fastboot/info.h"
#include "fastboot/oem.h"
#include "libvantorel/vars.h"

EFI_STATUS fastboot_oem_init() {
  EFI_STATUS status = fastboot_publish("off-mode-charge", get_off_mode_charge() ? "1" : "0");
  if (EFI_ERROR(status)) return status;
  return publish_device_info_vars();
}

void fastboot_oem_free() {}
