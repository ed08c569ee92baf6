// A scripted double of the USB device controller for the tests of the "dw3" driver: the
// controller's two PCI functions on the machine's bus, and register windows that answer
// every access from a script and fail the test when an access differs from the script or
// when an access of the script was not made. The controller's memory side (the event
// rings and the TRBs in guest memory) is played by the test through this double: it
// writes event words into the rings and completes TRBs as the controller would.
// Part of the test-support library (dw3_double.cpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "efi/protocols.h"
#include "machine/bus.h"
#include "tessaro/drivers/dw3/dw3_pci_ids.h"
#include "tessaro/drivers/dw3/xdci_core.h"

namespace dw3_test {

constexpr uint32_t bit(unsigned n) { return 1u << n; }

// Register offsets (from the controller's register base).
constexpr uint32_t GLOBAL_CONTROL = 0xC110;
constexpr uint32_t HW_PARAMS = 0xC144;
constexpr uint32_t USB2_PHY = 0xC200;
constexpr uint32_t USB3_PHY = 0xC2C0;
constexpr uint32_t event_low(unsigned n) { return 0xC400 + 16 * n; }
constexpr uint32_t event_high(unsigned n) { return 0xC404 + 16 * n; }
constexpr uint32_t event_size(unsigned n) { return 0xC408 + 16 * n; }
constexpr uint32_t event_count(unsigned n) { return 0xC40C + 16 * n; }
constexpr uint32_t DEVICE_CONFIG = 0xC700;
constexpr uint32_t DEVICE_CONTROL = 0xC704;
constexpr uint32_t DEVICE_EVENTS = 0xC708;
constexpr uint32_t DEVICE_STATUS = 0xC70C;
constexpr uint32_t DEVICE_PARAM = 0xC710;
constexpr uint32_t DEVICE_COMMAND = 0xC714;
constexpr uint32_t ACTIVE_ENDPOINTS = 0xC720;
constexpr uint32_t ep_param2(unsigned p) { return 0xC800 + 16 * p; }
constexpr uint32_t ep_param1(unsigned p) { return 0xC804 + 16 * p; }
constexpr uint32_t ep_param0(unsigned p) { return 0xC808 + 16 * p; }
constexpr uint32_t ep_command(unsigned p) { return 0xC80C + 16 * p; }

// One register access of the script.
struct step {
  char kind;  // 'r': a read answered with value; 'w': a write of value
  uint32_t offset;
  uint32_t value = 0;
  uint32_t times = 1;                     // a read answered this many times in a row
  std::function<bool(uint32_t)> accepts;  // a write checked by this instead of by value
  std::function<void(uint32_t)> after;    // runs after the access, with the value
};

inline step rd(uint32_t offset, uint32_t value, uint32_t times = 1) {
  step s{'r', offset, value, times, nullptr, nullptr};
  return s;
}
inline step wr(uint32_t offset, uint32_t value) {
  step s{'w', offset, value, 1, nullptr, nullptr};
  return s;
}
// A write of whatever value accepts takes; after gets it.
inline step wr_any(uint32_t offset, std::function<bool(uint32_t)> accepts,
                   std::function<void(uint32_t)> after = nullptr) {
  step s{'w', offset, 0, 1, std::move(accepts), std::move(after)};
  return s;
}

using script = std::vector<step>;
inline script& operator+=(script& a, const script& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline script operator+(script a, const script& b) { return a += b; }

// A register window that answers from its script.
class scripted_registers final : public machine::mmio_device {
 public:
  explicit scripted_registers(std::string name) : name_(std::move(name)) {}

  void expect(const script& steps) {
    for (const step& s : steps) script_.push_back(s);
  }
  // Fails the test when accesses of the script were not made (and forgets them).
  void verify(const char* where = "");
  bool idle() const { return script_.empty(); }
  size_t reads_of(uint32_t offset) const {
    size_t n = 0;
    for (const auto& r : reads_)
      if (r.first == offset) n++;
    return n;
  }
  // When each read of offset happened.
  std::vector<std::chrono::steady_clock::time_point> read_times(uint32_t offset) const {
    std::vector<std::chrono::steady_clock::time_point> times;
    for (const auto& r : reads_)
      if (r.first == offset) times.push_back(r.second);
    return times;
  }
  void forget_reads() { reads_.clear(); }

  uint32_t mmio_read(uint64_t offset, unsigned size) override;

  void mmio_write(uint64_t offset, unsigned size, uint32_t value) override;

 private:
  static std::string hex(uint32_t v);
  static std::string describe(char kind, uint64_t offset, uint32_t value);
  // Reports the first difference only: what follows it is its consequence.
  void unexpected(char kind, uint64_t offset, uint32_t value, const char* why);

  std::string name_;
  bool broken_ = false;
  std::deque<step> script_;
  std::vector<std::pair<uint32_t, std::chrono::steady_clock::time_point>> reads_;
};

// A PCI function with one memory window (BAR 0); remembers every value its command
// register took.
class pci_double final : public machine::pci_function {
 public:
  pci_double(uint16_t vendor, uint16_t device, uint32_t window) : window_(window) {
    std::memcpy(&config[0], &vendor, 2);
    std::memcpy(&config[2], &device, 2);
  }
  uint32_t bar_size(unsigned bar) const override { return bar == 0 ? window_ : 0; }
  bool bar_is_io(unsigned) const override { return false; }
  void config_written(uint16_t offset, unsigned size) override {
    (void)size;
    if (offset == 0x04) commands.push_back(command());
  }
  uint16_t command() const {
    uint16_t c;
    std::memcpy(&c, &config[0x04], 2);
    return c;
  }
  uint32_t window() const {
    uint32_t b;
    std::memcpy(&b, &config[0x10], 4);
    return b & ~0xFu;
  }
  std::vector<uint16_t> commands;

 private:
  uint32_t window_;
};

// The controller (PCI 00:10.0) and its second function (00:10.1) with scripted
// register windows, and the controller's memory side as the test plays it.
class controller_double {
 public:
  static constexpr uint8_t PCI_DEVICE = 0x10;
  static constexpr uint32_t WINDOW = 0x10000;

  controller_double();
  ~controller_double();
  controller_double(const controller_double&) = delete;
  controller_double& operator=(const controller_double&) = delete;

  pci_double& controller() { return controller_; }
  pci_double& second() { return second_; }

  // ---- memory ----

  // Event buffer n's ring, as programmed at init.
  uint8_t* ring(unsigned n) { return reinterpret_cast<uint8_t*>(uintptr_t(event_rings.at(n))); }
  // Writes event words at buffer n's write position.
  void push_events(std::initializer_list<uint32_t> words, unsigned n = 0);
  // Physical endpoint p's TRB ring (known once a transfer was started on an endpoint).
  uint32_t* trb(unsigned p, unsigned i = 0);
  // Completes the TRB as the controller does: not owned any more, size = bytes left.
  void complete_trb(unsigned p, unsigned i, uint32_t left, uint32_t status = 0);
  uint8_t* setup_buffer() { return reinterpret_cast<uint8_t*>(uintptr_t(trb(0)[0])); }

  // ---- scripts ----

  // A command on physical endpoint p; the controller answers with the active bit clear
  // (after `busy` polls that still see it set) and the resource index.
  script endpoint_command(unsigned p, uint32_t param1, uint32_t param0, uint32_t command,
                          uint32_t resource = 0, uint32_t busy = 0);
  // Start transfer on p with its ring's first TRB (learning where the TRB area lies).
  script start_transfer(unsigned p, uint32_t resource);
  script end_transfer(unsigned p, uint32_t resource) {
    return endpoint_command(p, 0, 0, 0xC08 | (resource << 16));
  }
  script device_command(uint32_t param, uint32_t command) {
    return {wr(DEVICE_PARAM, param), wr(DEVICE_COMMAND, command),
            rd(DEVICE_COMMAND, command & ~bit(10))};
  }
  // Read-modify-write of a register that held `held`.
  static script rmw(uint32_t offset, uint32_t held, uint32_t written) {
    return {rd(offset, held), wr(offset, written)};
  }

  // The registers' contents before init, chosen so that every bit the driver must clear
  // is set and some bits it must keep are set too.
  static constexpr uint32_t CONTROL_BEFORE = 0x0F0FF1E0 | bit(19);
  static constexpr uint32_t GLOBAL_BEFORE = 0x000021F9 | bit(20);
  static constexpr uint32_t USB2_BEFORE = bit(15) | bit(6) | bit(3);
  static constexpr uint32_t USB3_BEFORE = bit(17) | bit(1);

  // The whole of xdci_core_init with `buffers` event buffers reported (`reported` in the
  // hardware parameters).
  script init(unsigned buffers, uint32_t reported_field, uint32_t reset_polls = 1);

  script connect(uint32_t halted_polls = 0);

  // One pass of the event loop: buffer 0 reports `bytes` pending, `handling` is what the
  // driver does about them, then the acknowledgement; the other buffers report none.
  script events(uint32_t bytes, const script& handling = {});

  // Device address a written into the device configuration (held: what it held).
  static script set_address(uint32_t held, uint32_t a) {
    return rmw(DEVICE_CONFIG, held, (held & ~(0x7Fu << 3)) | (a << 3));
  }

  scripted_registers regs;
  scripted_registers second_regs;
  std::vector<uint32_t> event_rings;
  std::vector<uint32_t> write_position;
  unsigned buffers = 1;
  uint32_t trb_area = 0;

 private:
  pci_double controller_;
  pci_double second_;
};

// Event words.
constexpr uint32_t device_event(uint32_t type, uint32_t extra = 0) {
  return 1 | (type << 8) | extra;
}
constexpr uint32_t ep_event(uint32_t p, uint32_t type, uint32_t status = 0) {
  return (p << 1) | (type << 6) | (status << 12);
}
constexpr uint32_t BUS_RESET = device_event(1);
constexpr uint32_t CONNECTION_DONE = device_event(2);
constexpr uint32_t transfer_complete(uint32_t p) { return ep_event(p, 1); }
constexpr uint32_t not_ready(uint32_t p, uint32_t status) { return ep_event(p, 3, status); }

using bytes = std::vector<uint8_t>;

bytes prefix(const bytes& b, size_t n);

// A setup packet.
bytes setup_packet(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length);

// A string descriptor of text.
bytes string_bytes(const char16_t* text);

// Resource indexes the scripted controller hands out.
constexpr uint32_t resource(unsigned p) { return p + 1; }

// The words of a TRB.
struct trb_words {
  uint32_t buffer;
  uint32_t high;
  uint32_t size;
  uint32_t control;
};

// The driver's device-mode protocol driven against the scripted controller the way the
// controller and its host would: event passes, the attachment to the bus and whole
// control requests.
class driver_session {
 protected:
  // Init controller against the double with `buffers` event buffers.
  void bring_up(unsigned buffers = 1);

  // One run step (a single event pass) with the events given and the driver's handling.
  void run_events(std::initializer_list<uint32_t> words, const script& handling, const char* where);

  trb_words trb(unsigned p, unsigned i = 0) {
    uint32_t* t = hw_.trb(p, i);
    return {t[0], t[1], t[2], t[3]};
  }
  void expect_trb(unsigned p, unsigned i, uint32_t buffer, uint32_t size, uint32_t control);
  uint32_t setup_address() { return trb(0).buffer; }

  // Connect (`connect` is what the caller does to connect, the protocol's connect by
  // default), then a bus reset and connection done at `speed`: the control endpoint waits
  // for a setup packet with the packet size of that speed.
  void attach(uint32_t speed = 0, uint32_t packet = 64, std::function<void()> connect = nullptr);

  // One whole control request from the setup packet to the next setup stage. `handler`
  // is what serving the request does to the registers; the answer's bytes are returned
  // (empty for none).
  bytes control(const bytes& packet, const script& handler = {});

  // What SET_CONFIGURATION 1 of the USB transport's configuration (bulk IN 0x81 and
  // OUT 0x02 of 512 bytes) does to the registers the first time.
  script configure_bulk_pair();

  controller_double hw_;
  usb_device_mode_protocol* usb_ = nullptr;
};

}  // namespace dw3_test
