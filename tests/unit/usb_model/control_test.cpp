// Control requests a host may send that the device does not serve, or serves in part:
// wrong lengths, wrong recipients and directions, unknown configurations, malformed setup
// packets and data stages the device never takes. Each ends within the host's time limit
// and the device answers the next request as before.
#include <optional>

#include "usb_env.h"

namespace usb_test {
namespace {

class control_requests : public usb_model {
 protected:
  void SetUp() override {
    usb_model::SetUp();
    bound_ = std::make_unique<transport_descriptors>(true);
    driver_->on_configured = [this](uint8_t) { ++configured_; };
    enumerate(bound_->device());
  }
  void TearDown() override {
    EXPECT_TRUE(controller_->violations().empty()) << controller_->violations().front();
    usb_model::TearDown();
    bound_.reset();
  }
  // Sends a request and runs the link, moving the clock on while nothing happens, until
  // the host reports its end.
  machine::usb_control_result run(std::vector<uint8_t> setup, std::vector<uint8_t> out = {}) {
    std::optional<machine::usb_control_result> result;
    host_->control(std::move(setup), std::move(out),
                   [&](const machine::usb_control_result& r) { result = r; });
    for (int second = 0; second < 20 && !result; ++second) {
      pump([&] { return result.has_value(); }, 200);
      if (!result) advance(1000);
    }
    EXPECT_TRUE(result.has_value());
    return result.value_or(machine::usb_control_result{usb_transfer_status::idle, {}});
  }
  std::unique_ptr<transport_descriptors> bound_;
  int configured_ = 0;
};

TEST_F(control_requests, RequestsTheDeviceDoesNotServeEndAndTheDeviceServesOn) {
  struct request_case {
    const char* name;
    std::vector<uint8_t> setup;
    std::vector<uint8_t> out;
    usb_transfer_status status;
    size_t answer;  // bytes of the data stage
    bool seen;      // the driver received the setup packet
  };
  const request_case cases[] = {
      {"device descriptor, wLength 64",
       {0x80, 6, 0, 1, 0, 0, 64, 0},
       {},
       usb_transfer_status::done,
       18,
       true},
      {"device descriptor, wLength 8",
       {0x80, 6, 0, 1, 0, 0, 8, 0},
       {},
       usb_transfer_status::done,
       8,
       true},
      {"string 3 in language 0x0407",
       {0x80, 6, 3, 3, 0x07, 0x04, 255, 0},
       {},
       usb_transfer_status::done,
       0,
       true},
      {"string 9, beyond the table",
       {0x80, 6, 9, 3, 0x09, 0x04, 255, 0},
       {},
       usb_transfer_status::done,
       0,
       true},
      {"GET_STATUS of the interface",
       {0x81, 0, 0, 0, 0, 0, 2, 0},
       {},
       usb_transfer_status::done,
       0,
       true},
      {"GET_STATUS with wLength 1",
       {0x80, 0, 0, 0, 0, 0, 1, 0},
       {},
       usb_transfer_status::done,
       0,
       true},
      {"GET_CONFIGURATION with wLength 0",
       {0x80, 8, 0, 0, 0, 0, 0, 0},
       {},
       usb_transfer_status::done,
       0,
       true},
      {"SET_CONFIGURATION 0", {0x00, 9, 0, 0, 0, 0, 0, 0}, {}, usb_transfer_status::done, 0, true},
      {"SET_CONFIGURATION 2", {0x00, 9, 2, 0, 0, 0, 0, 0}, {}, usb_transfer_status::done, 0, true},
      {"SET_ADDRESS sent device-to-host",
       {0x80, 5, 0x22, 0, 0, 0, 0, 0},
       {},
       usb_transfer_status::done,
       0,
       true},
      {"SET_ADDRESS to the interface",
       {0x01, 5, 0x22, 0, 0, 0, 0, 0},
       {},
       usb_transfer_status::done,
       0,
       true},
      {"a setup packet of 7 bytes",
       {0x80, 6, 0, 1, 0, 0, 18},
       {},
       usb_transfer_status::timeout,
       0,
       false},
      {"a setup packet of 9 bytes",
       {0x80, 6, 0, 1, 0, 0, 18, 0, 0},
       {},
       usb_transfer_status::timeout,
       0,
       false},
      // The device has no data stage from the host: it never takes the data.
      {"vendor request with data from the host",
       {0x40, 1, 0, 0, 0, 0, 4, 0},
       {1, 2, 3, 4},
       usb_transfer_status::timeout,
       0,
       true},
  };
  uint8_t address = host_->device().address;
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t setups = driver_->setups.size();
    machine::usb_control_result r = run(c.setup, c.out);
    EXPECT_EQ(r.status, c.status) << machine::usb_transfer_status_name(r.status);
    EXPECT_EQ(r.data.size(), c.answer);
    EXPECT_EQ(driver_->setups.size(), setups + (c.seen ? 1 : 0));
    // Nothing changed: same address, same configuration, no second configuration.
    EXPECT_EQ(driver_->read(DCFG) >> 3 & 0x7F, address);
    EXPECT_EQ(driver_->configuration, 1);
    EXPECT_EQ(configured_, 1);
    // The next request is served as ever.
    machine::usb_control_result next = run({0x80, 6, 0, 1, 0, 0, 18, 0});
    EXPECT_EQ(next.status, usb_transfer_status::done);
    EXPECT_EQ(next.data, host_->device().device);
  }
}

TEST_F(control_requests, ANewSetupPacketEndsTheStagesStillQueued) {
  // The vendor request's status stage was queued on the IN side and never run, as the host
  // gave up in its data stage; the next setup packet ends it with status 2.
  machine::usb_control_result r = run({0x40, 1, 0, 0, 0, 0, 4, 0}, {1, 2, 3, 4});
  EXPECT_EQ(r.status, usb_transfer_status::timeout);
  EXPECT_TRUE(controller_->transfer_active(1));
  EXPECT_GE(driver_->count_endpoint(0, EPEVT_TRANSFER_NOT_READY, EPEVT_CONTROL_DATA), 1u);
  size_t before = driver_->events.size();
  r = run({0x80, 6, 0, 1, 0, 0, 18, 0});
  EXPECT_EQ(r.status, usb_transfer_status::done);
  EXPECT_EQ(r.data, host_->device().device);
  // First the end of the queued status stage (physical endpoint 1), then the new setup
  // packet (physical endpoint 0).
  ASSERT_GE(driver_->events.size(), before + 2);
  EXPECT_EQ(driver_->events[before],
            (1u << 1) | (EPEVT_TRANSFER_COMPLETE << 6) | (EPEVT_STATUS_LAST << 12));
  EXPECT_EQ(driver_->events[before + 1],
            (EPEVT_TRANSFER_COMPLETE << 6) | (EPEVT_STATUS_LAST << 12));
}

TEST_F(control_requests, AWholePacketAnswerShorterThanAskedWaitsForAZeroLengthPacket) {
  // 64 bytes for wLength 255: the host cannot tell the data stage is over without a
  // short or zero-length packet, and gives up at its time limit. The driver still waits
  // for the status stage, so its control endpoint takes no further setup packet until the
  // next bus reset: after the cable is pulled and plugged in again, it serves again.
  driver_->on_request = [](const uint8_t*, std::vector<uint8_t>* answer) {
    answer->assign(64, 0x5A);
    return true;
  };
  machine::usb_control_result r = run({0xC0, 1, 0, 0, 0, 0, 255, 0});
  EXPECT_EQ(r.status, usb_transfer_status::timeout);
  EXPECT_EQ(r.data.size(), 64u);
  driver_->on_request = nullptr;
  r = run({0x80, 6, 0, 1, 0, 0, 18, 0});
  EXPECT_EQ(r.status, usb_transfer_status::timeout);
  host_->unplug();
  host_->plug();
  ASSERT_TRUE(pump([&] { return host_->current() == usb_host::state::configured; }));
  r = run({0x80, 6, 0, 1, 0, 0, 18, 0});
  EXPECT_EQ(r.status, usb_transfer_status::done);
  EXPECT_EQ(r.data, host_->device().device);
}

}  // namespace
}  // namespace usb_test
