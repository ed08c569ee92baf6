// The scripted registers, the controller double and the driver session of dw3_double.h.
#include "unit/common/dw3_double.h"

namespace dw3_test {

// After a mismatch the script is already empty, so a verify right after it stays quiet. Steps
// queued after a mismatch are never played, because broken_ is not reset, and they are counted
// here. Clearing at the end keeps the next verify from reporting the same leftovers.
void scripted_registers::verify(const char* where) {
  if (!script_.empty()) {
    const step& s = script_.front();
    ADD_FAILURE() << name_ << " " << where << ": " << script_.size()
                  << " scripted accesses not made, first " << describe(s.kind, s.offset, s.value);
  }
  script_.clear();
}

uint32_t scripted_registers::mmio_read(uint64_t offset, unsigned size) {
  // Logged before any check, so reads_of and read_times also count reads that the script rejects.
  reads_.push_back({uint32_t(offset), std::chrono::steady_clock::now()});
  if (size != 4) unexpected('r', offset, 0, "not a 32-bit read");
  if (broken_) return 0;
  if (script_.empty() || script_.front().kind != 'r' || script_.front().offset != offset) {
    unexpected('r', offset, 0, "");
    return 0;
  }
  // A step with times 3 answers three reads and leaves the queue on the third; times must be at
  // least 1, since the decrement would wrap 0. Value and callback are copied first because s
  // refers into the queue and pop_front destroys it. The callback runs on each of the reads.
  step& s = script_.front();
  uint32_t value = s.value;
  std::function<void(uint32_t)> after = s.after;
  if (--s.times == 0) script_.pop_front();
  if (after) after(value);
  return value;
}

void scripted_registers::mmio_write(uint64_t offset, unsigned size, uint32_t value) {
  if (size != 4) unexpected('w', offset, value, "not a 32-bit write");
  if (broken_) return;
  if (script_.empty() || script_.front().kind != 'w' || script_.front().offset != offset) {
    unexpected('w', offset, value, "");
    return;
  }
  // Copied whole, since the step is popped before its callback runs. A mismatched write returns
  // earlier, so after sees accepted values only.
  step s = script_.front();
  bool ok = s.accepts ? s.accepts(value) : value == s.value;
  if (!ok) {
    unexpected('w', offset, value, ("script expects " + hex(s.value)).c_str());
    return;
  }
  script_.pop_front();
  if (s.after) s.after(value);
}

std::string scripted_registers::hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%X", v);
  return text;
}

std::string scripted_registers::describe(char kind, uint64_t offset, uint32_t value) {
  return std::string(kind == 'r' ? "read of " : "write of " + hex(value) + " to ") +
         hex(uint32_t(offset));
}

// The expected step is described before the script is cleared. From then on reads answer 0 and
// writes are dropped, so the driver can run on without adding failures.
void scripted_registers::unexpected(char kind, uint64_t offset, uint32_t value, const char* why) {
  if (broken_) return;
  broken_ = true;
  std::string expected = "nothing";
  if (!script_.empty())
    expected = describe(script_.front().kind, script_.front().offset, script_.front().value);
  ADD_FAILURE() << name_ << ": unexpected " << describe(kind, offset, value) << " " << why
                << " (script expects " << expected << ")";
  script_.clear();
}

// The windows are registered after pci_add because their addresses are read back from BAR 0 in the
// config space. Clearing commands drops command register writes recorded during this set-up, so a
// test sees only later ones.
controller_double::controller_double()
    : regs("controller registers"),
      second_regs("second function registers"),
      controller_(dw3_pci::VENDOR_ID, dw3_pci::CONTROLLER_DEVICE_ID, WINDOW),
      second_(dw3_pci::VENDOR_ID, dw3_pci::SECOND_FUNCTION_DEVICE_ID, WINDOW) {
  EXPECT_TRUE(machine::pci_add(&controller_, PCI_DEVICE, 0));
  EXPECT_TRUE(machine::pci_add(&second_, PCI_DEVICE, 1));
  EXPECT_TRUE(machine::mmio_register(controller_.window(), WINDOW, &regs));
  EXPECT_TRUE(machine::mmio_register(second_.window(), WINDOW, &second_regs));
  controller_.commands.clear();
  second_.commands.clear();
}

// The bus holds pointers to members of this object, so they are taken back here, before the
// members are destroyed.
controller_double::~controller_double() {
  regs.verify("at the end");
  second_regs.verify("at the end");
  machine::mmio_unregister(&regs);
  machine::mmio_unregister(&second_regs);
  machine::pci_remove(&controller_);
  machine::pci_remove(&second_);
}

// Positions are in bytes and wrap at the ring's 256, which is 64 words: a word written at 252
// moves the position to 0. Needs a ring whose address the driver has already programmed; words not
// yet consumed are overwritten without notice.
void controller_double::push_events(std::initializer_list<uint32_t> words, unsigned n) {
  for (uint32_t w : words) {
    std::memcpy(ring(n) + write_position[n], &w, 4);
    write_position[n] = (write_position[n] + 4) % 256;
  }
}

// Each endpoint has 512 bytes of 16-byte TRBs, so endpoint 1's TRB 2 lies at trb_area + 544. The
// guest address is used directly as a pointer.
uint32_t* controller_double::trb(unsigned p, unsigned i) {
  EXPECT_NE(trb_area, 0u) << "no transfer was started yet";
  return reinterpret_cast<uint32_t*>(uintptr_t(trb_area + p * 512 + i * 16));
}

// Word 2 takes the bytes left in its low 24 bits and the status in its top four: 8 left with
// status 2 gives 0x20000008. Clearing bit 0 of word 3 hands the TRB back, so 0x423 becomes 0x422.
void controller_double::complete_trb(unsigned p, unsigned i, uint32_t left, uint32_t status) {
  uint32_t* t = trb(p, i);
  t[2] = (left & 0xFFFFFF) | (status << 28);
  t[3] &= ~1u;
}

// The command register comes last because writing it starts the command. Command 0x401 reads back
// as 0x001 once bit 10 clears, and resource 2 would add 0x20000. The busy step is left out for 0,
// as a step must answer at least one read.
script controller_double::endpoint_command(unsigned p, uint32_t param1, uint32_t param0,
                                           uint32_t command, uint32_t resource, uint32_t busy) {
  script s = {wr(ep_param2(p), 0), wr(ep_param1(p), param1), wr(ep_param0(p), param0),
              wr(ep_command(p), command)};
  if (busy) s.push_back(rd(ep_command(p), command, busy));
  s.push_back(rd(ep_command(p), (command & ~bit(10)) | (resource << 16)));
  return s;
}

// The first start accepts any 256-byte aligned address and derives the area from it: endpoint 1
// writing 0x5200 sets trb_area to 0x5000. Later starts must match that base, so endpoint 0 must
// write 0x5000. The lambdas read trb_area when the write happens, so one script can hold several
// starts.
script controller_double::start_transfer(unsigned p, uint32_t resource) {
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

// The ring and TRB addresses are forgotten when the script is built, not when it is played, so
// build it just before the driver's init. The real buffer count and the reported field are
// separate arguments so that a test can make them differ.
script controller_double::init(unsigned buffers, uint32_t reported_field, uint32_t reset_polls) {
  event_rings.assign(buffers, 0);
  write_position.assign(buffers, 0);
  this->buffers = buffers;
  trb_area = 0;
  uint32_t control = CONTROL_BEFORE;
  script s;
  s += rmw(DEVICE_CONTROL, control, control | bit(30));
  // The reset bit reads back set reset_polls times, at least once, before it clears, so the driver
  // has to poll.
  s.push_back(rd(DEVICE_CONTROL, control | bit(30), reset_polls));
  s.push_back(rd(DEVICE_CONTROL, control));
  s += rmw(DEVICE_CONTROL, control, control & ~(bit(6) | bit(8) | bit(19)));
  s += rmw(USB2_PHY, USB2_BEFORE, USB2_BEFORE & ~bit(15));
  // The count sits in bits 15 to 20 and all other bits are set, so a driver that does not mask the
  // field reads a wrong count. A field of 1 gives 0xFFE0FFFF.
  s.push_back(rd(HW_PARAMS, (reported_field << 15) | 0x7FFF | 0xFFE00000));
  for (unsigned n = 0; n < buffers; n++) {
    s.push_back(wr_any(
        event_low(n),
        [this, n](uint32_t v) {
          // Ring 0 may lie at any nonzero 256-byte aligned address; the others must follow it 4096
          // bytes apart. With ring 0 at 0x10000, ring 2 must be at 0x12000.
          return v % 256 == 0 && v != 0 && (n == 0 || v == event_rings[0] + n * 4096);
        },
        [this, n](uint32_t v) { event_rings[n] = v; }));
    s.push_back(wr(event_high(n), 0));
    s.push_back(wr(event_size(n), 256));
    s.push_back(wr(event_count(n), 0));
  }
  s += rmw(GLOBAL_CONTROL, GLOBAL_BEFORE, (GLOBAL_BEFORE & ~0x20F9u) | bit(0) | bit(13));
  s += rmw(DEVICE_CONFIG, 0x00000FFF, 0x00000FF8);
  s.push_back(wr(DEVICE_EVENTS, 0x27F));
  // The register reads back with bit 12 set although the driver did not write it. The driver must
  // replace the two-bit field at bit 12 with 2, giving 0x102101; merely setting bit 13 would leave
  // 0x103101.
  uint32_t global = (GLOBAL_BEFORE & ~0x20F9u) | bit(0) | bit(13);
  s += rmw(GLOBAL_CONTROL, global | bit(12), (global & ~0x3000u) | 0x2000);
  s += rmw(USB2_PHY, USB2_BEFORE & ~bit(15), USB2_BEFORE & ~(bit(15) | bit(6)));
  s += rmw(USB3_PHY, USB3_BEFORE, USB3_BEFORE & ~bit(17));
  s += endpoint_command(0, 0, 0, 0x409);
  // The endpoint number sits from bit 25 of parameter 1 and the packet size from bit 3 of
  // parameter 0, so 512 becomes 0x1000.
  s += endpoint_command(0, 0x00000700, 512 << 3, 0x401);
  s += endpoint_command(1, 0x02000700, 512 << 3, 0x401);
  s += endpoint_command(0, 0, 1, 0x402);
  s += endpoint_command(1, 0, 1, 0x402);
  s += rmw(ACTIVE_ENDPOINTS, bit(8), bit(8) | 0x3);
  return s;
}

// The held value 0x801F0 must become 0x80000010: bits 5 to 8 and 19 go, bit 4 stays and bit 31 is
// added. The driver then polls the status until bit 22 is clear.
script controller_double::connect(uint32_t halted_polls) {
  script s = rmw(DEVICE_CONTROL, 0x1E0 | bit(19) | bit(4), bit(4) | bit(31));
  if (halted_polls) s.push_back(rd(DEVICE_STATUS, bit(22), halted_polls));
  s.push_back(rd(DEVICE_STATUS, 0));
  return s;
}

// The acknowledgement comes after the handling and returns the same byte count. With 0 bytes there
// is neither, and any handling passed is dropped. The number of buffers comes from the last init.
script controller_double::events(uint32_t bytes, const script& handling) {
  script s = {rd(event_count(0), bytes)};
  if (bytes) {
    s += handling;
    s.push_back(wr(event_count(0), bytes));
  }
  for (unsigned n = 1; n < buffers; n++) s.push_back(rd(event_count(n), 0));
  return s;
}

bytes prefix(const bytes& b, size_t n) {
  return bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
}

bytes setup_packet(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  return {type,
          request,
          static_cast<uint8_t>(value & 0xFF),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(index & 0xFF),
          static_cast<uint8_t>(index >> 8),
          static_cast<uint8_t>(length & 0xFF),
          static_cast<uint8_t>(length >> 8)};
}

// The first byte is the whole length, so "AB" gives 6, 3 and four text bytes. It is a single byte,
// which limits text to 126 units.
bytes string_bytes(const char16_t* text) {
  bytes b = {static_cast<uint8_t>(2 + 2 * std::char_traits<char16_t>::length(text)), 3};
  for (const char16_t* c = text; *c; c++) {
    b.push_back(static_cast<uint8_t>(*c & 0xFF));
    b.push_back(static_cast<uint8_t>(*c >> 8));
  }
  return b;
}

void driver_session::bring_up(unsigned buffers) {
  hw_.regs.expect(hw_.init(buffers, buffers));
  hw_.second_regs.expect({wr(0x80D8, 0x01310800)});
  ASSERT_EQ(usb_->init_controller(nullptr), EFI_SUCCESS);
  hw_.regs.verify("init");
  hw_.second_regs.verify("init");
}

// The words must be in the ring before run, which is told of 4 bytes for each. EFI_TIMEOUT is the
// normal result of a pass with a zero timeout here.
void driver_session::run_events(std::initializer_list<uint32_t> words, const script& handling,
                                const char* where) {
  hw_.push_events(words);
  hw_.regs.expect(hw_.events(static_cast<uint32_t>(4 * words.size()), handling));
  EXPECT_EQ(usb_->run(0), EFI_TIMEOUT);
  hw_.regs.verify(where);
}

void driver_session::expect_trb(unsigned p, unsigned i, uint32_t buffer, uint32_t size,
                                uint32_t control) {
  trb_words t = trb(p, i);
  EXPECT_EQ(t.buffer, buffer) << "TRB " << i << " of " << p;
  EXPECT_EQ(t.high, 0u) << "TRB " << i << " of " << p;
  EXPECT_EQ(t.size, size) << "TRB " << i << " of " << p;
  EXPECT_EQ(t.control, control) << "TRB " << i << " of " << p;
}

// A caller's connect must make exactly the register accesses of the connect script. The bus reset
// then has to clear the address, bits 3 to 9 of the configuration, turning 0x154 into 0x004.
void driver_session::attach(uint32_t speed, uint32_t packet, std::function<void()> connect) {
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
  EXPECT_EQ(tessaro::xdci_ep_state(0), tessaro::XDCI_STATE_SETUP);
  bool super = speed == 4;
  // The bits above the speed are filled so that the driver must mask them. At speed 4 the USB 3
  // PHY loses bit 17 and the USB 2 PHY keeps bit 6; at other speeds it is the reverse.
  script done = {rd(DEVICE_STATUS, speed | 0xFF00)};
  done += hw_.endpoint_command(0, 0x00000700, (packet << 3) | bit(31), 0x401);
  done += hw_.endpoint_command(1, 0x02000700, (packet << 3) | bit(31), 0x401);
  done += controller_double::rmw(USB2_PHY, bit(6) | bit(3), super ? bit(6) | bit(3) : bit(3));
  done += controller_double::rmw(USB3_PHY, bit(17) | bit(1), super ? bit(1) : bit(17) | bit(1));
  done += controller_double::set_address(0x104, 0);
  run_events({CONNECTION_DONE}, done, "connection done");
}

// Needs endpoint 0 waiting for a setup packet, as attach and each earlier request leave it, and a
// packet of at least 8 bytes. Type 0x80 with length 18 takes the path with a status stage from the
// host; length 0 does not.
bytes driver_session::control(const bytes& packet, const script& handler) {
  // A data stage to the host is followed by a status stage from it; every other request
  // ends with the status stage to the host.
  bool status_from_host = (packet[0] & 0x80) && (packet[6] | packet[7]) != 0;
  std::memcpy(hw_.setup_buffer(), packet.data(), 8);
  hw_.complete_trb(0, 0, 0);
  // The setup stage: the request is served, then the data or status stage is queued.
  script served = handler + hw_.start_transfer(1, resource(1));
  // Without a host status stage, endpoint 0 is queued for the next setup packet in this same pass.
  if (!status_from_host) served += hw_.start_transfer(0, resource(0));
  bytes answer;
  run_events({transfer_complete(0)}, served, "setup stage");
  trb_words t = trb(1);
  // Bits 4 to 9 of the control word hold the TRB type: 0x453 gives 5, a data stage, and 0x433
  // gives 3, a status stage.
  bool data = (t.control >> 4 & 0x3F) == 5;
  if (data) {
    EXPECT_EQ(t.control, 0x453u);
    const uint8_t* at = reinterpret_cast<const uint8_t*>(uintptr_t(t.buffer));
    // The answer is taken while the transfer is still pending, because completing the TRB
    // overwrites its size with the bytes left.
    answer.assign(at, at + t.size);
  } else {
    EXPECT_EQ(t.control, 0x433u);
    EXPECT_EQ(t.size, 0u);
    EXPECT_EQ(t.buffer, setup_address());
  }
  // The data stage or the two-stage status completes.
  hw_.complete_trb(1, 0, 0);
  run_events({transfer_complete(1)}, {}, "data stage");
  if (status_from_host) {
    // The controller asks for the status stage (host to device), then it completes.
    run_events({not_ready(0, 2)}, hw_.start_transfer(0, resource(0)), "status wanted");
    expect_trb(0, 0, setup_address(), 0, 0x443);
    EXPECT_EQ(tessaro::xdci_ep_state(0), tessaro::XDCI_STATE_STATUS);
    hw_.complete_trb(0, 0, 0);
    run_events({transfer_complete(0)}, hw_.start_transfer(0, resource(0)), "status stage");
  }
  expect_trb(0, 0, setup_address(), 8, 0x423);
  EXPECT_EQ(tessaro::xdci_ep_state(0), tessaro::XDCI_STATE_SETUP);
  return answer;
}

// Physical endpoints are twice the number plus one for IN, so 0x81 is 3 and 0x02 is 4. Each is
// enabled on its own, the second update starting from the first one's result: 0x3, 0xB, 0x1B.
script driver_session::configure_bulk_pair() {
  return hw_.endpoint_command(3, 0x06000700, 0x21004, 0x401) +
         hw_.endpoint_command(3, 0, 1, 0x402) + controller_double::rmw(ACTIVE_ENDPOINTS, 0x3, 0xB) +
         hw_.endpoint_command(4, 0x08000700, 0x1004, 0x401) + hw_.endpoint_command(4, 0, 1, 0x402) +
         controller_double::rmw(ACTIVE_ENDPOINTS, 0xB, 0x1B);
}
}  // namespace dw3_test
