/*
 * Models a USB device controller as a PCI function whose registers the guest's driver programs,
 * with a second function that routes the port. Register writes lead to commands, and a
 * start-transfer command points an endpoint at a chain of TRBs in guest memory. The host side
 * calls the bus_* methods, which walk those TRBs, copy bytes straight between the host's buffers
 * and the guest's, and answer with a USB handshake. Results go back to the driver as events,
 * queued in waiting_events_ and copied to the guest's event buffer as it has room. Nothing answers
 * on the bus until the cable, the port route, the device role and the run bit are all set, and the
 * host's data packets are refused while events still wait for the driver.
 */
#include "machine/devices/dw3.h"

#include "efi/bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "machine/runtime/memory.h"
#include "runtime/runtime.h"
#include "tessaro/drivers/dw3/dw3_pci_ids.h"

// Marks where the program's writable data begins; writable() uses it as the lower bound of what
// the controller may write inside the image.
extern "C" char __data_start[];

namespace machine {

using namespace dw3_regs;

namespace {

// The longest text is "0x", 16 digits and the terminator, 19 bytes, so the buffer cannot cut a
// value short.
std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// Guest addresses are used directly as pointers, with no translation, so a caller must have
// checked the range with writable() or readable() first. memcpy keeps the access valid at any
// alignment.
uint32_t load32(uint64_t address) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), 4);
  return v;
}
void store32(uint64_t address, uint32_t v) {
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &v, 4);
}
uint8_t* pointer(uint64_t address) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

constexpr uint32_t GSNPSID_VALUE = 0x5533290A;
constexpr uint32_t GCTL_RESET = 0x00001000;  // port role: host
constexpr uint32_t DCFG_RESET = 0x00080804;  // SuperSpeed asked for
constexpr uint32_t USB2_PHY_RESET = 0x00002440;
constexpr uint32_t USB3_PIPE_RESET = 0x010E0002;
// Works out to 0x10000 | 0x200000 = 0x210000.
constexpr uint32_t GHWPARAMS3_VALUE = (16u << 12) | (8u << 18);  // endpoints, IN endpoints
// Events that wait inside the controller beyond this many are lost (the driver stopped
// taking them).
constexpr size_t MAX_WAITING_EVENTS = 256;
// Endpoint command status of a refused command.
constexpr uint32_t COMMAND_FAILED = 1;

bool is_control_data_or_status(uint32_t type) {
  return type == TRB_CONTROL_DATA || type == TRB_CONTROL_STATUS2 || type == TRB_CONTROL_STATUS3;
}

void set_config16(uint8_t* config, unsigned offset, uint16_t v) {
  std::memcpy(config + offset, &v, 2);
}

// Whether a configuration write reaches BAR 0 or the command register.
bool touches_bar0_or_command(uint16_t offset, unsigned size) {
  // An overlap test, so that partial and wider writes count too: 4 bytes at 0x0C end at 0x10 and
  // miss the BAR, while 1 byte at 0x04 hits the command register.
  return (offset < 0x14 && offset + size > 0x10) || (offset < 0x06 && offset + size > 0x04);
}

// Maps a function's memory window at the address in its BAR 0 while memory decoding is on,
// and unmaps it when decoding goes off or the address moves; *base is where it is mapped
// (0: not mapped).
void update_bar0_window(const uint8_t* config, mmio_device* device, uint64_t length, uint64_t* base,
                        bool* mapped) {
  uint32_t bar;
  std::memcpy(&bar, config + 0x10, 4);
  // The low four bits of a memory BAR are flags, not address.
  uint64_t wanted = bar & ~0xFu;
  bool decode = (config[0x04] & 2) != 0;
  // The old window goes before the new one is mapped, so one device does not hold two windows
  // after a move.
  if (*mapped && (!decode || wanted != *base)) {
    mmio_unregister(device);
    *mapped = false;
  }
  // A BAR of 0 counts as not assigned. After a failed mapping the state stays unmapped, so the
  // next write to the BAR or the command register tries again.
  if (!*mapped && decode && wanted != 0) {
    *mapped = mmio_register(wanted, length, device);
    if (!*mapped)
      std::fprintf(stderr, "vantorel-vm: usb: the window at %s is taken\n", hex(wanted).c_str());
  }
  *base = *mapped ? wanted : 0;
}

}  // namespace

// ---- the second function ----

dw3_port_router::dw3_port_router() {
  set_config16(config, 0x00, dw3_pci::VENDOR_ID);
  set_config16(config, 0x02, dw3_pci::SECOND_FUNCTION_DEVICE_ID);
  config[0x0A] = 0x80;  // serial bus controller, other
  config[0x0B] = 0x0C;
  config[0x0E] = 0x80;  // multi-function device
  set_config16(config, 0x2C, dw3_pci::VENDOR_ID);
  config[0x3D] = 1;
}

dw3_port_router::~dw3_port_router() { detach(); }

// attached_ must be set before update_window(), which does nothing on a detached function. The
// call matters because the configuration space may already hold a BAR and an enabled decode bit. A
// second attach without a detach fails and changes nothing.
bool dw3_port_router::attach(uint8_t device, uint8_t function) {
  if (attached_ || !pci_add(this, device, function)) return false;
  attached_ = true;
  update_window();
  return true;
}

// May be called repeatedly, and the destructor relies on that; the two flags make sure that only
// what was registered is taken back.
void dw3_port_router::detach() {
  if (mapped_) mmio_unregister(this);
  mapped_ = false;
  if (attached_) pci_remove(this);
  attached_ = false;
}

// dw3_controller::bus_present() asks this on each host access, so a route written by the driver
// takes effect at once, without any notification.
bool dw3_port_router::routed_to_device() const {
  return route_ == dw3_pci::PORT_ROUTE_DEVICE_VALUE;
}

void dw3_port_router::config_written(uint16_t offset, unsigned size) {
  if (touches_bar0_or_command(offset, size)) update_window();
}

void dw3_port_router::update_window() {
  if (attached_) update_bar0_window(config, this, WINDOW_SIZE, &base_, &mapped_);
}

uint32_t dw3_port_router::mmio_read(uint64_t offset, unsigned size) {
  if (size == 4 && offset == dw3_pci::PORT_ROUTE_OFFSET) return route_;
  return 0;
}

void dw3_port_router::mmio_write(uint64_t offset, unsigned size, uint32_t value) {
  if (size == 4 && offset == dw3_pci::PORT_ROUTE_OFFSET) route_ = value;
}

// ---- the controller: PCI function and register window ----

bool dw3_controller::trb_view::owned() const { return TRB_OWNED.get(control) != 0; }
// A TRB without the chain bit ends its transfer even when its last bit is clear.
bool dw3_controller::trb_view::last() const {
  return TRB_LAST.get(control) != 0 || TRB_CHAIN.get(control) == 0;
}
bool dw3_controller::trb_view::chained() const { return TRB_CHAIN.get(control) != 0; }
uint32_t dw3_controller::trb_view::type() const { return TRB_TYPE.get(control); }

dw3_controller::dw3_controller(const dw3_port_router* router)
    : router_(router), regs_(WINDOW_SIZE / 4, 0) {
  set_config16(config, 0x00, dw3_pci::VENDOR_ID);
  set_config16(config, 0x02, dw3_pci::CONTROLLER_DEVICE_ID);
  config[0x09] = 0xFE;  // USB device (not a host controller)
  config[0x0A] = 0x03;
  config[0x0B] = 0x0C;
  set_config16(config, 0x2C, dw3_pci::VENDOR_ID);
  config[0x3D] = 1;
  // soft_reset() does not set these two, so their starting values are given here, once.
  regs_[GUSB2PHYCFG / 4] = USB2_PHY_RESET;
  regs_[GUSB3PIPECTL / 4] = USB3_PIPE_RESET;
  soft_reset();
}

dw3_controller::~dw3_controller() { detach(); }

bool dw3_controller::attach(uint8_t device, uint8_t function) {
  if (attached_ || !pci_add(this, device, function)) return false;
  attached_ = true;
  update_window();
  return true;
}

void dw3_controller::detach() {
  if (mapped_) mmio_unregister(this);
  mapped_ = false;
  if (attached_) pci_remove(this);
  attached_ = false;
}

void dw3_controller::config_written(uint16_t offset, unsigned size) {
  if (touches_bar0_or_command(offset, size)) update_window();
}

void dw3_controller::update_window() {
  if (attached_) update_bar0_window(config, this, WINDOW_SIZE, &base_, &mapped_);
}

// Reports each distinct text once, so a driver that polls or retries does not flood stderr. The
// text itself is the key: the same mistake at another address is a new entry.
void dw3_controller::violation(const std::string& what) {
  if (std::find(violations_.begin(), violations_.end(), what) != violations_.end()) return;
  violations_.push_back(what);
  std::fprintf(stderr, "vantorel-vm: usb: %s\n", what.c_str());
}

// Bit 2 of the command register is bus mastering. Callers treat false as "not now": events stay
// queued and TRBs stay untouched, and the work is taken up by a later call once the driver has set
// the bit.
bool dw3_controller::dma_allowed() {
  if (config[0x04] & 4) return true;
  if (!dma_reported_) violation("memory access while bus mastering is off in the command register");
  dma_reported_ = true;
  return false;
}

// Guest memory the controller may write: the program's data (heap and stack included) and
// the extra RAM windows; it may read the whole program image besides.
bool dw3_controller::writable(uint64_t address, uint64_t size) const {
  // An empty range passes whatever its address, so a zero-length buffer needs no valid pointer.
  if (size == 0) return true;
  // Rejects ranges that wrap: 0xFFFFFFFFFFFFFFF0 with size 0x20 would end at 0x10 and could pass
  // the bounds below.
  if (address + size < address) return false;
  if (address >= reinterpret_cast<uintptr_t>(__data_start) && address + size <= rt::image_end())
    return true;
  return guest_ram_contains(address, size);
}

// Wider than writable() because data sent to the host may lie in the read-only part of the image.
// TRBs are checked with writable() instead, since the controller writes their results back.
bool dw3_controller::readable(uint64_t address, uint64_t size) const {
  if (writable(address, size)) return true;
  return address >= rt::image_start() && address + size >= address &&
         address + size <= rt::image_end();
}

// Gives the host side a turn at the moments that matter to it: just after a transfer starts, and
// just before one is ended or the controller stops or resets. in_bus_hook_ keeps a register write
// made during the hook from entering it again.
void dw3_controller::run_bus_hook() {
  if (!bus_hook_ || in_bus_hook_) return;
  in_bus_hook_ = true;
  bus_hook_();
  in_bus_hook_ = false;
}

// Returns the registers and the transfer state to their starting point, but keeps the PCI
// configuration, the mapped window and the cable state. GCTL falls back to the host role, so
// bus_present() stays false until the driver selects the device role again. Endpoints lose their
// configuration and resources and must be set up anew.
void dw3_controller::soft_reset() {
  for (uint32_t at = DCFG; at < WINDOW_SIZE; at += 4) regs_[at / 4] = 0;
  for (unsigned n = 0; n < 32; ++n) {
    regs_[(GEVNTADRLO + 16 * n) / 4] = 0;
    regs_[(GEVNTADRHI + 16 * n) / 4] = 0;
    regs_[(GEVNTSIZ + 16 * n) / 4] = 0;
    regs_[(GEVNTCOUNT + 16 * n) / 4] = 0;
  }
  regs_[GCTL / 4] = GCTL_RESET;
  regs_[DCFG / 4] = DCFG_RESET;
  event_write_ = 0;
  waiting_events_.clear();
  next_resource_ = 0;
  speed_ = 0;
  for (endpoint& ep : eps_) ep = endpoint{};
  setup_waiting_ = false;
  phase_ = control_phase::idle;
}

uint32_t dw3_controller::reg(uint32_t offset) const {
  if (offset == DSTS) {
    // The status is computed on each read: halted is simply the inverse of the run bit, so a
    // driver that polls after starting or stopping sees the change at once.
    uint32_t v = DSTS_SPEED.set(0, speed_);
    return DSTS_HALTED.set(v, DCTL_RUN.get(regs_[DCTL / 4]) ? 0 : 1);
  }
  if (offset == GSNPSID) return GSNPSID_VALUE;
  if (offset == GHWPARAMS1) return GHWPARAMS1_EVENT_BUFFERS.set(0, 1);
  if (offset == GHWPARAMS3) return GHWPARAMS3_VALUE;
  // The parameter registers with a value of their own are answered above, so this range check has
  // to come after them.
  if (offset >= GHWPARAMS0 && offset < GHWPARAMS0 + 32) return 0;
  if (offset >= WINDOW_SIZE) return 0;
  return regs_[offset / 4];
}

bool dw3_controller::transfer_active(unsigned physical) const {
  return physical < ENDPOINT_COUNT && eps_[physical].active;
}

uint32_t dw3_controller::mmio_read(uint64_t offset, unsigned size) {
  if (size != 4 || offset % 4 != 0) {
    violation(std::to_string(size) + "-byte read at " + hex(offset) +
              " (the registers are 32 bits wide)");
    return 0;
  }
  return reg(static_cast<uint32_t>(offset));
}

void dw3_controller::mmio_write(uint64_t offset64, unsigned size, uint32_t value) {
  if (size != 4 || offset64 % 4 != 0) {
    violation(std::to_string(size) + "-byte write at " + hex(offset64) +
              " (the registers are 32 bits wide)");
    return;
  }
  auto offset = static_cast<uint32_t>(offset64);
  // The event buffers' register blocks are 16 bytes apart. n picks the block and at is the same
  // register in block 0: offset GEVNTADRLO + 0x2C gives n = 2 and at = GEVNTADRLO + 0x0C.
  if (offset >= GEVNTADRLO && offset < GEVNTADRLO + 16 * 32) {
    unsigned n = (offset - GEVNTADRLO) / 16;
    uint32_t at = offset - 16 * n;
    if (at == GEVNTCOUNT) {
      write_event_count(n, value);
      return;
    }
    regs_[offset / 4] = value;
    if (n == 0) {
      // A new place or size for the buffer: the controller starts writing at its start.
      event_write_ = 0;
      // Lets in events that were waiting for a buffer. This runs after each single register write,
      // so the driver should have both address halves in place before it writes a non-zero size;
      // otherwise events could go to a half-written address.
      drain_events();
    }
    return;
  }
  if (offset >= DEPCMDPAR2 && offset < DEPCMDPAR2 + 16 * ENDPOINT_COUNT) {
    unsigned p = (offset - DEPCMDPAR2) / 16;
    // Only the command register acts; the parameters are just stored. A driver must therefore
    // write them before the command, which reads them from regs_.
    if (offset - 16 * p == DEPCMD) {
      endpoint_command(p, value);
      return;
    }
    regs_[offset / 4] = value;
    return;
  }
  switch (offset) {
    case GSNPSID:
    case DSTS:
      return;  // read-only
    case DCTL:
      write_dctl(value);
      return;
    case DGCMD:
      device_command(value);
      return;
    default:
      break;
  }
  if (offset >= GHWPARAMS0 && offset < GHWPARAMS0 + 32) return;  // read-only
  if (offset < 0xC100 || offset >= WINDOW_SIZE) return;          // nothing there
  regs_[offset / 4] = value;
}

void dw3_controller::write_dctl(uint32_t value) {
  bool was_running = DCTL_RUN.get(regs_[DCTL / 4]) != 0;
  // The hook has to run while the run bit is still set, because bus_present() depends on it;
  // afterwards the host could no longer collect data that is already queued.
  if (was_running && (DCTL_SOFT_RESET.get(value) || !DCTL_RUN.get(value))) run_bus_hook();
  if (DCTL_SOFT_RESET.get(value)) {
    // The written value is not stored, so the driver does not read back a reset bit that stays
    // set.
    soft_reset();
    return;
  }
  regs_[DCTL / 4] = value;
  if (was_running && !DCTL_RUN.get(value)) {
    // Off the bus: whatever request the host had in progress is gone with it.
    setup_waiting_ = false;
    phase_ = control_phase::idle;
  }
}

// A write to the count register subtracts the bytes the driver has handled instead of replacing
// the count: with 16 pending, writing 4 leaves 12. If two events were waiting, drain_events() then
// raises it to 20 at once, provided the buffer has room.
void dw3_controller::write_event_count(unsigned n, uint32_t value) {
  uint32_t& count = regs_[(GEVNTCOUNT + 16 * n) / 4];
  uint32_t pending = GEVNTCOUNT_COUNT.get(count);
  uint32_t taken = GEVNTCOUNT_COUNT.get(value);
  if (taken > pending) {
    violation("event buffer " + std::to_string(n) + ": " + std::to_string(taken) +
              " bytes acknowledged with " + std::to_string(pending) + " pending");
    // Without the clamp the unsigned subtraction below would wrap to a huge count.
    taken = pending;
  }
  count = GEVNTCOUNT_COUNT.set(count, pending - taken);
  if (n == 0) drain_events();
}

// ---- events ----

void dw3_controller::raise(uint32_t event) {
  if (waiting_events_.size() >= MAX_WAITING_EVENTS) {
    violation("events lost: the event buffer stayed full");
    return;
  }
  waiting_events_.push_back(event);
  drain_events();
}

void dw3_controller::raise_device(uint32_t type, uint32_t info) {
  // DEVTEN has one enable bit per event type; an event that is not enabled is dropped here, not
  // kept for later.
  if (!((regs_[DEVTEN / 4] >> type) & 1)) return;
  // Bit 0 marks a device event, the type starts at bit 8 and the information at bit 16: type 1
  // with info 3 gives 0x00030101.
  raise(1u | (type << 8) | ((info & 0xFF) << 16));
}

void dw3_controller::raise_endpoint(unsigned p, uint32_t type, uint32_t status,
                                    uint32_t parameter) {
  // The endpoint number starts at bit 1, so bit 0 stays 0 and tells this from a device event.
  // Physical endpoint 3, type 1, status 2 and parameter 0 give 0x6 | 0x40 | 0x2000 = 0x2046.
  raise((p << 1) | (type << 6) | ((status & 0xF) << 12) | (parameter << 16));
}

// Fills the guest's ring with waiting events, oldest first. The controller keeps its own write
// position; how far the driver has read shows only in the pending count, which write_event_count()
// lowers.
void dw3_controller::drain_events() {
  while (!waiting_events_.empty()) {
    uint64_t address = (uint64_t(regs_[GEVNTADRHI / 4]) << 32) | regs_[GEVNTADRLO / 4];
    // Events are 4 bytes, so an odd size is rounded down: 0x1002 is used as 0x1000.
    uint32_t size = GEVNTSIZ_SIZE.get(regs_[GEVNTSIZ / 4]) & ~3u;
    if (address == 0 || size < 4) return;  // no buffer yet: the events wait
    uint32_t& count = regs_[GEVNTCOUNT / 4];
    uint32_t pending = GEVNTCOUNT_COUNT.get(count);
    // Stops before unread events would be overwritten. With a 16-byte buffer and 12 pending one
    // more event fits; with 16 pending the rest wait for an acknowledgement.
    if (pending + 4 > size) return;
    if (!dma_allowed()) return;
    if (!writable(address, size)) {
      violation("event buffer at " + hex(address) + " (" + std::to_string(size) +
                " bytes) is outside guest memory");
      return;
    }
    if (event_write_ >= size) event_write_ = 0;
    // The event is in memory before the count announces it.
    store32(address + event_write_, waiting_events_.front());
    waiting_events_.pop_front();
    event_write_ = (event_write_ + 4) % size;
    count = GEVNTCOUNT_COUNT.set(count, pending + 4);
  }
}

// The host may retry a refused packet many times, so the event is raised once per status. A new
// transfer, a setup packet, a bus reset or an initialising configuration rearms it, and a
// different status, such as the status stage after the data stage, gets its own event.
void dw3_controller::not_ready(unsigned p, uint32_t status) {
  endpoint& ep = eps_[p];
  if (ep.not_ready_sent && ep.not_ready_status == status) return;
  ep.not_ready_sent = true;
  ep.not_ready_status = status;
  raise_endpoint(p, EPEVT_TRANSFER_NOT_READY, status);
}

// ---- commands ----

void dw3_controller::device_command(uint32_t value) {
  regs_[DGCMD / 4] = value;
  if (!CMD_ACTIVE.get(value)) return;
  uint32_t status = 0;
  uint32_t type = DGCMD_TYPE.get(value);
  if (type != DEV_FLUSH_FIFO && type != DEV_FLUSH_ALL_FIFOS) {
    violation("device command " + hex(type) + " is not supported");
    status = COMMAND_FAILED;
  }
  // Commands finish within the register write, so the active bit is already clear when the driver
  // polls it. The two flushes need no work, as bytes are copied directly and no FIFO holds any.
  regs_[DGCMD / 4] = CMD_STATUS.set(CMD_ACTIVE.set(value, 0), status);
  if (CMD_IOC.get(value)) raise_device(DEVT_COMMAND_DONE);
}

// Runs the command to its end inside the register write and puts the outcome in the same register.
// start_transfer() may itself raise a completion event, which then comes before the command-done
// event.
void dw3_controller::endpoint_command(unsigned p, uint32_t value) {
  uint32_t& command = regs_[(DEPCMD + 16 * p) / 4];
  command = value;
  if (!CMD_ACTIVE.get(value)) return;
  endpoint& ep = eps_[p];
  uint32_t type = CMD_TYPE.get(value);
  // The host gets a last chance to move data while the transfer is still active.
  if (type == EP_END_TRANSFER && ep.active) run_bus_hook();
  uint32_t status = 0;
  uint32_t result = CMD_ACTIVE.set(value, 0);
  switch (type) {
    case EP_SET_CONFIG:
      status = set_endpoint_config(p);
      break;
    case EP_SET_RESOURCE:
      ep.has_resource = true;
      // Resource numbers are handed out in sequence and wrap at 7 bits, 127 being followed by 0.
      // EP_START_CONFIG sets where the sequence goes on.
      ep.resource = next_resource_ & 0x7F;
      next_resource_ = (next_resource_ + 1) & 0x7F;
      break;
    case EP_GET_STATE:
      break;
    case EP_SET_STALL:
      ep.stalled = true;
      break;
    case EP_CLEAR_STALL:
      ep.stalled = false;
      break;
    case EP_START_TRANSFER:
      status = start_transfer(p);
      // The driver gets the resource number back here and must name it when it ends the transfer.
      if (status == 0) result = CMD_RESOURCE.set(result, ep.resource);
      break;
    case EP_UPDATE_TRANSFER:
      // TRBs are read from guest memory whenever the bus needs them, so new ones need no notice.
      // The exception is a setup packet that is already waiting for a TRB on endpoint 0.
      if (p == 0) deliver_setup();
      break;
    case EP_END_TRANSFER:
      status = end_transfer(p, value);
      break;
    case EP_START_CONFIG:
      if (p != 0) {
        violation("start new configuration on physical endpoint " + std::to_string(p) +
                  " (only endpoint 0 takes it)");
        status = COMMAND_FAILED;
        break;
      }
      next_resource_ = CMD_RESOURCE.get(value);
      break;
    default:
      violation("endpoint command " + std::to_string(type) + " on physical endpoint " +
                std::to_string(p) + " is not supported");
      status = COMMAND_FAILED;
      break;
  }
  // The result is stored before the hook below runs, so whatever the hook sets off sees a finished
  // command.
  command = CMD_STATUS.set(result, status);
  if (CMD_IOC.get(value)) raise_endpoint(p, EPEVT_COMMAND_DONE, status, (type << 8) | ep.resource);
  if (type == EP_START_TRANSFER && status == 0) run_bus_hook();
}

uint32_t dw3_controller::set_endpoint_config(unsigned p) {
  uint32_t par0 = regs_[(DEPCMDPAR0 + 16 * p) / 4];
  uint32_t par1 = regs_[(DEPCMDPAR1 + 16 * p) / 4];
  // Parameter 1 must name the same physical endpoint as the register block written. Bit 0 is the
  // direction, the rest the endpoint number: physical 5 is endpoint 2 IN.
  uint32_t named = CFG1_ENDPOINT.get(par1);
  if (named != p) {
    violation("set endpoint configuration of physical endpoint " + std::to_string(p) +
              " names endpoint " + std::to_string(named >> 1) + (named & 1 ? " IN" : " OUT"));
    return COMMAND_FAILED;
  }
  uint32_t action = CFG0_ACTION.get(par0);
  if (action == 3) {
    violation("set endpoint configuration of physical endpoint " + std::to_string(p) +
              " with the reserved action 3");
    return COMMAND_FAILED;
  }
  endpoint& ep = eps_[p];
  // Actions 1 and 2 leave a running transfer, its position and the stall state alone and change
  // only the type and packet size below.
  if (action == 0) {
    // Initialise: the endpoint starts afresh; a transfer in progress is forgotten.
    ep.active = false;
    ep.offset = 0;
    ep.stalled = false;
    ep.not_ready_sent = false;
  }
  ep.configured = true;
  ep.type = CFG0_TYPE.get(par0);
  ep.max_packet = CFG0_MAX_PACKET.get(par0);
  return 0;
}

uint32_t dw3_controller::start_transfer(unsigned p) {
  endpoint& ep = eps_[p];
  std::string name = "start transfer on physical endpoint " + std::to_string(p);
  if (!ep.configured || !ep.has_resource) {
    violation(name + " before its configuration and transfer resource were set");
    return COMMAND_FAILED;
  }
  if (ep.active) {
    violation(name + " while a transfer is in progress there");
    return COMMAND_FAILED;
  }
  uint64_t address =
      (uint64_t(regs_[(DEPCMDPAR0 + 16 * p) / 4]) << 32) | regs_[(DEPCMDPAR1 + 16 * p) / 4];
  if (address % 16 != 0 || !writable(address, 16)) {
    violation(name + " with a TRB at " + hex(address) + " (not 16-byte aligned guest memory)");
    return COMMAND_FAILED;
  }
  ep.active = true;
  ep.first_trb = ep.trb = address;
  ep.offset = 0;
  ep.not_ready_sent = false;
  // The host has already moved on to a new request, so this stage is handed back with nothing
  // moved. The setup-pending status tells the driver to queue a setup TRB next, which is what
  // deliver_setup() waits for.
  if (p <= 1 && setup_waiting_) {
    // A data or status stage queued after a new setup packet came is over at once.
    trb_view t;
    if (current_trb(p, &t) && is_control_data_or_status(t.type())) {
      finish_trb(t, t.size, TRB_STATUS_SETUP_PENDING);
      complete_transfer(p, EPEVT_STATUS_LAST);
    }
  }
  // A setup packet may have arrived before there was a TRB for it.
  if (p == 0) deliver_setup();
  return 0;
}

uint32_t dw3_controller::end_transfer(unsigned p, uint32_t command) {
  endpoint& ep = eps_[p];
  // Ending a transfer that has already completed succeeds, since it may finish before the driver's
  // command gets here.
  if (!ep.active) return 0;
  uint32_t named = CMD_RESOURCE.get(command);
  if (named != ep.resource) {
    violation("end transfer on physical endpoint " + std::to_string(p) + " names resource " +
              std::to_string(named) + "; its transfer holds resource " +
              std::to_string(ep.resource));
    return COMMAND_FAILED;
  }
  trb_view t;
  // Unless the force bit is set, the current TRB is given back with the bytes not moved: a TRB of
  // 512 bytes stopped at 128 reports 384. No completion event is raised for it.
  if (!CMD_FORCE_RM.get(command) && current_trb(p, &t)) finish_trb(t, t.size - ep.offset, 0);
  ep.active = false;
  ep.offset = 0;
  return 0;
}

// ---- TRBs ----

bool dw3_controller::current_trb(unsigned p, trb_view* out) {
  endpoint& ep = eps_[p];
  if (!ep.active) return false;
  if (!dma_allowed()) return false;
  if (!writable(ep.trb, 16)) {
    violation("physical endpoint " + std::to_string(p) + ": TRB at " + hex(ep.trb) +
              " is outside guest memory; the transfer stops");
    ep.active = false;
    return false;
  }
  trb_view t;
  t.address = ep.trb;
  // A TRB is four words: buffer address low and high, size with status, and control.
  t.buffer = (uint64_t(load32(ep.trb + 4)) << 32) | load32(ep.trb);
  uint32_t word2 = load32(ep.trb + 8);
  t.size = TRB_SIZE.get(word2);
  t.control = load32(ep.trb + 12);
  if (!t.owned()) return false;
  // The driver may have rewritten the TRB with a smaller size. Callers compute t.size - ep.offset
  // unsigned and rely on this clamp to keep it from wrapping.
  if (ep.offset > t.size) ep.offset = t.size;
  *out = t;
  return true;
}

void dw3_controller::finish_trb(const trb_view& t, uint32_t remaining, uint32_t status) {
  uint32_t word2 = load32(t.address + 8);
  word2 = TRB_SIZE.set(word2, remaining);
  word2 = TRB_STATUS.set(word2, status);
  store32(t.address + 8, word2);
  // Ownership goes back last, after the size and status are in place, because a driver may poll
  // this bit and then read them. The size field now means bytes not moved.
  store32(t.address + 12, TRB_OWNED.set(t.control, 0));
}

// After this the endpoint is idle, and the driver has to start a new transfer before it can move
// more data.
void dw3_controller::complete_transfer(unsigned p, uint32_t status_bits) {
  endpoint& ep = eps_[p];
  ep.active = false;
  ep.offset = 0;
  raise_endpoint(p, EPEVT_TRANSFER_COMPLETE, status_bits);
}

// Bytes the transfer can still move from its current position, up to limit, walking its
// chained TRBs as far as the controller owns them; *ends tells that the walk reached the
// transfer's last TRB (so fewer than limit bytes mean a short packet, not a wait).
size_t dw3_controller::td_reach(unsigned p, size_t limit, bool* ends) {
  *ends = false;
  trb_view t;
  if (!current_trb(p, &t)) return 0;
  size_t total = t.size - eps_[p].offset;
  uint64_t at = t.address;
  bool last = t.last();
  // For a limit of 512, a chained TRB of 31 bytes followed by a last one of 100 gives 131 with
  // *ends true, a short packet. The walk also stops once the limit is reached, so *ends may then
  // be false although nothing is missing; callers look at it only when the result is below the
  // limit.
  while (total < limit && !last) {
    at += 16;
    if (!writable(at, 16)) break;
    uint32_t control = load32(at + 12);
    if (!TRB_OWNED.get(control)) break;
    total += TRB_SIZE.get(load32(at + 8));
    last = TRB_LAST.get(control) != 0 || TRB_CHAIN.get(control) == 0;
  }
  *ends = last;
  return std::min(total, limit);
}

// Moves length bytes from the host into the transfer's buffers, across chained TRBs;
// finishes each TRB it fills and completes the transfer at its last TRB. Returns the
// bytes stored (fewer when the transfer ended or a TRB was not ready).
size_t dw3_controller::move_out(unsigned p, const uint8_t* data, size_t length) {
  endpoint& ep = eps_[p];
  size_t moved = 0;
  trb_view t;
  while (current_trb(p, &t)) {
    size_t space = t.size - ep.offset;
    size_t n = std::min(space, length - moved);
    if (n > 0) {
      // The buffer is checked just before each copy and only for the part about to be used. A bad
      // address stops the transfer without a completion event.
      if (!writable(t.buffer + ep.offset, n)) {
        violation("physical endpoint " + std::to_string(p) + ": buffer at " + hex(t.buffer) + " (" +
                  std::to_string(t.size) +
                  " bytes) is outside writable guest memory; "
                  "the transfer stops");
        ep.active = false;
        return moved;
      }
      std::memcpy(pointer(t.buffer + ep.offset), data + moved, n);
      ep.offset += static_cast<uint32_t>(n);
      moved += n;
    }
    if (ep.offset < t.size) break;  // the host's bytes ran out first
    finish_trb(t, 0, 0);
    if (t.last()) {
      complete_transfer(p, EPEVT_STATUS_LAST);
      break;
    }
    // The TRBs of a chain lie one after another in memory, 16 bytes each.
    ep.trb += 16;
    ep.offset = 0;
    // Without this stop a following TRB of size 0 would be finished although no packet had arrived
    // for it.
    if (moved == length) break;
  }
  return moved;
}

// Moves length bytes of the transfer's buffers to the host, across chained TRBs, in the
// same way.
size_t dw3_controller::move_in(unsigned p, uint8_t* data, size_t length) {
  endpoint& ep = eps_[p];
  size_t moved = 0;
  trb_view t;
  while (current_trb(p, &t)) {
    size_t left = t.size - ep.offset;
    size_t n = std::min(left, length - moved);
    if (n > 0) {
      // The source needs only to be readable, so constant data in the image can be sent.
      if (!readable(t.buffer + ep.offset, n)) {
        violation("physical endpoint " + std::to_string(p) + ": buffer at " + hex(t.buffer) + " (" +
                  std::to_string(t.size) +
                  " bytes) is outside guest memory; the "
                  "transfer stops");
        ep.active = false;
        return moved;
      }
      std::memcpy(data + moved, pointer(t.buffer + ep.offset), n);
      ep.offset += static_cast<uint32_t>(n);
      moved += n;
    }
    if (ep.offset < t.size) break;
    finish_trb(t, 0, 0);
    if (t.last()) {
      complete_transfer(p, EPEVT_STATUS_LAST);
      break;
    }
    ep.trb += 16;
    ep.offset = 0;
    if (moved == length) break;  // a TRB of size 0 next is a zero-length packet of its own
  }
  return moved;
}

// A TRB of another type counts as not ready and is left as it is. The caller then raises a
// not-ready event that tells the driver which control stage the host is asking for.
bool dw3_controller::endpoint_ready(unsigned p, const uint32_t* types, size_t type_count,
                                    trb_view* out) {
  trb_view t;
  if (!current_trb(p, &t)) return false;
  for (size_t i = 0; i < type_count; ++i) {
    if (t.type() == types[i]) {
      *out = t;
      return true;
    }
  }
  return false;
}

// ---- the bus ----

void dw3_controller::bus_cable(bool plugged) {
  // bus_present() includes cable_, so the test has to come before the new state is stored. A
  // device that was not on the bus gets no disconnect event.
  if (cable_ && !plugged && bus_present()) {
    setup_waiting_ = false;
    phase_ = control_phase::idle;
    raise_device(DEVT_DISCONNECT);
  }
  cable_ = plugged;
}

bool dw3_controller::bus_present() const {
  // The value 2 is the device role of the port. All these conditions are read live, so changing
  // one of the registers takes the device off the bus without further steps.
  return cable_ && router_ && router_->routed_to_device() &&
         GCTL_PRTCAPDIR.get(regs_[GCTL / 4]) == 2 && DCTL_RUN.get(regs_[DCTL / 4]) != 0;
}

uint32_t dw3_controller::bus_speed() const { return speed_; }

// Resets the request state and the bus speed but not the device address or running transfers;
// those stay as the driver left them until it reacts to the events.
void dw3_controller::bus_reset() {
  if (!bus_present()) return;
  setup_waiting_ = false;
  phase_ = control_phase::idle;
  for (endpoint& ep : eps_) ep.not_ready_sent = false;
  // The host's port is a USB 2.0 high-speed port: a device that asks for SuperSpeed gets
  // high speed.
  switch (DCFG_SPEED.get(regs_[DCFG / 4])) {
    case 1:
    case 3:
      speed_ = SPEED_FULL;
      break;
    case 2:
      speed_ = SPEED_LOW;
      break;
    default:
      speed_ = SPEED_HIGH;
      break;
  }
  // speed_ is already set, because a driver reads it from DSTS when it handles the connect-done
  // event.
  raise_device(DEVT_RESET);
  raise_device(DEVT_CONNECT_DONE);
  raise_device(DEVT_LINK_STATE, LINK_ON);
}

bool dw3_controller::address_matches(uint8_t address) const {
  return address == DCFG_ADDRESS.get(regs_[DCFG / 4]);
}

// Hands back queued data and status TRBs of the old request, with the bytes they had not moved. A
// setup TRB is left in place, as it is the one that will take the new packet.
void dw3_controller::abort_control_stages() {
  for (unsigned p = 0; p <= 1; ++p) {
    trb_view t;
    if (current_trb(p, &t) && is_control_data_or_status(t.type())) {
      finish_trb(t, t.size - eps_[p].offset, TRB_STATUS_SETUP_PENDING);
      complete_transfer(p, EPEVT_STATUS_LAST);
    }
  }
}

// Brings a stored setup packet and a setup TRB together, whichever came first, and so is called
// both when a packet arrives and when endpoint 0 gets a transfer. It does nothing until both are
// there.
void dw3_controller::deliver_setup() {
  if (!setup_waiting_) return;
  trb_view t;
  if (!current_trb(0, &t) || t.type() != TRB_CONTROL_SETUP) return;
  if (t.size < 8)
    violation("setup TRB of " + std::to_string(t.size) + " bytes (a setup packet has 8)");
  size_t n = std::min<size_t>(8, t.size);
  if (!writable(t.buffer, n)) {
    violation("setup buffer at " + hex(t.buffer) + " is outside writable guest memory");
    eps_[0].active = false;
    return;
  }
  std::memcpy(pointer(t.buffer), setup_, n);
  setup_waiting_ = false;
  finish_trb(t, static_cast<uint32_t>(t.size - n), 0);
  complete_transfer(0, EPEVT_STATUS_LAST);
}

void dw3_controller::end_control_request() { phase_ = control_phase::idle; }

// A setup packet that reaches a configured endpoint 0 is acknowledged even with no TRB ready: it
// is kept in setup_, and a later one replaces it. Until the driver has it, the stages that follow
// are answered with NAK.
usb_handshake dw3_controller::bus_setup(uint8_t address, const uint8_t* packet, size_t length) {
  if (!bus_present() || !(regs_[DALEPENA / 4] & 1) || !eps_[0].configured) {
    return usb_handshake::no_response;
  }
  if (length != 8 || !address_matches(address)) return usb_handshake::no_response;
  // A setup packet ends whatever request was in progress.
  abort_control_stages();
  // A new setup packet clears a stall of endpoint 0, so one refused request does not block the
  // next.
  eps_[0].stalled = eps_[1].stalled = false;
  eps_[0].not_ready_sent = eps_[1].not_ready_sent = false;
  std::memcpy(setup_, packet, 8);
  setup_waiting_ = true;
  // Bit 7 of the first byte is the direction, and bytes 6 and 7 are the length, low byte first:
  // 0x80 at the start and 0x12 0x00 at the end mean 18 bytes to the host, so the phase becomes
  // data.
  request_in_ = (packet[0] & 0x80) != 0;
  request_length_ = bytes::le16(packet + 6);
  // The address is kept for the whole request because a set-address request changes the one in
  // DCFG before its status stage, which the host still sends to the old address.
  request_address_ = address;
  phase_ = request_length_ > 0 ? control_phase::data : control_phase::status;
  deliver_setup();
  return usb_handshake::ack;
}

usb_handshake dw3_controller::control_out(const uint8_t* data, size_t length, bool final,
                                          uint16_t packet_size, size_t* taken) {
  if (phase_ == control_phase::idle) return usb_handshake::stall;
  if (setup_waiting_) return usb_handshake::nak;
  // An OUT packet during an IN data stage means the host has read enough, possibly less than it
  // asked for, and has gone on to the status stage.
  if (phase_ == control_phase::data && request_in_) phase_ = control_phase::status;
  if (phase_ == control_phase::data) {
    static const uint32_t data_types[] = {TRB_CONTROL_DATA};
    trb_view t;
    if (eps_[0].stalled) return usb_handshake::stall;
    if (!endpoint_ready(0, data_types, 1, &t)) {
      not_ready(0, EPEVT_CONTROL_DATA);
      return usb_handshake::nak;
    }
    return bulk_out(0, data, length, final, packet_size, taken);
  }
  // The status stage of a request whose data went to the host.
  if (!request_in_ || request_length_ == 0) return usb_handshake::stall;
  if (eps_[0].stalled) return usb_handshake::stall;
  static const uint32_t status_types[] = {TRB_CONTROL_STATUS2, TRB_CONTROL_STATUS3};
  trb_view t;
  if (!endpoint_ready(0, status_types, 2, &t)) {
    not_ready(0, EPEVT_CONTROL_STATUS);
    return usb_handshake::nak;
  }
  if (length != 0) return usb_handshake::stall;  // a status stage carries no data
  finish_trb(t, t.size, 0);
  complete_transfer(0, EPEVT_STATUS_LAST);
  end_control_request();
  *taken = 0;
  return usb_handshake::ack;
}

usb_handshake dw3_controller::control_in(uint8_t* data, size_t room, uint16_t packet_size,
                                         size_t* got, bool* ended) {
  if (phase_ == control_phase::idle) return usb_handshake::stall;
  if (setup_waiting_) return usb_handshake::nak;
  // The mirror of control_out(): an IN packet after data from the host starts the status stage.
  if (phase_ == control_phase::data && !request_in_) phase_ = control_phase::status;
  if (eps_[1].stalled) return usb_handshake::stall;
  if (phase_ == control_phase::data) {
    // The data stage: data TRBs, or a status TRB, which ends the data stage with a
    // zero-length packet.
    static const uint32_t data_types[] = {TRB_CONTROL_DATA, TRB_CONTROL_STATUS2,
                                          TRB_CONTROL_STATUS3};
    trb_view t;
    if (!endpoint_ready(1, data_types, 3, &t)) {
      not_ready(1, EPEVT_CONTROL_DATA);
      return usb_handshake::nak;
    }
    if (t.type() != TRB_CONTROL_DATA) {
      finish_trb(t, t.size, 0);
      complete_transfer(1, EPEVT_STATUS_LAST);
      *got = 0;
      *ended = true;
      return usb_handshake::ack;
    }
    return bulk_in(1, data, room, packet_size, got, ended);
  }
  // The status stage of a request without data or with data from the host.
  if (request_in_ && request_length_ > 0) return usb_handshake::stall;
  static const uint32_t status_types[] = {TRB_CONTROL_STATUS2, TRB_CONTROL_STATUS3};
  trb_view t;
  if (!endpoint_ready(1, status_types, 2, &t)) {
    not_ready(1, EPEVT_CONTROL_STATUS);
    return usb_handshake::nak;
  }
  if (t.size != 0)
    violation("status TRB of " + std::to_string(t.size) + " bytes (a status stage carries none)");
  finish_trb(t, t.size, 0);
  complete_transfer(1, EPEVT_STATUS_LAST);
  end_control_request();
  *got = 0;
  *ended = true;
  return usb_handshake::ack;
}

// Takes as much of the host's data as the queued TRBs allow and reports it in *taken. NAK is
// returned only if nothing was taken; after partial progress the answer is ACK, and the host
// offers the rest again.
usb_handshake dw3_controller::bulk_out(unsigned p, const uint8_t* data, size_t length, bool final,
                                       uint16_t packet_size, size_t* taken) {
  endpoint& ep = eps_[p];
  *taken = 0;
  if (ep.stalled) return usb_handshake::stall;
  if (packet_size == 0 || ep.max_packet == 0 || packet_size > ep.max_packet) {
    violation("physical endpoint " + std::to_string(p) + ": " + std::to_string(packet_size) +
              "-byte packets for an endpoint configured for " + std::to_string(ep.max_packet));
    return usb_handshake::babble;
  }
  // An empty final transfer is still one packet on the bus, so the loop has to run once for it.
  bool zero_length = final && length == 0;
  bool any = false;
  while (*taken < length || zero_length) {
    size_t remaining = length - *taken;
    trb_view t;
    if (!current_trb(p, &t)) {
      if (any) break;
      // Endpoints 0 and 1 are left out because the control stages raise their own not-ready events
      // with a stage status.
      if (p >= 2) not_ready(p, 0);
      return usb_handshake::nak;
    }
    size_t space = t.size - ep.offset;
    if (remaining >= packet_size && space >= packet_size) {
      // Whole packets that fit this TRB, in one go.
      size_t n = std::min(remaining / packet_size, space / packet_size) * packet_size;
      size_t moved = move_out(p, data + *taken, n);
      *taken += moved;
      any = true;
      if (moved < n) break;
      continue;
    }
    if (remaining < packet_size && !final) break;  // a partial packet waits for the rest
    size_t packet = std::min<size_t>(packet_size, remaining);
    bool ends = false;
    // A single packet may span several chained TRBs, so the room is counted across the chain
    // before any byte is stored; a packet is not taken in part while a TRB is still missing.
    size_t room = td_reach(p, packet, &ends);
    if (room < packet) {
      if (!ends) {  // a chained TRB is not there yet: the packet waits
        if (any) break;
        return usb_handshake::nak;
      }
      violation("physical endpoint " + std::to_string(p) + ": a " + std::to_string(packet) +
                "-byte packet overflows the transfer (" + std::to_string(room) +
                " bytes left); the rest is lost");
    }
    move_out(p, data + *taken, std::min(room, packet));
    *taken += packet;
    any = true;
    zero_length = false;
    if (packet < packet_size) {
      // A short packet ends the transfer where it stands.
      trb_view now;
      if (current_trb(p, &now)) {
        // For 276 bytes in a TRB of 512 the driver finds 236 left and the short status. If the
        // packet filled the last TRB exactly, move_out() has already completed the transfer and
        // current_trb() returns false.
        finish_trb(now, now.size - ep.offset, 0);
        complete_transfer(p, EPEVT_STATUS_SHORT | (now.last() ? EPEVT_STATUS_LAST : 0));
      }
      break;
    }
  }
  return usb_handshake::ack;
}

// Collects whole packets until the host's buffer is full, a short packet ends the transfer, or no
// TRB is ready. A transfer that is an exact multiple of the packet size does not set *ended; to
// end it the driver has to queue a TRB of size 0, which goes out as a zero-length packet.
usb_handshake dw3_controller::bulk_in(unsigned p, uint8_t* data, size_t room, uint16_t packet_size,
                                      size_t* got, bool* ended) {
  endpoint& ep = eps_[p];
  *got = 0;
  *ended = false;
  if (ep.stalled) return usb_handshake::stall;
  size_t mps = ep.max_packet;
  if (mps == 0) return usb_handshake::nak;
  bool any = false;
  for (;;) {
    size_t host_left = room - *got;
    trb_view t;
    if (!current_trb(p, &t)) {
      if (any) break;
      if (p >= 2) not_ready(p, 0);
      return usb_handshake::nak;
    }
    size_t left = t.size - ep.offset;
    // The fast path needs the endpoint's packet size to fit what the host accepts; a larger one
    // goes to the check below and ends in babble if the packet really is too long.
    if (left >= mps && host_left >= mps && mps <= packet_size) {
      size_t n = std::min(left / mps, host_left / mps) * mps;
      size_t moved = move_in(p, data + *got, n);
      *got += moved;
      any = true;
      if (moved < n || *got == room) break;
      continue;
    }
    bool ends = false;
    size_t packet = td_reach(p, mps, &ends);
    if (packet < mps && !ends) {  // a chained TRB is not there yet
      if (any) break;
      return usb_handshake::nak;
    }
    // This packet stays in the guest's buffers; *got still holds what earlier packets delivered.
    if (packet > packet_size || packet > host_left) return usb_handshake::babble;
    *got += move_in(p, data + *got, packet);
    any = true;
    if (packet < mps) {
      *ended = true;  // a short packet ends the host's transfer
      break;
    }
    if (*got == room) break;
  }
  return usb_handshake::ack;
}

usb_handshake dw3_controller::bus_out(uint8_t address, uint8_t endpoint, const uint8_t* data,
                                      size_t length, bool final, uint16_t packet_size,
                                      size_t* taken) {
  *taken = 0;
  if (!bus_present()) return usb_handshake::no_response;
  if (endpoint == 0) {
    // During a request endpoint 0 answers to the address the setup packet used, and between
    // requests to the one in DCFG.
    if (phase_ == control_phase::idle ? !address_matches(address) : address != request_address_)
      return usb_handshake::no_response;
    // Holding the host back until the driver has room for its events keeps data from running ahead
    // of the driver and the event queue from growing with each packet.
    if (!waiting_events_.empty()) return usb_handshake::nak;
    return control_out(data, length, final, packet_size, taken);
  }
  // Physical endpoints alternate OUT and IN: endpoint n is 2n for OUT and 2n + 1 for IN.
  unsigned p = unsigned(endpoint) * 2;
  // The range test stands before the shift and the table access: endpoint 15 gives p = 30, still
  // inside the 32-bit enable mask.
  if (!address_matches(address) || endpoint > 15 || !((regs_[DALEPENA / 4] >> p) & 1) ||
      !eps_[p].configured) {
    return usb_handshake::no_response;
  }
  if (!waiting_events_.empty()) return usb_handshake::nak;
  return bulk_out(p, data, length, final, packet_size, taken);
}

usb_handshake dw3_controller::bus_in(uint8_t address, uint8_t endpoint, uint8_t* data, size_t room,
                                     uint16_t packet_size, size_t* got, bool* ended) {
  *got = 0;
  *ended = false;
  if (!bus_present()) return usb_handshake::no_response;
  if (endpoint == 0) {
    if (phase_ == control_phase::idle ? !address_matches(address) : address != request_address_)
      return usb_handshake::no_response;
    if (!waiting_events_.empty()) return usb_handshake::nak;
    return control_in(data, room, packet_size, got, ended);
  }
  // Endpoint 2 IN is physical 5; endpoint 15 gives 31, the highest bit of the enable mask, so the
  // range test below has to come before the shift here too.
  unsigned p = unsigned(endpoint) * 2 + 1;
  if (!address_matches(address) || endpoint > 15 || !((regs_[DALEPENA / 4] >> p) & 1) ||
      !eps_[p].configured) {
    return usb_handshake::no_response;
  }
  if (!waiting_events_.empty()) return usb_handshake::nak;
  return bulk_in(p, data, room, packet_size, got, ended);
}

}  // namespace machine
