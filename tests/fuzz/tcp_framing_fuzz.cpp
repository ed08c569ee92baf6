// Fuzz target of the TCP transport with the fastboot framing (tcp.cpp, tcp_fastboot.cpp)
// over a scripted TCP4 stack. The input is a program for the host and the stack: bytes
// the host sends (raw or framed), how the stack hands them over, completions that fail,
// receives and transmits the stack refuses, resets, closes that never complete, the clock
// and the engine's own reads and writes. Checked on every step:
// - completions may come inside the call that posted the token, as firmware stacks do;
// - the engine gets exactly what the framing promises: after "FB01", for each read of m
//   bytes the first min(m, L) bytes of the next message of L bytes, the rest of that
//   message never, and nothing beyond what it asked for or into another buffer;
// - nothing reaches the engine from a connection that is ending or gone;
// - a failed transmit or receive, a reset or a bad handshake ends the connection at once;
// - at the end an idle connection is let go, the server listens again, and stopping it
//   closes every event and frees every pool block.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fastboot/transport/transport.h"
#include "net_standins.h"

namespace {

// Where read bytes go, so that the reads are not optimised away.
volatile UINT8 touched;

#define CHECK(condition)                \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

EFI_GUID binding_guid = EFI_TCP4_SERVICE_BINDING_PROTOCOL;
EFI_GUID tcp4_guid = EFI_TCP4_PROTOCOL;
constexpr UINT32 IDLE_SECONDS = 5;

// ---- the stack ----

struct stack_double {
  EFI_TCP4 listener;
  EFI_TCP4 connection;
  EFI_HANDLE listener_handle;
  EFI_HANDLE connection_handle;
  EFI_TCP4_LISTEN_TOKEN* accept;
  std::deque<EFI_TCP4_IO_TOKEN*> rx;
  std::deque<EFI_TCP4_IO_TOKEN*> tx;
  EFI_TCP4_CLOSE_TOKEN* close;
  bool connected;             // accepted and not reset
  EFI_STATUS refuse_receive;  // the next Receive's answer (success: none)
  EFI_STATUS refuse_transmit;
  bool close_stuck;      // closes do not complete
  bool at_once;          // transmits and receives may complete inside the call
  size_t chunk;          // most bytes a receive completion carries
  std::string host_out;  // sent by the host, not handed over yet
  bool must_end;         // something happened that ends the connection
};
stack_double s;

EFI_STATUS EFIAPI get_mode(EFI_TCP4*, EFI_TCP4_CONNECTION_STATE*, EFI_TCP4_CONFIG_DATA*,
                           EFI_IP4_MODE_DATA* ip4, EFI_MANAGED_NETWORK_CONFIG_DATA*,
                           EFI_SIMPLE_NETWORK_MODE*) {
  if (ip4) {
    *ip4 = {};
    ip4->IsConfigured = TRUE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI configure(EFI_TCP4* self, EFI_TCP4_CONFIG_DATA* data) {
  if (data) return EFI_SUCCESS;
  if (self == &s.connection) {
    // A reset drops every pending token without signalling it.
    s.rx.clear();
    s.tx.clear();
    s.close = nullptr;
    s.connected = false;
    s.host_out.clear();
    s.must_end = false;
  } else {
    s.accept = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI accept(EFI_TCP4* self, EFI_TCP4_LISTEN_TOKEN* token) {
  CHECK(self == &s.listener && token && token->CompletionToken.Event);
  if (s.accept) return EFI_ACCESS_DENIED;
  s.accept = token;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI transmit(EFI_TCP4* self, EFI_TCP4_IO_TOKEN* token) {
  CHECK(self == &s.connection && token && token->Packet.TxData);
  if (!s.connected) return EFI_NOT_STARTED;
  const EFI_TCP4_TRANSMIT_DATA* data = token->Packet.TxData;
  CHECK(data->FragmentCount == 1 && data->DataLength == data->FragmentTable[0].FragmentLength);
  CHECK(data->FragmentTable[0].FragmentBuffer || data->DataLength == 0);
  if (EFI_ERROR(s.refuse_transmit)) {
    EFI_STATUS status = s.refuse_transmit;
    s.refuse_transmit = EFI_SUCCESS;
    s.must_end = true;
    return status;
  }
  // The bytes must be readable until the completion: read them now and at completion.
  UINT8 sum = 0;
  for (UINT32 i = 0; i < data->DataLength; i++)
    sum ^= static_cast<const UINT8*>(data->FragmentTable[0].FragmentBuffer)[i];
  touched = sum;
  if (s.at_once) {
    token->CompletionToken.Status = EFI_SUCCESS;
    BS->SignalEvent(token->CompletionToken.Event);
    return EFI_SUCCESS;
  }
  s.tx.push_back(token);
  return EFI_SUCCESS;
}

void fill(EFI_TCP4_IO_TOKEN* token);

EFI_STATUS EFIAPI receive(EFI_TCP4* self, EFI_TCP4_IO_TOKEN* token) {
  CHECK(self == &s.connection && token && token->Packet.RxData);
  if (!s.connected) return EFI_NOT_STARTED;
  const EFI_TCP4_RECEIVE_DATA* data = token->Packet.RxData;
  CHECK(data->FragmentCount == 1 && data->FragmentTable[0].FragmentBuffer);
  CHECK(data->FragmentTable[0].FragmentLength > 0 && data->FragmentTable[0].FragmentLength <= 2048);
  for (EFI_TCP4_IO_TOKEN* t : s.rx) CHECK(t != token);  // posted twice
  if (EFI_ERROR(s.refuse_receive)) {
    EFI_STATUS status = s.refuse_receive;
    s.refuse_receive = EFI_SUCCESS;
    s.must_end = true;
    return status;
  }
  // In order: only when no earlier receive waits for the bytes.
  if (s.at_once && s.rx.empty() && !s.host_out.empty() && !s.close) {
    fill(token);
    return EFI_SUCCESS;
  }
  s.rx.push_back(token);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI close_connection(EFI_TCP4* self, EFI_TCP4_CLOSE_TOKEN* token) {
  CHECK(self == &s.connection && token && token->CompletionToken.Event);
  if (!s.connected) return EFI_NOT_STARTED;
  if (s.close) return EFI_ACCESS_DENIED;
  s.close = token;
  return EFI_SUCCESS;
}

// The reference of what the engine must get on the current connection.
struct reference {
  std::string stream;  // everything handed to the server, in order
  size_t consumed;     // bytes of it the engine's reads have accounted for
  UINT64 skip;         // bytes of the last message its read could not take
};
reference ref;

// Completes a receive with the host's next bytes, at most `chunk` of them.
void fill(EFI_TCP4_IO_TOKEN* token) {
  EFI_TCP4_RECEIVE_DATA* data = token->Packet.RxData;
  size_t n = data->FragmentTable[0].FragmentLength;
  if (n > s.chunk) n = s.chunk;
  if (n > s.host_out.size()) n = s.host_out.size();
  memcpy(data->FragmentTable[0].FragmentBuffer, s.host_out.data(), n);
  ref.stream.append(s.host_out, 0, n);
  s.host_out.erase(0, n);
  data->FragmentTable[0].FragmentLength = static_cast<UINT32>(n);
  data->DataLength = static_cast<UINT32>(n);
  token->CompletionToken.Status = EFI_SUCCESS;
  // A handshake other than "FB01" ends the connection.
  bool bad_handshake =
      ref.stream.size() >= 4 && ref.stream.size() - n < 4 && ref.stream.compare(0, 4, "FB01") != 0;
  BS->SignalEvent(token->CompletionToken.Event);
  if (bad_handshake) CHECK(s.close || !s.connected);
}

// Hands the host's bytes to the posted receives.
void hand_over() {
  while (s.connected && !s.close && !s.rx.empty() && !s.host_out.empty()) {
    EFI_TCP4_IO_TOKEN* token = s.rx.front();
    s.rx.pop_front();
    fill(token);
  }
}

EFI_STATUS EFIAPI poll(EFI_TCP4* self) {
  CHECK(self == &s.connection);
  hand_over();
  if (s.close && !s.close_stuck) {
    EFI_TCP4_CLOSE_TOKEN* token = s.close;
    s.close = nullptr;
    token->CompletionToken.Status = EFI_SUCCESS;
    BS->SignalEvent(token->CompletionToken.Event);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI unsupported() { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI create_child(EFI_SERVICE_BINDING*, EFI_HANDLE* child) {
  *child = s.listener_handle;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI destroy_child(EFI_SERVICE_BINDING*, EFI_HANDLE) { return EFI_SUCCESS; }
EFI_SERVICE_BINDING binding = {create_child, destroy_child};

// ---- the engine ----

struct engine_model {
  bool started;
  UINT8 buffer[70000];
  UINT32 read_length;
  bool read_posted;
  UINT8 answer[80];
  UINT32 answer_length;
  bool write_pending;
  bool end_reads;  // what the engine's read-ahead does (set by the input)
};
engine_model e;

UINT64 be64(const std::string& text, size_t at) {
  UINT64 value = 0;
  for (size_t i = 0; i < 8; i++) value = (value << 8) | static_cast<UINT8>(text[at + i]);
  return value;
}

// Nothing reaches the engine from a connection that ends or is gone.
void check_live() { CHECK(s.connected && !s.close && e.started); }

// Marked first, as the engine does: the read may complete inside the call.
void post_read(UINT32 length) {
  e.read_posted = true;
  e.read_length = length;
  if (EFI_ERROR(fastboot_tcp_read(e.buffer, length))) e.read_posted = false;
}

EFI_STATUS engine_start() {
  CHECK(s.connected && !s.close);
  // Called once "FB01" came, and only then.
  CHECK(ref.stream == "FB01");
  CHECK(!e.started);
  e.started = true;
  ref.consumed = 4;
  ref.skip = 0;
  e.read_posted = false;
  e.write_pending = false;
  post_read(64);
  return EFI_SUCCESS;
}

void engine_rx(void* buffer, UINT32 length) {
  check_live();
  CHECK(e.read_posted && buffer == e.buffer && length <= e.read_length);
  e.read_posted = false;
  // The next message starts after the skipped rest of the last one.
  CHECK(ref.skip <= ref.stream.size() - ref.consumed);
  size_t at = ref.consumed + static_cast<size_t>(ref.skip);
  CHECK(ref.stream.size() - at >= 8);
  UINT64 message = be64(ref.stream, at);
  UINT64 expected = message < e.read_length ? message : e.read_length;
  CHECK(length == expected);
  CHECK(ref.stream.size() - at - 8 >= length);
  CHECK(memcmp(ref.stream.data() + at + 8, buffer, length) == 0);
  ref.consumed = at + 8 + length;
  ref.skip = message - length;
}

void engine_tx(void* buffer, UINT32 length) {
  check_live();
  CHECK(e.write_pending && buffer == e.answer && length == e.answer_length);
  e.write_pending = false;
}

// ---- the program ----

struct input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool empty() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint32_t u16() { return byte() | (uint32_t(byte()) << 8); }
};

void complete_oldest_tx(EFI_STATUS status) {
  if (s.tx.empty()) return;
  EFI_TCP4_IO_TOKEN* token = s.tx.front();
  s.tx.pop_front();
  token->CompletionToken.Status = status;
  BS->SignalEvent(token->CompletionToken.Event);
  if (EFI_ERROR(status)) CHECK(s.close || !s.connected);
}

void fail_oldest_rx(EFI_STATUS status) {
  if (s.rx.empty()) return;
  EFI_TCP4_IO_TOKEN* token = s.rx.front();
  s.rx.pop_front();
  token->CompletionToken.Status = status;
  BS->SignalEvent(token->CompletionToken.Event);
  CHECK(s.close || !s.connected);
}

void connect_host() {
  if (!s.accept || s.connected) return;
  EFI_TCP4_LISTEN_TOKEN* token = s.accept;
  s.accept = nullptr;
  s.connected = true;
  s.host_out.clear();
  ref = reference{};
  e.started = false;
  e.read_posted = false;
  e.write_pending = false;
  token->NewChildHandle = s.connection_handle;
  token->CompletionToken.Status = EFI_SUCCESS;
  BS->SignalEvent(token->CompletionToken.Event);
}

void run(input& in) {
  while (!in.empty()) {
    switch (in.byte() % 14) {
      case 0:
        connect_host();
        break;
      case 1: {  // raw bytes from the host
        size_t n = in.byte();
        for (size_t i = 0; i < n && !in.empty(); i++)
          s.host_out.push_back(static_cast<char>(in.byte()));
        break;
      }
      case 2: {  // one framed message: its length (maybe a lie) and its body
        UINT64 length = in.u16();
        if (in.byte() & 1) length <<= in.byte() % 48;
        std::string header(8, '\0');
        for (int i = 7; i >= 0; i--) header[7 - i] = static_cast<char>(length >> (8 * i));
        s.host_out += header;
        size_t body = in.u16();
        uint8_t fill = in.byte();
        s.host_out.append(body, static_cast<char>(fill));
        break;
      }
      case 3:
        s.host_out += "FB01";
        break;
      case 4:
        complete_oldest_tx(EFI_SUCCESS);
        break;
      case 5:
        complete_oldest_tx(in.byte() & 1 ? EFI_CONNECTION_RESET : EFI_DEVICE_ERROR);
        break;
      case 6: {
        static const EFI_STATUS ends[] = {EFI_CONNECTION_FIN, EFI_CONNECTION_RESET,
                                          EFI_DEVICE_ERROR};
        fail_oldest_rx(ends[in.byte() % 3]);
        break;
      }
      case 7:
        if (in.byte() & 1)
          s.refuse_receive = EFI_CONNECTION_RESET;
        else
          s.refuse_transmit = EFI_CONNECTION_RESET;
        break;
      case 8:
        net_clock_seconds += in.byte() % 8;
        break;
      case 9:
        s.chunk = 1 + in.byte() * 9;
        break;
      case 10:
        tcp_run();
        CHECK(!s.must_end || s.close || !s.connected);
        break;
      case 11:  // the engine answers
        if (e.started && !e.write_pending && s.connected && !s.close) {
          e.answer_length = in.byte() % 72;
          for (UINT32 i = 0; i < e.answer_length; i++)
            e.answer[i] = static_cast<UINT8>('A' + i % 26);
          e.write_pending = true;
          if (EFI_ERROR(fastboot_tcp_write(e.answer, e.answer_length))) e.write_pending = false;
          CHECK(e.answer_length <= 64 || !e.write_pending);
          CHECK(!s.must_end || s.close || !s.connected);
        }
        break;
      case 12:  // the engine reads
        if (e.started && !e.read_posted && s.connected && !s.close) {
          UINT32 length = in.byte() & 1 ? 64 : 1 + in.u16();
          post_read(length);
          CHECK(!s.must_end || s.close || !s.connected);
        }
        break;
      case 13: {
        uint8_t which = in.byte() % 3;
        if (which == 0) s.close_stuck = !s.close_stuck;
        if (which == 1) s.at_once = !s.at_once;
        if (which == 2) tcp_disconnect();
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    net_standins_init();
    ready = true;
  }
  net_registry_clear();
  s = stack_double{};
  for (EFI_TCP4* p : {&s.listener, &s.connection}) {
    p->GetModeData = get_mode;
    p->Configure = configure;
    p->Routes = reinterpret_cast<EFI_TCP4_ROUTES>(unsupported);
    p->Connect = reinterpret_cast<EFI_TCP4_CONNECT>(unsupported);
    p->Accept = accept;
    p->Transmit = transmit;
    p->Receive = receive;
    p->Close = close_connection;
    p->Cancel = reinterpret_cast<EFI_TCP4_CANCEL>(unsupported);
    p->Poll = poll;
  }
  s.chunk = 2048;
  net_registry_install(&binding_guid, &binding);
  s.listener_handle = net_registry_install(&tcp4_guid, &s.listener);
  s.connection_handle = net_registry_install(&tcp4_guid, &s.connection);
  ref = reference{};
  e = engine_model{};
  net_clock_seconds = 0;
  long blocks = net_pool_blocks;
  long events = net_events_alive();
  tcp_set_idle_timeout(IDLE_SECONDS);

  CHECK(!EFI_ERROR(fastboot_tcp_start(engine_start, engine_rx, engine_tx)));
  CHECK(s.accept);
  input in{data, size};
  run(in);

  // Left alone, a connection is let go and the server listens again.
  s.close_stuck = false;
  s.at_once = false;
  tcp_run();
  net_clock_seconds += 2 * IDLE_SECONDS + 10;
  for (int i = 0; i < 3; i++) tcp_run();
  CHECK(!s.connected && s.accept);
  connect_host();
  CHECK(s.connected);

  CHECK(!EFI_ERROR(tcp_stop()));
  CHECK(net_events_alive() == events);
  CHECK(net_pool_blocks == blocks);
  return 0;
}
