// The ADB protocol engine: receive state machine, handshake, sockets and dispatch.
#include "adb/adb.h"

#include "adb/adb_message.h"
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

constexpr char BANNER[] = "bootloader::";
constexpr UINT32 BANNER_LENGTH = sizeof(BANNER) - 1;
// The maximum payload before a host has connected: the protocol's first size.
constexpr UINT32 INITIAL_MAX_PAYLOAD = 4096;
// How long an idle step waits (µs), so that a polled loop without work does not spin at
// full speed where the firmware's Stall waits.
constexpr UINTN IDLE_STALL_US = 20;

// The engine's state: made by adb_init, its sockets closed by adb_exit.
struct engine_state {
  // The header being received, as bytes, and as read from them once complete.
  UINT8 header_bytes[sizeof(adb_msg_header)];
  adb_msg_header header;
  // One byte more than the largest payload, so that an OPEN text can always be terminated.
  UINT8 rx_buffer[ADB_RX_BUFFER_SIZE + 1];
  adb_msg cnxn_msg;
  // "CLSE" answers to opens that got no socket.
  adb_msg refuse_msg;
  UINT32 state;
  adb_msg* pending;
  UINT32 discard_left;
  UINT32 max_payload;
  boot_target target;
  bool ready;  // made by adb_init
  adb_socket sockets[ADB_MAX_SOCKETS];
};

engine_state engine;

// A fresh engine: no sockets, no message under way, no target chosen.
void engine_reset() {
  SetMem(&engine, sizeof(engine), 0);
  engine.state = RX_HEADER;
  engine.max_payload = INITIAL_MAX_PAYLOAD;
  engine.target = TARGET_NONE;
  engine.ready = true;
}

void post_header() {
  engine.state = RX_HEADER;
  EFI_STATUS status = transport_read(engine.header_bytes, sizeof(engine.header_bytes));
  if (EFI_ERROR(status)) log_error(W("transport_read failed for next adb message: %r\n"), status);
}

// Reads (and drops) the next piece of a refused payload, or the next header when none
// is left.
void post_discard() {
  if (engine.discard_left == 0) {
    post_header();
    return;
  }
  engine.state = RX_DISCARD;
  UINT32 n = engine.discard_left < ADB_RX_BUFFER_SIZE ? engine.discard_left : ADB_RX_BUFFER_SIZE;
  EFI_STATUS status = transport_read(engine.rx_buffer, n);
  if (EFI_ERROR(status))
    log_error(W("transport_read failed for adb message payload: %r\n"), status);
}

adb_socket* find_socket(UINT32 local_id, UINT32 remote_id) {
  if (local_id < 1 || local_id > ADB_MAX_SOCKETS) return nullptr;
  adb_socket* s = &engine.sockets[local_id - 1];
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
  for (adb_socket& s : engine.sockets) {
    if (s.local_id) close_socket(&s);
  }
}

void refuse_open(UINT32 remote_id) {
  engine.refuse_msg.header.data_length = 0;
  engine.refuse_msg.data = nullptr;
  adb_send_message(&engine.refuse_msg, ADB_CLSE, 0, remote_id);
}

EFI_STATUS open_socket(UINT32 remote_id, const adb_service* service, const char* arguments) {
  if (remote_id == 0 || !service) {
    log_error(W("Invalid remote or service\n"));
    return EFI_INVALID_PARAMETER;
  }
  adb_socket* s = nullptr;
  for (UINTN i = 0; i < ADB_MAX_SOCKETS && !s; ++i) {
    if (engine.sockets[i].local_id == 0) s = &engine.sockets[i];
  }
  if (!s) return EFI_OUT_OF_RESOURCES;
  s->local_id = static_cast<UINT32>(s - engine.sockets) + 1;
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
  engine.max_payload = h.arg1 < ADB_DEVICE_MAX_PAYLOAD ? h.arg1 : ADB_DEVICE_MAX_PAYLOAD;
  log_printf(W("Negociated payload size is %d bytes\n"), engine.max_payload);
  engine.cnxn_msg.header.data_length = BANNER_LENGTH;
  engine.cnxn_msg.data = const_cast<char*>(BANNER);
  EFI_STATUS status = adb_send_message(&engine.cnxn_msg, ADB_CNXN, ADB_VERSION, engine.max_payload);
  if (EFI_ERROR(status)) log_error(W("Failed to send connection packet\n"));
}

void handle_open(const adb_msg_header& h) {
  if (h.data_length == 0) {
    log_error(W("Received OPEN packet without any data\n"));
    return;
  }
  adb_open_request request;
  adb_parse_open(byte_view(engine.rx_buffer, h.data_length), &request);
  const adb_service* service = nullptr;
  for (UINTN i = 0; i < ADB_SERVICE_COUNT && !service; ++i) {
    if (adb_view_equals(request.name, ADB_SERVICES[i].name)) service = &ADB_SERVICES[i];
  }
  // The services take the arguments as text, terminated in the buffer (which has a byte
  // more than the largest payload); they follow the name and its ':'.
  const char* arguments = "";
  if (request.has_arguments) {
    UINTN start = request.name.size() + 1;
    engine.rx_buffer[start + request.arguments.size()] = 0;
    arguments = reinterpret_cast<const char*>(engine.rx_buffer + start);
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
  if (s) s->service->write(s, engine.rx_buffer, h.data_length);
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
  engine.pending = nullptr;
  engine.discard_left = 0;
  post_header();
  return EFI_SUCCESS;
}

void rx_header(void* buffer, UINT32 length) {
  adb_msg_header& h = engine.header;
  if (buffer != engine.header_bytes || length != sizeof(engine.header_bytes) ||
      !adb_read_header(byte_view(engine.header_bytes, length), &h)) {
    log_error(W("Invalid adb packet buffer reference\n"));
    post_header();
    return;
  }
  adb_header_check check = adb_check_header(h);
  if (check == adb_header_check::bad_magic) {
    log_error(W("Bad magic\n"));
    post_header();
    return;
  }
  if (check == adb_header_check::too_long) {
    log_error(W("internal read buffer is too small\n"));
    // The payload is on its way: skip it so that the next header is read in step.
    engine.discard_left = h.data_length;
    post_discard();
    return;
  }
  if (h.data_length > 0) {
    engine.state = RX_PAYLOAD;
    EFI_STATUS status = transport_read(engine.rx_buffer, h.data_length);
    if (EFI_ERROR(status))
      log_error(W("transport_read failed for adb message payload: %r\n"), status);
    return;
  }
  if (h.command == ADB_OKAY) {
    handle_okay(h);
    post_header();
    return;
  }
  engine.state = RX_COMPLETE;
}

void rx_payload(void* buffer, UINT32 length) {
  const adb_msg_header& h = engine.header;
  if (buffer != engine.rx_buffer) {
    log_error(W("Invalid adb payload buffer reference\n"));
    post_header();
    return;
  }
  adb_payload_check check = adb_check_payload(h, byte_view(engine.rx_buffer, length));
  if (check == adb_payload_check::wrong_length) {
    log_error(W("Received 0x%x bytes payload instead of 0x%x bytes\n"), length, h.data_length);
    post_header();
    return;
  }
  if (check == adb_payload_check::corrupted) {
    log_error(W("Corrupted data detected\n"));
    post_header();
    return;
  }
  engine.state = RX_COMPLETE;
}

void adb_rx_cb(void* buffer, UINT32 length) {
  switch (engine.state) {
    case RX_HEADER:
      rx_header(buffer, length);
      return;
    case RX_PAYLOAD:
      rx_payload(buffer, length);
      return;
    case RX_DISCARD:
      engine.discard_left -= length < engine.discard_left ? length : engine.discard_left;
      post_discard();
      return;
    default:
      log_error(W("Inconsistent 0x%x adb state\n"), engine.state);
      return;
  }
}

void adb_tx_cb(void*, UINT32) {
  if (!engine.pending) return;
  adb_msg* m = engine.pending;
  engine.pending = nullptr;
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
  h.data_check = h.data_length ? adb_byte_sum(byte_view(message->data, h.data_length)) : 0;
  h.magic = ~command;
  if (h.data_length) engine.pending = message;
  EFI_STATUS status = transport_write(&h, sizeof(h));
  if (EFI_ERROR(status)) {
    if (engine.pending == message) engine.pending = nullptr;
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
  if (!socket || length > engine.max_payload || (length && !data)) return EFI_INVALID_PARAMETER;
  if (length) memcpy(socket->write_buffer, data, length);
  socket->write.header.data_length = length;
  socket->write.data = socket->write_buffer;
  return adb_send_message(&socket->write, ADB_WRTE, socket->local_id, socket->remote_id);
}

UINT8* adb_socket_write_buffer(adb_socket* socket) {
  return socket ? socket->write_buffer : nullptr;
}

EFI_STATUS adb_socket_write_filled(adb_socket* socket, UINT32 length) {
  if (!socket || length > engine.max_payload) return EFI_INVALID_PARAMETER;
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

UINT32 adb_max_payload() { return engine.max_payload; }

EFI_STATUS adb_init() {
  engine_reset();

  // Crash mode serves whoever connects: the lock state is read first (it stays cached),
  // then the RPMB keys leave memory.
  adb_read_lock_state_and_wipe_keys();

  const transport* table = ADB_TRANSPORTS;
  UINTN count = ADB_TRANSPORT_COUNT;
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
  if (engine.state != RX_COMPLETE) {
    // An idle step also reads the clock: the environment's timer work (a network stack
    // completing an accept, for one) happens at such points, as in the fastboot loop.
    EFI_TIME now;
    RT->GetTime(&now, nullptr);
    BS->Stall(IDLE_STALL_US);
    return EFI_SUCCESS;
  }
  dispatch(engine.header);
  post_header();
  return EFI_SUCCESS;
}

boot_target adb_get_boot_target() { return engine.ready ? engine.target : TARGET_NONE; }

void adb_set_boot_target(boot_target value) { engine.target = value; }

EFI_STATUS adb_exit() {
  close_all_sockets();
  adb_services_exit();
  transport_stop();
  return EFI_SUCCESS;
}
