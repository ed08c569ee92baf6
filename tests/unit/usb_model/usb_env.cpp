/*
 * Builds both halves of a USB test: descriptors taken from the real transport, and a modelled
 * router, controller, host and driver to use them with. The transport_descriptors constructor
 * installs a stub protocol, starts the transport and keeps the device object that reaches the
 * stub's bind; the destructor undoes this. The usb_model fixture wires the devices together, and
 * enumerate() gives such a device object to the driver, then steps host and driver in turn until
 * the host reports the configured state.
 */
#include "usb_env.h"

namespace usb_test {

namespace {

// Carries the device object from p_bind to the transport_descriptors constructor, as p_bind gets
// no pointer to the object under construction.
usb_device_object* bound_device = nullptr;

EFI_STATUS EFIAPI p_init(void*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI p_connect() { return EFI_SUCCESS; }
EFI_STATUS EFIAPI p_disconnect() { return EFI_SUCCESS; }
EFI_STATUS EFIAPI p_send(usb_transfer_request*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI p_receive(usb_transfer_request*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI p_bind(usb_device_object* device) {
  bound_device = device;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI p_unbind() { return EFI_SUCCESS; }
EFI_STATUS EFIAPI p_run(UINT32) { return EFI_TIMEOUT; }
EFI_STATUS EFIAPI p_stop() { return EFI_SUCCESS; }
usb_device_mode_protocol protocol = {p_init, p_connect, p_disconnect, p_send, p_receive,
                                     p_bind, p_unbind,  p_run,        p_stop};

EFI_STATUS start_cb() { return EFI_SUCCESS; }
void data_cb(void*, UINT32) {}

}  // namespace

transport_descriptors::transport_descriptors(bool fastboot) {
  for (std::string& w : words_) pointers_.push_back(w.data());
  EXPECT_EQ(tessaro::tessaro_layer_init(static_cast<int>(pointers_.size()), pointers_.data(), &st_,
                                        &image_),
            EFI_SUCCESS);
  InitializeLib(image_, st_);
  log_exit();
  vars_exit();
  EXPECT_EQ(st_->BootServices->InstallProtocolInterface(&protocol_handle_, &usb_device_mode_guid,
                                                        EFI_NATIVE_INTERFACE, &protocol),
            EFI_SUCCESS);
  // Cleared so that a start that binds nothing fails the check below instead of passing with an
  // earlier object's pointer.
  bound_device = nullptr;
  EFI_STATUS status = fastboot ? fastboot_usb_start(start_cb, data_cb, data_cb)
                               : adb_usb_start(start_cb, data_cb, data_cb);
  EXPECT_EQ(status, EFI_SUCCESS);
  bound_ = bound_device;
  EXPECT_NE(bound_, nullptr);
}

transport_descriptors::~transport_descriptors() {
  EXPECT_EQ(usb_stop(), EFI_SUCCESS);
  EXPECT_EQ(st_->BootServices->UninstallProtocolInterface(protocol_handle_, &usb_device_mode_guid,
                                                          &protocol),
            EFI_SUCCESS);
  log_exit();
  EXPECT_EQ(tessaro::tessaro_layer_exit(image_), EFI_SUCCESS);
}

std::vector<uint8_t> transport_descriptors::string(uint8_t index) const {
  // The first byte of a USB descriptor is its own total length, so d[0] = 4 yields four bytes,
  // header included. The index must lie within the bound table.
  const auto* d = reinterpret_cast<const uint8_t*>(bound_->string_table[index]);
  return std::vector<uint8_t>(d, d + d[0]);
}

uint64_t usb_model::clock_ms = 1000;

void usb_model::SetUp() {
  machine::bus_reset();
  router_ = std::make_unique<machine::dw3_port_router>();
  controller_ = std::make_unique<machine::dw3_controller>(router_.get());
  ASSERT_TRUE(router_->attach(machine::DW3_PCI_DEVICE, machine::DW3_ROUTER_PCI_FUNCTION));
  ASSERT_TRUE(controller_->attach(machine::DW3_PCI_DEVICE, machine::DW3_CONTROLLER_PCI_FUNCTION));
  host_ = std::make_unique<usb_host>(controller_.get(), [] { return clock_ms; });
  driver_ = std::make_unique<scripted_driver>();
}

void usb_model::TearDown() {
  // Reverse of SetUp(): the host was given a raw pointer to the controller, and the controller one
  // to the router.
  driver_.reset();
  host_.reset();
  controller_.reset();
  router_.reset();
  machine::bus_reset();
}

bool usb_model::pump(const std::function<bool()>& done, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // Tested before each round and once more after the last, so a condition met in the final round
    // still counts.
    if (done()) return true;
    host_->tick();
    driver_->process_events();
  }
  return done();
}

void usb_model::enumerate(const usb_device_object* device) {
  driver_->bind(device);
  driver_->init();
  driver_->connect();
  host_->plug();
  ASSERT_TRUE(pump([&] { return host_->current() == usb_host::state::configured; }))
      << "host state " << int(host_->current()) << ": " << host_->failure();
}

}  // namespace usb_test
