// The USB device controller's registers, TRBs and event words as typed fields: each
// register is a type with its offset from the register base (and the stride of indexed
// registers), each field a bit range of it. Code reads a register into a reg_value,
// changes fields by name and writes it back; no mask is spelled out anywhere else.
#pragma once

#include <cstdint>

namespace tessaro::dw3 {

// Bits low..high (inclusive) of a 32-bit word.
struct bits {
  uint8_t low;
  uint8_t high;

  constexpr uint32_t mask() const {
    uint32_t width = uint32_t(high) - low + 1;
    return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1)) << low;
  }
  constexpr uint32_t get(uint32_t word) const { return (word & mask()) >> low; }
  // word with this field set to value (cut to the field's width).
  constexpr uint32_t put(uint32_t word, uint32_t value) const {
    return (word & ~mask()) | ((value << low) & mask());
  }
};

// A register at offset + index * stride.
template <uint32_t Offset, uint32_t Stride = 0>
struct reg_at {
  static constexpr uint32_t offset(unsigned index = 0) { return Offset + Stride * index; }
};

// A register's 32-bit value with named field access.
class reg_value {
 public:
  constexpr explicit reg_value(uint32_t raw = 0) : raw_(raw) {}
  constexpr uint32_t raw() const { return raw_; }
  constexpr uint32_t get(bits field) const { return field.get(raw_); }
  constexpr bool test(bits field) const { return field.get(raw_) != 0; }
  constexpr reg_value& set(bits field, uint32_t value) {
    raw_ = field.put(raw_, value);
    return *this;
  }
  constexpr reg_value& set(bits field) { return set(field, field.mask() >> field.low); }
  constexpr reg_value& clear(bits field) { return set(field, 0); }

 private:
  uint32_t raw_;
};

// ---- global registers ----

struct global_control : reg_at<0xC110> {
  // Cleared and set again at start-up, before the port role is chosen.
  static constexpr bits INIT_BIT0{0, 0};
  static constexpr bits INIT_BITS3_7{3, 7};
  static constexpr bits INIT_BIT13{13, 13};
  static constexpr bits PORT_ROLE{12, 13};
};
inline constexpr uint32_t PORT_ROLE_DEVICE = 2;

struct hw_params : reg_at<0xC144> {
  static constexpr bits EVENT_BUFFERS{15, 20};
};

struct usb2_phy_config : reg_at<0xC200> {
  static constexpr bits SUSPEND{6, 6};
  static constexpr bits INIT_BIT15{15, 15};
};

struct usb3_phy_config : reg_at<0xC2C0> {
  static constexpr bits SUSPEND{17, 17};
};

// Event buffer n: its ring address, size and pending byte count.
struct event_address_low : reg_at<0xC400, 16> {};
struct event_address_high : reg_at<0xC404, 16> {};
struct event_size : reg_at<0xC408, 16> {
  static constexpr bits BYTES{0, 15};
};
struct event_count : reg_at<0xC40C, 16> {
  // Bytes pending; writing a number acknowledges that many.
  static constexpr bits BYTES{0, 15};
};

// ---- device registers ----

struct device_config : reg_at<0xC700> {
  static constexpr bits SPEED{0, 2};
  static constexpr bits ADDRESS{3, 9};
};

struct device_control : reg_at<0xC704> {
  static constexpr bits LINK_STATE_REQUEST{5, 8};
  static constexpr bits INIT_BIT6{6, 6};
  static constexpr bits INIT_BIT8{8, 8};
  static constexpr bits BIT19{19, 19};
  static constexpr bits SOFT_RESET{30, 30};
  static constexpr bits RUN{31, 31};
};

struct device_event_enable : reg_at<0xC708> {};
inline constexpr uint32_t DEVICE_EVENTS_ENABLED = 0x27F;

struct device_status : reg_at<0xC70C> {
  static constexpr bits SPEED{0, 2};
  static constexpr bits HALTED{22, 22};
};
// Connection speeds of device_status.speed.
inline constexpr uint32_t DEVICE_SPEED_SUPER = 4;
inline constexpr uint32_t DEVICE_SPEED_HIGH = 0;
inline constexpr uint32_t DEVICE_SPEED_FULL = 1;
inline constexpr uint32_t DEVICE_SPEED_LOW = 2;

struct device_command_param : reg_at<0xC710> {
  static constexpr bits FIFO_NUMBER{0, 4};
  static constexpr bits FIFO_TRANSMIT{5, 5};
};
struct device_command : reg_at<0xC714> {
  static constexpr bits ACTIVE{10, 10};
};
// Device command codes (the active bit included).
inline constexpr uint32_t DEVICE_COMMAND_FLUSH_FIFO = 0x409;
inline constexpr uint32_t DEVICE_COMMAND_FLUSH_ALL_FIFOS = 0x40A;

struct active_endpoints : reg_at<0xC720> {};

// Endpoint p's command and its three parameters.
struct endpoint_param2 : reg_at<0xC800, 16> {};
struct endpoint_param1 : reg_at<0xC804, 16> {};
struct endpoint_param0 : reg_at<0xC808, 16> {};
struct endpoint_command : reg_at<0xC80C, 16> {
  static constexpr bits ACTIVE{10, 10};
  static constexpr bits RESOURCE_INDEX{16, 22};
};
// Endpoint command codes (the active bit included).
inline constexpr uint32_t ENDPOINT_COMMAND_SET_CONFIG = 0x401;
inline constexpr uint32_t ENDPOINT_COMMAND_SET_RESOURCE = 0x402;
inline constexpr uint32_t ENDPOINT_COMMAND_START_TRANSFER = 0x406;
inline constexpr uint32_t ENDPOINT_COMMAND_START_NEW_CONFIG = 0x409;
inline constexpr uint32_t ENDPOINT_COMMAND_END_TRANSFER = 0xC08;  // | resource index << 16

// Parameters of the set-endpoint-configuration command.
struct endpoint_config_param1 {
  static constexpr bits EVENTS{8, 10};     // 0x700: the endpoint's events enabled
  static constexpr bits INTERVAL{16, 23};  // interval - 1
  static constexpr bits STREAMS{24, 24};
  static constexpr bits DIRECTION{25, 25};
  static constexpr bits NUMBER{26, 29};
};
inline constexpr uint32_t ENDPOINT_CONFIG_EVENTS = 7;
struct endpoint_config_param0 {
  static constexpr bits TYPE{1, 2};
  static constexpr bits MAX_PACKET{3, 13};
  static constexpr bits FIFO{17, 21};  // the endpoint number, IN endpoints only
  static constexpr bits BURST{22, 25};
  static constexpr bits MODIFY{31, 31};  // the endpoint is configured already
  // What the packet size and FIFO fields, and the burst field, may occupy.
  static constexpr uint32_t FIELDS_MASK = 0x3C3FFFF8;
  static constexpr uint32_t BURST_MASK = 0x3FC00000;
};

// ---- TRBs (16 bytes, in memory) ----

struct trb {
  uint32_t buffer_low;
  uint32_t buffer_high;  // always 0: buffers lie below 4 GiB
  uint32_t size_status;
  uint32_t control;
};
static_assert(sizeof(trb) == 16);

struct trb_size_status {
  static constexpr bits SIZE{0, 23};  // after completion: the bytes not transferred
  static constexpr bits STATUS{28, 31};
};
struct trb_control {
  static constexpr bits OWNED{0, 0};  // owned by the controller
  static constexpr bits LAST{1, 1};
  static constexpr bits CHAIN{2, 2};
  static constexpr bits TYPE{4, 9};
  static constexpr bits ALWAYS{10, 10};  // set in every TRB the driver builds
};
inline constexpr uint32_t TRB_TYPE_NORMAL = 1;
inline constexpr uint32_t TRB_TYPE_SETUP = 2;
inline constexpr uint32_t TRB_TYPE_STATUS2 = 3;  // status of a request without data stage
inline constexpr uint32_t TRB_TYPE_STATUS3 = 4;  // status of a request with a data stage
inline constexpr uint32_t TRB_TYPE_DATA = 5;     // control data stage
// A completion status of a control data stage after which the setup stage starts again.
inline constexpr uint32_t TRB_STATUS_SHORT = 2;

// ---- event words ----

struct event_word {
  static constexpr bits DEVICE{0, 0};  // 1: a device event, 0: an endpoint event
};
struct device_event {
  static constexpr bits TYPE{8, 11};
  static constexpr bits LINK_STATE{16, 19};
  static constexpr bits LINK_BIT20{20, 20};
  static constexpr bits LINK_BITS21_24{21, 24};
};
inline constexpr uint32_t DEVICE_EVENT_BUS_RESET = 1;
inline constexpr uint32_t DEVICE_EVENT_CONNECTION_DONE = 2;
inline constexpr uint32_t DEVICE_EVENT_LINK_STATE = 3;
inline constexpr uint32_t DEVICE_EVENT_LONG = 12;  // 12 bytes, skipped
struct endpoint_event {
  static constexpr bits ENDPOINT{1, 5};
  static constexpr bits TYPE{6, 9};
  static constexpr bits STATUS{12, 15};
  // Transfer not ready on the control endpoint: what the controller waits for.
  static constexpr bits WANTS_DATA{12, 12};
  static constexpr bits WANTS_STATUS{13, 13};
};
inline constexpr uint32_t ENDPOINT_EVENT_TRANSFER_COMPLETE = 1;
inline constexpr uint32_t ENDPOINT_EVENT_NOT_READY = 3;

}  // namespace tessaro::dw3
