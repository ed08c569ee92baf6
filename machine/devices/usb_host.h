// The host side of the machine's USB link: one high-speed root port with the device
// controller (dw3.h) behind it, polled from the loader's own calls (tick), as the machine's
// other outside-world devices are.
//
// With the cable in (plug) and the device on the bus, the host does what a USB host does:
// it resets the port and enumerates the device at address 0 (GET_DESCRIPTOR of the device
// descriptor, its first 8 bytes), gives it an address (SET_ADDRESS, 1 to 127, a new one at
// each enumeration), reads the whole device descriptor, the configuration descriptor (its
// 9 bytes, then wTotalLength), the language table and every string the descriptors name
// (in 0x0409 when the device offers it), sets the first configuration (SET_CONFIGURATION)
// and reads it back (GET_CONFIGURATION) with the device status (GET_STATUS). A request
// that gets no answer within 5 seconds fails; an enumeration that fails is tried again
// with a new reset, three times in all. Then it carries bulk transfers on the endpoints
// of the configuration, one OUT and one IN at a time, and any control request it is asked
// to send (control()).
//
// Pulling the cable (unplug) or the device leaving the bus ends every transfer with the
// status gone; when the device comes back on the bus the host enumerates it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "machine/devices/dw3.h"

namespace machine {

struct usb_endpoint_info {
  uint8_t address;     // bit 7: IN
  uint8_t attributes;  // bits 0-1: transfer type (2 bulk)
  uint16_t max_packet;
};

struct usb_interface_info {
  uint8_t number;
  uint8_t alternate;
  uint8_t class_code;
  uint8_t subclass;
  uint8_t protocol;
  uint8_t string_index;
  std::vector<usb_endpoint_info> endpoints;
};

// What the enumeration read, as the device sent it.
struct usb_device_info {
  uint8_t address = 0;
  uint32_t speed = 0;                               // DSTS speed code of the connection
  std::vector<uint8_t> device_head;                 // the first 8 bytes of the device descriptor
  std::vector<uint8_t> device;                      // the device descriptor
  std::vector<uint8_t> configuration_head;          // the first 9 bytes of configuration 0
  std::vector<uint8_t> configuration;               // configuration 0, wTotalLength bytes
  std::vector<uint8_t> languages;                   // string descriptor 0
  uint16_t language = 0;                            // the language the strings were read in
  std::map<uint8_t, std::vector<uint8_t>> strings;  // string descriptors by index
  std::vector<usb_interface_info> interfaces;
  uint8_t configuration_value = 0;  // the value set by SET_CONFIGURATION
  int get_configuration = -1;       // the GET_CONFIGURATION answer (-1: none)
  int status = -1;                  // the GET_STATUS answer (-1: none)
};

enum class usb_transfer_status {
  idle,  // nothing started
  pending,
  done,
  timeout,  // no answer in time
  stall,
  babble,
  no_response,  // the endpoint did not answer
  gone,         // the device left the bus or the cable was pulled
};
const char* usb_transfer_status_name(usb_transfer_status status);

struct usb_control_result {
  usb_transfer_status status;
  std::vector<uint8_t> data;  // what the data stage brought from the device
};

class usb_host {
 public:
  using clock = std::function<uint64_t()>;  // milliseconds, never going back
  static constexpr uint64_t CONTROL_TIMEOUT_MS = 5000;
  static constexpr unsigned ENUMERATION_ATTEMPTS = 3;
  static constexpr size_t OUT_STAGING = 4u << 20;  // bytes of OUT data held for the device

  enum class state {
    unplugged,
    waiting,  // cable in, device not on the bus
    enumerating,
    configured,
    failed,  // enumeration failed (see failure()); waits for the cable to be pulled
  };

  explicit usb_host(dw3_controller* device, clock now = nullptr);
  usb_host(const usb_host&) = delete;
  usb_host& operator=(const usb_host&) = delete;

  void plug();
  void unplug();
  bool plugged() const { return state_ != state::unplugged; }
  state current() const { return state_; }
  const std::string& failure() const { return failure_; }
  const usb_device_info& device() const { return info_; }
  // The interface of the configuration with this identity, or null.
  const usb_interface_info* find_interface(uint8_t class_code, uint8_t subclass,
                                           uint8_t protocol) const;

  // Sends a control request: the setup packet as given (a length other than 8 gets no
  // answer), the data of a host-to-device data stage (sent as wLength bytes). done runs from
  // a tick when it is over.
  void control(std::vector<uint8_t> setup, std::vector<uint8_t> out_data,
               std::function<void(const usb_control_result&)> done);

  // Bulk OUT on endpoint address `endpoint`: a transfer of total bytes (0: a zero-length
  // packet) whose data is handed in as it comes, through out_buffer/out_commit (at most
  // OUT_STAGING bytes held at a time). timeout_ms 0: no time limit.
  bool out_begin(uint8_t endpoint, uint64_t total, uint64_t timeout_ms = 0);
  // Room for more data of the transfer: a pointer and how many bytes fit there now.
  uint8_t* out_buffer(size_t* room);
  void out_commit(size_t n);
  usb_transfer_status out_status() const { return out_.status; }
  uint64_t out_sent() const { return out_.sent; }
  uint64_t out_left() const { return out_.total - out_.sent; }
  // Bytes of the transfer not yet handed in.
  uint64_t out_wanted() const { return out_.total - out_.sent - (out_.fill - out_.begin); }
  void out_reset();

  // Bulk IN from endpoint address `endpoint` into room bytes; done when a short packet ended
  // it or room bytes came.
  bool in_begin(uint8_t endpoint, size_t room, uint64_t timeout_ms = 0);
  usb_transfer_status in_status() const { return in_.status; }
  const std::vector<uint8_t>& in_data() const { return in_.data; }
  void in_reset();

  // One polling step: follows the bus, moves what the device takes and gives. Returns true
  // when anything moved or changed.
  bool tick();

 private:
  struct control_job {
    std::vector<uint8_t> setup;
    std::vector<uint8_t> out;
    std::function<void(const usb_control_result&)> done;
    enum class stage { setup, data, status } stage = stage::setup;
    bool in = false;
    uint32_t length = 0;
    size_t moved = 0;
    std::vector<uint8_t> data;
    uint64_t deadline = 0;
    bool started = false;
  };
  struct out_transfer {
    usb_transfer_status status = usb_transfer_status::idle;
    uint8_t endpoint = 0;
    uint16_t max_packet = 0;
    uint64_t total = 0;
    uint64_t sent = 0;
    std::vector<uint8_t> buffer;
    size_t begin = 0;
    size_t fill = 0;
    uint64_t deadline = 0;
  };
  struct in_transfer {
    usb_transfer_status status = usb_transfer_status::idle;
    uint8_t endpoint = 0;
    uint16_t max_packet = 0;
    size_t room = 0;
    std::vector<uint8_t> data;
    size_t got = 0;
    uint64_t deadline = 0;
  };
  enum class step {
    device_head,
    set_address,
    device,
    configuration_head,
    configuration,
    languages,
    strings,
    set_configuration,
    get_configuration,
    get_status,
  };

  uint64_t now() const;
  uint16_t max_packet_of(uint8_t endpoint) const;
  void lose_device();
  void start_enumeration();
  void enumeration_failed(const std::string& why);
  void request_step();
  void on_step(const usb_control_result& result);
  bool parse_configuration(std::string* why);
  void queue_request(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                     uint16_t length);
  bool run_control();
  bool run_out();
  bool run_in();

  dw3_controller* device_;
  clock clock_;
  state state_ = state::unplugged;
  std::string failure_;
  usb_device_info info_;
  uint8_t address_ = 0;  // the address requests go to
  uint8_t next_address_ = 1;
  uint16_t max_packet0_ = 64;
  unsigned attempts_ = 0;
  step step_ = step::device_head;
  std::vector<uint8_t> string_indexes_;
  size_t string_at_ = 0;
  unsigned generation_ = 0;  // enumeration callbacks of an older generation are ignored
  std::deque<control_job> jobs_;
  out_transfer out_;
  in_transfer in_;
};

// The host port of the running boot (null without --usb).
usb_host* usb_host_instance();

}  // namespace machine
