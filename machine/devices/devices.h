// The device models of one boot. Each boot runs in a fresh child process; after guest
// memory is set up, the host-firmware model calls create_boot_devices(), which runs the
// factories of BOOT_DEVICE_LIST in order. A factory registers its device on the buses
// (machine/bus.h) and returns false when it cannot (a message with the "vantorel-vm: "
// prefix on stderr is its job); the boot then does not start.
//
// To add a device: declare its factory (and, if it needs one, its teardown) below and
// add one line to BOOT_DEVICE_LIST in devices.cpp.
#pragma once

#include "machine/config.h"

namespace machine {

struct boot_device {
  const char* name;
  bool (*create)(const config& settings);  // false: the device could not be created
  void (*destroy)();                       // null: nothing to undo
};

// The factories, in creation order, ended by an entry with a null name.
extern const boot_device BOOT_DEVICE_LIST[];

// Runs every factory; on a failure, destroys the devices created so far (in reverse
// order) and returns false.
bool create_boot_devices(const config& settings);
// Destroys every created device in reverse order of creation.
void destroy_boot_devices();

// ---- the machine's own devices (devices/*.cpp) ----
// UART 8250 at 0x3F8: console output to stdout and, with --serial, to that file.
bool uart_create(const config& settings);
void uart_destroy();
// RTC and CMOS: index/data pairs 0x70/0x71 (bank 0), 0x72/0x73 and 0x74/0x75 (bank 1).
bool cmos_create(const config& settings);
void cmos_destroy();
// The reset control register at 0xCF9.
bool reset_port_create(const config& settings);
void reset_port_destroy();

// ---- devices of other areas (virtio block and RPMB, USB device controller) ----
// The virtio-blk disk (virtio_blk.cpp): opens --disk, creating the default disk when it
// is missing, and puts the device at PCI 00:03.0.
bool virtio_blk_create(const config& settings);
void virtio_blk_destroy();
// The RPMB (virtio_rpmb.cpp): opens --rpmb (created blank when missing) and puts the
// device at PCI 00:04.0; with --no-rpmb it creates nothing and succeeds.
bool virtio_rpmb_create(const config& settings);
void virtio_rpmb_destroy();
// The USB device controller and the host side of its link (usb.cpp, dw3.h, usb_host.h):
// with --usb, the controller's two PCI functions at 00:14.0 and 00:14.1; without it
// nothing.
bool usb_create(const config& settings);
void usb_destroy();
// Declare their factories here, for example:
//   bool virtio_blk_create(const config& settings);
//   void virtio_blk_destroy();

}  // namespace machine
