// The controller model brought up register by register by the scripted driver, put on the
// bus and enumerated by the machine's host side: the descriptors the host reads are those
// the real USB transport binds, byte for byte.
#include "usb_env.h"

namespace usb_test {
namespace {

std::vector<uint8_t> utf16(const std::string& text) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

TEST_F(usb_model, InitConnectAndBusReset) {
  driver_->init();
  // A soft-reset core is halted, its event buffer empty; the control endpoint's transfer
  // resources are the first two.
  EXPECT_NE(driver_->read(DSTS) & (1u << 22), 0u);
  EXPECT_EQ(driver_->read(GEVNTCOUNT), 0u);
  EXPECT_EQ((driver_->read(GCTL) >> 12) & 3, 2u);
  EXPECT_EQ(driver_->read(GHWPARAMS1) >> 15 & 0x3F, 1u);
  EXPECT_TRUE(controller_->violations().empty());

  // Plugged in but not running: the host sees nothing.
  host_->plug();
  EXPECT_FALSE(pump([] { return false; }, 5));
  EXPECT_EQ(host_->current(), usb_host::state::waiting);
  EXPECT_TRUE(driver_->events.empty());

  driver_->connect();
  EXPECT_EQ(driver_->read(DSTS) & (1u << 22), 0u);
  host_->tick();
  driver_->process_events();
  ASSERT_GE(driver_->events.size(), 3u);
  EXPECT_EQ(driver_->events[0], 0x101u);           // bus reset
  EXPECT_EQ(driver_->events[1], 0x201u);           // connection done
  EXPECT_EQ(driver_->events[2], 0x301u);           // link state: on
  EXPECT_EQ(driver_->read(DSTS) & 7, SPEED_HIGH);  // a high-speed host port
  EXPECT_EQ(driver_->control_max_packet_, 64u);
  // The setup TRB queued on the reset got resource 0, as the controller hands them out,
  // and at once the setup packet the host had sent meanwhile: the 8-byte device descriptor.
  EXPECT_EQ((driver_->read(DEPCMD) >> 16) & 0x7F, 0u);
  EXPECT_FALSE(controller_->transfer_active(0));
  EXPECT_EQ(driver_->trb_word(0, 0, 2), 0u);      // all 8 bytes taken
  EXPECT_EQ(driver_->trb_word(0, 0, 3) & 1, 0u);  // no longer owned by the controller
  driver_->process_events();
  ASSERT_GE(driver_->events.size(), 4u);
  EXPECT_EQ(driver_->events[3], (1u << 6) | (EPEVT_STATUS_LAST << 12));  // complete, p 0
  ASSERT_EQ(driver_->setups.size(), 1u);
  EXPECT_EQ(driver_->setups[0], (std::array<uint8_t, 8>{0x80, 6, 0, 1, 0, 0, 8, 0}));
  EXPECT_TRUE(controller_->violations().empty());
}

TEST_F(usb_model, EnumerationReadsTheTransportDescriptors) {
  struct identity {
    bool fastboot;
    uint8_t protocol;
    const char* configuration;
    const char* interface;
  };
  const identity cases[] = {{true, 3, "USB-Update", "Fastboot"},
                            {false, 1, "ADB", "ADB Interface"}};
  for (const identity& c : cases) {
    SCOPED_TRACE(c.interface);
    TearDown();
    SetUp();
    transport_descriptors bound(c.fastboot);
    ASSERT_NE(bound.device(), nullptr);
    enumerate(bound.device());
    const machine::usb_device_info& info = host_->device();
    uint16_t vendor = bound.device()->device_descriptor->idVendor;
    uint16_t product = bound.device()->device_descriptor->idProduct;
    const std::vector<uint8_t> device = {18,
                                         1,
                                         0x00,
                                         0x02,
                                         0,
                                         0,
                                         0,
                                         64,
                                         uint8_t(vendor),
                                         uint8_t(vendor >> 8),
                                         uint8_t(product),
                                         uint8_t(product >> 8),
                                         0x00,
                                         0x01,
                                         1,
                                         2,
                                         3,
                                         1};
    EXPECT_EQ(info.device_head, std::vector<uint8_t>(device.begin(), device.begin() + 8));
    EXPECT_EQ(info.device, device);
    const std::vector<uint8_t> configuration = {
        9, 2, 32,   0, 1,    1,    4,    0xC0,       0,  // configuration 1, self-powered
        9, 4, 0,    0, 2,    0xFF, 0x42, c.protocol, 5,  // vendor-specific interface
        7, 5, 0x81, 2, 0x00, 0x02, 0,                    // bulk IN, 512 bytes
        7, 5, 0x02, 2, 0x00, 0x02, 0};                   // bulk OUT, 512 bytes
    EXPECT_EQ(info.configuration_head,
              std::vector<uint8_t>(configuration.begin(), configuration.begin() + 9));
    EXPECT_EQ(info.configuration, configuration);
    EXPECT_EQ(info.languages, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    EXPECT_EQ(info.language, 0x0409);
    ASSERT_EQ(info.strings.size(), 5u);
    for (uint8_t index = 1; index <= 3; ++index)
      EXPECT_EQ(info.strings.at(index), bound.string(index));
    EXPECT_EQ(info.strings.at(3), utf16(get_serial_number()));
    EXPECT_EQ(info.strings.at(4), utf16(c.configuration));
    EXPECT_EQ(info.strings.at(5), utf16(c.interface));
    EXPECT_EQ(info.configuration_value, 1);
    EXPECT_EQ(info.get_configuration, 1);
    EXPECT_EQ(info.status, 1);  // self-powered
    EXPECT_EQ(driver_->read(DCFG) >> 3 & 0x7F, info.address);
    EXPECT_NE(info.address, 0);
    // The interface's endpoints are on: physical endpoints 3 (0x81) and 4 (0x02).
    EXPECT_EQ(driver_->read(DALEPENA), 0x1Bu);
    EXPECT_NE(host_->find_interface(0xFF, 0x42, c.protocol), nullptr);
    EXPECT_TRUE(controller_->violations().empty());
    // The requests in the order a host sends them.
    std::vector<uint8_t> requests;
    for (const auto& s : driver_->setups) requests.push_back(s[1]);
    EXPECT_EQ(requests, (std::vector<uint8_t>{6, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 9, 8, 0}));
  }
}

TEST_F(usb_model, TheDeviceIsOnTheBusOnlyRoutedRunningAndInDeviceRole) {
  transport_descriptors bound(true);
  struct step {
    const char* name;
    std::function<void(scripted_driver&)> change;
    bool present;
  };
  const step steps[] = {
      {"port not routed",
       [](scripted_driver& d) {
         d.init(false);
         d.connect();
       },
       false},
      {"routed",
       [](scripted_driver& d) {
         d.init(true);
         d.connect();
       },
       true},
      {"host role", [](scripted_driver& d) { d.modify(GCTL, 3u << 12, 1u << 12); }, false},
      {"device role", [](scripted_driver& d) { d.modify(GCTL, 3u << 12, 2u << 12); }, true},
      {"stopped", [](scripted_driver& d) { d.modify(DCTL, 1u << 31, 0); }, false},
      {"running", [](scripted_driver& d) { d.modify(DCTL, 0, 1u << 31); }, true},
  };
  driver_->bind(bound.device());
  host_->plug();
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change(*driver_);
    EXPECT_EQ(controller_->bus_present(), s.present);
    pump([] { return false; }, 50);
    EXPECT_EQ(host_->current(), s.present ? usb_host::state::configured : usb_host::state::waiting);
  }
}

}  // namespace
}  // namespace usb_test
