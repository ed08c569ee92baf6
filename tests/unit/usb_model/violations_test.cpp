// A driver that breaks the controller's rules is told so on stderr ("vantorel-vm: usb:
// ..."), the command is refused with a status or the access does nothing, and no guest
// memory outside what the driver handed over is touched.
#include "usb_env.h"

namespace usb_test {
namespace {

constexpr unsigned EP_OUT = 4;

class violations : public usb_model {
 public:
  // The cases below act on the fixture through a reference.
  using usb_model::controller_;
  using usb_model::driver_;
  using usb_model::host_;

  void start() {
    // Dropped first because make_unique alone would build the new descriptors, and start the
    // transport again, while the old ones were still installed.
    bound_.reset();
    bound_ = std::make_unique<transport_descriptors>(true);
    enumerate(bound_->device());
  }
  void TearDown() override {
    // The driver goes before the descriptors it was bound to, which bound_ owns.
    usb_model::TearDown();
    bound_.reset();
  }
  void SetUp() override { usb_model::SetUp(); }
  bool reported(const std::string& text) const {
    for (const std::string& v : controller_->violations()) {
      if (v.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The command's status sits in bits 12 to 15 of the register value: 0x1400 gives 1.
  uint32_t status(uint32_t depcmd) const { return (depcmd >> 12) & 0xF; }
  // Sends data from the host to physical endpoint 4 and runs the link for a while.
  void host_sends(size_t n) {
    // OUT endpoint 2 is physical endpoint 4: twice the number, plus 0 for OUT or 1 for IN.
    ASSERT_TRUE(host_->out_begin(0x02, n));
    size_t room = 0;
    std::memset(host_->out_buffer(&room), 0x77, n);
    host_->out_commit(n);
    // The condition is never met, so this runs the full 50 rounds and its false result is ignored.
    pump([] { return false; }, 50);
  }
  std::unique_ptr<transport_descriptors> bound_;
};

TEST_F(violations, BrokenRulesAreReportedAndRefused) {
  static const char read_only[512] = "the program's read-only data";
  struct rule_case {
    const char* name;
    std::function<uint32_t(violations&)> act;  // a command status, or 0
    uint32_t status;
    const char* message;
  };
  const rule_case cases[] = {
      {"2-byte register read",
       [](violations& t) { return uint32_t(rt::read16(t.driver_->base() + DSTS)) * 0; }, 0,
       "2-byte read at 0xc70c"},
      {"1-byte register write",
       [](violations& t) {
         rt::write8(t.driver_->base() + DCTL, 0);
         return 0u;
       },
       0, "1-byte write at 0xc704"},
      {"start transfer while one is in progress",
       [](violations& t) {
         // Static because the transfer stays in progress after the lambda returns; a local buffer
         // would be freed under the controller.
         static guest_buffer b(512);
         t.driver_->receive(EP_OUT, b.data(), 512);
         return t.status(t.driver_->receive(EP_OUT, b.data(), 512));
       },
       1, "start transfer on physical endpoint 4 while a transfer is in progress"},
      {"start transfer with a TRB outside guest memory",
       [](violations& t) {
         // 0x10 is a multiple of 16, so the alignment rule cannot be what refuses it.
         return t.status(t.driver_->command(EP_OUT, EP_START_TRANSFER, 0, 0x10));
       },
       1, "with a TRB at 0x10"},
      {"start transfer with an unaligned TRB",
       [](violations& t) {
         // Eight bytes into the ring breaks the 16-byte alignment while staying in guest memory.
         // The high half of the address is passed as 0, so the ring must lie below 4 GiB.
         auto at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t.driver_->ring(EP_OUT)) + 8);
         return t.status(t.driver_->command(EP_OUT, EP_START_TRANSFER, 0, at));
       },
       1, "not 16-byte aligned"},
      {"start transfer on an endpoint never configured",
       [](violations& t) { return t.status(t.driver_->command(6, EP_START_TRANSFER, 0, 0)); }, 1,
       "start transfer on physical endpoint 6 before its configuration"},
      {"an unknown endpoint command",
       [](violations& t) { return t.status(t.driver_->command(EP_OUT, 0xF)); }, 1,
       "endpoint command 15 on physical endpoint 4"},
      {"start new configuration on endpoint 2",
       [](violations& t) { return t.status(t.driver_->command(2, EP_START_CONFIG)); }, 1,
       "start new configuration on physical endpoint 2"},
      {"a configuration naming another endpoint",
       [](violations& t) {
         // The endpoint number starts at bit 26 and bit 25 means IN, so this names physical
         // endpoint 3 (1 * 2 + 1) in a command sent to 4.
         return t.status(
             t.driver_->command(EP_OUT, EP_SET_CONFIG, 512u << 3, (1u << 26) | (1u << 25)));
       },
       1, "names endpoint 1 IN"},
      {"end transfer naming another resource",
       [](violations& t) {
         static guest_buffer b(512);
         t.driver_->receive(EP_OUT, b.data(), 512);
         // Adding one within seven bits gives a different resource number even at the top: 127
         // becomes 0.
         uint32_t other = (t.driver_->resource_[EP_OUT] + 1) & 0x7F;
         return t.status(t.driver_->command(EP_OUT, EP_END_TRANSFER | (other << 16)));
       },
       1, "end transfer on physical endpoint 4 names resource"},
      {"more event bytes acknowledged than pending",
       [](violations& t) {
         t.driver_->write(GEVNTCOUNT, 100);
         return 0u;
       },
       0, "100 bytes acknowledged with 0 pending"},
      {"an unknown device command",
       [](violations& t) {
         t.driver_->write(DGCMD, 0x4FF);
         return (t.driver_->read(DGCMD) >> 12) & 0xF;
       },
       1, "device command 0xff is not supported"},
      {"a receive into memory outside the guest's",
       [](violations& t) {
         // The bad address comes to light when data has to be stored, so the case needs the host
         // to send; its result is whether the transfer is still active, not a command status.
         t.driver_->set_trb(EP_OUT, 0, reinterpret_cast<void*>(uintptr_t(0x1000)), 512, 0x413);
         t.driver_->start(EP_OUT);
         t.host_sends(100);
         return uint32_t(t.controller_->transfer_active(EP_OUT));
       },
       0, "buffer at 0x1000 (512 bytes) is outside writable guest memory"},
      {"a receive into read-only memory",
       [](violations& t) {
         t.driver_->set_trb(EP_OUT, 0, read_only, 512, 0x413);
         t.driver_->start(EP_OUT);
         t.host_sends(100);
         // The host's payload is 0x77 bytes, so a single stored byte at the start would change
         // this string.
         EXPECT_STREQ(read_only, "the program's read-only data");
         return uint32_t(t.controller_->transfer_active(EP_OUT));
       },
       0, "is outside writable guest memory"},
      {"events without bus mastering",
       [](violations& t) {
         rt::pci_address a{};
         EXPECT_TRUE(rt::pci_find_device(0x1209, 0x7D00, 0, &a));
         // Clears bit 2 of the PCI command register, bus master enable. The unplug then gives the
         // controller an event to deliver, and the pending count must stay 0.
         rt::pci_write_config16(a, 4, uint16_t(rt::pci_read_config16(a, 4) & ~4));
         t.host_->unplug();
         return t.driver_->read(GEVNTCOUNT);
       },
       0, "bus mastering is off"},
  };
  for (const rule_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new controller with an empty violation list, the first one too, as gtest
    // has already run SetUp(). The base version is named so that bound_ outlives the driver until
    // start() replaces it.
    usb_model::TearDown();
    usb_model::SetUp();
    start();
    // A report left by enumeration could otherwise be taken for the case's own.
    ASSERT_TRUE(controller_->violations().empty());
    testing::internal::CaptureStderr();
    uint32_t result = c.act(*this);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.status);
    EXPECT_TRUE(reported(c.message))
        << (controller_->violations().empty() ? "" : controller_->violations()[0]);
    EXPECT_NE(err.find(std::string("vantorel-vm: usb: ")), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace usb_test
