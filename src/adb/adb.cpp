// The ADB protocol engine: receive state machine, handshake, sockets and dispatch.
#include "adb/adb.h"

#include "adb/services.h"
#include "fastboot/transport/transport.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"

namespace {

enum rx_state : UINT32 {
  RX_HEADER = 0,    // waiting for a header
  RX_PAYLOAD = 1,   // waiting for the payload of the header just received
  RX_COMPLETE = 2,  // a complete message waits for adb_run
  RX_DISCARD = 3,   // skipping the payload of a refused oversize header
};

constexpr char banner[] = "bootloader::";
constexpr UINT32 banner_length = sizeof(banner) - 1;
// The maximum payload before a host has connected: the protocol's first size.
constexpr UINT32 initial_max_payload = 4096;
// How long an idle step waits (µs), so that a polled loop without work does not spin at
// full speed where the firmware's Stall waits.
constexpr UINTN idle_stall_us = 20;

adb_msg rx_msg;
// One byte more than the largest payload, so that an OPEN text can always be terminated.
UINT8 rx_buffer[ADB_RX_BUFFER_SIZE + 1];
adb_msg cnxn_msg;
// "CLSE" answers to opens that got no socket.
adb_msg refuse_msg;
UINT32 state;
adb_msg* pending;
UINT32 discard_left;
UINT32 max_payload;
boot_target target = TARGET_NONE;
adb_socket sockets[ADB_MAX_SOCKETS];


// The sum of all bytes, as unsigned 32-bit. Every payload sent passes through here, so
// the bytes are added eight at a time: each 64-bit word is split into four 16-bit lanes
// of byte pairs (at most 510 each), and the lanes are folded into the sum before they
// could overflow (after 128 words).
UINT32 byte_sum(const void* data, UINT32 length) {
  constexpr UINT64 even_bytes = 0x00FF00FF00FF00FFull;
  constexpr UINT64 lane = 0xFFFF;
  constexpr UINT32 words_per_fold = 128;
  const UINT8* p = static_cast<const UINT8*>(data);
  UINT32 sum = 0;
  while (length >= 8) {
    UINT32 words = length / 8 < words_per_fold ? length / 8 : words_per_fold;
    UINT64 lanes = 0;
    for (UINT32 i = 0; i < words; ++i) {
      UINT64 w;
      memcpy(&w, p + i * 8, 8);
      lanes += (w & even_bytes) + ((w >> 8) & even_bytes);
    }
    sum += static_cast<UINT32>((lanes & lane) + ((lanes >> 16) & lane) + ((lanes >> 32) & lane) +
                               (lanes >> 48));
    p += words * 8;
    length -= words * 8;
  }
  for (UINT32 i = 0; i < length; ++i) sum += p[i];
  return sum;
}

void post_header() {
  state = RX_HEADER;
  EFI_STATUS status = transport_read(&rx_msg.header, sizeof(rx_msg.header));
  if (EFI_ERROR(status)) log_error(W("transport_read failed for next adb message: %r\n"), status);
}

// Reads (and drops) the next piece of a refused payload, or the next header when none
// is left.
void post_discard() {
  if (discard_left == 0) {
    post_header();
    return;
  }
  state = RX_DISCARD;
  UINT32 n = discard_left < ADB_RX_BUFFER_SIZE ? discard_left : ADB_RX_BUFFER_SIZE;
  EFI_STATUS status = transport_read(rx_buffer, n);
  if (EFI_ERROR(status)) log_error(W("transport_read failed for adb message payload: %r\n"), status);
}

adb_socket* find_socket(UINT32 local_id, UINT32 remote_id) {
  if (local_id < 1 || local_id > ADB_MAX_SOCKETS) return nullptr;
  adb_socket* s = &sockets[local_id - 1];
  if (s->local_id != local_id || s->remote_id != remote_id) return nullptr;
  return s;
}

adb_socket* find_or_log(const adb_msg_header& h) {
  adb_socket* s = find_socket(h.arg1, h.arg0);
  if (!s) log_error(W("socket %d/%d not found\n"), h.arg1, h.arg0);
  return s;
}

void free_socket(adb_socket* s) {
  s->local_id = 0;
  s->remote_id = 0;
  s->service = nullptr;
  s->context = nullptr;
}

void close_socket(adb_socket* s) {
  UINT32 local = s->local_id, remote = s->remote_id;
  EFI_STATUS status = s->service->close(s);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to close service on socket %d/%d: %r\n"), local, remote, status);
    return;
  }
  log_printf(W("socket %d/%d closed\n"), local, remote);
  free_socket(s);
}

void close_all_sockets() {
  for (adb_socket& s : sockets) {
    if (s.local_id) close_socket(&s);
  }
}

void refuse_open(UINT32 remote_id) {
  refuse_msg.header.data_length = 0;
  refuse_msg.data = nullptr;
  adb_send_message(&refuse_msg, ADB_CLSE, 0, remote_id);
}

EFI_STATUS open_socket(UINT32 remote_id, const adb_service* service, const char* arguments) {
  if (remote_id == 0 || !service) {
    log_error(W("Invalid remote or service\n"));
    return EFI_INVALID_PARAMETER;
  }
  adb_socket* s = nullptr;
  for (UINTN i = 0; i < ADB_MAX_SOCKETS && !s; ++i) {
    if (sockets[i].local_id == 0) s = &sockets[i];
  }
  if (!s) return EFI_OUT_OF_RESOURCES;
  s->local_id = static_cast<UINT32>(s - sockets) + 1;
  s->remote_id = remote_id;
  s->service = service;
  s->context = nullptr;

  EFI_STATUS status = service->open(arguments, &s->context);
  if (EFI_ERROR(status)) {
    free_socket(s);
    return status;
  }
  log_printf(W("socket %d/%d created for service %a\n"), s->local_id, remote_id, service->name);
  status = adb_socket_okay(s);
  if (EFI_ERROR(status)) {
    service->close(s);
    log_error(W("Failed to send OKAY message: %r\n"), status);
    free_socket(s);
    return status;
  }
  status = service->ready(s);
  if (EFI_ERROR(status)) {
    service->close(s);
    free_socket(s);
    return status;
  }
  return EFI_SUCCESS;
}

void handle_connect(const adb_msg_header& h) {
  // Every later version is a superset the host falls back from when answered with ours.
  if (h.arg0 < ADB_VERSION) {
    log_error(W("Unsupported adb version 0x%08x\n"), h.arg0);
    return;
  }
  // The sync service writes its STAT reply in one piece; a smaller payload would leave
  // that request, and so the host, without an answer.
  if (h.arg1 < ADB_MIN_PAYLOAD) {
    log_error(W("Unsupported adb maximum payload %d bytes\n"), h.arg1);
    return;
  }
  // A new connection starts a new session: streams of an earlier host are gone.
  close_all_sockets();
  max_payload = h.arg1 < ADB_DEVICE_MAX_PAYLOAD ? h.arg1 : ADB_DEVICE_MAX_PAYLOAD;
  log_printf(W("Negociated payload size is %d bytes\n"), max_payload);
  cnxn_msg.header.data_length = banner_length;
  cnxn_msg.data = const_cast<char*>(banner);
  EFI_STATUS status = adb_send_message(&cnxn_msg, ADB_CNXN, ADB_VERSION, max_payload);
  if (EFI_ERROR(status)) log_error(W("Failed to send connection packet\n"));
}

void handle_open(const adb_msg_header& h) {
  if (h.data_length == 0) {
    log_error(W("Received OPEN packet without any data\n"));
    return;
  }
  // The payload is used as text up to its first NUL; it ends within the buffer.
  rx_buffer[h.data_length] = 0;
  char* name = reinterpret_cast<char*>(rx_buffer);
  const char* arguments = "";
  for (char* p = name; *p; ++p) {
    if (*p == ':') {
      *p = 0;
      arguments = p + 1;
      break;
    }
  }
  const adb_service* service = nullptr;
  for (UINTN i = 0; i < adb_service_count && !service; ++i) {
    if (stra_cmp(adb_services[i].name, name) == 0) service = &adb_services[i];
  }
  EFI_STATUS status = open_socket(h.arg0, service, arguments);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to open socket for %d remote: %r\n"), h.arg0, status);
    refuse_open(h.arg0);
  }
}

void handle_okay(const adb_msg_header& h) {
  adb_socket* s = find_or_log(h);
  if (s) s->service->okay(s);
}

void handle_close(const adb_msg_header& h) {
  adb_socket* s = find_or_log(h);
  if (s) close_socket(s);
}

void handle_write(const adb_msg_header& h) {
  adb_socket* s = find_or_log(h);
  if (s) s->service->write(s, rx_buffer, h.data_length);
}

void dispatch(const adb_msg_header& h) {
  switch (h.command) {
    case ADB_CNXN:
      handle_connect(h);
      return;
    case ADB_OPEN:
      handle_open(h);
      return;
    case ADB_OKAY:
      handle_okay(h);
      return;
    case ADB_CLSE:
      handle_close(h);
      return;
    case ADB_WRTE:
      handle_write(h);
      return;
    case ADB_SYNC:
    case ADB_AUTH: {
      char letters[5];
      memcpy(letters, &h.command, 4);
      letters[4] = 0;
      log_error(W("'%a' adb message is not supported\n"), letters);
      return;
    }
    default:
      log_error(W("Unknown command\n"));
      return;
  }
}

EFI_STATUS adb_start_cb() {
  pending = nullptr;
  discard_left = 0;
  post_header();
  return EFI_SUCCESS;
}

void rx_header(void* buffer, UINT32 length) {
  const adb_msg_header& h = rx_msg.header;
  if (buffer != &rx_msg.header || length != sizeof(h)) {
    log_error(W("Invalid adb packet buffer reference\n"));
    post_header();
    return;
  }
  if (h.magic != ~h.command) {
    log_error(W("Bad magic\n"));
    post_header();
    return;
  }
  if (h.data_length > ADB_RX_BUFFER_SIZE) {
    log_error(W("internal read buffer is too small\n"));
    // The payload is on its way: skip it so that the next header is read in step.
    discard_left = h.data_length;
    post_discard();
    return;
  }
  if (h.data_length > 0) {
    state = RX_PAYLOAD;
    EFI_STATUS status = transport_read(rx_buffer, h.data_length);
    if (EFI_ERROR(status))
      log_error(W("transport_read failed for adb message payload: %r\n"), status);
    return;
  }
  if (h.command == ADB_OKAY) {
    handle_okay(h);
    post_header();
    return;
  }
  state = RX_COMPLETE;
}

void rx_payload(void* buffer, UINT32 length) {
  const adb_msg_header& h = rx_msg.header;
  if (buffer != rx_buffer) {
    log_error(W("Invalid adb payload buffer reference\n"));
    post_header();
    return;
  }
  if (length != h.data_length) {
    log_error(W("Received 0x%x bytes payload instead of 0x%x bytes\n"), length, h.data_length);
    post_header();
    return;
  }
  if (byte_sum(rx_buffer, length) != h.data_check) {
    log_error(W("Corrupted data detected\n"));
    post_header();
    return;
  }
  state = RX_COMPLETE;
}

void adb_rx_cb(void* buffer, UINT32 length) {
  switch (state) {
    case RX_HEADER:
      rx_header(buffer, length);
      return;
    case RX_PAYLOAD:
      rx_payload(buffer, length);
      return;
    case RX_DISCARD:
      discard_left -= length < discard_left ? length : discard_left;
      post_discard();
      return;
    default:
      log_error(W("Inconsistent 0x%x adb state\n"), state);
      return;
  }
}

void adb_tx_cb(void*, UINT32) {
  if (!pending) return;
  adb_msg* m = pending;
  pending = nullptr;
  EFI_STATUS status = transport_write(m->data, m->header.data_length);
  if (EFI_ERROR(status)) log_error(W("Failed to send adb payload: %r\n"), status);
}

}  // namespace

EFI_STATUS adb_send_message(adb_msg* message, UINT32 command, UINT32 arg0, UINT32 arg1) {
  if (!message) return EFI_INVALID_PARAMETER;
  adb_msg_header& h = message->header;
  h.command = command;
  h.arg0 = arg0;
  h.arg1 = arg1;
  h.data_check = h.data_length ? byte_sum(message->data, h.data_length) : 0;
  h.magic = ~command;
  if (h.data_length) pending = message;
  EFI_STATUS status = transport_write(&h, sizeof(h));
  if (EFI_ERROR(status)) {
    if (pending == message) pending = nullptr;
    log_error(W("Failed to send adb msg: %r\n"), status);
  }
  return status;
}

EFI_STATUS adb_socket_okay(adb_socket* socket) {
  if (!socket) return EFI_INVALID_PARAMETER;
  socket->control.header.data_length = 0;
  socket->control.data = nullptr;
  return adb_send_message(&socket->control, ADB_OKAY, socket->local_id, socket->remote_id);
}

EFI_STATUS adb_socket_write(adb_socket* socket, const void* data, UINT32 length) {
  if (!socket || length > max_payload || (length && !data)) return EFI_INVALID_PARAMETER;
  if (length) memcpy(socket->write_buffer, data, length);
  socket->write.header.data_length = length;
  socket->write.data = socket->write_buffer;
  return adb_send_message(&socket->write, ADB_WRTE, socket->local_id, socket->remote_id);
}

EFI_STATUS adb_socket_close(adb_socket* socket) {
  if (!socket) return EFI_INVALID_PARAMETER;
  socket->control.header.data_length = 0;
  socket->control.data = nullptr;
  return adb_send_message(&socket->control, ADB_CLSE, socket->local_id, socket->remote_id);
}

void* adb_socket_context(adb_socket* socket) { return socket ? socket->context : nullptr; }

UINT32 adb_max_payload() { return max_payload; }

EFI_STATUS adb_init() {
  rx_msg.data = rx_buffer;
  target = TARGET_NONE;
  state = RX_HEADER;
  pending = nullptr;
  discard_left = 0;
  max_payload = initial_max_payload;
  for (adb_socket& s : sockets) free_socket(&s);

  // Crash mode serves whoever connects: the lock state is read first (it stays cached),
  // then the RPMB keys leave memory.
  adb_read_lock_state_and_wipe_keys();

  const transport* table = adb_transports;
  UINTN count = adb_transport_count;
  EFI_STATUS status = transport_register(table, count);
  if (EFI_ERROR(status)) {
    log_error(W("adb failed to register support transport: %r\n"), status);
    return status;
  }
  return transport_start(adb_start_cb, adb_rx_cb, adb_tx_cb);
}

EFI_STATUS adb_run() {
  EFI_STATUS status = transport_run();
  if (EFI_ERROR(status) && status != EFI_TIMEOUT) {
    log_error(W("Error occurred during USB run: %r\n"), status);
    return status;
  }
  if (state != RX_COMPLETE) {
    // An idle step also reads the clock: the environment's timer work (a network stack
    // completing an accept, for one) happens at such points, as in the fastboot loop.
    EFI_TIME now;
    RT->GetTime(&now, nullptr);
    BS->Stall(idle_stall_us);
    return EFI_SUCCESS;
  }
  dispatch(rx_msg.header);
  post_header();
  return EFI_SUCCESS;
}

boot_target adb_get_boot_target() { return target; }

void adb_set_boot_target(boot_target value) { target = value; }

EFI_STATUS adb_exit() {
  close_all_sockets();
  adb_services_exit();
  transport_stop();
  return EFI_SUCCESS;
}
