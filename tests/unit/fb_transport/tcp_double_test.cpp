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
  int configures = 0;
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
EFI_STATUS EFIAPI configure(EFI_TCP4*, EFI_TCP4_CONFIG_DATA*) {
  dbl->configures++;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI accept(EFI_TCP4*, EFI_TCP4_LISTEN_TOKEN* t) {
  dbl->accept = t;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI transmit(EFI_TCP4*, EFI_TCP4_IO_TOKEN* t) {
  auto& f = t->Packet.TxData->FragmentTable[0];
  dbl->wire.push_back(std::string(static_cast<char*>(f.FragmentBuffer), f.FragmentLength));
  dbl->tx.push_back(t);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI receive(EFI_TCP4*, EFI_TCP4_IO_TOKEN* t) {
  dbl->rx.push_back(t);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI close_conn(EFI_TCP4*, EFI_TCP4_CLOSE_TOKEN* t) {
  dbl->close = t;
  return EFI_SUCCESS;
}
// The close completes at the first poll after it was asked for, as a stack would.
EFI_STATUS EFIAPI poll(EFI_TCP4*) {
  if (dbl->close) {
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
  }
  void TearDown() override {
    tcp_stop();
    transport_test::TearDown();
  }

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
  // Later bytes are dropped; the host's leaving closes the connection and listens again.
  deliver(frame("getvar:all"));
  EXPECT_TRUE(engine().received.empty());
  ASSERT_FALSE(d_.rx.empty());
  EFI_TCP4_IO_TOKEN* t = d_.rx.front();
  d_.rx.pop_front();
  t->CompletionToken.Status = EFI_CONNECTION_FIN;
  BS->SignalEvent(t->CompletionToken.Event);
  EXPECT_EQ(tcp_run(), EFI_SUCCESS);  // the close completes
  EXPECT_NE(d_.accept, nullptr);      // listening again
  d_.wire.clear();
  connect();
  EXPECT_EQ(d_.wire, std::vector<std::string>{"FB01"});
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
  for (EFI_TCP4_IO_TOKEN* t : d_.rx) EXPECT_EQ(t->Packet.RxData->FragmentTable[0].FragmentLength, 2048u);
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

}  // namespace
}  // namespace fbt
