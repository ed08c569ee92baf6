// The layer's own "dw3" driver and the USB device transport against the controller model
// and the machine's host side: enumeration reads the descriptors the transport binds, byte
// for byte; requests the device does not serve end within the host's time limit and the
// device serves on; bulk transfers reach the engine's callbacks; a pulled cable and a
// second host start the engine again.
#include <optional>

#include "tessaro/drivers/drivers.h"
#include "usb_env.h"

namespace usb_test {
namespace {

struct engine_record {
  int starts = 0;
  std::vector<std::vector<uint8_t>> received;
  std::vector<UINT32> sent;
};
engine_record engine;

EFI_STATUS engine_start() {
  ++engine.starts;
  return EFI_SUCCESS;
}
void engine_rx(void* buffer, UINT32 length) {
  const auto* b = static_cast<const uint8_t*>(buffer);
  engine.received.emplace_back(b, b + length);
}
void engine_tx(void*, UINT32 length) { engine.sent.push_back(length); }

// What the transport binds, taken through a device-mode protocol of the test's before the
// real driver is started.
struct expected_descriptors {
  std::vector<uint8_t> device, configuration;
  std::vector<std::vector<uint8_t>> strings;
};
expected_descriptors capture(bool fastboot) {
  transport_descriptors bound(fastboot);
  expected_descriptors e;
  const usb_device_object* d = bound.device();
  const auto* dev = reinterpret_cast<const uint8_t*>(d->device_descriptor);
  e.device.assign(dev, dev + 18);
  const auto* full = static_cast<const uint8_t*>(d->configs[0].full_config);
  e.configuration.assign(full, full + d->configs[0].descriptor->wTotalLength);
  for (uint8_t i = 0; i < d->string_count; ++i) e.strings.push_back(bound.string(i));
  return e;
}

class real_driver : public usb_model {
 protected:
  void start(bool fastboot) {
    expected_ = capture(fastboot);
    for (std::string& w : words_) pointers_.push_back(w.data());
    ASSERT_EQ(tessaro::tessaro_layer_init(int(pointers_.size()), pointers_.data(), &st_, &image_),
              EFI_SUCCESS);
    InitializeLib(image_, st_);
    log_exit();
    vars_exit();
    ASSERT_EQ(tessaro::dw3_init(st_), EFI_SUCCESS);
    started_ = true;
    engine = engine_record{};
    EFI_STATUS status = fastboot ? fastboot_usb_start(engine_start, engine_rx, engine_tx)
                                 : adb_usb_start(engine_start, engine_rx, engine_tx);
    ASSERT_EQ(status, EFI_SUCCESS);
    host_->plug();
    ASSERT_TRUE(run_until([&] { return host_->current() == usb_host::state::configured; }))
        << host_->failure();
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(usb_stop(), EFI_SUCCESS);
      EXPECT_EQ(tessaro::dw3_exit(st_), EFI_SUCCESS);
      log_exit();
      EXPECT_EQ(tessaro::tessaro_layer_exit(image_), EFI_SUCCESS);
    }
    EXPECT_TRUE(controller_->violations().empty()) << controller_->violations().front();
    usb_model::TearDown();
  }
  // Host ticks and the transport's run, moving the clock on a second at a time when
  // nothing comes, up to 20 seconds.
  bool run_until(const std::function<bool()>& done) {
    for (int second = 0; second < 20; ++second) {
      for (int i = 0; i < 300; ++i) {
        if (done()) return true;
        host_->tick();
        usb_run();
      }
      advance(1000);
    }
    return done();
  }
  machine::usb_control_result request(std::vector<uint8_t> setup, std::vector<uint8_t> out = {}) {
    std::optional<machine::usb_control_result> result;
    host_->control(std::move(setup), std::move(out),
                   [&](const machine::usb_control_result& r) { result = r; });
    EXPECT_TRUE(run_until([&] { return result.has_value(); }));
    return result.value_or(machine::usb_control_result{usb_transfer_status::idle, {}});
  }

  expected_descriptors expected_;
  std::vector<std::string> words_{"HFW.bdev=VIRTUAL", "androidboot.serialno=VTUSB0042"};
  std::vector<char*> pointers_;
  EFI_SYSTEM_TABLE* st_ = nullptr;
  EFI_HANDLE image_ = nullptr;
  bool started_ = false;
};

TEST_F(real_driver, EnumerationReadsWhatTheTransportBinds) {
  for (bool fastboot : {true, false}) {
    SCOPED_TRACE(fastboot ? "fastboot" : "adb");
    if (started_) {
      TearDown();
      started_ = false;
      SetUp();
    }
    start(fastboot);
    const machine::usb_device_info& info = host_->device();
    EXPECT_EQ(info.device, expected_.device);
    EXPECT_EQ(info.configuration, expected_.configuration);
    EXPECT_EQ(info.configuration[16], fastboot ? 3 : 1);  // bInterfaceProtocol
    EXPECT_EQ(info.languages, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    ASSERT_EQ(info.strings.size(), 5u);
    for (uint8_t i = 1; i <= 5; ++i) EXPECT_EQ(info.strings.at(i), expected_.strings[i]) << int(i);
    EXPECT_EQ(info.get_configuration, 1);
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(engine.starts, 1);
  }
}

TEST_F(real_driver, RequestsTheDeviceDoesNotServeEndAndTheDeviceServesOn) {
  start(true);
  struct request_case {
    const char* name;
    std::vector<uint8_t> setup;
    std::vector<uint8_t> out;
    usb_transfer_status status;
    size_t answer;
  };
  const request_case cases[] = {
      {"device descriptor, wLength 64",
       {0x80, 6, 0, 1, 0, 0, 64, 0},
       {},
       usb_transfer_status::done,
       18},
      {"device descriptor, wLength 8",
       {0x80, 6, 0, 1, 0, 0, 8, 0},
       {},
       usb_transfer_status::done,
       8},
      {"string 3 in language 0x0407",
       {0x80, 6, 3, 3, 0x07, 0x04, 255, 0},
       {},
       usb_transfer_status::done,
       0},
      {"string 9, beyond the table",
       {0x80, 6, 9, 3, 0x09, 0x04, 255, 0},
       {},
       usb_transfer_status::done,
       0},
      {"configuration 1, beyond the configurations",
       {0x80, 6, 1, 2, 0, 0, 255, 0},
       {},
       usb_transfer_status::done,
       0},
      {"GET_STATUS of the interface",
       {0x81, 0, 0, 0, 0, 0, 2, 0},
       {},
       usb_transfer_status::done,
       0},
      {"GET_STATUS with wLength 1", {0x80, 0, 0, 0, 0, 0, 1, 0}, {}, usb_transfer_status::done, 0},
      {"SET_CONFIGURATION 0", {0x00, 9, 0, 0, 0, 0, 0, 0}, {}, usb_transfer_status::done, 0},
      {"SET_CONFIGURATION 2", {0x00, 9, 2, 0, 0, 0, 0, 0}, {}, usb_transfer_status::done, 0},
      {"SET_ADDRESS to the interface",
       {0x01, 5, 0x22, 0, 0, 0, 0, 0},
       {},
       usb_transfer_status::done,
       0},
      {"SET_ADDRESS 200", {0x00, 5, 200, 0, 0, 0, 0, 0}, {}, usb_transfer_status::done, 0},
      {"a class request", {0x21, 0x22, 0, 0, 0, 0, 0, 0}, {}, usb_transfer_status::done, 0},
      {"a setup packet of 7 bytes", {0x80, 6, 0, 1, 0, 0, 18}, {}, usb_transfer_status::timeout, 0},
      {"a setup packet of 9 bytes",
       {0x80, 6, 0, 1, 0, 0, 18, 0, 0},
       {},
       usb_transfer_status::timeout,
       0},
      {"vendor request with data from the host",
       {0x40, 1, 0, 0, 0, 0, 4, 0},
       {1, 2, 3, 4},
       usb_transfer_status::timeout,
       0},
  };
  uint8_t address = host_->device().address;
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.name);
    machine::usb_control_result r = request(c.setup, c.out);
    EXPECT_EQ(r.status, c.status) << machine::usb_transfer_status_name(r.status);
    EXPECT_EQ(r.data.size(), c.answer);
    EXPECT_EQ(controller_->reg(DCFG) >> 3 & 0x7F, address);
    EXPECT_EQ(engine.starts, 1);
    machine::usb_control_result next = request({0x80, 6, 0, 1, 0, 0, 18, 0});
    EXPECT_EQ(next.status, usb_transfer_status::done);
    EXPECT_EQ(next.data, expected_.device);
    next = request({0x80, 8, 0, 0, 0, 0, 1, 0});
    EXPECT_EQ(next.data, std::vector<uint8_t>{1});
  }
}

// A device-to-host request with wLength 0 has no data stage: its status stage (IN) is the
// last, and the next setup stage must be queued after it, or the next request times out
// and the control endpoint takes no setup packet until a bus reset.
TEST_F(real_driver, ADeviceToHostRequestWithoutDataIsFollowedByTheNextOne) {
  start(true);
  const std::vector<uint8_t> cases[] = {{0x80, 8, 0, 0, 0, 0, 0, 0},
                                        {0x80, 5, 0x22, 0, 0, 0, 0, 0}};
  for (const std::vector<uint8_t>& setup : cases) {
    EXPECT_EQ(request(setup).status, usb_transfer_status::done);
    machine::usb_control_result next = request({0x80, 6, 0, 1, 0, 0, 18, 0});
    EXPECT_EQ(next.status, usb_transfer_status::done);
    EXPECT_EQ(next.data, expected_.device);
  }
}

TEST_F(real_driver, BulkTransfersReachTheEngineAndAPulledCableStartsItAgain) {
  start(false);
  static uint8_t header[24], reply[24];
  ASSERT_EQ(usb_read(header, 24), EFI_SUCCESS);
  ASSERT_TRUE(host_->out_begin(0x02, 24));
  size_t room = 0;
  std::memcpy(host_->out_buffer(&room), "CNXN-from-the-host-24by!", 24);
  host_->out_commit(24);
  ASSERT_TRUE(run_until([&] { return engine.received.size() == 1; }));
  EXPECT_EQ(engine.received[0], std::vector<uint8_t>(header, header + 24));
  EXPECT_EQ(std::memcmp(header, "CNXN-from-the-host-24by!", 24), 0);

  std::memcpy(reply, "CNXN-from-the-device-24!", 24);
  ASSERT_TRUE(host_->in_begin(0x81, 24));
  ASSERT_EQ(usb_write(reply, 24), EFI_SUCCESS);
  ASSERT_TRUE(run_until(
      [&] { return host_->in_status() == usb_transfer_status::done && !engine.sent.empty(); }));
  EXPECT_EQ(host_->in_data(), std::vector<uint8_t>(reply, reply + 24));
  EXPECT_EQ(engine.sent, std::vector<UINT32>{24});

  // A receive waiting when the cable is pulled: the next host configures the device again,
  // the engine is started again and its new receive takes the new host's data.
  ASSERT_EQ(usb_read(header, 24), EFI_SUCCESS);
  host_->unplug();
  host_->plug();
  ASSERT_TRUE(run_until([&] { return host_->current() == usb_host::state::configured; }));
  EXPECT_EQ(engine.starts, 2);
  ASSERT_EQ(usb_read(header, 24), EFI_SUCCESS);
  ASSERT_TRUE(host_->out_begin(0x02, 24));
  std::memcpy(host_->out_buffer(&room), "OPEN-after-a-new-cable!!", 24);
  host_->out_commit(24);
  ASSERT_TRUE(run_until([&] { return engine.received.size() == 2; }));
  EXPECT_EQ(std::memcmp(header, "OPEN-after-a-new-cable!!", 24), 0);
}

}  // namespace
}  // namespace usb_test
