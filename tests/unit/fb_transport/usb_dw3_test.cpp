// The USB device transport over the "dw3" driver and a scripted controller: what a host
// enumerates is the transport's descriptors byte for byte, and bulk transfers carry the
// engine's commands and answers.
#include <cstring>

#include "tessaro/drivers/drivers.h"
#include "transport_env.h"
#include "unit/common/dw3_double.h"

namespace fbt {
namespace {

using namespace dw3_test;

class usb_dw3_test : public transport_test, protected driver_session {
 protected:
  void SetUp() override {
    transport_test::SetUp();
    ASSERT_EQ(tessaro::dw3_init(st_), EFI_SUCCESS);
    ASSERT_EQ(LibLocateProtocol(&usb_device_mode_guid, reinterpret_cast<void**>(&usb_)),
              EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(tessaro::dw3_exit(st_), EFI_SUCCESS);
    transport_test::TearDown();
  }
};

TEST_F(usb_dw3_test, EnumerationAndBulkTransfers) {
  hw_.regs.expect(hw_.init(1, 1));
  hw_.second_regs.expect({wr(0x80D8, 0x01310800)});
  attach(0, 64, [] {
    ASSERT_EQ(transport_register(FASTBOOT_TRANSPORTS, FASTBOOT_TRANSPORT_COUNT), EFI_SUCCESS);
    ASSERT_EQ(transport_start(engine_start, engine_rx, engine_tx), EFI_SUCCESS);
  });
  EXPECT_TRUE(logged("USB for fastboot transport layer selected\r\n"));

  // Enumeration, as a host asks.
  bytes device = control(setup_packet(0x80, 6, 0x0100, 0, 64));
  ASSERT_EQ(device.size(), 18u);
  const bytes device_head = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40};
  const bytes device_tail = {0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
  EXPECT_EQ(prefix(device, 8), device_head);
  EXPECT_EQ(bytes(device.begin() + 12, device.end()), device_tail);
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0100, 0, 8)), device_head);
  const bytes configuration = {
      0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x04, 0xC0, 0x00,  // configuration 1
      0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x42, 0x03, 0x05,  // vendor interface, fastboot
      0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // bulk IN 0x81, 512
      0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00};             // bulk OUT 0x02, 512
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0200, 0, 9)), prefix(configuration, 9));
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0200, 0, 255)), configuration);
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0300, 0, 255)), (bytes{0x04, 0x03, 0x09, 0x04}));
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0301, 0x0409, 255)), string_bytes(u"zepra"));
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0302, 0x0409, 255)), string_bytes(u"quilvane_ref"));
  bytes serial = control(setup_packet(0x80, 6, 0x0303, 0x0409, 255));
  ASSERT_GE(serial.size(), 4u);
  EXPECT_EQ(serial[0], serial.size());
  EXPECT_EQ(serial[1], 3);
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0304, 0x0409, 255)), string_bytes(u"USB-Update"));
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0305, 0x0409, 255)), string_bytes(u"Fastboot"));
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0305, 0x0407, 255)), bytes{});
  EXPECT_EQ(control(setup_packet(0x00, 5, 9, 0, 0), controller_double::set_address(0, 9)), bytes{});
  EXPECT_EQ(engine().starts, 0);
  EXPECT_EQ(control(setup_packet(0x00, 9, 2, 0, 0)), bytes{});
  EXPECT_EQ(engine().starts, 0);
  EXPECT_EQ(control(setup_packet(0x00, 9, 1, 0, 0), configure_bulk_pair()), bytes{});
  EXPECT_EQ(engine().starts, 1);
  EXPECT_EQ(control(setup_packet(0x80, 8, 0, 0, 1)), bytes{0x01});
  EXPECT_EQ(control(setup_packet(0x80, 0, 0, 0, 2)), (bytes{0x01, 0x00}));

  // A command arrives on OUT 0x02 (physical endpoint 4) into a whole packet.
  static char command[64];
  hw_.regs.expect(hw_.start_transfer(4, resource(4)));
  ASSERT_EQ(transport_read(command, sizeof(command)), EFI_SUCCESS);
  hw_.regs.verify("read");
  trb_words t = trb(4);
  EXPECT_EQ(t.size, 512u);
  EXPECT_EQ(t.control, 0x413u);
  std::memcpy(reinterpret_cast<void*>(uintptr_t(t.buffer)), "getvar:version", 14);
  hw_.complete_trb(4, 0, 512 - 14);
  run_events({transfer_complete(4)}, {}, "command");
  ASSERT_EQ(engine().received.size(), 1u);
  EXPECT_EQ(engine().received[0].buffer, command);
  EXPECT_EQ(engine().received[0].length, 14u);
  EXPECT_EQ(std::memcmp(command, "getvar:version", 14), 0);

  // The answer goes out on IN 0x81 (physical endpoint 3) with its exact length.
  static char answer[] = "OKAY0.4";
  hw_.regs.expect(hw_.start_transfer(3, resource(3)));
  ASSERT_EQ(transport_write(answer, 7), EFI_SUCCESS);
  hw_.regs.verify("write");
  expect_trb(3, 0, uint32_t(uintptr_t(answer)), 7, 0x413);
  hw_.complete_trb(3, 0, 0);
  run_events({transfer_complete(3)}, {}, "answer");
  ASSERT_EQ(engine().sent.size(), 1u);
  EXPECT_EQ(engine().sent[0].length, 7u);

  // Stop: every transfer resource is ended and the controller halts.
  script stop = {rd(event_count(0), 0)};
  for (unsigned p : {0u, 1u, 3u, 4u}) stop += hw_.end_transfer(p, resource(p));
  stop += controller_double::rmw(DEVICE_CONTROL, bit(31), 0);
  stop.push_back(rd(DEVICE_STATUS, bit(22)));
  hw_.regs.expect(stop);
  EXPECT_EQ(transport_stop(), EFI_SUCCESS);
  hw_.regs.verify("stop");
}

// Without the controller on the bus the driver's protocol is there but the registry goes
// on to the next transport, and no error is saved.
TEST_F(usb_dw3_test, NoControllerFallsThrough) {
  hw_.controller().config[3] = 0;  // another device id: no controller
  ASSERT_EQ(transport_register(FASTBOOT_TRANSPORTS, FASTBOOT_TRANSPORT_COUNT), EFI_SUCCESS);
  EXPECT_EQ(transport_start(engine_start, engine_rx, engine_tx), EFI_UNSUPPORTED);
  EXPECT_TRUE(logged("Init XDCI failed: Unsupported\r\n"));
  EXPECT_TRUE(logged("USB for fastboot transport layer is not supported, skipping\r\n"));
  EXPECT_TRUE(logged("TCP for fastboot transport layer is not supported, skipping\r\n"));
  UINTN size = 0;
  void* saved = nullptr;
  EXPECT_EQ(get_efi_variable(&loader_guid, W("VantorelLogs"), &size, &saved, nullptr),
            EFI_NOT_FOUND);
}

}  // namespace
}  // namespace fbt
