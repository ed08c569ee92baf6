// "dw3" ("XDCI driver"): installs the USB device-mode protocol and implements it over the
// controller core (xdci_core.h). This file is the device layer: the protocol's nine
// operations, the standard control requests answered from the bound device object's
// descriptors, the configuration of the endpoints when the host selects a configuration,
// and the reports of finished transfers to the device object.
//
// Everything happens inside the protocol's run operation, which polls the controller.
#include "efi/bytes.h"
#include "efi/protocols.h"
#include "runtime/runtime.h"
#include "tessaro/drivers/drivers.h"
#include "tessaro/drivers/dw3/dw3_pci_ids.h"
#include "tessaro/drivers/dw3/xdci_core.h"
#include "tessaro/tessaro.h"

namespace tessaro {

namespace {

// Plays the USB device role by polling, with one static state for one controller and one bound
// device object. The controller is found on PCI and the core started with handlers from here;
// polling then lets the core call them. A setup packet is decoded, answered from the bound
// object's descriptors through a shared buffer and sent on endpoint 0. When the host selects a
// configuration its endpoints are enabled, and send and receive hand transfers to the core, whose
// completions come back through report_transfer to the object's data_done callback.
EFI_GUID protocol_guid = USB_DEVICE_MODE_PROTOCOL_GUID;

// ---- PCI ----

constexpr UINT16 PCI_COMMAND = 0x04;
constexpr UINT16 PCI_BAR0 = 0x10;
constexpr UINT16 PCI_COMMAND_MEMORY = 1u << 1;
constexpr UINT16 PCI_COMMAND_BUS_MASTER = 1u << 2;
constexpr UINT32 PCI_BAR_IO = 1u << 0;
// The low four bits of a memory BAR are flags, not address bits.
constexpr UINT32 PCI_BAR_FLAGS = 0xF;

// The controller configuration handed to the core (the register base is filled in).
constexpr UINT32 INITIAL_SPEED = 4;
constexpr UINT32 PORT_ROLE_DEVICE = 2;

// ---- USB ----

constexpr UINT32 CONTROL_ANSWER_SIZE = 512;

// Device states.
constexpr UINT32 DEVICE_DISCONNECTED = 1;
constexpr UINT32 DEVICE_CONNECTED = 2;
constexpr UINT32 DEVICE_ADDRESSED = 5;
constexpr UINT32 DEVICE_CONFIGURED = 6;

// bmRequestType: direction, type and recipient.
constexpr UINT8 REQUEST_DEVICE_TO_HOST = 0x80;
constexpr UINT8 REQUEST_TYPE_BITS = 0x60;    // class or vendor when not zero
constexpr UINT8 REQUEST_TO_DEVICE = 0x00;    // standard, host to device, device recipient
constexpr UINT8 REQUEST_FROM_DEVICE = 0x80;  // standard, device to host, device recipient

// bRequest of the standard requests served.
constexpr UINT8 REQUEST_GET_STATUS = 0;
constexpr UINT8 REQUEST_SET_ADDRESS = 5;
constexpr UINT8 REQUEST_GET_DESCRIPTOR = 6;
constexpr UINT8 REQUEST_GET_CONFIGURATION = 8;
constexpr UINT8 REQUEST_SET_CONFIGURATION = 9;

constexpr UINT8 DESCRIPTOR_DEVICE = 1;
constexpr UINT8 DESCRIPTOR_CONFIGURATION = 2;
constexpr UINT8 DESCRIPTOR_STRING = 3;

constexpr UINT32 ADDRESS_LIMIT = 128;

#pragma pack(push, 1)
// SuperSpeed endpoint companion descriptor.
struct usb_companion_descriptor {
  UINT8 bLength;
  UINT8 bDescriptorType;
  UINT8 bMaxBurst;
  UINT8 bmAttributes;
  UINT16 wBytesPerInterval;
};
#pragma pack(pop)

// Decoded form of the eight setup bytes. on_setup fills it by position, so the field order
// matters.
struct setup_packet {
  UINT8 type;
  UINT8 request;
  UINT16 value;
  UINT16 index;
  UINT16 length;
};

struct dw3_state {
  // Null while the protocol is not installed; dw3_init and dw3_exit decide by it.
  EFI_HANDLE handle;
  usb_device_object* device;         // bound device object (held by reference)
  UINT8* answer;                     // control answer buffer, CONTROL_ANSWER_SIZE bytes while bound
  // Points into the bound object's configs array, so it is dropped when the binding changes, and
  // also on bus reset and disconnect.
  const usb_config_object* current;  // the configuration the host selected
  UINT32 device_state;
  bool running;
};
dw3_state state;

using bytes::le16;

UINT32 min32(UINT32 a, UINT32 b) { return a < b ? a : b; }

// Translates USB descriptors into the core's endpoint form. Address 0x81 gives number 1 and
// direction 1 (to the host); attributes 0x02 give type 2, bulk. Without a companion descriptor the
// stream, burst and interval-byte values stay 0. The caller must have checked that
// endpoint.descriptor is not null.
xdci_ep_info endpoint_info(const usb_endpoint_object& endpoint) {
  xdci_ep_info info = {};
  const usb_endpoint_descriptor* d = endpoint.descriptor;
  info.number = d->bEndpointAddress & 0x0F;
  info.direction = (d->bEndpointAddress >> 7) & 1;
  info.type = d->bmAttributes & 0x03;
  info.max_packet = d->wMaxPacketSize;
  info.interval = d->bInterval;
  if (endpoint.companion) {
    const auto* c = static_cast<const usb_companion_descriptor*>(endpoint.companion);
    info.max_streams = c->bmAttributes & 0x1F;
    // Passed on as encoded: in USB a bMaxBurst of 0 means one packet per burst.
    info.burst = c->bMaxBurst;
    info.bytes_per_interval = c->wBytesPerInterval;
  }
  return info;
}

// ---- completion reporting ----

void report_transfer(const xdci_transfer_request& request, UINT32 transferred) {
  // The control answers sent by on_setup also complete through here; they are not the device
  // object's transfers, so endpoint 0 is not reported.
  if (request.ep.number == 0) return;
  if (!state.device || !state.device->data_done) return;
  usb_transfer_event event = {};
  event.endpoint = request.ep.number;
  event.direction = static_cast<UINT8>(request.ep.direction);
  event.type = static_cast<UINT8>(request.ep.type);
  event.length = transferred;
  event.buffer = request.buffer;
  // The event lives in this stack frame, so the callback must copy whatever it wants to keep.
  state.device->data_done(&event);
}

// ---- standard requests ----

// Copies min(wanted, size) bytes of data into the answer buffer (never more than it holds).
UINT32 answer_with(const void* data, UINT32 size, UINT32 wanted) {
  UINT32 n = min32(min32(size, wanted), CONTROL_ANSWER_SIZE);
  // A result of 0 makes on_setup run the status stage without a data stage.
  if (!data || !state.answer) return 0;
  __builtin_memcpy(state.answer, data, n);
  return n;
}

bool language_listed(const usb_string_descriptor* languages, UINT16 language) {
  if (!languages || languages->bLength < 2) return false;
  // bLength counts the two header bytes and then two bytes per language: 4 gives (4 - 2) / 2 = 1.
  // The cap at the array's size keeps a larger bLength from leading the loop past the structure.
  UINT32 count =
      min32((languages->bLength - 2u) / 2u, sizeof(languages->text) / sizeof(languages->text[0]));
  for (UINT32 i = 0; i < count; i++)
    if (languages->text[i] == language) return true;
  return false;
}

// String 0 is the language list itself and needs no language check. Any other index must lie below
// string_count, and the request's index field must name a language found in string 0; otherwise
// the answer is empty.
UINT32 string_answer(const setup_packet& s, UINT8 index) {
  const usb_device_object* d = state.device;
  if (!d->string_table || d->string_count == 0) return 0;
  const usb_string_descriptor* text = nullptr;
  if (index == 0) {
    text = d->string_table[0];
  } else if (index < d->string_count && language_listed(d->string_table[0], s.index)) {
    text = d->string_table[index];
  }
  if (!text) return 0;
  return answer_with(text, min32(text->bLength, sizeof(*text)), s.length);
}

UINT32 descriptor_answer(const setup_packet& s) {
  const usb_device_object* d = state.device;
  // The high byte of the value is the descriptor type and the low byte the index: 0x0302 asks for
  // string 2.
  UINT8 type = static_cast<UINT8>(s.value >> 8);
  UINT8 index = static_cast<UINT8>(s.value & 0xFF);
  const usb_device_descriptor* device = d->device_descriptor;
  switch (type) {
    case DESCRIPTOR_DEVICE:
      if (!device) return 0;
      return answer_with(device, device->bLength, s.length);
    case DESCRIPTOR_CONFIGURATION: {
      if (!device || !d->configs || index >= device->bNumConfigurations) return 0;
      const usb_config_object& c = d->configs[index];
      if (!c.descriptor) return 0;
      // Hosts usually ask for the 9-byte header first to learn wTotalLength, then for the whole.
      // Taking the smaller length serves both: with a total of 32, a request for 9 returns 9 bytes
      // and one for 255 returns 32.
      return answer_with(c.full_config, c.descriptor->wTotalLength, s.length);
    }
    case DESCRIPTOR_STRING:
      return string_answer(s, index);
    default:
      return 0;
  }
}

// Enables the endpoints of the configuration whose bConfigurationValue is value.
// EFI_DEVICE_ERROR for value 0 or a configuration the device does not have.
EFI_STATUS configure(UINT8 value) {
  const usb_device_object* d = state.device;
  if (value == 0 || !d->device_descriptor || !d->configs) return EFI_DEVICE_ERROR;
  const usb_config_object* found = nullptr;
  for (UINT32 i = 0; i < d->device_descriptor->bNumConfigurations; i++) {
    const usb_config_descriptor* c = d->configs[i].descriptor;
    // The host names a configuration by its bConfigurationValue, not by its position in the array
    // as GET_DESCRIPTOR does.
    if (c && c->bConfigurationValue == value) {
      found = &d->configs[i];
      break;
    }
  }
  if (!found) return EFI_DEVICE_ERROR;
  UINT32 enabled = 0;
  for (UINT32 i = 0; found->interfaces && i < found->descriptor->bNumInterfaces; i++) {
    const usb_interface_object& interface = found->interfaces[i];
    if (!interface.descriptor || !interface.endpoints) continue;
    for (UINT32 j = 0; j < interface.descriptor->bNumEndpoints; j++) {
      const usb_endpoint_object& endpoint = interface.endpoints[j];
      if (!endpoint.descriptor) continue;
      xdci_ep_info info = endpoint_info(endpoint);
      // An endpoint the core refuses is passed over, so one failure does not keep the others from
      // being enabled.
      if (EFI_ERROR(xdci_ep_config(info))) continue;
      if (!EFI_ERROR(xdci_ep_enable(info))) enabled++;
    }
  }
  state.current = found;
  state.device_state = DEVICE_CONFIGURED;
  // Called last, when current and device_state already show the new configuration, and only if at
  // least one endpoint was enabled.
  if (enabled > 0 && d->config_set) d->config_set(value);
  return EFI_SUCCESS;
}

// Answers a standard request (the answer's length; 0 for none) or hands a class or
// vendor request to the device object.
UINT32 serve_request(const UINT8* raw, const setup_packet& s) {
  if (!state.device) return 0;
  // For example 0x21 & 0x60 = 0x20, a class request. The object receives the undecoded packet, and
  // the 0 returned here makes on_setup finish with the status stage.
  if (s.type & REQUEST_TYPE_BITS) {
    if (state.device->setup_request) state.device->setup_request(raw);
    return 0;
  }
  switch (s.request) {
    case REQUEST_GET_STATUS: {
      if (s.type != REQUEST_FROM_DEVICE || s.length < 2) return 0;
      // Bit 0 set means self-powered; bit 1 clear means remote wakeup is off.
      static const UINT8 self_powered[2] = {0x01, 0x00};
      return answer_with(self_powered, sizeof(self_powered), s.length);
    }
    case REQUEST_SET_ADDRESS:
      // USB addresses have 7 bits, so 127 is the highest accepted.
      if (s.type != REQUEST_TO_DEVICE || s.value >= ADDRESS_LIMIT) return 0;
      // The state advances only if the core took the address. The status stage follows afterwards,
      // from on_setup.
      if (!EFI_ERROR(xdci_set_address(s.value))) state.device_state = DEVICE_ADDRESSED;
      return 0;
    case REQUEST_GET_DESCRIPTOR:
      if (s.type != REQUEST_FROM_DEVICE) return 0;
      return descriptor_answer(s);
    case REQUEST_GET_CONFIGURATION: {
      if (s.type != REQUEST_FROM_DEVICE || s.length == 0 || !state.current) return 0;
      UINT8 value = state.current->descriptor->bConfigurationValue;
      // The value is a local variable; answer_with copies it into the answer buffer, which
      // outlives this call while the transfer runs.
      return answer_with(&value, 1, s.length);
    }
    case REQUEST_SET_CONFIGURATION:
      // A refused configuration still gets its status stage.
      if (s.type == REQUEST_TO_DEVICE) configure(static_cast<UINT8>(s.value & 0xFF));
      return 0;
    default:
      return 0;
  }
}

void on_setup(const xdci_event& event) {
  const UINT8* raw = event.setup;
  if (!raw) return;
  // The 16-bit fields arrive low byte first. The bytes 80 06 00 01 00 00 12 00 decode to type
  // 0x80, request 6, value 0x0100, index 0 and length 18: a request for the device descriptor.
  setup_packet s = {raw[0], raw[1], le16(raw + 2), le16(raw + 4), le16(raw + 6)};
  UINT32 length = serve_request(raw, s);
  // No data to send, whether the request was carried out, refused or passed on: only the status
  // stage remains.
  if (length == 0) {
    xdci_control_status();
    return;
  }
  xdci_transfer_request answer = {};
  answer.buffer = state.answer;
  answer.length = length;
  answer.ep.number = 0;
  answer.ep.direction = 1;
  answer.complete = report_transfer;
  xdci_send(answer);
}

// A bus reset returns the device to its default state: address 0 and no configuration.
void on_bus_reset(const xdci_event&) {
  xdci_set_address(0);
  state.current = nullptr;
}

void on_connection_done(const xdci_event&) {
  xdci_set_address(0);
  state.device_state = DEVICE_CONNECTED;
}

// Needs no action, because on_setup itself starts the data or status stage.
void on_control_not_ready(const xdci_event&) {}

// ---- the protocol ----

EFI_STATUS EFIAPI dw3_init_controller(void* context) {
  (void)context;
  rt::pci_address controller = {};
  if (!rt::pci_find_device(dw3_pci::VENDOR_ID, dw3_pci::CONTROLLER_DEVICE_ID, 0, &controller))
    return EFI_UNSUPPORTED;  // no controller on this machine: the transport tries the next
  UINT32 bar = rt::pci_read_config32(controller, PCI_BAR0);
  // A BAR of 0xFE000004 gives the base 0xFE000000. An I/O BAR or a zero base offers no memory
  // registers to work with and is refused below.
  UINT32 base = bar & ~PCI_BAR_FLAGS;
  if ((bar & PCI_BAR_IO) || base == 0) return EFI_DEVICE_ERROR;
  UINT16 command = rt::pci_read_config16(controller, PCI_COMMAND);
  // The controller moves transfer data by DMA, which needs bus mastering.
  rt::pci_write_config16(controller, PCI_COMMAND,
                         static_cast<UINT16>(command | PCI_COMMAND_BUS_MASTER));

  rt::pci_address second = {};
  // This function is optional: if it is absent or has no usable memory BAR, setup goes on without
  // the routing write.
  if (rt::pci_find_device(dw3_pci::VENDOR_ID, dw3_pci::SECOND_FUNCTION_DEVICE_ID, 0, &second)) {
    UINT32 second_bar = rt::pci_read_config32(second, PCI_BAR0);
    UINT32 second_base = second_bar & ~PCI_BAR_FLAGS;
    if (!(second_bar & PCI_BAR_IO) && second_base != 0) {
      UINT16 second_command = rt::pci_read_config16(second, PCI_COMMAND);
      rt::pci_write_config16(
          second, PCI_COMMAND,
          static_cast<UINT16>(second_command | PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER));
      // Memory decoding has to be on for this write to reach the register, so the command register
      // is changed before it. Afterwards both bits are cleared, even if they were set on entry.
      rt::write32(second_base + dw3_pci::PORT_ROUTE_OFFSET, dw3_pci::PORT_ROUTE_DEVICE_VALUE);
      rt::pci_write_config16(
          second, PCI_COMMAND,
          static_cast<UINT16>(second_command & ~(PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER)));
    }
  }

  xdci_config config = {0, base, 0, INITIAL_SPEED, PORT_ROLE_DEVICE};
  if (EFI_ERROR(xdci_core_init(config))) return EFI_DEVICE_ERROR;
  xdci_set_handler(XDCI_ON_BUS_RESET, on_bus_reset);
  xdci_set_handler(XDCI_ON_CONNECTION_DONE, on_connection_done);
  xdci_set_handler(XDCI_ON_SETUP, on_setup);
  xdci_set_handler(XDCI_ON_CONTROL_NOT_READY, on_control_not_ready);
  state.current = nullptr;
  state.device_state = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI dw3_connect() {
  return EFI_ERROR(xdci_connect()) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI dw3_disconnect() {
  if (EFI_ERROR(xdci_disconnect())) return EFI_DEVICE_ERROR;
  state.device_state = DEVICE_DISCONNECTED;
  state.current = nullptr;
  return EFI_SUCCESS;
}

// Success means only that the core accepted the transfer; its outcome arrives later through
// data_done. The endpoint must be one that sends to the host.
EFI_STATUS EFIAPI dw3_send(usb_transfer_request* request) {
  if (!request || !request->endpoint.descriptor) return EFI_INVALID_PARAMETER;
  xdci_transfer_request r = {};
  r.buffer = request->buffer;
  r.length = request->length;
  r.ep = endpoint_info(request->endpoint);
  r.complete = report_transfer;
  if (r.ep.direction != 1) return EFI_INVALID_PARAMETER;
  return xdci_send(r);
}

EFI_STATUS EFIAPI dw3_receive(usb_transfer_request* request) {
  if (!request || !request->endpoint.descriptor) return EFI_INVALID_PARAMETER;
  xdci_transfer_request r = {};
  r.buffer = request->buffer;
  r.ep = endpoint_info(request->endpoint);
  r.complete = report_transfer;
  if (r.ep.direction != 0) return EFI_INVALID_PARAMETER;
  if (r.ep.max_packet == 0) return EFI_DEVICE_ERROR;
  // Rounds the length up to whole packets, as the controller expects for data from the host: 1000
  // bytes at a packet size of 512 become 2 packets, or 1024 bytes. The caller's buffer needs room
  // for the rounded length. The 64-bit arithmetic keeps the rounding from wrapping before the
  // limit check.
  UINT64 packets = (static_cast<UINT64>(request->length) + r.ep.max_packet - 1) / r.ep.max_packet;
  UINT64 length = packets * r.ep.max_packet;
  if (length > 0xFFFFFFFFull) return EFI_OUT_OF_RESOURCES;  // beyond what any ring holds
  r.length = static_cast<UINT32>(length);
  return xdci_receive(r);
}

EFI_STATUS EFIAPI dw3_bind(usb_device_object* device) {
  if (!device) return EFI_INVALID_PARAMETER;
  // A buffer left from an earlier binding is reused. Allocating before the object is stored means
  // a failure leaves the state unchanged.
  if (!state.answer) {
    state.answer = static_cast<UINT8*>(rt::malloc(CONTROL_ANSWER_SIZE));
    if (!state.answer) return EFI_DEVICE_ERROR;
  }
  state.device = device;
  state.current = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI dw3_unbind() {
  state.device = nullptr;
  state.current = nullptr;
  rt::free(state.answer);
  state.answer = nullptr;
  return EFI_SUCCESS;
}

// Polls once straight away and then count more times, 50 microseconds apart: a count of 20 gives
// 21 passes over about 1 ms. EFI_TIMEOUT is the normal result and says that the polling time is
// used up; a count of 0 still polls once.
EFI_STATUS EFIAPI dw3_run(UINT32 count) {
  state.running = true;
  xdci_process_events();
  for (UINT32 i = 0; i < count; i++) {
    rt::udelay(50);
    xdci_process_events();
  }
  return EFI_TIMEOUT;
}

EFI_STATUS EFIAPI dw3_stop() {
  state.running = false;
  return EFI_SUCCESS;
}

// Filled by position, so the order must match the members of usb_device_mode_protocol.
usb_device_mode_protocol protocol = {
    dw3_init_controller, dw3_connect, dw3_disconnect, dw3_send, dw3_receive, dw3_bind,
    dw3_unbind,          dw3_run,     dw3_stop,
};

}  // namespace

EFI_STATUS dw3_init(EFI_SYSTEM_TABLE* system_table) {
  if (!system_table || !system_table->BootServices) return EFI_INVALID_PARAMETER;
  // A second installation would put the same protocol on another handle and lose the first one.
  if (state.handle) return EFI_ALREADY_STARTED;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = system_table->BootServices->InstallProtocolInterface(
      &handle, &protocol_guid, EFI_NATIVE_INTERFACE, &protocol);
  if (EFI_ERROR(status)) return status;
  state.handle = handle;
  return EFI_SUCCESS;
}

// Does nothing, successfully, if the protocol is not installed. The protocol is withdrawn first;
// if that fails, the binding and the core stay as they are, so users of the interface still find
// it working.
EFI_STATUS dw3_exit(EFI_SYSTEM_TABLE* system_table) {
  if (!system_table || !system_table->BootServices) return EFI_INVALID_PARAMETER;
  if (!state.handle) return EFI_SUCCESS;
  EFI_STATUS status = system_table->BootServices->UninstallProtocolInterface(
      state.handle, &protocol_guid, &protocol);
  if (EFI_ERROR(status)) return status;
  dw3_unbind();
  xdci_core_exit();
  // Also clears the handle, which lets dw3_init install the protocol again.
  state = dw3_state{};
  return EFI_SUCCESS;
}

}  // namespace tessaro
