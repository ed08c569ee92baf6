// The layer's entry: start-up, the loader's entry point, and the way back. Apart from the
// rest of start-up so that a program that only brings the layer up (a test) does not
// link the loader.
#include "runtime/runtime.h"
#include "tessaro/core.h"
#include "tessaro/tessaro.h"

namespace tessaro {

int tessaro_main(int count, char** words) {
  return tessaro_run(count, words, TESSARO_DEFAULT_DRIVERS);
}

int tessaro_run(int count, char** words, const tessaro_driver* drivers) {
  EFI_SYSTEM_TABLE* table = nullptr;
  EFI_HANDLE image = nullptr;
  if (EFI_ERROR(tessaro_layer_init(count, words, &table, &image))) {
    rt::console_printf("tessaro: tessaro library initialization failed\n");
    return 1;
  }
  if (EFI_ERROR(tessaro_drivers_init(table, drivers))) {
    rt::console_printf("tessaro: drivers initialization failed\n");
    return 1;
  }

  rt::platform_start(table);
  EFI_STATUS status = efi_main(image, table);
  if (EFI_ERROR(status)) {
    // The whole status, high bit included, so the code reads as the UEFI value.
    rt::console_printf("tessaro: The EFI program exited with error code: 0x%lx\n",
                       static_cast<unsigned long>(status));
  }
  rt::platform_stop(table);

  if (EFI_ERROR(tessaro_drivers_exit(table, drivers))) {
    rt::console_printf("tessaro: drivers release failed\n");
  }
  if (EFI_ERROR(tessaro_layer_exit(image))) {
    rt::console_printf("tessaro: tessaro library exit failed\n");
    return 1;
  }
  return 0;
}

}  // namespace tessaro
