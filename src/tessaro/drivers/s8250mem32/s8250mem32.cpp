// "s8250mem32": points the runtime's serial console at the 8250-compatible UART on I/O port
// 0x3F8 (port mapped, one-byte registers, the runtime's baud rate) and starts it.
#include "runtime/runtime.h"
#include "tessaro/drivers/drivers.h"

namespace tessaro {

EFI_STATUS s8250mem32_init(EFI_SYSTEM_TABLE*) {
  rt::serial_config config = {};
  config.base = 0x3F8;
  config.mmio = false;
  config.reg_width = 1;
  config.baud = 0;
  rt::serial_set_config(config);
  rt::serial_init();
  return EFI_SUCCESS;
}

}  // namespace tessaro
