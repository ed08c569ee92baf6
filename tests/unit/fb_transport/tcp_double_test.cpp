// The TCP server and the fastboot framing over a scripted TCP4 stack: the test completes
// each token itself and watches what the transport posts.
#include <algorithm>
#include <deque>

#include "transport_env.h"

namespace fbt {
namespace {

struct tcp_double {
  EFI_TCP4 listener{}, connection{};
  EFI_HANDLE listener_handle = nullptr, connection_handle = nullptr;
  EFI_TCP4_LISTEN_TOKEN* accept = nullptr;
  std::deque<EFI_TCP4_IO_TOKEN*> rx, tx;
  std::vector<std::string> wire;  // what was transmitted, per token
  EFI_TCP4_CLOSE_TOKEN* close = nullptr;
  int closes = 0;
  int configures = 0;
  // What the next calls answer.
  EFI_STATUS transmit_result = EFI_SUCCESS;
  EFI_STATUS receive_result = EFI_SUCCESS;
  int receives_before_failing = -1;  // receives that still succeed; -1: all
  EFI_STATUS accept_result = EFI_SUCCESS;
  bool close_completes = true;
  // Firmware stacks may complete a token inside the call that posts it: transmits at once,
  // receives when the host's bytes are already there.
  bool at_once = false;
  std::string host_bytes;
  size_t at_once_depth = 0, deepest = 0;
};
tcp_double* dbl;

EFI_STATUS EFIAPI get_mode(EFI_TCP4*, EFI_TCP4_CONNECTION_STATE*, EFI_TCP4_CONFIG_DATA*,
                           EFI_IP4_MODE_DATA* ip4, EFI_MANAGED_NETWORK_CONFIG_DATA*,
                           EFI_SIMPLE_NETWORK_MODE*) {
  if (ip4) {
    *ip4 = {};
    ip4->IsConfigured = TRUE;
    UINT8 a[4] = {10, 0, 2, 15};
    memcpy(&ip4->ConfigData.StationAddress, a, 4);
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI configure(EFI_TCP4*, EFI_TCP4_CONFIG_DATA* data) {
  dbl->configures++;
  if (!data) {
    // A reset drops every pending token of the connection.
    dbl->rx.clear();
    dbl->tx.clear();
    dbl->close = nullptr;
  }
  return EFI_SUCCESS;
}

// The wall clock the idle timeout reads: whole seconds set by the test.
UINT64 clock_now;
EFI_STATUS EFIAPI scripted_time(EFI_TIME* time, EFI_TIME_CAPABILITIES*) {
  *time = EFI_TIME{};
  time->Year = 2024;
  time->Month = 1;
  time->Day = UINT8(1 + clock_now / 86400);
  time->Hour = UINT8(clock_now / 3600 % 24);
  time->Minute = UINT8(clock_now / 60 % 60);
  time->Second = UINT8(clock_now % 60);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI accept(EFI_TCP4*, EFI_TCP4_LISTEN_TOKEN* t) {
  if (EFI_ERROR(dbl->accept_result)) return dbl->accept_result;
  dbl->accept = t;
  return EFI_SUCCESS;
}
// Signals a token from inside the call that posted it, counting how deep such calls nest.
void signal_at_once(EFI_EVENT event) {
  dbl->deepest = std::max(dbl->deepest, ++dbl->at_once_depth);
  BS->SignalEvent(event);
  dbl->at_once_depth--;
}
EFI_STATUS EFIAPI transmit(EFI_TCP4*, EFI_TCP4_IO_TOKEN* t) {
  if (EFI_ERROR(dbl->transmit_result)) return dbl->transmit_result;
  auto& f = t->Packet.TxData->FragmentTable[0];
  dbl->wire.push_back(std::string(static_cast<char*>(f.FragmentBuffer), f.FragmentLength));
  if (dbl->at_once) {
    t->CompletionToken.Status = EFI_SUCCESS;
    signal_at_once(t->CompletionToken.Event);
    return EFI_SUCCESS;
  }
  dbl->tx.push_back(t);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI receive(EFI_TCP4*, EFI_TCP4_IO_TOKEN* t) {
  if (dbl->receives_before_failing == 0) return dbl->receive_result;
  if (dbl->receives_before_failing > 0) dbl->receives_before_failing--;
  if (dbl->at_once && !dbl->host_bytes.empty() && dbl->rx.empty()) {
    auto& f = t->Packet.RxData->FragmentTable[0];
    UINT32 n = std::min<UINT32>(f.FragmentLength, static_cast<UINT32>(dbl->host_bytes.size()));
    memcpy(f.FragmentBuffer, dbl->host_bytes.data(), n);
    dbl->host_bytes.erase(0, n);
    f.FragmentLength = n;
    t->Packet.RxData->DataLength = n;
    t->CompletionToken.Status = EFI_SUCCESS;
    signal_at_once(t->CompletionToken.Event);
    return EFI_SUCCESS;
  }
  dbl->rx.push_back(t);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI close_conn(EFI_TCP4*, EFI_TCP4_CLOSE_TOKEN* t) {
  dbl->closes++;
  dbl->close = t;
  return EFI_SUCCESS;
}
// The close completes at the first poll after it was asked for, as a stack would.
EFI_STATUS EFIAPI poll(EFI_TCP4*) {
  if (dbl->close && dbl->close_completes) {
    dbl->close->CompletionToken.Status = EFI_SUCCESS;
    EFI_EVENT e = dbl->close->CompletionToken.Event;
    dbl->close = nullptr;
    BS->SignalEvent(e);
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI unsupported() { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI create_child(EFI_SERVICE_BINDING*, EFI_HANDLE* child) {
  *child = dbl->listener_handle;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI destroy_child(EFI_SERVICE_BINDING*, EFI_HANDLE) { return EFI_SUCCESS; }
EFI_SERVICE_BINDING binding = {create_child, destroy_child};

EFI_GUID binding_guid = EFI_TCP4_SERVICE_BINDING_PROTOCOL;
EFI_GUID tcp4_guid = EFI_TCP4_PROTOCOL;

class tcp_double_test : public transport_test {
 protected:
  void SetUp() override {
    transport_test::SetUp();
    dbl = &d_;
    for (EFI_TCP4* p : {&d_.listener, &d_.connection}) {
      p->GetModeData = get_mode;
      p->Configure = configure;
      p->Routes = reinterpret_cast<EFI_TCP4_ROUTES>(unsupported);
      p->Connect = reinterpret_cast<EFI_TCP4_CONNECT>(unsupported);
      p->Accept = accept;
      p->Transmit = transmit;
      p->Receive = receive;
      p->Close = close_conn;
      p->Cancel = reinterpret_cast<EFI_TCP4_CANCEL>(unsupported);
      p->Poll = poll;
    }
    install(&binding_guid, &binding);
    d_.listener_handle = install(&tcp4_guid, &d_.listener);
    d_.connection_handle = install(&tcp4_guid, &d_.connection);
    clock_now = 23 * 3600 + 59 * 60;  // the idle clock runs across midnight
    saved_get_time_ = RT->GetTime;
    RT->GetTime = scripted_time;
  }
  void TearDown() override {
    tcp_stop();
    tcp_exit();
    RT->GetTime = saved_get_time_;
    transport_test::TearDown();
  }

  // Completes the oldest receive token with an error (EFI_CONNECTION_FIN: the host closed).
  void fail_receive(EFI_STATUS status) {
    ASSERT_FALSE(d_.rx.empty());
    EFI_TCP4_IO_TOKEN* t = d_.rx.front();
    d_.rx.pop_front();
    t->CompletionToken.Status = status;
    BS->SignalEvent(t->CompletionToken.Event);
  }
  // Completes the oldest transmit token with an error.
  void fail_transmit(EFI_STATUS status) {
    ASSERT_FALSE(d_.tx.empty());
    EFI_TCP4_IO_TOKEN* t = d_.tx.front();
    d_.tx.pop_front();
    t->CompletionToken.Status = status;
    BS->SignalEvent(t->CompletionToken.Event);
  }
  // The connection was asked to close (abortively or not); the next run completes the
  // close and the listener accepts again, and a new host gets the handshake.
  void expect_closed_then_listening(bool abort) {
    ASSERT_NE(d_.close, nullptr);
    EXPECT_EQ(bool(d_.close->AbortOnClose), abort);
    EXPECT_EQ(d_.accept, nullptr);
    EXPECT_EQ(tcp_run(), EFI_SUCCESS);
    ASSERT_NE(d_.accept, nullptr);
    d_.wire.clear();
    connect();
    EXPECT_EQ(d_.wire, std::vector<std::string>{"FB01"});
  }

  EFI_GET_TIME saved_get_time_ = nullptr;

  void connect() {
    ASSERT_NE(d_.accept, nullptr);
    EFI_TCP4_LISTEN_TOKEN* t = d_.accept;
    d_.accept = nullptr;
    t->NewChildHandle = d_.connection_handle;
    t->CompletionToken.Status = EFI_SUCCESS;
    BS->SignalEvent(t->CompletionToken.Event);
  }
  // Completes the oldest receive token with (up to its length of) bytes.
  UINT32 deliver(const std::string& bytes) {
    EXPECT_FALSE(d_.rx.empty());
    if (d_.rx.empty()) return 0;
    EFI_TCP4_IO_TOKEN* t = d_.rx.front();
    d_.rx.pop_front();
    auto& f = t->Packet.RxData->FragmentTable[0];
    UINT32 n = std::min<UINT32>(f.FragmentLength, static_cast<UINT32>(bytes.size()));
    memcpy(f.FragmentBuffer, bytes.data(), n);
    f.FragmentLength = n;
    t->Packet.RxData->DataLength = n;
    t->CompletionToken.Status = EFI_SUCCESS;
    BS->SignalEvent(t->CompletionToken.Event);
    return n;
  }
  void deliver_all(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size() && !d_.rx.empty()) at += deliver(bytes.substr(at, 2048));
    EXPECT_EQ(at, bytes.size());
  }
  void finish_transmits() {
    while (!d_.tx.empty()) {
      EFI_TCP4_IO_TOKEN* t = d_.tx.front();
      d_.tx.pop_front();
      t->CompletionToken.Status = EFI_SUCCESS;
      BS->SignalEvent(t->CompletionToken.Event);
    }
  }
  static std::string frame(const std::string& body) {
    std::string out(8, '\0');
    UINT64 n = body.size();
    for (int i = 7; i >= 0; i--, n >>= 8) out[i] = static_cast<char>(n & 0xFF);
    return out + body;
  }
  static std::string header(UINT64 n) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; i--, n >>= 8) out[i] = static_cast<char>(n & 0xFF);
    return out;
  }
  // A fastboot connection past the handshake.
  void handshake() {
    ASSERT_EQ(fastboot_tcp_start(engine_start, engine_rx, engine_tx), EFI_SUCCESS);
    connect();
    ASSERT_EQ(d_.wire.size(), 1u);
    EXPECT_EQ(d_.wire[0], "FB01");
    finish_transmits();
    deliver("FB01");
    ASSERT_EQ(engine().starts, 1);
  }

  tcp_double d_;
};

TEST_F(tcp_double_test, FastbootStartListensAndShakesHands) {
  handshake();
  EXPECT_TRUE(logged("Fastboot is listening on TCP 10.0.2.15:5554\r\n"));
  EXPECT_TRUE(engine().sent.empty());  // the handshake's send is not the engine's
  // A framed command one way, an answer the other.
  UINT8 command[64];
  ASSERT_EQ(fastboot_tcp_read(command, sizeof(command)), EFI_SUCCESS);
  deliver_all(frame("getvar:product"));
  ASSERT_EQ(engine().received.size(), 1u);
  EXPECT_EQ(engine().received[0].buffer, command);
  EXPECT_EQ(engine().received[0].length, 14u);
  char okay[] = "OKAYvantorel";
  ASSERT_EQ(fastboot_tcp_write(okay, 12), EFI_SUCCESS);
  EXPECT_EQ(d_.wire.back(), frame("OKAYvantorel"));
  finish_transmits();
  ASSERT_EQ(engine().sent.size(), 1u);
  EXPECT_EQ(engine().sent[0].buffer, okay);
}

TEST_F(tcp_double_test, BadHandshakeFailsTheConnection) {
  ASSERT_EQ(fastboot_tcp_start(engine_start, engine_rx, engine_tx), EFI_SUCCESS);
  connect();
  deliver("FB02");
  EXPECT_TRUE(logged("Invalid fastboot TCP protocol version\r\n"));
  EXPECT_EQ(engine().starts, 0);
  UINT8 buffer[64];
  EXPECT_EQ(fastboot_tcp_read(buffer, 64), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(logged("Inconsistent TCP state 5 at read\r\n"));
  EXPECT_EQ(fastboot_tcp_write(buffer, 4), EFI_NOT_STARTED);
  // The connection is reset at once (nothing the host sends can keep it), and once the
  // close completes the server listens again.
  ASSERT_NE(d_.close, nullptr);
  EXPECT_TRUE(d_.close->AbortOnClose);
  EXPECT_TRUE(d_.rx.empty());
  EXPECT_EQ(d_.accept, nullptr);
  EXPECT_EQ(tcp_run(), EFI_SUCCESS);  // the close completes
  EXPECT_NE(d_.accept, nullptr);      // listening again
  EXPECT_TRUE(engine().received.empty());
  d_.wire.clear();
  connect();
  EXPECT_EQ(d_.wire, std::vector<std::string>{"FB01"});
}

// The handshake's "FB01" may complete after the host answered it; that completion is not
// the engine's, nor is anything but the completion of its own write.
TEST_F(tcp_double_test, OnlyTheEnginesWritesCompleteToIt) {
  ASSERT_EQ(fastboot_tcp_start(engine_start, engine_rx, engine_tx), EFI_SUCCESS);
  connect();
  deliver("FB01");
  ASSERT_EQ(engine().starts, 1);
  finish_transmits();
  EXPECT_TRUE(engine().sent.empty());
  char answer[] = "OKAY";
  ASSERT_EQ(fastboot_tcp_write(answer, 4), EFI_SUCCESS);
  EXPECT_EQ(fastboot_tcp_write(answer, 4), EFI_NOT_READY);  // one answer in flight
  finish_transmits();
  ASSERT_EQ(engine().sent.size(), 1u);
  EXPECT_EQ(engine().sent[0].buffer, answer);
}

// Completions that come inside the call that posted the token (as a firmware stack's do)
// are taken like any other: a command already there is delivered by the read itself, an
// answer's completion by the write, and a long read with everything there completes in
// one callback without the posts nesting ever deeper.
TEST_F(tcp_double_test, CompletionsInsideThePostingCall) {
  handshake();
  d_.at_once = true;
  d_.host_bytes = frame("getvar:version");
  UINT8 command[64];
  ASSERT_EQ(fastboot_tcp_read(command, sizeof(command)), EFI_SUCCESS);
  ASSERT_EQ(engine().received.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(command), engine().received[0].length),
            "getvar:version");
  char answer[] = "OKAY0.4";
  ASSERT_EQ(fastboot_tcp_write(answer, 7), EFI_SUCCESS);
  ASSERT_EQ(engine().sent.size(), 1u);
  EXPECT_EQ(engine().sent[0].buffer, answer);

  std::vector<UINT8> buffer(1 << 20);
  std::string data(buffer.size(), '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 13);
  d_.host_bytes = frame(data);
  d_.deepest = 0;
  ASSERT_EQ(fastboot_tcp_read(buffer.data(), static_cast<UINT32>(buffer.size())), EFI_SUCCESS);
  ASSERT_EQ(engine().received.size(), 2u);
  EXPECT_EQ(engine().received[1].length, buffer.size());
  EXPECT_EQ(memcmp(buffer.data(), data.data(), data.size()), 0);
  EXPECT_LE(d_.deepest, 2u);
}

TEST_F(tcp_double_test, AnswersAreAtMost64Bytes) {
  handshake();
  char answer[100] = {};
  EXPECT_EQ(fastboot_tcp_write(answer, 100), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(logged("Invalid size 100\r\n"));
  EXPECT_EQ(fastboot_tcp_write(answer, 64), EFI_SUCCESS);
  EXPECT_EQ(d_.wire.back().size(), 72u);
}

TEST_F(tcp_double_test, DownloadInTwoMessages) {
  handshake();
  const UINT32 half = 10u << 20;
  std::vector<UINT8> buffer(2 * half);
  std::string first(half, 'a'), second(half, 'b');
  ASSERT_EQ(fastboot_tcp_read(buffer.data(), 2 * half), EFI_SUCCESS);
  deliver_all(header(half));
  deliver_all(first);
  ASSERT_EQ(engine().received.size(), 1u);
  EXPECT_EQ(engine().received[0].length, half);
  ASSERT_EQ(fastboot_tcp_read(buffer.data() + half, half), EFI_SUCCESS);
  deliver_all(frame(second));
  ASSERT_EQ(engine().received.size(), 2u);
  EXPECT_EQ(engine().received[1].buffer, buffer.data() + half);
  EXPECT_EQ(engine().received[1].length, half);
  EXPECT_EQ(buffer[half - 1], 'a');
  EXPECT_EQ(buffer[half], 'b');
  EXPECT_EQ(buffer.back(), 'b');
}

TEST_F(tcp_double_test, LongReadPostsSixteenTokensAndRepostsThem) {
  EFI_IPv4_ADDRESS address;
  ASSERT_EQ(tcp_start(5555, engine_start, engine_rx, engine_tx, &address), EFI_SUCCESS);
  connect();
  EXPECT_EQ(engine().starts, 1);
  std::vector<UINT8> buffer(40000);
  ASSERT_EQ(tcp_read(buffer.data(), 40000), EFI_SUCCESS);
  ASSERT_EQ(d_.rx.size(), 16u);
  for (EFI_TCP4_IO_TOKEN* t : d_.rx)
    EXPECT_EQ(t->Packet.RxData->FragmentTable[0].FragmentLength, 2048u);
  EXPECT_EQ(tcp_read(buffer.data(), 1), EFI_NOT_READY);
  std::string data(40000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  // A short fill first: the rest of that token's share is asked for again.
  size_t at = deliver(data.substr(0, 100));
  EXPECT_EQ(d_.rx.size(), 16u);
  while (at < data.size()) {
    ASSERT_TRUE(engine().received.empty());
    at += deliver(data.substr(at, 2048));
  }
  ASSERT_EQ(engine().received.size(), 1u);
  EXPECT_EQ(engine().received[0].length, 40000u);
  EXPECT_TRUE(d_.rx.empty());
  EXPECT_EQ(memcmp(buffer.data(), data.data(), data.size()), 0);
}

TEST_F(tcp_double_test, SeventeenthWriteIsRefused) {
  EFI_IPv4_ADDRESS address;
  ASSERT_EQ(tcp_start(5555, engine_start, engine_rx, engine_tx, &address), EFI_SUCCESS);
  char byte = 'x';
  EXPECT_EQ(tcp_write(&byte, 1), EFI_NOT_STARTED);  // no connection yet
  connect();
  for (int i = 0; i < 16; i++) ASSERT_EQ(tcp_write(&byte, 1), EFI_SUCCESS) << i;
  EXPECT_EQ(tcp_write(&byte, 1), EFI_NOT_READY);
  finish_transmits();
  EXPECT_EQ(engine().sent.size(), 16u);
  EXPECT_EQ(tcp_write(&byte, 1), EFI_SUCCESS);
}

// Stopping with a connection closes it even though events cannot be waited for here.
TEST_F(tcp_double_test, StopClosesTheConnection) {
  handshake();
  EXPECT_EQ(tcp_stop(), EFI_SUCCESS);
  EXPECT_FALSE(logged("TCP Wait for event failed"));
  EXPECT_EQ(d_.configures, 3);  // listener configured, connection and listener reset
}

// ---- one message, one command ----

// A message longer than the engine's read ends the read when the buffer is full; the rest
// of that message is dropped, even where it looks like framed commands, and the next read
// takes the next message.
TEST_F(tcp_double_test, TheRestOfAMessageThatDoesNotFitIsDropped) {
  handshake();
  struct surplus_case {
    const char* name;
    UINT32 read;       // what the engine asks for
    std::string body;  // the host's message
  };
  const surplus_case cases[] = {
      {"long_command", 64, "oem setvar X " + std::string(51, 'A') + "erase:vbmeta_b"},
      {"framed_command_inside", 64, std::string(64, 'A') + frame("erase:vbmeta_b")},
      {"data_and_command", 16, std::string(16, 'i') + "erase:vbmeta_b"},
      {"much_more_than_a_read", 64, std::string(100000, 'x') + frame("erase:vbmeta_b")},
  };
  for (const surplus_case& c : cases) {
    engine().received.clear();
    std::vector<UINT8> buffer(c.read);
    ASSERT_EQ(fastboot_tcp_read(buffer.data(), c.read), EFI_SUCCESS) << c.name;
    deliver_all(frame(c.body).substr(0, 8 + c.read));
    ASSERT_EQ(engine().received.size(), 1u) << c.name;
    EXPECT_EQ(engine().received[0].length, c.read) << c.name;
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), c.body.substr(0, c.read)) << c.name;
    // The next read drops the rest before it takes a length.
    UINT8 command[64];
    ASSERT_EQ(fastboot_tcp_read(command, sizeof(command)), EFI_SUCCESS) << c.name;
    deliver_all(c.body.substr(c.read) + frame("getvar:version"));
    ASSERT_EQ(engine().received.size(), 2u) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(command), engine().received[1].length),
              "getvar:version")
        << c.name;
    EXPECT_TRUE(d_.rx.empty()) << c.name;
  }
  EXPECT_TRUE(logged("Message longer than the read of 64 bytes: 14 bytes dropped\r\n"));
}

// ---- a vanished host ----

// Whatever fails on the connection, it is reset (a host that closed is closed in turn),
// nothing of it reaches the engine afterwards, and the next host is served.
TEST_F(tcp_double_test, AFailedTransmitEndsTheConnection) {
  handshake();
  char answer[] = "OKAYvantorel";
  ASSERT_EQ(fastboot_tcp_write(answer, 12), EFI_SUCCESS);
  fail_transmit(EFI_CONNECTION_RESET);
  EXPECT_TRUE(engine().sent.empty());  // the engine is not told it went out
  EXPECT_TRUE(logged("TCP sent failed. 0 bytes sent instead of 20\r\n"));
  UINT8 command[64];
  EXPECT_EQ(fastboot_tcp_read(command, sizeof(command)), EFI_NOT_STARTED);
  expect_closed_then_listening(true);
  EXPECT_EQ(engine().starts, 1);  // the new host has not answered the handshake yet
}

TEST_F(tcp_double_test, ATransmitTheStackRefusesEndsTheConnection) {
  handshake();
  d_.transmit_result = EFI_CONNECTION_RESET;
  char answer[] = "OKAY";
  EXPECT_EQ(fastboot_tcp_write(answer, 4), EFI_CONNECTION_RESET);
  d_.transmit_result = EFI_SUCCESS;
  expect_closed_then_listening(true);
}

// ---- network controllers left unconnected by the firmware ----

// A PCI function whose configuration space answers only its base class byte.
struct pci_double {
  EFI_PCI_IO_PROTOCOL proto{};
  UINT8 base_class;
  explicit pci_double(UINT8 c) : base_class(c) { proto.Pci.Read = read; }
  static EFI_STATUS EFIAPI read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                UINT32 offset, UINTN count, void* buffer) {
    if (width != EfiPciIoWidthUint8 || offset != 0x0B || count != 1) return EFI_UNSUPPORTED;
    *static_cast<UINT8*>(buffer) = reinterpret_cast<pci_double*>(self)->base_class;
    return EFI_SUCCESS;
  }
};

struct connect_record {
  EFI_HANDLE handle;
  BOOLEAN recursive;
};
std::vector<connect_record> connects;
EFI_HANDLE network_handle;
bool connect_installs_binding;
EFI_STATUS EFIAPI record_connect(EFI_HANDLE handle, EFI_HANDLE*, EFI_DEVICE_PATH*,
                                 BOOLEAN recursive) {
  connects.push_back({handle, recursive});
  // The NIC's driver stack, once connected, offers the TCP4 service.
  if (handle == network_handle && connect_installs_binding)
    BS->InstallProtocolInterface(&handle, &binding_guid, EFI_NATIVE_INTERFACE, &binding);
  return EFI_SUCCESS;
}

TEST_F(tcp_double_test, NetworkControllersAreConnectedWhenNoTcpServiceIsThere) {
  // The service is not there at first.
  auto it = std::find_if(installed_.begin(), installed_.end(),
                         [](const installation& i) { return i.guid == &binding_guid; });
  ASSERT_NE(it, installed_.end());
  ASSERT_EQ(BS->UninstallProtocolInterface(it->handle, it->guid, it->interface), EFI_SUCCESS);
  installed_.erase(it);
  pci_double storage(0x01), nic(0x02);
  install(&PciIoProtocol, &storage.proto);
  network_handle = install(&PciIoProtocol, &nic.proto);
  connects.clear();
  EFI_CONNECT_CONTROLLER saved = BS->ConnectController;
  BS->ConnectController = record_connect;

  // No service even then: unsupported, so the next transport may be tried.
  connect_installs_binding = false;
  EXPECT_EQ(fastboot_tcp_start(engine_start, engine_rx, engine_tx), EFI_UNSUPPORTED);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].handle, network_handle);

  connects.clear();
  connect_installs_binding = true;
  EFI_STATUS status = fastboot_tcp_start(engine_start, engine_rx, engine_tx);
  BS->ConnectController = saved;
  installed_.push_back({network_handle, &binding_guid, &binding});
  ASSERT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].handle, network_handle);
  EXPECT_TRUE(connects[0].recursive);
  connect();
  EXPECT_EQ(d_.wire, std::vector<std::string>{"FB01"});
}

struct receive_end_case {
  const char* name;
  EFI_STATUS status;
  bool abort;
};

TEST_F(tcp_double_test, AReceiveThatEndsEndsTheConnection) {
  const receive_end_case cases[] = {
      {"host_closed", EFI_CONNECTION_FIN, false},
      {"host_reset", EFI_CONNECTION_RESET, true},
      {"stack_error", EFI_DEVICE_ERROR, true},
  };
  handshake();
  for (const receive_end_case& c : cases) {
    UINT8 command[64];
    ASSERT_EQ(fastboot_tcp_read(command, sizeof(command)), EFI_SUCCESS) << c.name;
    fail_receive(c.status);
    EXPECT_TRUE(engine().received.empty()) << c.name;
    expect_closed_then_listening(c.abort);
    finish_transmits();
    deliver("FB01");
  }
}

// The receive of a long read is posted again as data arrives; when that fails, the rest
// can never come, so the connection ends rather than waiting for ever.
TEST_F(tcp_double_test, AFailedRepostEndsTheConnection) {
  handshake();
  std::vector<UINT8> buffer(40000);
  d_.receives_before_failing = 16;
  d_.receive_result = EFI_DEVICE_ERROR;
  ASSERT_EQ(tcp_read(buffer.data(), 40000), EFI_SUCCESS);
  deliver(std::string(2048, 'a'));
  EXPECT_TRUE(logged("TCP Receive failed: Device Error\r\n"));
  d_.receives_before_failing = -1;
  EXPECT_TRUE(engine().received.empty());
  EXPECT_EQ(tcp_read(buffer.data(), 1), EFI_NOT_STARTED);
  expect_closed_then_listening(true);
}

TEST_F(tcp_double_test, AFirstReceiveTheStackRefusesEndsTheConnection) {
  handshake();
  d_.receives_before_failing = 0;
  d_.receive_result = EFI_DEVICE_ERROR;
  UINT8 command[64];
  EXPECT_EQ(fastboot_tcp_read(command, sizeof(command)), EFI_DEVICE_ERROR);
  d_.receives_before_failing = -1;
  expect_closed_then_listening(true);
}

// A firmware stack may answer the Receive call itself with the host's FIN or reset (the
// host closed right after an answer, say after a long flash): the connection ends as when
// a token brings it, the engine is told nothing, and the next host is served.
TEST_F(tcp_double_test, AHostEndReturnedByTheReceiveCallEndsTheConnectionQuietly) {
  const receive_end_case cases[] = {
      {"fin_on_first_receive", EFI_CONNECTION_FIN, false},
      {"reset_on_first_receive", EFI_CONNECTION_RESET, true},
  };
  handshake();
  for (const receive_end_case& c : cases) {
    d_.receives_before_failing = 0;
    d_.receive_result = c.status;
    UINT8 command[64];
    EXPECT_EQ(fastboot_tcp_read(command, sizeof(command)), EFI_SUCCESS) << c.name;
    d_.receives_before_failing = -1;
    EXPECT_TRUE(engine().received.empty()) << c.name;
    EXPECT_FALSE(logged("TCP Receive failed")) << c.name;
    expect_closed_then_listening(c.abort);
    finish_transmits();
    deliver("FB01");
  }
  // On a re-post in the middle of a long read.
  std::vector<UINT8> buffer(40000);
  d_.receives_before_failing = 16;
  d_.receive_result = EFI_CONNECTION_FIN;
  ASSERT_EQ(tcp_read(buffer.data(), 40000), EFI_SUCCESS);
  deliver(std::string(2048, 'a'));
  d_.receives_before_failing = -1;
  EXPECT_TRUE(engine().received.empty());
  EXPECT_FALSE(logged("TCP Receive failed"));
  expect_closed_then_listening(false);
}

// A stack that never completes the close: the connection is reset after a few seconds
// all the same, and the next host is served.
TEST_F(tcp_double_test, ACloseThatNeverCompletesIsMadeGoodByAReset) {
  handshake();
  d_.close_completes = false;
  UINT8 command[64];
  ASSERT_EQ(fastboot_tcp_read(command, sizeof(command)), EFI_SUCCESS);
  fail_receive(EFI_CONNECTION_FIN);
  int configures = d_.configures;
  for (int i = 0; i < 5; i++, clock_now++) EXPECT_EQ(tcp_run(), EFI_SUCCESS);
  EXPECT_EQ(d_.accept, nullptr);
  clock_now += 2;
  EXPECT_EQ(tcp_run(), EFI_SUCCESS);
  EXPECT_TRUE(logged("TCP Close did not complete, resetting the connection\r\n"));
  EXPECT_EQ(d_.configures, configures + 1);
  EXPECT_NE(d_.accept, nullptr);
}

// An accept that completes with an error, or that cannot be posted, is tried again.
TEST_F(tcp_double_test, AFailedAcceptIsPostedAgain) {
  ASSERT_EQ(fastboot_tcp_start(engine_start, engine_rx, engine_tx), EFI_SUCCESS);
  EFI_TCP4_LISTEN_TOKEN* t = d_.accept;
  ASSERT_NE(t, nullptr);
  d_.accept = nullptr;
  d_.accept_result = EFI_DEVICE_ERROR;
  t->CompletionToken.Status = EFI_NO_RESPONSE;
  BS->SignalEvent(t->CompletionToken.Event);
  EXPECT_TRUE(logged("connection_accepted with bad status: No Response\r\n")) << serial_text();
  EXPECT_EQ(tcp_run(), EFI_SUCCESS);
  EXPECT_EQ(tcp_run(), EFI_SUCCESS);
  EXPECT_EQ(d_.accept, nullptr);
  d_.accept_result = EFI_SUCCESS;
  EXPECT_EQ(tcp_run(), EFI_SUCCESS);
  ASSERT_NE(d_.accept, nullptr);
  connect();
  EXPECT_EQ(d_.wire, std::vector<std::string>{"FB01"});
}

// Stopping while the connection is already ending resets it instead of closing it twice.
TEST_F(tcp_double_test, StopWhileTheConnectionEnds) {
  handshake();
  d_.close_completes = false;
  tcp_disconnect();
  EXPECT_EQ(d_.closes, 1);
  EXPECT_EQ(tcp_stop(), EFI_SUCCESS);
  EXPECT_EQ(d_.closes, 1);
}

// ---- the idle host ----

TEST_F(tcp_double_test, AnIdleHostIsLetGo) {
  tcp_set_idle_timeout(5);
  handshake();
  EXPECT_EQ(tcp_run(), EFI_SUCCESS);
  UINT8 command[64];
  ASSERT_EQ(fastboot_tcp_read(command, sizeof(command)), EFI_SUCCESS);
  // Something received keeps the connection: the clock starts again from it.
  for (int i = 0; i < 4; i++, clock_now += 2) {
    EXPECT_EQ(tcp_run(), EFI_SUCCESS);
    deliver(std::string(1, '\0'));
  }
  EXPECT_EQ(tcp_run(), EFI_SUCCESS);
  clock_now += 5;
  EXPECT_EQ(tcp_run(), EFI_SUCCESS);
  EXPECT_EQ(d_.close, nullptr);
  // More than the timeout with nothing: the connection is reset.
  clock_now += 1;
  EXPECT_EQ(tcp_run(), EFI_SUCCESS);
  EXPECT_TRUE(logged("TCP connection idle for 5 seconds, closing it\r\n"));
  expect_closed_then_listening(true);
}

TEST_F(tcp_double_test, NoIdleTimeoutWhenItIsZero) {
  tcp_set_idle_timeout(0);
  handshake();
  UINT8 command[64];
  ASSERT_EQ(fastboot_tcp_read(command, sizeof(command)), EFI_SUCCESS);
  for (int i = 0; i < 10; i++, clock_now += 3600) EXPECT_EQ(tcp_run(), EFI_SUCCESS);
  EXPECT_EQ(d_.close, nullptr);
}

// The engine working on a command does not run the transport; its answer counts as
// activity, so a long command is not taken for an idle host.
TEST_F(tcp_double_test, ALongCommandIsNotIdle) {
  tcp_set_idle_timeout(5);
  handshake();
  EXPECT_EQ(tcp_run(), EFI_SUCCESS);
  clock_now += 100;  // a long erase
  char answer[] = "OKAY";
  ASSERT_EQ(fastboot_tcp_write(answer, 4), EFI_SUCCESS);
  EXPECT_EQ(tcp_run(), EFI_SUCCESS);
  EXPECT_EQ(d_.close, nullptr);
}

// The timeout is a setting: a stop keeps it, the module's exit puts the default back.
TEST_F(tcp_double_test, IdleTimeoutOutlivesStopNotExit) {
  tcp_set_idle_timeout(5);
  handshake();
  EXPECT_EQ(tcp_stop(), EFI_SUCCESS);
  EXPECT_EQ(tcp_idle_timeout(), 5u);
  tcp_exit();
  EXPECT_EQ(tcp_idle_timeout(), TCP_DEFAULT_IDLE_TIMEOUT);
}

}  // namespace
}  // namespace fbt
