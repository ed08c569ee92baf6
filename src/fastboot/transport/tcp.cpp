// The TCP server of the fastboot and ADB transports: one listener on the platform's TCP4
// service, one accepted connection at a time, 16 transmit tokens used as a ring and 16
// receive tokens with their own 2048-byte buffers.
//
// Every completion arrives through a token's event, signalled by the stack from inside
// its Poll (tcp_run) or, with a firmware stack, from inside the very call that posted the
// token: so everything a handler relies on is set before a token is handed over.
//
// A connection ends when the host closes it (a graceful close), and also whenever
// anything on it fails: a transmit or receive that the stack refuses or completes with an
// error, a host that reset it, a framing violation (tcp_disconnect), or a host that stayed
// idle past the idle timeout (an abortive close, so that nothing the host does not read
// can hold it). The close completes at a later Poll; until then nothing more is passed
// to the engine, and then the listener accepts the next host.
#include "fastboot/transport/transport.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"

extern "C" EFI_HANDLE LibImageHandle;

namespace {

constexpr UINTN TOKEN_COUNT = 16;
constexpr UINT32 RX_BUFFER_SIZE = 2048;
// How often tcp_stop polls for the close to complete where the firmware cannot wait for
// an event, and how long (µs) it stalls between polls.
constexpr UINTN CLOSE_POLLS = 5000;
constexpr UINTN CLOSE_POLL_STALL = 1000;
// How often tcp_start asks whether the IPv4 configuration is done (about 10 s).
constexpr UINTN MAPPING_POLLS = 100000;
constexpr UINTN MAPPING_POLL_STALL = 100;
// How long (s) a close of the connection may take before the connection is reset anyway.
constexpr UINT64 CLOSE_GRACE_SECONDS = 5;
constexpr UINT32 SECONDS_PER_DAY = 86400;

EFI_GUID tcp4_binding_guid = EFI_TCP4_SERVICE_BINDING_PROTOCOL;
EFI_GUID tcp4_guid = EFI_TCP4_PROTOCOL;
// The base class byte of a PCI function's configuration space, and the class of network
// controllers.
constexpr UINT32 CONFIG_BASE_CLASS_OFFSET = 0x0B;
constexpr UINT8 NETWORK_BASE_CLASS = 0x02;

struct tx_slot {
  EFI_TCP4_IO_TOKEN token;
  EFI_TCP4_TRANSMIT_DATA data;
  UINT32 expected;  // 0 = free
  // The caller's buffer, kept apart: a stack may change the fragment table as it sends.
  void* buffer;
};

struct rx_slot {
  EFI_TCP4_IO_TOKEN token;
  EFI_TCP4_RECEIVE_DATA data;
  UINT32 requested;
  bool posted;  // handed to the stack and not completed yet
  UINT8 buffer[RX_BUFFER_SIZE];
};

struct server_state {
  EFI_SERVICE_BINDING* binding;
  EFI_HANDLE child;
  EFI_TCP4* listener;
  EFI_TCP4* connection;
  bool started;
  EFI_TCP4_LISTEN_TOKEN listen_token;
  EFI_TCP4_CLOSE_TOKEN close_token;
  tx_slot tx[TOKEN_COUNT];
  UINTN tx_next;
  rx_slot rx[TOKEN_COUNT];
  // The current read, and whether receives are being posted for it (see post_receives).
  bool posting;
  UINT8* read_buffer;
  UINT32 read_total;
  UINT32 read_delivered;
  UINT32 read_outstanding;  // asked of the stack and not delivered yet
  bool read_active;
  transport_start_cb start_cb;
  transport_data_cb rx_cb;
  transport_data_cb tx_cb;
  // Whether an Accept is posted on the listener, and whether the last attempt failed (a
  // failed attempt is tried again at each run and logged once).
  bool accepting;
  bool accept_failed;
  // The end of the connection: a close asked for and not completed, or one to complete
  // at the next run because the stack refused the close.
  bool closing;
  bool reset_pending;
  UINT64 close_started;
  // The connection's clock: seconds counted from the wall clock's time of day at each run,
  // and the time of the last activity (something received or sent, a read or write
  // posted); activity marks that something happened since the last run.
  UINT64 clock;
  UINT32 last_time_of_day;
  bool clock_started;
  UINT64 last_activity;
  bool activity;
};

server_state server;
// A setting, not connection state: it outlives tcp_start and tcp_stop.
UINT32 idle_timeout = TCP_DEFAULT_IDLE_TIMEOUT;

void EFIAPI on_accept(EFI_EVENT event, void* context);
void EFIAPI on_close(EFI_EVENT event, void* context);
void EFIAPI on_transmit(EFI_EVENT event, void* context);
void EFIAPI on_receive(EFI_EVENT event, void* context);

UINT32 min32(UINT32 a, UINT32 b) { return a < b ? a : b; }

// Forgets every token of a connection that is gone (the stack drops what was pending).
void forget_connection_tokens() {
  for (tx_slot& slot : server.tx) slot.expected = 0;
  for (rx_slot& slot : server.rx) slot.posted = false;
  server.tx_next = 0;
  server.read_active = false;
  server.read_outstanding = 0;
}

EFI_STATUS post_receive(rx_slot* slot, UINT32 length) {
  if (!server.connection) return EFI_NOT_STARTED;
  slot->requested = length;
  slot->data.UrgentFlag = FALSE;
  slot->data.DataLength = length;
  slot->data.FragmentCount = 1;
  slot->data.FragmentTable[0].FragmentLength = length;
  slot->data.FragmentTable[0].FragmentBuffer = slot->buffer;
  slot->token.Packet.RxData = &slot->data;
  // Counted as posted first: a stack may complete the token before Receive returns.
  slot->posted = true;
  server.read_outstanding += length;
  EFI_STATUS status = server.connection->Receive(server.connection, &slot->token);
  if (EFI_ERROR(status)) {
    slot->posted = false;
    server.read_outstanding -= length;
    if (status == EFI_CONNECTION_RESET)
      log_error(W("TCP data received failed: %r\n"), status);
    else if (status != EFI_CONNECTION_FIN)
      log_error(W("TCP Receive failed: %r\n"), status);
    return status;
  }
  return EFI_SUCCESS;
}

// Whether a status says that the host closed or reset the connection.
bool host_ended(EFI_STATUS status) {
  return status == EFI_CONNECTION_FIN || status == EFI_CONNECTION_RESET;
}

// Bytes of the current read that no token has asked for yet.
UINT32 unrequested() { return server.read_total - server.read_delivered - server.read_outstanding; }

void end_read() {
  server.read_active = false;
  server.read_outstanding = 0;
}

void end_connection(bool abort);

// Posts receive tokens for what the current read still lacks, up to all 16. A token may
// complete inside Receive, and its handler may end the read, start the next one or end
// the connection: this loop then goes on with whatever read is current. Called again
// from inside (a handler's re-post), it returns at once, so that a stack that completes
// every token at once is served by iteration, not by recursion. A failed post ends the
// connection; its status is returned, except when the stack answers that the host closed
// or reset the connection: that ends it as the same answer in a token does, and the caller
// hears nothing (the next host starts afresh).
EFI_STATUS post_receives() {
  if (server.posting) return EFI_SUCCESS;
  server.posting = true;
  EFI_STATUS result = EFI_SUCCESS;
  for (UINTN i = 0; server.read_active && server.connection && !server.closing &&
                    unrequested() > 0 && i < TOKEN_COUNT;) {
    rx_slot* slot = &server.rx[i];
    if (slot->posted) {  // held by the stack
      i++;
      continue;
    }
    EFI_STATUS status = post_receive(slot, min32(unrequested(), RX_BUFFER_SIZE));
    if (EFI_ERROR(status)) {
      end_read();
      end_connection(status != EFI_CONNECTION_FIN);
      if (!host_ended(status)) result = status;
      break;
    }
    i = 0;  // a completion inside Receive may have freed any token
  }
  server.posting = false;
  return result;
}

EFI_STATUS accept_next() {
  if (!server.listener) return EFI_NOT_STARTED;
  server.listen_token.NewChildHandle = nullptr;
  server.accepting = true;  // before the call: the accept may complete inside it
  EFI_STATUS status = server.listener->Accept(server.listener, &server.listen_token);
  if (EFI_ERROR(status)) server.accepting = false;
  if (EFI_ERROR(status) && !server.accept_failed) log_error(W("TCP Accept failed: %r\n"), status);
  server.accept_failed = EFI_ERROR(status);
  return status;
}

void EFIAPI on_accept(EFI_EVENT event, void* context) {
  (void)event;
  (void)context;
  if (!server.started) return;
  server.accepting = false;
  EFI_STATUS status = server.listen_token.CompletionToken.Status;
  if (EFI_ERROR(status)) {
    // The next run listens again.
    log_error(W("connection_accepted with bad status: %r\n"), status);
    return;
  }
  EFI_TCP4* connection = nullptr;
  status = BS->OpenProtocol(server.listen_token.NewChildHandle, &tcp4_guid,
                            reinterpret_cast<void**>(&connection), LibImageHandle, nullptr,
                            EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status) || !connection) {
    log_error(W("Failed to open TCP connection: %r\n"), EFI_ERROR(status) ? status : EFI_NOT_FOUND);
    return;
  }
  server.connection = connection;
  forget_connection_tokens();
  server.closing = false;
  server.reset_pending = false;
  server.activity = true;
  if (server.start_cb) server.start_cb();
}

// Resets the connection that ended and listens for the next host. The connection is
// forgotten first: resetting it may signal its pending tokens, whose handlers then find
// no connection and do nothing.
void finish_connection() {
  EFI_TCP4* connection = server.connection;
  server.connection = nullptr;
  server.closing = false;
  server.reset_pending = false;
  if (connection) {
    EFI_STATUS status = connection->Configure(connection, nullptr);
    if (EFI_ERROR(status)) log_error(W("TCP Configure failed: %r\n"), status);
  }
  forget_connection_tokens();
  accept_next();
}

// Ends the connection: asks the stack to close it (abort: at once, dropping what was not
// sent) and stops passing anything of it to the engine. Where the stack refuses the close,
// the next run resets the connection.
void end_connection(bool abort) {
  if (!server.connection || server.closing) return;
  server.closing = true;
  server.close_started = server.clock;
  end_read();
  server.close_token.AbortOnClose = abort ? TRUE : FALSE;
  server.close_token.CompletionToken.Status = EFI_NOT_READY;
  EFI_STATUS status = server.connection->Close(server.connection, &server.close_token);
  if (EFI_ERROR(status)) {
    log_error(W("TCP Close failed: %r\n"), status);
    server.reset_pending = true;
  }
}

void EFIAPI on_close(EFI_EVENT event, void* context) {
  (void)event;
  (void)context;
  if (!server.started || !server.connection) return;
  finish_connection();
}

void EFIAPI on_transmit(EFI_EVENT event, void* context) {
  (void)event;
  auto* slot = static_cast<tx_slot*>(context);
  if (!slot || slot->expected == 0) return;
  UINT32 expected = slot->expected;
  EFI_STATUS status = slot->token.CompletionToken.Status;
  slot->expected = 0;
  if (!server.started || !server.connection || server.closing) return;
  if (EFI_ERROR(status)) {
    // The host will not get this answer: nothing more can be said on the connection.
    log_error(W("TCP sent failed. %d bytes sent instead of %d\n"), 0, expected);
    end_connection(true);
    return;
  }
  server.activity = true;
  if (server.tx_cb) server.tx_cb(slot->buffer, expected);
}

void EFIAPI on_receive(EFI_EVENT event, void* context) {
  (void)event;
  auto* slot = static_cast<rx_slot*>(context);
  if (!slot || !slot->posted) return;
  slot->posted = false;
  EFI_STATUS status = slot->token.CompletionToken.Status;
  if (!server.started || !server.connection || server.closing || !server.read_active) return;

  if (EFI_ERROR(status)) {
    end_read();
    // A host that closed (FIN) is closed in turn; one that reset the connection, or a
    // connection whose receive failed, is reset. Either way the close handler returns the
    // server to listening: a dead connection must not hold the port.
    if (status == EFI_CONNECTION_FIN) {
      end_connection(false);
      return;
    }
    log_error(W("TCP data received failed: %r\n"), status);
    end_connection(true);
    return;
  }

  UINT32 got = slot->data.FragmentTable[0].FragmentLength;
  if (slot->data.FragmentCount != 1 || got > slot->requested || got == 0) {
    // The stack never fills more than a token asked for, nor completes one with nothing;
    // refuse what would overrun or never end.
    log_error(W("TCP data received failed: %r\n"), EFI_PROTOCOL_ERROR);
    end_connection(true);
    return;
  }
  server.activity = true;
  CopyMem(server.read_buffer + server.read_delivered, slot->buffer, got);
  server.read_delivered += got;
  server.read_outstanding -= slot->requested;

  if (server.read_delivered == server.read_total) {
    end_read();
    if (server.rx_cb) server.rx_cb(server.read_buffer, server.read_total);
    return;
  }
  // The rest of the read is asked for again (a failure ends the connection: the rest can
  // never arrive).
  post_receives();
}

EFI_STATUS create_event(EFI_EVENT_NOTIFY handler, void* context, EFI_EVENT* event,
                        const CHAR16* message) {
  // Exactly notify-signal: the environment calls the handler when the stack signals it.
  EFI_STATUS status = BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, handler, context, event);
  if (EFI_ERROR(status)) {
    *event = nullptr;
    log_error(message, status);
  }
  return status;
}

void close_event(EFI_EVENT* event) {
  if (*event) BS->CloseEvent(*event);
  *event = nullptr;
}

// Creates the 34 events; on a failure the ones already created are closed again.
EFI_STATUS create_events() {
  EFI_STATUS status = create_event(on_accept, nullptr, &server.listen_token.CompletionToken.Event,
                                   W("Failed to create TCP Accept event: %r\n"));
  if (!EFI_ERROR(status))
    status = create_event(on_close, nullptr, &server.close_token.CompletionToken.Event,
                          W("Failed to create TCP Close event: %r\n"));
  for (UINTN i = 0; i < TOKEN_COUNT && !EFI_ERROR(status); i++) {
    status = create_event(on_transmit, &server.tx[i], &server.tx[i].token.CompletionToken.Event,
                          W("Failed to create TCP Transmit event: %r\n"));
  }
  for (UINTN i = 0; i < TOKEN_COUNT && !EFI_ERROR(status); i++) {
    status = create_event(on_receive, &server.rx[i], &server.rx[i].token.CompletionToken.Event,
                          W("Failed to create TCP Receive event: %r\n"));
  }
  if (!EFI_ERROR(status)) return EFI_SUCCESS;
  close_event(&server.listen_token.CompletionToken.Event);
  close_event(&server.close_token.CompletionToken.Event);
  for (UINTN i = 0; i < TOKEN_COUNT; i++) {
    close_event(&server.tx[i].token.CompletionToken.Event);
    close_event(&server.rx[i].token.CompletionToken.Event);
  }
  return status;
}

EFI_STATUS configure_listener(UINT16 port) {
  EFI_TCP4_CONFIG_DATA config = {};
  config.TypeOfService = 0;
  config.TimeToLive = 255;
  config.AccessPoint.UseDefaultAddress = TRUE;
  config.AccessPoint.StationPort = port;
  config.AccessPoint.RemotePort = 0;
  config.AccessPoint.ActiveFlag = FALSE;
  config.ControlOption = nullptr;
  EFI_STATUS status = server.listener->Configure(server.listener, &config);
  if (status != EFI_NO_MAPPING) {
    if (EFI_ERROR(status)) log_error(W("Failed to configure IP stack: %r\n"), status);
    return status;
  }
  // No address yet: wait, bounded, until the IPv4 configuration is done.
  for (UINTN i = 0; i < MAPPING_POLLS; i++) {
    EFI_IP4_MODE_DATA ip4 = {};
    status =
        server.listener->GetModeData(server.listener, nullptr, nullptr, &ip4, nullptr, nullptr);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to get IP mode data: %r\n"), status);
      return status;
    }
    if (ip4.IsConfigured) {
      status = server.listener->Configure(server.listener, &config);
      if (EFI_ERROR(status)) log_error(W("Failed to configure IP stack: %r\n"), status);
      return status;
    }
    BS->Stall(MAPPING_POLL_STALL);
  }
  log_error(W("Failed to configure IP stack: %r\n"), EFI_NO_MAPPING);
  return EFI_NO_MAPPING;
}

// Connects the drivers of every network controller (PCI base class 2) and of everything
// they produce, so that firmware which left the NIC alone (a boot order without network
// boot) offers its TCP4 service. Failures only mean that no service appears.
void connect_network_controllers() {
  UINTN count = 0;
  EFI_HANDLE* found = nullptr;
  if (EFI_ERROR(BS->LocateHandleBuffer(ByProtocol, &PciIoProtocol, nullptr, &count, &found)))
    return;
  pool_ptr<EFI_HANDLE> handles(found);
  if (!handles) return;
  for (UINTN i = 0; i < count; i++) {
    EFI_PCI_IO_PROTOCOL* pci = nullptr;
    if (EFI_ERROR(BS->HandleProtocol(handles[i], &PciIoProtocol, reinterpret_cast<void**>(&pci))) ||
        !pci)
      continue;
    UINT8 base_class = 0;
    if (EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint8, CONFIG_BASE_CLASS_OFFSET, 1, &base_class)))
      continue;
    if (base_class == NETWORK_BASE_CLASS) BS->ConnectController(handles[i], nullptr, nullptr, TRUE);
  }
}

// The first handle of the TCP4 service binding, connecting the network controllers first
// when there is none yet; null when there is none then either.
EFI_HANDLE find_tcp4_binding() {
  for (int attempt = 0; attempt < 2; attempt++) {
    if (attempt == 1) connect_network_controllers();
    UINTN count = 0;
    EFI_HANDLE* found = nullptr;
    EFI_STATUS status =
        BS->LocateHandleBuffer(ByProtocol, &tcp4_binding_guid, nullptr, &count, &found);
    pool_ptr<EFI_HANDLE> handles(found);
    if (!EFI_ERROR(status) && count > 0 && handles) return handles[0];
  }
  return nullptr;
}

// Releases what tcp_start set up after a failure and returns its status.
EFI_STATUS fail_start(EFI_STATUS status) {
  tcp_stop();
  return status;
}

// Closes the connection and waits for the close to complete. WaitForEvent is used where
// the firmware offers it; where it answers EFI_UNSUPPORTED (events are plain notify calls
// here), the connection is polled until the token leaves EFI_NOT_READY, a bounded number
// of times.
EFI_STATUS close_connection() {
  EFI_STATUS result = EFI_SUCCESS;
  EFI_TCP4_CLOSE_TOKEN token = {};
  EFI_STATUS status =
      BS->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &token.CompletionToken.Event);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to create TCP Close event: %r\n"), status);
    return status;
  }
  token.CompletionToken.Status = EFI_NOT_READY;
  status = server.connection->Close(server.connection, &token);
  if (EFI_ERROR(status)) {
    log_error(W("TCP Close failed: %r\n"), status);
    result = status;
  } else {
    UINTN index = 0;
    status = BS->WaitForEvent(1, &token.CompletionToken.Event, &index);
    if (status == EFI_UNSUPPORTED) {
      status = EFI_SUCCESS;
      for (UINTN i = 0; i < CLOSE_POLLS && token.CompletionToken.Status == EFI_NOT_READY; i++) {
        server.connection->Poll(server.connection);
        if (token.CompletionToken.Status == EFI_NOT_READY) BS->Stall(CLOSE_POLL_STALL);
      }
      if (token.CompletionToken.Status == EFI_NOT_READY) status = EFI_TIMEOUT;
    }
    if (EFI_ERROR(status)) {
      log_error(W("TCP Wait for event failed: %r\n"), status);
      result = status;
    } else if (EFI_ERROR(token.CompletionToken.Status)) {
      log_error(W("TCP Close with bad status: %r\n"), token.CompletionToken.Status);
      result = token.CompletionToken.Status;
    }
  }
  status = BS->CloseEvent(token.CompletionToken.Event);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to close TCP Close event: %r\n"), status);
    if (!EFI_ERROR(result)) result = status;
  }
  status = server.connection->Configure(server.connection, nullptr);
  if (EFI_ERROR(status)) {
    log_error(W("TCP Configure for connection failed: %r\n"), status);
    if (!EFI_ERROR(result)) result = status;
  }
  server.connection = nullptr;
  return result;
}

void close_events() {
  EFI_STATUS status;
  if (server.close_token.CompletionToken.Event) {
    status = BS->CloseEvent(server.close_token.CompletionToken.Event);
    if (EFI_ERROR(status)) log_error(W("Failed to close TCP Close event: %r\n"), status);
  }
  if (server.listen_token.CompletionToken.Event) {
    status = BS->CloseEvent(server.listen_token.CompletionToken.Event);
    if (EFI_ERROR(status)) log_error(W("Failed close TCP Accept event: %r\n"), status);
  }
  for (UINTN i = 0; i < TOKEN_COUNT; i++) {
    if (!server.tx[i].token.CompletionToken.Event) continue;
    status = BS->CloseEvent(server.tx[i].token.CompletionToken.Event);
    if (EFI_ERROR(status))
      log_error(W("Failed to close TCP Transmit %d event: %r\n"), static_cast<UINT32>(i), status);
  }
  for (UINTN i = 0; i < TOKEN_COUNT; i++) {
    if (!server.rx[i].token.CompletionToken.Event) continue;
    status = BS->CloseEvent(server.rx[i].token.CompletionToken.Event);
    if (EFI_ERROR(status))
      log_error(W("Failed to close TCP Receive %d event: %r\n"), static_cast<UINT32>(i), status);
  }
  server.close_token.CompletionToken.Event = nullptr;
  server.listen_token.CompletionToken.Event = nullptr;
  for (UINTN i = 0; i < TOKEN_COUNT; i++) {
    server.tx[i].token.CompletionToken.Event = nullptr;
    server.rx[i].token.CompletionToken.Event = nullptr;
  }
}

}  // namespace

EFI_STATUS tcp_start(UINT16 port, transport_start_cb start_cb, transport_data_cb rx_cb,
                     transport_data_cb tx_cb, EFI_IPv4_ADDRESS* address) {
  if (!start_cb || !rx_cb || !tx_cb || !address) return EFI_INVALID_PARAMETER;
  if (server.binding || server.started) return EFI_ALREADY_STARTED;
  SetMem(&server, sizeof(server), 0);
  server.start_cb = start_cb;
  server.rx_cb = rx_cb;
  server.tx_cb = tx_cb;

  EFI_HANDLE binding_handle = find_tcp4_binding();
  if (!binding_handle) {
    log_printf(W("Failed to locate TCP service binding protocol\n"));
    return EFI_UNSUPPORTED;
  }

  EFI_SERVICE_BINDING* binding = nullptr;
  EFI_STATUS status =
      BS->OpenProtocol(binding_handle, &tcp4_binding_guid, reinterpret_cast<void**>(&binding),
                       LibImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status) || !binding) {
    if (!EFI_ERROR(status)) status = EFI_NOT_FOUND;
    log_error(W("Failed to open TCP service binding protocol: %r\n"), status);
    return fail_start(status);
  }
  server.binding = binding;
  status = binding->CreateChild(binding, &server.child);
  if (EFI_ERROR(status)) {
    server.child = nullptr;
    log_error(W("Failed to create TCP child: %r\n"), status);
    return fail_start(status);
  }
  EFI_TCP4* listener = nullptr;
  status = BS->OpenProtocol(server.child, &tcp4_guid, reinterpret_cast<void**>(&listener),
                            LibImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status) || !listener) {
    if (!EFI_ERROR(status)) status = EFI_NOT_FOUND;
    log_error(W("Failed to open TCP protocol: %r\n"), status);
    return fail_start(status);
  }

  for (UINTN i = 0; i < TOKEN_COUNT; i++) {
    tx_slot& tx = server.tx[i];
    tx.token.Packet.TxData = &tx.data;
    tx.data.FragmentCount = 1;
    rx_slot& rx = server.rx[i];
    rx.token.Packet.RxData = &rx.data;
    rx.data.FragmentCount = 1;
    rx.data.FragmentTable[0].FragmentBuffer = rx.buffer;
  }
  status = create_events();
  if (EFI_ERROR(status)) return fail_start(status);
  server.started = true;

  server.listener = listener;
  status = configure_listener(port);
  if (EFI_ERROR(status)) {
    server.listener = nullptr;  // never configured: nothing to reset
    log_error(W("IP configuration failed: %r\n"), status);
    return fail_start(status);
  }
  EFI_IP4_MODE_DATA ip4 = {};
  status = listener->GetModeData(listener, nullptr, nullptr, &ip4, nullptr, nullptr);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get IP mode data: %r\n"), status);
    log_error(W("IP configuration failed: %r\n"), status);
    return fail_start(status);
  }
  CopyMem(address, &ip4.ConfigData.StationAddress, sizeof(*address));

  status = accept_next();
  if (EFI_ERROR(status)) return fail_start(status);
  return EFI_SUCCESS;
}

EFI_STATUS tcp_stop() {
  EFI_STATUS result = EFI_SUCCESS;
  // Handlers do nothing from here on, and the events stay valid until every token that
  // refers to them is gone: the stack may still signal pending tokens while the
  // connection is closed below.
  bool was_started = server.started;
  server.started = false;
  if (server.connection && (server.closing || server.reset_pending)) {
    // Already ending (the host is gone or failed): reset it rather than close it again.
    EFI_STATUS status = server.connection->Configure(server.connection, nullptr);
    if (EFI_ERROR(status)) log_error(W("TCP Configure for connection failed: %r\n"), status);
    server.connection = nullptr;
  } else if (server.connection) {
    EFI_STATUS status = close_connection();
    if (EFI_ERROR(status)) result = status;
  }
  if (server.listener) {
    EFI_STATUS status = server.listener->Configure(server.listener, nullptr);
    if (EFI_ERROR(status)) {
      log_error(W("TCP Configure for listener failed: %r\n"), status);
      if (!EFI_ERROR(result)) result = status;
    }
    server.listener = nullptr;
  }
  if (was_started) close_events();
  if (server.binding && server.child) {
    EFI_STATUS status = server.binding->DestroyChild(server.binding, server.child);
    if (EFI_ERROR(status) && status != EFI_UNSUPPORTED) {
      log_error(W("TCP service DestroyChild failed: %r\n"), status);
      if (!EFI_ERROR(result)) result = status;
    }
  }
  server.child = nullptr;
  server.binding = nullptr;
  forget_connection_tokens();
  server.start_cb = nullptr;
  server.rx_cb = nullptr;
  server.tx_cb = nullptr;
  return result;
}

namespace {

// Advances the connection's clock by the wall-clock seconds since the last reading (time
// of day, so a date change does not count; runs come far more often than once a day). A
// clock that cannot be read does not advance: nothing is then closed for being idle.
UINT64 read_clock() {
  EFI_TIME now;
  if (EFI_ERROR(RT->GetTime(&now, nullptr))) return server.clock;
  UINT32 time_of_day = now.Hour * 3600u + now.Minute * 60u + now.Second;
  if (server.clock_started)
    server.clock += (time_of_day + SECONDS_PER_DAY - server.last_time_of_day) % SECONDS_PER_DAY;
  server.last_time_of_day = time_of_day;
  server.clock_started = true;
  return server.clock;
}

// After each poll of a connection: an idle host is let go, and a close that the stack
// does not complete is made good by a reset.
void watch_connection() {
  UINT64 now = read_clock();
  if (server.activity) {
    server.activity = false;
    server.last_activity = now;
    return;
  }
  if (server.closing) {
    if (now - server.close_started > CLOSE_GRACE_SECONDS) {
      log_error(W("TCP Close did not complete, resetting the connection\n"));
      finish_connection();
    }
    return;
  }
  if (idle_timeout != 0 && now - server.last_activity > idle_timeout) {
    log_printf(W("TCP connection idle for %d seconds, closing it\n"), idle_timeout);
    end_connection(true);
  }
}

}  // namespace

EFI_STATUS tcp_run() {
  if (server.reset_pending) finish_connection();
  if (!server.connection) {
    // A listener that could not post its Accept (or whose accept failed) tries again.
    if (server.started && !server.accepting) accept_next();
    return EFI_SUCCESS;
  }
  EFI_STATUS status = server.connection->Poll(server.connection);
  if (server.connection) watch_connection();
  return status;
}

void tcp_disconnect() { end_connection(true); }

void tcp_set_idle_timeout(UINT32 seconds) { idle_timeout = seconds; }

UINT32 tcp_idle_timeout() { return idle_timeout; }

void tcp_exit() {
  SetMem(&server, sizeof(server), 0);
  idle_timeout = TCP_DEFAULT_IDLE_TIMEOUT;
}

EFI_STATUS tcp_write(void* buffer, UINT32 length) {
  if (!buffer) return EFI_INVALID_PARAMETER;
  if (!server.started || !server.connection || server.closing) return EFI_NOT_STARTED;
  tx_slot* slot = &server.tx[server.tx_next];
  if (slot->expected != 0) return EFI_NOT_READY;  // the ring is full: try again later
  server.tx_next = (server.tx_next + 1) % TOKEN_COUNT;
  slot->data.Push = TRUE;
  slot->data.Urgent = FALSE;
  slot->data.DataLength = length;
  slot->data.FragmentCount = 1;
  slot->data.FragmentTable[0].FragmentLength = length;
  slot->data.FragmentTable[0].FragmentBuffer = buffer;
  slot->token.Packet.TxData = &slot->data;
  slot->expected = length;
  slot->buffer = buffer;
  server.activity = true;
  EFI_STATUS status = server.connection->Transmit(server.connection, &slot->token);
  if (EFI_ERROR(status)) {
    slot->expected = 0;  // the stack did not take it
    log_error(W("TCP Transmit failed: %r\n"), status);
    end_connection(true);
  }
  return status;
}

EFI_STATUS tcp_read(void* buffer, UINT32 length) {
  if (!buffer && length > 0) return EFI_INVALID_PARAMETER;
  if (!server.started || !server.connection || server.closing) return EFI_NOT_STARTED;
  if (server.read_active) return EFI_NOT_READY;
  if (length == 0) return EFI_SUCCESS;  // nothing to wait for, no callback
  server.read_buffer = static_cast<UINT8*>(buffer);
  server.read_total = length;
  server.read_delivered = 0;
  server.read_outstanding = 0;
  server.read_active = true;
  server.activity = true;
  return post_receives();
}
