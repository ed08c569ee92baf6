// A scripted double of the USB device controller for the tests of the "dw3" driver: the
// controller's two PCI functions on the machine's bus, and register windows that answer
// every access from a script and fail the test when an access differs from the script or
// when an access of the script was not made. The controller's memory side (the event
// rings and the TRBs in guest memory) is played by the test through this double: it
// writes event words into the rings and completes TRBs as the controller would.
// Header-only: every folder under tests/unit/ is its own program.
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

#include "fastboot/transport/usb_device_mode.h"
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
  void verify(const char* where = "") {
    if (!script_.empty()) {
      const step& s = script_.front();
      ADD_FAILURE() << name_ << " " << where << ": " << script_.size()
                    << " scripted accesses not made, first " << describe(s.kind, s.offset, s.value);
    }
    script_.clear();
  }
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

  uint32_t mmio_read(uint64_t offset, unsigned size) override {
    reads_.push_back({uint32_t(offset), std::chrono::steady_clock::now()});
    if (size != 4) unexpected('r', offset, 0, "not a 32-bit read");
    if (broken_) return 0;
    if (script_.empty() || script_.front().kind != 'r' || script_.front().offset != offset) {
      unexpected('r', offset, 0, "");
      return 0;
    }
    step& s = script_.front();
    uint32_t value = s.value;
    std::function<void(uint32_t)> after = s.after;
    if (--s.times == 0) script_.pop_front();
    if (after) after(value);
    return value;
  }

  void mmio_write(uint64_t offset, unsigned size, uint32_t value) override {
    if (size != 4) unexpected('w', offset, value, "not a 32-bit write");
    if (broken_) return;
    if (script_.empty() || script_.front().kind != 'w' || script_.front().offset != offset) {
      unexpected('w', offset, value, "");
      return;
    }
    step s = script_.front();
    bool ok = s.accepts ? s.accepts(value) : value == s.value;
    if (!ok) {
      unexpected('w', offset, value, ("script expects " + hex(s.value)).c_str());
      return;
    }
    script_.pop_front();
    if (s.after) s.after(value);
  }

 private:
  static std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", v);
    return text;
  }
  static std::string describe(char kind, uint64_t offset, uint32_t value) {
    return std::string(kind == 'r' ? "read of " : "write of " + hex(value) + " to ") +
           hex(uint32_t(offset));
  }
  // Reports the first difference only: what follows it is its consequence.
  void unexpected(char kind, uint64_t offset, uint32_t value, const char* why) {
    if (broken_) return;
    broken_ = true;
    std::string expected = "nothing";
    if (!script_.empty())
      expected = describe(script_.front().kind, script_.front().offset, script_.front().value);
    ADD_FAILURE() << name_ << ": unexpected " << describe(kind, offset, value) << " " << why
                  << " (script expects " << expected << ")";
    script_.clear();
  }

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
  static constexpr uint8_t pci_device = 0x10;
  static constexpr uint32_t window = 0x10000;

  controller_double()
      : controller_(dw3_pci::vendor_id, dw3_pci::controller_device_id, window),
        second_(dw3_pci::vendor_id, dw3_pci::second_function_device_id, window),
        regs("controller registers"),
        second_regs("second function registers") {
    EXPECT_TRUE(machine::pci_add(&controller_, pci_device, 0));
    EXPECT_TRUE(machine::pci_add(&second_, pci_device, 1));
    EXPECT_TRUE(machine::mmio_register(controller_.window(), window, &regs));
    EXPECT_TRUE(machine::mmio_register(second_.window(), window, &second_regs));
    controller_.commands.clear();
    second_.commands.clear();
  }
  ~controller_double() {
    regs.verify("at the end");
    second_regs.verify("at the end");
    machine::mmio_unregister(&regs);
    machine::mmio_unregister(&second_regs);
    machine::pci_remove(&controller_);
    machine::pci_remove(&second_);
  }
  controller_double(const controller_double&) = delete;
  controller_double& operator=(const controller_double&) = delete;

  pci_double& controller() { return controller_; }
  pci_double& second() { return second_; }

  // ---- memory ----

  // Event buffer n's ring, as programmed at init.
  uint8_t* ring(unsigned n) { return reinterpret_cast<uint8_t*>(uintptr_t(event_rings.at(n))); }
  // Writes event words at buffer n's write position.
  void push_events(std::initializer_list<uint32_t> words, unsigned n = 0) {
    for (uint32_t w : words) {
      std::memcpy(ring(n) + write_position[n], &w, 4);
      write_position[n] = (write_position[n] + 4) % 256;
    }
  }
  // Physical endpoint p's TRB ring (known once a transfer was started on an endpoint).
  uint32_t* trb(unsigned p, unsigned i = 0) {
    EXPECT_NE(trb_area, 0u) << "no transfer was started yet";
    return reinterpret_cast<uint32_t*>(uintptr_t(trb_area + p * 512 + i * 16));
  }
  // Completes the TRB as the controller does: not owned any more, size = bytes left.
  void complete_trb(unsigned p, unsigned i, uint32_t left, uint32_t status = 0) {
    uint32_t* t = trb(p, i);
    t[2] = (left & 0xFFFFFF) | (status << 28);
    t[3] &= ~1u;
  }
  uint8_t* setup_buffer() { return reinterpret_cast<uint8_t*>(uintptr_t(trb(0)[0])); }

  // ---- scripts ----

  // A command on physical endpoint p; the controller answers with the active bit clear
  // (after `busy` polls that still see it set) and the resource index.
  script endpoint_command(unsigned p, uint32_t param1, uint32_t param0, uint32_t command,
                          uint32_t resource = 0, uint32_t busy = 0) {
    script s = {wr(ep_param2(p), 0), wr(ep_param1(p), param1), wr(ep_param0(p), param0),
                wr(ep_command(p), command)};
    if (busy) s.push_back(rd(ep_command(p), command, busy));
    s.push_back(rd(ep_command(p), (command & ~bit(10)) | (resource << 16)));
    return s;
  }
  // Start transfer on p with its ring's first TRB (learning where the TRB area lies).
  script start_transfer(unsigned p, uint32_t resource) {
    script s = {wr(ep_param2(p), 0),
                wr_any(
                    ep_param1(p),
                    [this, p](uint32_t v) {
                      return trb_area ? v == trb_area + p * 512 : (v - p * 512) % 256 == 0;
                    },
                    [this, p](uint32_t v) { trb_area = v - p * 512; }),
                wr(ep_param0(p), 0), wr(ep_command(p), 0x406),
                rd(ep_command(p), (resource << 16) | 0x006)};
    return s;
  }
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
  static constexpr uint32_t control_before = 0x0F0FF1E0 | bit(19);
  static constexpr uint32_t global_before = 0x000021F9 | bit(20);
  static constexpr uint32_t usb2_before = bit(15) | bit(6) | bit(3);
  static constexpr uint32_t usb3_before = bit(17) | bit(1);

  // The whole of xdci_core_init with `buffers` event buffers reported (`reported` in the
  // hardware parameters).
  script init(unsigned buffers, uint32_t reported_field, uint32_t reset_polls = 1) {
    event_rings.assign(buffers, 0);
    write_position.assign(buffers, 0);
    this->buffers = buffers;
    trb_area = 0;
    uint32_t control = control_before;
    script s;
    s += rmw(DEVICE_CONTROL, control, control | bit(30));
    s.push_back(rd(DEVICE_CONTROL, control | bit(30), reset_polls));
    s.push_back(rd(DEVICE_CONTROL, control));
    s += rmw(DEVICE_CONTROL, control, control & ~(bit(6) | bit(8) | bit(19)));
    s += rmw(USB2_PHY, usb2_before, usb2_before & ~bit(15));
    s.push_back(rd(HW_PARAMS, (reported_field << 15) | 0x7FFF | 0xFFE00000));
    for (unsigned n = 0; n < buffers; n++) {
      s.push_back(wr_any(
          event_low(n),
          [this, n](uint32_t v) {
            return v % 256 == 0 && v != 0 && (n == 0 || v == event_rings[0] + n * 4096);
          },
          [this, n](uint32_t v) { event_rings[n] = v; }));
      s.push_back(wr(event_high(n), 0));
      s.push_back(wr(event_size(n), 256));
      s.push_back(wr(event_count(n), 0));
    }
    s += rmw(GLOBAL_CONTROL, global_before, (global_before & ~0x20F9u) | bit(0) | bit(13));
    s += rmw(DEVICE_CONFIG, 0x00000FFF, 0x00000FF8);
    s.push_back(wr(DEVICE_EVENTS, 0x27F));
    uint32_t global = (global_before & ~0x20F9u) | bit(0) | bit(13);
    s += rmw(GLOBAL_CONTROL, global | bit(12), (global & ~0x3000u) | 0x2000);
    s += rmw(USB2_PHY, usb2_before & ~bit(15), usb2_before & ~(bit(15) | bit(6)));
    s += rmw(USB3_PHY, usb3_before, usb3_before & ~bit(17));
    s += endpoint_command(0, 0, 0, 0x409);
    s += endpoint_command(0, 0x00000700, 512 << 3, 0x401);
    s += endpoint_command(1, 0x02000700, 512 << 3, 0x401);
    s += endpoint_command(0, 0, 1, 0x402);
    s += endpoint_command(1, 0, 1, 0x402);
    s += rmw(ACTIVE_ENDPOINTS, bit(8), bit(8) | 0x3);
    return s;
  }

  script connect(uint32_t halted_polls = 0) {
    script s = rmw(DEVICE_CONTROL, 0x1E0 | bit(19) | bit(4), bit(4) | bit(31));
    if (halted_polls) s.push_back(rd(DEVICE_STATUS, bit(22), halted_polls));
    s.push_back(rd(DEVICE_STATUS, 0));
    return s;
  }

  // One pass of the event loop: buffer 0 reports `bytes` pending, `handling` is what the
  // driver does about them, then the acknowledgement; the other buffers report none.
  script events(uint32_t bytes, const script& handling = {}) {
    script s = {rd(event_count(0), bytes)};
    if (bytes) {
      s += handling;
      s.push_back(wr(event_count(0), bytes));
    }
    for (unsigned n = 1; n < buffers; n++) s.push_back(rd(event_count(n), 0));
    return s;
  }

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

inline bytes prefix(const bytes& b, size_t n) {
  return bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
}

// A setup packet.
inline bytes setup_packet(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                          uint16_t length) {
  return {type,
          request,
          static_cast<uint8_t>(value & 0xFF),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(index & 0xFF),
          static_cast<uint8_t>(index >> 8),
          static_cast<uint8_t>(length & 0xFF),
          static_cast<uint8_t>(length >> 8)};
}

// A string descriptor of text.
inline bytes string_bytes(const char16_t* text) {
  bytes b = {static_cast<uint8_t>(2 + 2 * std::char_traits<char16_t>::length(text)), 3};
  for (const char16_t* c = text; *c; c++) {
    b.push_back(static_cast<uint8_t>(*c & 0xFF));
    b.push_back(static_cast<uint8_t>(*c >> 8));
  }
  return b;
}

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
  void bring_up(unsigned buffers = 1) {
    hw_.regs.expect(hw_.init(buffers, buffers));
    hw_.second_regs.expect({wr(0x80D8, 0x01310800)});
    ASSERT_EQ(usb_->init_controller(nullptr), EFI_SUCCESS);
    hw_.regs.verify("init");
    hw_.second_regs.verify("init");
  }

  // One run step (a single event pass) with the events given and the driver's handling.
  void run_events(std::initializer_list<uint32_t> words, const script& handling,
                  const char* where) {
    hw_.push_events(words);
    hw_.regs.expect(hw_.events(static_cast<uint32_t>(4 * words.size()), handling));
    EXPECT_EQ(usb_->run(0), EFI_TIMEOUT);
    hw_.regs.verify(where);
  }

  trb_words trb(unsigned p, unsigned i = 0) {
    uint32_t* t = hw_.trb(p, i);
    return {t[0], t[1], t[2], t[3]};
  }
  void expect_trb(unsigned p, unsigned i, uint32_t buffer, uint32_t size, uint32_t control) {
    trb_words t = trb(p, i);
    EXPECT_EQ(t.buffer, buffer) << "TRB " << i << " of " << p;
    EXPECT_EQ(t.high, 0u) << "TRB " << i << " of " << p;
    EXPECT_EQ(t.size, size) << "TRB " << i << " of " << p;
    EXPECT_EQ(t.control, control) << "TRB " << i << " of " << p;
  }
  uint32_t setup_address() { return trb(0).buffer; }

  // Connect (`connect` is what the caller does to connect, the protocol's connect by
  // default), then a bus reset and connection done at `speed`: the control endpoint waits
  // for a setup packet with the packet size of that speed.
  void attach(uint32_t speed = 0, uint32_t packet = 64, std::function<void()> connect = nullptr) {
    hw_.regs.expect(hw_.connect());
    if (connect) {
      connect();
    } else {
      ASSERT_EQ(usb_->connect(), EFI_SUCCESS);
    }
    hw_.regs.verify("connect");
    run_events({BUS_RESET},
               hw_.device_command(0, 0x40A) + hw_.start_transfer(0, resource(0)) +
                   controller_double::set_address(0x154, 0),
               "bus reset");
    expect_trb(0, 0, setup_address(), 8, 0x423);
    EXPECT_EQ(tessaro::xdci_ep_state(0), tessaro::xdci_state_setup);
    bool super = speed == 4;
    script done = {rd(DEVICE_STATUS, speed | 0xFF00)};
    done += hw_.endpoint_command(0, 0x00000700, (packet << 3) | bit(31), 0x401);
    done += hw_.endpoint_command(1, 0x02000700, (packet << 3) | bit(31), 0x401);
    done += controller_double::rmw(USB2_PHY, bit(6) | bit(3), super ? bit(6) | bit(3) : bit(3));
    done += controller_double::rmw(USB3_PHY, bit(17) | bit(1), super ? bit(1) : bit(17) | bit(1));
    done += controller_double::set_address(0x104, 0);
    run_events({CONNECTION_DONE}, done, "connection done");
  }

  // One whole control request from the setup packet to the next setup stage. `handler`
  // is what serving the request does to the registers; the answer's bytes are returned
  // (empty for none).
  bytes control(const bytes& packet, const script& handler = {}) {
    bool device_to_host = packet[0] & 0x80;
    std::memcpy(hw_.setup_buffer(), packet.data(), 8);
    hw_.complete_trb(0, 0, 0);
    // The setup stage: the request is served, then the data or status stage is queued.
    script served = handler + hw_.start_transfer(1, resource(1));
    if (!device_to_host) served += hw_.start_transfer(0, resource(0));
    bytes answer;
    run_events({transfer_complete(0)}, served, "setup stage");
    trb_words t = trb(1);
    bool data = (t.control >> 4 & 0x3F) == 5;
    if (data) {
      EXPECT_EQ(t.control, 0x453u);
      const uint8_t* at = reinterpret_cast<const uint8_t*>(uintptr_t(t.buffer));
      answer.assign(at, at + t.size);
    } else {
      EXPECT_EQ(t.control, 0x433u);
      EXPECT_EQ(t.size, 0u);
      EXPECT_EQ(t.buffer, setup_address());
    }
    // The data stage or the two-stage status completes.
    hw_.complete_trb(1, 0, 0);
    run_events({transfer_complete(1)}, {}, "data stage");
    if (device_to_host) {
      // The controller asks for the status stage (host to device), then it completes.
      run_events({not_ready(0, 2)}, hw_.start_transfer(0, resource(0)), "status wanted");
      expect_trb(0, 0, setup_address(), 0, 0x443);
      EXPECT_EQ(tessaro::xdci_ep_state(0), tessaro::xdci_state_status);
      hw_.complete_trb(0, 0, 0);
      run_events({transfer_complete(0)}, hw_.start_transfer(0, resource(0)), "status stage");
    }
    expect_trb(0, 0, setup_address(), 8, 0x423);
    EXPECT_EQ(tessaro::xdci_ep_state(0), tessaro::xdci_state_setup);
    return answer;
  }

  // What SET_CONFIGURATION 1 of the USB transport's configuration (bulk IN 0x81 and
  // OUT 0x02 of 512 bytes) does to the registers the first time.
  script configure_bulk_pair() {
    return hw_.endpoint_command(3, 0x06000700, 0x21004, 0x401) +
           hw_.endpoint_command(3, 0, 1, 0x402) +
           controller_double::rmw(ACTIVE_ENDPOINTS, 0x3, 0xB) +
           hw_.endpoint_command(4, 0x08000700, 0x1004, 0x401) +
           hw_.endpoint_command(4, 0, 1, 0x402) +
           controller_double::rmw(ACTIVE_ENDPOINTS, 0xB, 0x1B);
  }

  controller_double hw_;
  usb_device_mode_protocol* usb_ = nullptr;
};

}  // namespace dw3_test
