/*
 * Brings up one boot's devices from a table and tears them down again; created_count, the length
 * of the table's prefix that is up, ties the two directions together.
 */
#include "machine/devices/devices.h"

#include <cstddef>

namespace machine {

const boot_device BOOT_DEVICE_LIST[] = {
    {"uart", uart_create, uart_destroy},
    {"cmos", cmos_create, cmos_destroy},
    {"cf9", reset_port_create, reset_port_destroy},
    {"virtio-blk", virtio_blk_create, virtio_blk_destroy},
    {"virtio-rpmb", virtio_rpmb_create, virtio_rpmb_destroy},
    {"usb", usb_create, usb_destroy},
    // Other devices go here, e.g. {"virtio-blk", virtio_blk_create, virtio_blk_destroy},
    {nullptr, nullptr, nullptr},
};

namespace {
size_t created_count = 0;
}

bool create_boot_devices(const config& settings) {
  // Tears down what an earlier call left, so that the count starts from zero and matches the table
  // again.
  destroy_boot_devices();
  for (const boot_device* d = BOOT_DEVICE_LIST; d->name; ++d) {
    if (!d->create(settings)) {
      destroy_boot_devices();
      return false;
    }
    ++created_count;
  }
  return true;
}

void destroy_boot_devices() {
  while (created_count > 0) {
    --created_count;
    if (BOOT_DEVICE_LIST[created_count].destroy) BOOT_DEVICE_LIST[created_count].destroy();
  }
}

}  // namespace machine
