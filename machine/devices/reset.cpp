// The reset control register at 0xCF9. A write that sets bit 2 (reset the processor)
// while the previous value had it clear resets the machine; bit 3 makes it a full (cold)
// reset. Bit 1 selects a hard reset and is otherwise only stored.
#include <cstdio>

#include "machine/bus.h"
#include "machine/devices/devices.h"
#include "machine/runtime/boot_end.h"

namespace machine {

namespace {

class reset_control final : public io_device {
 public:
  uint32_t io_read(uint16_t, unsigned) override { return value_; }
  void io_write(uint16_t, unsigned, uint32_t value) override {
    uint8_t old = value_;
    value_ = uint8_t(value) & 0x0E;
    if ((value_ & 0x04) && !(old & 0x04)) {
      boot_end how = (value_ & 0x08) ? boot_end::reset_cold : boot_end::reset_warm;
      // The register reads 0 after a reset (also when a test's handler lets the machine
      // go on).
      value_ = 0;
      end_boot(how);
    }
  }

 private:
  uint8_t value_ = 0;
};

// The register of this boot and whether it is on the bus; reset_port_destroy puts it back
// as it is at power-on.
struct reset_slot {
  reset_control device;
  bool registered = false;
};

reset_slot& the_reset() {
  static reset_slot slot;
  return slot;
}

}  // namespace

bool reset_port_create(const config&) {
  reset_slot& reset = the_reset();
  if (reset.registered) return true;
  if (!io_register(0xCF9, 1, &reset.device)) {
    std::fprintf(stderr, "vantorel-vm: reset port 0xcf9 is taken\n");
    return false;
  }
  reset.registered = true;
  return true;
}

void reset_port_destroy() {
  reset_slot& reset = the_reset();
  if (reset.registered) io_unregister(&reset.device);
  reset = reset_slot{};
}

}  // namespace machine
