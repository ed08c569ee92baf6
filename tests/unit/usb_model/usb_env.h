// Shared set-up of the USB model tests: the controller's two PCI functions on the bus, the
// host side of the link on a clock the test moves, the scripted driver, and the descriptors
// as the real USB transport binds them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fastboot/transport/transport.h"
#include "libvantorel/log.h"
#include "libvantorel/vars.h"
#include "machine/bus.h"
#include "machine/devices/dw3.h"
#include "machine/devices/usb_host.h"
#include "scripted_driver.h"
#include "tessaro/tessaro.h"

namespace usb_test {

using machine::usb_handshake;
using machine::usb_host;
using machine::usb_transfer_status;

// The descriptors of the USB device transport: the layer is brought up (without drivers)
// with a device-mode protocol of the test's, and the transport's start binds its device
// object to it.
class transport_descriptors {
 public:
  // fastboot: the fastboot entry's identity, else the ADB one.
  explicit transport_descriptors(bool fastboot);
  ~transport_descriptors();
  const usb_device_object* device() const { return bound_; }
  // A string descriptor of the bound table as bytes on the wire.
  std::vector<uint8_t> string(uint8_t index) const;

 private:
  std::vector<std::string> words_{"HFW.bdev=VIRTUAL", "androidboot.serialno=VTUSB0042"};
  std::vector<char*> pointers_;
  EFI_SYSTEM_TABLE* st_ = nullptr;
  EFI_HANDLE image_ = nullptr;
  EFI_HANDLE protocol_handle_ = nullptr;
  const usb_device_object* bound_ = nullptr;
};

class usb_model : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Brings the driver up and onto the bus, plugs the cable and runs until the host has
  // configured the device (with the given descriptors bound).
  void enumerate(const usb_device_object* device);
  // Runs host ticks and the driver's event processing until done() or rounds run out.
  bool pump(const std::function<bool()>& done, int rounds = 2000);
  void advance(uint64_t ms) { clock_ms += ms; }

  static uint64_t clock_ms;
  std::unique_ptr<machine::dw3_port_router> router_;
  std::unique_ptr<machine::dw3_controller> controller_;
  std::unique_ptr<usb_host> host_;
  std::unique_ptr<scripted_driver> driver_;
};

// A buffer in guest memory (the machine's heap), freed at the end of the scope.
class guest_buffer {
 public:
  explicit guest_buffer(size_t size, uint8_t fill = 0)
      : data_(static_cast<uint8_t*>(rt::memalign(64, size ? size : 1))), size_(size) {
    if (data_) std::memset(data_, fill, size ? size : 1);
  }
  ~guest_buffer() { rt::free(data_); }
  guest_buffer(const guest_buffer&) = delete;
  guest_buffer& operator=(const guest_buffer&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

}  // namespace usb_test
