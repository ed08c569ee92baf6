// The machine's USB device controller (with --usb): a register-level model of a USB 3
// device controller with the DesignWare register layout, in device role, as two PCI
// functions with the identities of src/tessaro/drivers/dw3/dw3_pci_ids.h:
//
// - 00:14.0, the second function: one 64 KiB memory BAR whose register at 0x80D8 routes the
//   USB port. Only while it holds dw3_pci::PORT_ROUTE_DEVICE_VALUE does the port belong to
//   the device controller; otherwise the host never sees the device.
// - 00:14.1, the controller: one 64 KiB memory BAR with the global registers (0xC100 up),
//   the device registers (0xC700 up) and the endpoint command registers (0xC800 + 16p).
//
// What the model does, as the hardware does it:
// - Soft reset (DCTL bit 30) puts the device registers, the endpoints, the event buffers'
//   counts and the control state back to their reset values; the bit reads 0 at once.
// - Run/stop (DCTL bit 31) with the port role set to device (GCTL bits 12-13 = 2) and the
//   port routed puts the device on the bus; DSTS bit 22 (halted) is its inverse. The
//   device is then visible to the host side of the link (usb_host.h) once the cable is in.
// - Events are written into the guest's event buffer 0 (GEVNTADR, GEVNTSIZ), 4 bytes each,
//   counted in GEVNTCOUNT; writing GEVNTCOUNT takes that many bytes off the count. An event
//   that does not fit waits inside the controller until the driver frees room, and while
//   any waits the device answers the bus with NAKs. Device events (bit 0 = 1, type in bits
//   8-11) are raised only when their DEVTEN bit is set: 0 disconnect, 1 bus reset,
//   2 connection done, 3 link state change (new state in bits 16-19), 10 device command
//   complete. Endpoint events (bit 0 = 0, physical endpoint in bits 1-5, type in bits 6-9,
//   status in bits 12-15): 1 transfer complete (status bit 13 short packet, bit 15 last
//   TRB), 3 transfer not ready (on the control endpoint status bit 12 = data stage wanted,
//   bit 13 = status stage wanted; raised once until a transfer is started), 7 command
//   complete (only for commands with bit 8 set).
// - Endpoint commands (DEPCMD p, bit 10 active; they complete at once, the status in bits
//   12-15, 0 = success): 1 set endpoint configuration (parameter 1 bits 25-29 must name
//   endpoint p; parameter 0 bits 1-2 type, 3-13 maximum packet size, 30-31 action: 0
//   initialise, which drops a transfer in progress, 2 modify, which keeps it); 2 set
//   transfer resource (resources are handed out in order from the index of the last start
//   new configuration); 4/5 set and clear stall; 6 start transfer (parameter 0:1 the TRB
//   address; bits 16-22 read back the endpoint's resource index; refused with status 1
//   while a transfer is in progress); 7 update transfer; 8 end transfer (bits 16-22 name the
//   resource; bit 11 set: the TRB is not written back); 9 start new configuration (physical
//   endpoint 0 only; bits 16-22 the first resource index). Device commands (DGCMD, bit 10
//   active): 0x09 flush one FIFO, 0x0A flush all FIFOs (nothing is held in FIFOs here).
// - TRBs are read from guest memory when the bus needs them: 16 bytes, buffer address in
//   words 0-1, size in word 2 bits 0-23 (written back with the bytes not transferred, and
//   the completion status in bits 28-31: 0 done, 2 ended by a new setup packet), control in
//   word 3 (bit 0 owned by the controller, cleared on completion; bit 1 last; bit 2 chained;
//   bits 4-9 type: 1 normal, 2 control setup, 3 control status (two-stage), 4 control status
//   (three-stage), 5 control data). A transfer runs through its chain of TRBs; it ends with
//   its last TRB or with a short packet (the TRBs of the chain after it keep their owned
//   bit, as the hardware leaves them), and a new start transfer is needed after it.
// - The control endpoint (physical endpoints 0 and 1) follows the host's stages: a setup
//   packet is always taken (the controller keeps it until a setup TRB is there) and ends any
//   data or status stage still queued (TRB status 2); the data stage is served by the TRBs of
//   the direction the setup packet names, the status stage by status TRBs of the other
//   direction (IN when there is no data stage); the address written into DCFG during a
//   request takes effect when the request's status stage is over.
//
// A driver that breaks the hardware's rules (an access that is not 32 bits wide, a command
// the controller does not know, a TRB or buffer outside guest memory, a start transfer on a
// busy endpoint, ...) is reported on stderr as "vantorel-vm: usb: ..." and the access does
// nothing more; the device never goes on quietly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "machine/bus.h"

namespace machine {

// A bit field of a 32-bit register.
struct reg_bits {
  unsigned low;
  unsigned width;
  constexpr uint32_t mask() const {
    return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1)) << low;
  }
  constexpr uint32_t get(uint32_t value) const { return (value & mask()) >> low; }
  constexpr uint32_t set(uint32_t value, uint32_t field) const {
    return (value & ~mask()) | ((field << low) & mask());
  }
};

// The controller's registers: offsets from BAR 0 and their fields.
namespace dw3_regs {
constexpr uint32_t GCTL = 0xC110;
constexpr reg_bits GCTL_PRTCAPDIR{12, 2};  // port role: 1 host, 2 device, 3 dual
constexpr uint32_t GSNPSID = 0xC120;
constexpr uint32_t GHWPARAMS0 = 0xC140;
constexpr uint32_t GHWPARAMS1 = 0xC144;
constexpr reg_bits GHWPARAMS1_EVENT_BUFFERS{15, 6};
constexpr uint32_t GHWPARAMS3 = 0xC14C;
constexpr uint32_t GUSB2PHYCFG = 0xC200;
constexpr uint32_t GUSB3PIPECTL = 0xC2C0;
constexpr uint32_t GEVNTADRLO = 0xC400;  // + 16n, as the next three
constexpr uint32_t GEVNTADRHI = 0xC404;
constexpr uint32_t GEVNTSIZ = 0xC408;
constexpr reg_bits GEVNTSIZ_SIZE{0, 16};
constexpr uint32_t GEVNTCOUNT = 0xC40C;
constexpr reg_bits GEVNTCOUNT_COUNT{0, 16};
constexpr uint32_t DCFG = 0xC700;
constexpr reg_bits DCFG_SPEED{0, 3};
constexpr reg_bits DCFG_ADDRESS{3, 7};
constexpr uint32_t DCTL = 0xC704;
constexpr reg_bits DCTL_RUN{31, 1};
constexpr reg_bits DCTL_SOFT_RESET{30, 1};
constexpr uint32_t DEVTEN = 0xC708;
constexpr uint32_t DSTS = 0xC70C;
constexpr reg_bits DSTS_SPEED{0, 3};
constexpr reg_bits DSTS_HALTED{22, 1};
constexpr uint32_t DGCMDPAR = 0xC710;
constexpr uint32_t DGCMD = 0xC714;
constexpr uint32_t DALEPENA = 0xC720;
constexpr uint32_t DEPCMDPAR2 = 0xC800;  // + 16p, as the next three
constexpr uint32_t DEPCMDPAR1 = 0xC804;
constexpr uint32_t DEPCMDPAR0 = 0xC808;
constexpr uint32_t DEPCMD = 0xC80C;
constexpr reg_bits CMD_TYPE{0, 4};       // DEPCMD
constexpr reg_bits CMD_IOC{8, 1};        // DEPCMD, DGCMD
constexpr reg_bits CMD_ACTIVE{10, 1};    // DEPCMD, DGCMD
constexpr reg_bits CMD_FORCE_RM{11, 1};  // DEPCMD end transfer
constexpr reg_bits CMD_STATUS{12, 4};    // DEPCMD, DGCMD
constexpr reg_bits CMD_RESOURCE{16, 7};  // DEPCMD
constexpr reg_bits DGCMD_TYPE{0, 8};
// Endpoint command codes.
constexpr uint32_t EP_SET_CONFIG = 1;
constexpr uint32_t EP_SET_RESOURCE = 2;
constexpr uint32_t EP_GET_STATE = 3;
constexpr uint32_t EP_SET_STALL = 4;
constexpr uint32_t EP_CLEAR_STALL = 5;
constexpr uint32_t EP_START_TRANSFER = 6;
constexpr uint32_t EP_UPDATE_TRANSFER = 7;
constexpr uint32_t EP_END_TRANSFER = 8;
constexpr uint32_t EP_START_CONFIG = 9;
// Device command codes.
constexpr uint32_t DEV_FLUSH_FIFO = 0x09;
constexpr uint32_t DEV_FLUSH_ALL_FIFOS = 0x0A;
// Set endpoint configuration, parameter 0 and 1.
constexpr reg_bits CFG0_TYPE{1, 2};
constexpr reg_bits CFG0_MAX_PACKET{3, 11};
constexpr reg_bits CFG0_ACTION{30, 2};    // 0 initialise, 1 restore, 2 modify
constexpr reg_bits CFG1_ENDPOINT{25, 5};  // endpoint number << 1 | direction
// TRB fields (word 2 and word 3).
constexpr reg_bits TRB_SIZE{0, 24};
constexpr reg_bits TRB_STATUS{28, 4};
constexpr reg_bits TRB_OWNED{0, 1};
constexpr reg_bits TRB_LAST{1, 1};
constexpr reg_bits TRB_CHAIN{2, 1};
constexpr reg_bits TRB_TYPE{4, 6};
constexpr uint32_t TRB_NORMAL = 1;
constexpr uint32_t TRB_CONTROL_SETUP = 2;
constexpr uint32_t TRB_CONTROL_STATUS2 = 3;
constexpr uint32_t TRB_CONTROL_STATUS3 = 4;
constexpr uint32_t TRB_CONTROL_DATA = 5;
constexpr uint32_t TRB_STATUS_SETUP_PENDING = 2;
// Events.
constexpr uint32_t DEVT_DISCONNECT = 0;
constexpr uint32_t DEVT_RESET = 1;
constexpr uint32_t DEVT_CONNECT_DONE = 2;
constexpr uint32_t DEVT_LINK_STATE = 3;
constexpr uint32_t DEVT_COMMAND_DONE = 10;
constexpr uint32_t EPEVT_TRANSFER_COMPLETE = 1;
constexpr uint32_t EPEVT_TRANSFER_NOT_READY = 3;
constexpr uint32_t EPEVT_COMMAND_DONE = 7;
constexpr uint32_t EPEVT_STATUS_SHORT = 1u << 1;  // of the 4-bit status field
constexpr uint32_t EPEVT_STATUS_LAST = 1u << 3;
constexpr uint32_t EPEVT_CONTROL_DATA = 1;
constexpr uint32_t EPEVT_CONTROL_STATUS = 2;
// Connection speeds (DSTS) and link states.
constexpr uint32_t SPEED_HIGH = 0;
constexpr uint32_t SPEED_FULL = 1;
constexpr uint32_t SPEED_LOW = 2;
constexpr uint32_t SPEED_SUPER = 4;
constexpr uint32_t LINK_ON = 0;
}  // namespace dw3_regs

// The second function: its register window and the port routing register.
class dw3_port_router final : public pci_function, public mmio_device {
 public:
  static constexpr uint32_t WINDOW_SIZE = 0x10000;
  dw3_port_router();
  ~dw3_port_router() override;
  bool attach(uint8_t device, uint8_t function);
  void detach();
  // Whether the port belongs to the device controller.
  bool routed_to_device() const;
  uint32_t route_register() const { return route_; }

  uint32_t bar_size(unsigned bar) const override { return bar == 0 ? WINDOW_SIZE : 0; }
  bool bar_is_io(unsigned) const override { return false; }
  void config_written(uint16_t offset, unsigned size) override;
  uint32_t mmio_read(uint64_t offset, unsigned size) override;
  void mmio_write(uint64_t offset, unsigned size, uint32_t value) override;

 private:
  void update_window();
  uint32_t route_ = 0;
  uint64_t base_ = 0;
  bool attached_ = false;
  bool mapped_ = false;
};

// What a device answers on the bus to one transaction of the host.
enum class usb_handshake {
  ack,          // taken or given (data moved, see the byte counts)
  nak,          // not ready now; the host tries again
  stall,        // the endpoint is halted
  no_response,  // nobody answered: no device at that address, or the endpoint is off
  babble,       // the device sent a packet larger than the host can take
};

class dw3_controller final : public pci_function, public mmio_device {
 public:
  static constexpr uint32_t WINDOW_SIZE = 0x10000;
  static constexpr unsigned ENDPOINT_COUNT = 32;  // physical endpoints: number * 2 + IN

  // router: the second function that decides where the port goes (not owned).
  explicit dw3_controller(const dw3_port_router* router);
  ~dw3_controller() override;
  bool attach(uint8_t device, uint8_t function);
  void detach();

  // pci_function
  uint32_t bar_size(unsigned bar) const override { return bar == 0 ? WINDOW_SIZE : 0; }
  bool bar_is_io(unsigned) const override { return false; }
  void config_written(uint16_t offset, unsigned size) override;
  // mmio_device
  uint32_t mmio_read(uint64_t offset, unsigned size) override;
  void mmio_write(uint64_t offset, unsigned size, uint32_t value) override;

  // ---- the bus, as the host side of the link (usb_host.h) drives it ----
  // The cable: plugged in or pulled out. Pulling it raises the disconnect event.
  void bus_cable(bool plugged);
  // Whether the device is on the bus: cable in, port routed here, device role, running.
  bool bus_present() const;
  // The host drives a bus reset: the device raises bus reset, connection done (the speed is
  // high speed unless DCFG asks for full or low speed) and link state "on".
  void bus_reset();
  // A setup transaction to address (8 bytes; other lengths are not answered).
  usb_handshake bus_setup(uint8_t address, const uint8_t* packet, size_t length);
  // OUT data to endpoint number `endpoint`: the host offers `length` bytes in packets of
  // `packet_size`; `final` says they end the host's transfer (a last short packet, or a
  // zero-length packet for length 0). *taken counts the bytes the device took (whole
  // packets); ack when any were taken (or the zero-length packet), else the reason.
  usb_handshake bus_out(uint8_t address, uint8_t endpoint, const uint8_t* data, size_t length,
                        bool final, uint16_t packet_size, size_t* taken);
  // IN data from endpoint number `endpoint` into room bytes; the host takes packets up to
  // `packet_size`. *got counts the bytes received; *ended is set when a short packet ended
  // the host's transfer. ack when anything (or a zero-length packet) came.
  usb_handshake bus_in(uint8_t address, uint8_t endpoint, uint8_t* data, size_t room,
                       uint16_t packet_size, size_t* got, bool* ended);
  // The connection speed of the last connection done (DSTS bits 0-2).
  uint32_t bus_speed() const;
  // Called when the device changes what the bus offers: after a transfer was started, and
  // before a transfer in progress is ended or the controller stops or resets. A host polls
  // a real bus all the time while the processor goes on; the machine's host side, polled
  // from the loader's calls, gets its turn here too, so that what a transfer offered is
  // taken as a host would have taken it before the driver withdraws it.
  void set_bus_hook(std::function<void()> hook) { bus_hook_ = std::move(hook); }

  // ---- inspection for tests ----
  const std::vector<std::string>& violations() const { return violations_; }
  uint32_t reg(uint32_t offset) const;
  bool transfer_active(unsigned physical) const;
  size_t events_waiting() const { return waiting_events_.size(); }

 private:
  struct endpoint {
    bool configured = false;
    uint32_t type = 0;
    uint32_t max_packet = 0;
    bool has_resource = false;
    uint32_t resource = 0;
    bool stalled = false;
    bool active = false;
    uint64_t first_trb = 0;
    uint64_t trb = 0;     // the TRB in progress
    uint32_t offset = 0;  // bytes of it already moved
    bool not_ready_sent = false;
    uint32_t not_ready_status = 0;
  };
  struct trb_view {
    uint64_t address;
    uint64_t buffer;
    uint32_t size;
    uint32_t control;
    bool owned() const;
    bool last() const;
    bool chained() const;
    uint32_t type() const;
  };
  enum class control_phase { idle, data, status };

  void update_window();
  void soft_reset();
  void run_bus_hook();
  void violation(const std::string& what);
  bool dma_allowed();
  bool writable(uint64_t address, uint64_t size) const;
  bool readable(uint64_t address, uint64_t size) const;

  void write_dctl(uint32_t value);
  void write_event_count(unsigned buffer, uint32_t value);
  void device_command(uint32_t value);
  void endpoint_command(unsigned p, uint32_t value);
  uint32_t set_endpoint_config(unsigned p);
  uint32_t start_transfer(unsigned p);
  uint32_t end_transfer(unsigned p, uint32_t command);

  // Events.
  void raise(uint32_t event);
  void raise_device(uint32_t type, uint32_t info = 0);
  void raise_endpoint(unsigned p, uint32_t type, uint32_t status, uint32_t parameter = 0);
  void drain_events();
  void not_ready(unsigned p, uint32_t status);

  // TRBs of an endpoint's transfer.
  bool current_trb(unsigned p, trb_view* out);
  void finish_trb(const trb_view& t, uint32_t remaining, uint32_t status);
  void complete_transfer(unsigned p, uint32_t status_bits);
  size_t move_out(unsigned p, const uint8_t* data, size_t length);
  size_t move_in(unsigned p, uint8_t* data, size_t length);
  size_t td_reach(unsigned p, size_t limit, bool* ends);
  bool endpoint_ready(unsigned p, const uint32_t* types, size_t type_count, trb_view* out);

  // The control endpoint.
  bool address_matches(uint8_t address) const;
  void deliver_setup();
  void end_control_request();
  void abort_control_stages();
  usb_handshake control_out(const uint8_t* data, size_t length, bool final, uint16_t packet_size,
                            size_t* taken);
  usb_handshake control_in(uint8_t* data, size_t room, uint16_t packet_size, size_t* got,
                           bool* ended);
  usb_handshake bulk_out(unsigned p, const uint8_t* data, size_t length, bool final,
                         uint16_t packet_size, size_t* taken);
  usb_handshake bulk_in(unsigned p, uint8_t* data, size_t room, uint16_t packet_size, size_t* got,
                        bool* ended);

  const dw3_port_router* router_;
  uint64_t base_ = 0;
  bool attached_ = false;
  bool mapped_ = false;
  bool cable_ = false;
  bool dma_reported_ = false;

  // Registers kept as written (by offset), besides the ones with behaviour below.
  std::vector<uint32_t> regs_;
  uint32_t event_write_ = 0;  // write position in event buffer 0
  std::deque<uint32_t> waiting_events_;
  uint32_t next_resource_ = 0;
  uint32_t speed_ = 0;
  endpoint eps_[ENDPOINT_COUNT];

  // Control transfers.
  bool setup_waiting_ = false;  // a setup packet the driver has not received yet
  uint8_t setup_[8] = {};
  control_phase phase_ = control_phase::idle;
  bool request_in_ = false;      // the request's data stage goes to the host
  uint32_t request_length_ = 0;  // wLength
  uint8_t request_address_ = 0;  // the address the request was sent to

  std::vector<std::string> violations_;
  std::function<void()> bus_hook_;
  bool in_bus_hook_ = false;
};

// Where the machine puts the two functions: bus 0, device 0x14, functions 0 and 1.
constexpr uint8_t DW3_PCI_DEVICE = 0x14;
constexpr uint8_t DW3_ROUTER_PCI_FUNCTION = 0;
constexpr uint8_t DW3_CONTROLLER_PCI_FUNCTION = 1;

// The controller of the running boot (null without --usb); for the host side and tests.
dw3_controller* dw3_instance();

}  // namespace machine
