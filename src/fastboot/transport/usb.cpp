// The USB device transport: presents the machine as a USB device with one vendor-specific
// interface and two bulk endpoints through the USB device-mode protocol, and turns its
// transfer events into the engine's receive and transmit callbacks.
#include "fastboot/transport/transport.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"
#include "libvantorel/vars.h"

EFI_GUID usb_device_mode_guid = USB_DEVICE_MODE_PROTOCOL_GUID;

// The maker's USB identifiers (build settings).
#ifndef VANTOREL_USB_VENDOR_ID
#define VANTOREL_USB_VENDOR_ID 0x2F5A
#endif
#ifndef VANTOREL_USB_PRODUCT_ID
#define VANTOREL_USB_PRODUCT_ID 0x0FB0
#endif

namespace {

constexpr UINT8 CONFIG_VALUE = 1;
constexpr UINT8 STRING_COUNT = 6;
constexpr UINT8 DESCRIPTOR_STRING = 3;
// A text fits a 126-byte slot when (characters + 1) * 2 is below 125 bytes.
constexpr UINTN STRING_ROOM = 125;

constexpr usb_device_descriptor DEVICE_DESCRIPTOR = {
    18, 1, 0x0200, 0, 0, 0, 64, VANTOREL_USB_VENDOR_ID, VANTOREL_USB_PRODUCT_ID, 0x0100, 1, 2, 3, 1,
};

constexpr usb_config_descriptor CONFIG_DESCRIPTOR = {9, 2, 32, 1, CONFIG_VALUE, 4, 0xC0, 0};

// The interface as usb_start binds it, before its subclass and protocol are written.
constexpr usb_interface_descriptor INTERFACE_TEMPLATE = {9, 4, 0, 0, 2, 0xFF, 0, 0, 5};

constexpr usb_endpoint_descriptor IN_ENDPOINT = {7, 5, 0x81, 2, USB_PACKET_SIZE, 0};
constexpr usb_endpoint_descriptor OUT_ENDPOINT = {7, 5, 0x02, 2, USB_PACKET_SIZE, 0};

const usb_endpoint_object ENDPOINT_OBJECTS[2] = {
    {&IN_ENDPOINT, nullptr},
    {&OUT_ENDPOINT, nullptr},
};

// Sends wait here while one is on the wire: the controller takes one at a time per
// endpoint, and the engines may post the next before the last completed (as TCP allows).
constexpr UINTN WRITE_QUEUE_SIZE = 16;
struct queued_write {
  void* buffer;
  UINT32 length;
};

// The module's state: made by usb_start; usb_stop forgets the connection's part of it.
struct usb_state {
  usb_device_mode_protocol* usb;
  transport_start_cb start_callback;
  transport_data_cb rx_callback;
  transport_data_cb tx_callback;

  // What the controller driver is given at the bind.
  usb_interface_descriptor interface_descriptor;
  // Configuration, interface and endpoint descriptors back to back (wTotalLength bytes).
  UINT8 full_config[32];
  // Index 0 is the language table (bLength 4, type 3, language 0x0409).
  usb_string_descriptor strings[STRING_COUNT];
  usb_device_object device_object;

  // A read is received in whole packets. The packets that fit the engine's buffer land in
  // it directly; the rest of the read (less than a packet) lands in packet_buffer and is
  // copied, so that the controller never writes beyond the length the engine asked for.
  UINT8 packet_buffer[USB_PACKET_SIZE];
  void* read_buffer;   // the engine's buffer of the read in progress
  UINT32 read_length;  // the length the engine asked for
  UINT32 read_direct;  // the whole packets of it received into read_buffer directly
  UINT32 read_done;    // bytes of the read in read_buffer so far
  // A read was cut from a full packet: the host's transfer may go on, and what follows up
  // to its short packet belongs to it, not to the next read (a command longer than the
  // engine takes must not smuggle a second one). Such packets are dropped.
  bool draining;

  queued_write writes[WRITE_QUEUE_SIZE];
  UINTN write_head;  // the send on the wire, when write_count > 0
  UINTN write_count;
};
usb_state state;

const usb_interface_object INTERFACE_OBJECT = {&state.interface_descriptor, ENDPOINT_OBJECTS};

const usb_config_object CONFIG_OBJECT = {&CONFIG_DESCRIPTOR, state.full_config, &INTERFACE_OBJECT};

const usb_string_descriptor* const STRING_TABLE[STRING_COUNT] = {
    &state.strings[0], &state.strings[1], &state.strings[2],
    &state.strings[3], &state.strings[4], &state.strings[5],
};

EFI_STATUS EFIAPI on_config_set(UINT8 value);
EFI_STATUS EFIAPI on_setup(const UINT8* setup);
EFI_STATUS EFIAPI on_data_done(usb_transfer_event* event);

void forget_read() {
  state.read_buffer = nullptr;
  state.read_length = 0;
  state.read_direct = 0;
  state.read_done = 0;
}

// Starts the read the engine asked for (after any dropped packets).
EFI_STATUS start_read();

EFI_STATUS queue_receive(void* buffer, UINT32 length) {
  usb_transfer_request request = {};
  request.buffer = buffer;
  request.length = length;
  request.endpoint = ENDPOINT_OBJECTS[1];
  EFI_STATUS status = state.usb->receive(&request);
  if (EFI_ERROR(status)) log_error(W("failed to queue Rx request: %r\n"), status);
  return status;
}

// The receive of what is left of the read after its whole packets: one packet into the
// transport's own buffer.
EFI_STATUS queue_tail() { return queue_receive(state.packet_buffer, USB_PACKET_SIZE); }

void forget_writes() {
  state.write_head = 0;
  state.write_count = 0;
}

EFI_STATUS start_send(const queued_write& w) {
  usb_transfer_request request = {};
  request.buffer = w.buffer;
  request.length = w.length;
  request.endpoint = ENDPOINT_OBJECTS[0];
  EFI_STATUS status = state.usb->send(&request);
  if (EFI_ERROR(status)) log_error(W("failed to queue Tx request: %r\n"), status);
  return status;
}

// The send on the wire completed: the next queued one goes out (one that cannot be
// started is dropped, its failure logged).
void next_write() {
  if (state.write_count == 0) return;
  state.write_head = (state.write_head + 1) % WRITE_QUEUE_SIZE;
  state.write_count--;
  while (state.write_count > 0 && EFI_ERROR(start_send(state.writes[state.write_head]))) {
    state.write_head = (state.write_head + 1) % WRITE_QUEUE_SIZE;
    state.write_count--;
  }
}

void deliver_read(void* buffer, UINT32 length) {
  forget_read();
  if (state.rx_callback) state.rx_callback(buffer, length);
}

// Sets a string slot to text if it fits; false when it does not (the slot is unchanged).
bool set_string(UINT8 index, const CHAR16* text) {
  UINTN characters = StrLen(text);
  if ((characters + 1) * 2 >= STRING_ROOM) return false;
  usb_string_descriptor* d = &state.strings[index];
  d->bLength = static_cast<UINT8>(characters * 2 + 2);
  d->bDescriptorType = DESCRIPTOR_STRING;
  CopyMem(d->text, text, characters * sizeof(CHAR16));
  return true;
}

// The same for ASCII text, widened; logs why a text is not taken.
void set_string_ascii(UINT8 index, const char* text) {
  UINTN characters = stra_len(text);
  if ((characters + 1) * 2 >= STRING_ROOM) {
    log_error(W("String number from SMBIOS table is too long.\n"));
    return;
  }
  CHAR16 wide[STRING_ROOM / 2];
  if (EFI_ERROR(stra_to_str(wide, text, characters + 1))) {
    log_error(W("Failed to convert '%a' to CHAR16 string\n"), text);
    return;
  }
  set_string(index, wide);
}

void set_smbios_string(UINT8 index, UINT8 field_offset, const CHAR16* unavailable) {
  const char* text = smbios_get_string(2, field_offset);
  if (!text || stra_cmp(text, "N/A") == 0) {
    log_error(unavailable);
    return;
  }
  set_string_ascii(index, text);
}

void fill_strings(const CHAR16* config_string, const CHAR16* interface_string) {
  SetMem(state.strings, sizeof(state.strings), 0);
  state.strings[0].bLength = 4;
  state.strings[0].bDescriptorType = DESCRIPTOR_STRING;
  state.strings[0].text[0] = 0x0409;
  for (UINT8 i = 1; i < STRING_COUNT; i++) {
    state.strings[i].bLength = 2;
    state.strings[i].bDescriptorType = DESCRIPTOR_STRING;
  }
  set_string(1, W("Zepra Corporation"));
  set_string(2, W("Zepra Product"));
  set_string(3, W("ZEP123456"));

  set_smbios_string(1, 4, W("SMBIOS Manufacturer value unavailable\n"));
  set_smbios_string(2, 5, W("SMBIOS ProductName value unavailable\n"));
  const char* serial = get_serial_number();
  if (!serial) {
    log_error(W("SMBIOS SerialNumber value unavailable\n"));
  } else {
    set_string_ascii(3, serial);
  }
  if (!set_string(4, config_string)) log_error(W("String number from SMBIOS table is too long.\n"));
  if (!set_string(5, interface_string))
    log_error(W("String number from SMBIOS table is too long.\n"));
}

void fill_full_config() {
  UINT8* p = state.full_config;
  CopyMem(p, &CONFIG_DESCRIPTOR, sizeof(CONFIG_DESCRIPTOR));
  p += sizeof(CONFIG_DESCRIPTOR);
  CopyMem(p, &state.interface_descriptor, sizeof(state.interface_descriptor));
  p += sizeof(state.interface_descriptor);
  CopyMem(p, &IN_ENDPOINT, sizeof(IN_ENDPOINT));
  p += sizeof(IN_ENDPOINT);
  CopyMem(p, &OUT_ENDPOINT, sizeof(OUT_ENDPOINT));
}

EFI_STATUS EFIAPI on_config_set(UINT8 value) {
  if (value != CONFIG_DESCRIPTOR.bConfigurationValue) {
    log_error(W("invalid configuration value: 0x%x\n"), value);
    return EFI_INVALID_PARAMETER;
  }
  if (!state.start_callback) return EFI_NOT_STARTED;
  // A new host connection: whatever was on its way to or from the last host is gone.
  forget_read();
  forget_writes();
  state.draining = false;
  return state.start_callback();
}

EFI_STATUS EFIAPI on_setup(const UINT8* setup) {
  (void)setup;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI on_data_done(usb_transfer_event* event) {
  if (event && event->direction != 0) next_write();
  if (!event || !event->buffer || event->length == 0) {
    log_error(W("Received an unexpected NULL or zero length buffer\n"));
    return EFI_INVALID_PARAMETER;
  }
  if (event->direction != 0) {
    if (state.tx_callback) state.tx_callback(event->buffer, event->length);
    return EFI_SUCCESS;
  }
  if (state.draining && event->buffer == state.packet_buffer) {
    // A packet of the over-long transfer: dropped. A short one ends the transfer.
    if (event->length < USB_PACKET_SIZE) state.draining = false;
    if (!state.read_buffer) return EFI_SUCCESS;
    if (!EFI_ERROR(start_read())) return EFI_SUCCESS;
    forget_read();
    return EFI_SUCCESS;
  }
  if (!state.read_buffer) {
    deliver_read(event->buffer, event->length);
    return EFI_SUCCESS;
  }
  UINT32 length = event->length;
  if (event->buffer == state.packet_buffer) {
    // The rest of the read; what the packet brought beyond the asked length is not the
    // engine's data, nor is the rest of its transfer when the packet was full.
    UINT32 room = state.read_length - state.read_done;
    if (length > room) {
      if (length == USB_PACKET_SIZE) state.draining = true;
      length = room;
    }
    CopyMem(static_cast<UINT8*>(state.read_buffer) + state.read_done, state.packet_buffer, length);
    deliver_read(state.read_buffer, state.read_done + length);
    return EFI_SUCCESS;
  }
  if (length > state.read_direct) length = state.read_direct;
  state.read_done = length;
  // All whole packets came and the engine asked for more: receive the rest.
  if (length == state.read_direct && state.read_length > state.read_direct) {
    if (!EFI_ERROR(queue_tail())) return EFI_SUCCESS;
  }
  deliver_read(state.read_buffer, state.read_done);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS usb_start(UINT8 subclass, UINT8 protocol, const CHAR16* config_string,
                     const CHAR16* interface_string, transport_start_cb start_cb,
                     transport_data_cb rx_cb, transport_data_cb tx_cb) {
  if (!config_string || !interface_string || !start_cb || !rx_cb || !tx_cb)
    return EFI_INVALID_PARAMETER;
  SetMem(&state, sizeof(state), 0);
  state.start_callback = start_cb;
  state.rx_callback = rx_cb;
  state.tx_callback = tx_cb;

  EFI_STATUS status =
      LibLocateProtocol(&usb_device_mode_guid, reinterpret_cast<void**>(&state.usb));
  if (EFI_ERROR(status) || !state.usb) {
    log_printf(W("Failed to locate usb device protocol\n"));
    state.usb = nullptr;
    return EFI_UNSUPPORTED;
  }
  status = state.usb->init_controller(nullptr);
  // A machine without the controller is no failure: the registry goes on to the next
  // transport.
  if (status == EFI_UNSUPPORTED) {
    log_printf(W("Init XDCI failed: %r\n"), status);
    return status;
  }
  if (EFI_ERROR(status)) {
    log_error(W("Init XDCI failed: %r\n"), status);
    return status;
  }
  state.interface_descriptor = INTERFACE_TEMPLATE;
  state.interface_descriptor.bInterfaceSubClass = subclass;
  state.interface_descriptor.bInterfaceProtocol = protocol;
  fill_full_config();
  fill_strings(config_string, interface_string);

  state.device_object.device_descriptor = &DEVICE_DESCRIPTOR;
  state.device_object.configs = &CONFIG_OBJECT;
  state.device_object.string_table = STRING_TABLE;
  state.device_object.string_count = STRING_COUNT;
  state.device_object.config_set = on_config_set;
  state.device_object.setup_request = on_setup;
  state.device_object.data_done = on_data_done;

  status = state.usb->bind(&state.device_object);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to initialize USB Device driver layer: %r\n"), status);
    return status;
  }
  status = state.usb->connect();
  if (EFI_ERROR(status)) {
    log_error(W("Failed to connect: %r\n"), status);
    return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS usb_stop() {
  if (!state.usb) return EFI_NOT_STARTED;
  EFI_STATUS status = state.usb->stop();
  if (EFI_ERROR(status)) log_error(W("Failed to Stop USB: %r\n"), status);
  status = state.usb->disconnect();
  if (EFI_ERROR(status)) {
    log_error(W("Failed to disconnect USB: %r\n"), status);
    return status;
  }
  status = state.usb->unbind();
  if (EFI_ERROR(status)) {
    log_error(W("Failed to unbind USB: %r\n"), status);
    return status;
  }
  state.start_callback = nullptr;
  state.rx_callback = nullptr;
  state.tx_callback = nullptr;
  forget_read();
  forget_writes();
  state.draining = false;
  return EFI_SUCCESS;
}

EFI_STATUS usb_run() {
  if (!state.usb) return EFI_NOT_STARTED;
  return state.usb->run(1);
}

namespace {

EFI_STATUS start_read() {
  if (state.draining) return queue_tail();
  return state.read_direct ? queue_receive(state.read_buffer, state.read_direct) : queue_tail();
}

}  // namespace

EFI_STATUS usb_read(void* buffer, UINT32 length) {
  if (!buffer || length == 0) return EFI_INVALID_PARAMETER;
  if (!state.usb) return EFI_NOT_STARTED;
  state.read_buffer = buffer;
  state.read_length = length;
  state.read_direct = length - length % USB_PACKET_SIZE;
  state.read_done = 0;
  EFI_STATUS status = start_read();
  if (EFI_ERROR(status)) forget_read();
  return status;
}

EFI_STATUS usb_write(void* buffer, UINT32 length) {
  if (!buffer) return EFI_INVALID_PARAMETER;
  if (!state.usb) return EFI_NOT_STARTED;
  if (state.write_count == WRITE_QUEUE_SIZE) {
    log_error(W("failed to queue Tx request: %r\n"), EFI_NOT_READY);
    return EFI_NOT_READY;
  }
  queued_write& w = state.writes[(state.write_head + state.write_count) % WRITE_QUEUE_SIZE];
  w = {buffer, length};
  state.write_count++;
  if (state.write_count > 1) return EFI_SUCCESS;
  EFI_STATUS status = start_send(w);
  if (EFI_ERROR(status)) forget_writes();
  return status;
}

EFI_STATUS fastboot_usb_start(transport_start_cb start_cb, transport_data_cb rx_cb,
                              transport_data_cb tx_cb) {
  return usb_start(0x42, 3, W("USB-Update"), W("Fastboot"), start_cb, rx_cb, tx_cb);
}

EFI_STATUS fastboot_usb_read(void* buffer, UINT32 length) {
  if (length > USB_FASTBOOT_READ_CAP) length = USB_FASTBOOT_READ_CAP;
  return usb_read(buffer, length);
}

EFI_STATUS adb_usb_start(transport_start_cb start_cb, transport_data_cb rx_cb,
                         transport_data_cb tx_cb) {
  return usb_start(0x42, 1, W("ADB"), W("ADB Interface"), start_cb, rx_cb, tx_cb);
}
