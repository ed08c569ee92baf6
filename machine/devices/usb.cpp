// The USB device controller of a boot with --usb: the two PCI functions and the host side
// of the link.
#include <cstdio>
#include <memory>

#include "machine/devices/devices.h"
#include "machine/devices/dw3.h"
#include "machine/devices/usb_host.h"

namespace machine {

namespace {

// Each object holds a raw pointer to the one declared above it. Members are destroyed from the
// bottom up, so no pointer outlives its target.
struct boot_usb {
  std::unique_ptr<dw3_port_router> router;
  std::unique_ptr<dw3_controller> controller;
  std::unique_ptr<usb_host> host;
};

boot_usb& the_boot_usb() {
  static boot_usb usb;
  return usb;
}

}  // namespace

dw3_controller* dw3_instance() { return the_boot_usb().controller.get(); }
usb_host* usb_host_instance() { return the_boot_usb().host.get(); }

// Starts by dropping any earlier set, so a repeated call builds fresh objects. Without --usb it
// still succeeds, and both instance getters then return null.
bool usb_create(const config& settings) {
  usb_destroy();
  if (!settings.usb) return true;
  boot_usb& usb = the_boot_usb();
  usb.router = std::make_unique<dw3_port_router>();
  usb.controller = std::make_unique<dw3_controller>(usb.router.get());
  if (!usb.router->attach(DW3_PCI_DEVICE, DW3_ROUTER_PCI_FUNCTION) ||
      !usb.controller->attach(DW3_PCI_DEVICE, DW3_CONTROLLER_PCI_FUNCTION)) {
    std::fprintf(stderr,
                 "vantorel-vm: usb: cannot place the USB device controller on the PCI bus\n");
    usb_destroy();
    return false;
  }
  usb.host = std::make_unique<usb_host>(usb.controller.get());
  return true;
}

// Goes in the reverse order of creation. Empty slots are left as they are, so usb_create can call
// this at any point.
void usb_destroy() {
  boot_usb& usb = the_boot_usb();
  usb.host.reset();
  usb.controller.reset();
  usb.router.reset();
}

}  // namespace machine
