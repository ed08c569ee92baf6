// Fastboot over the machine's TCP4 stack and real host sockets: the test thread drives
// the loop (the stack's tick and tcp_run) and plays the host with non-blocking sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "machine/config.h"
#include "machine/platform/tcp4.h"
#include "transport_env.h"

namespace fbt {
namespace {

uint16_t test_port() {
  static uint16_t port = [] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
  }();
  return port;
}

// The engine side, as the fastboot engine works: a command read is posted at every start
// and after each answer has gone out.
UINT8 command[64];
std::vector<std::string> commands;
EFI_STATUS echo_start() {
  engine_start();
  return fastboot_tcp_read(command, sizeof(command));
}
void echo_rx(void* buffer, UINT32 length) {
  commands.push_back(std::string(static_cast<char*>(buffer), length));
}
void echo_tx(void* buffer, UINT32 length) {
  engine_tx(buffer, length);
  fastboot_tcp_read(command, sizeof(command));
}

class tcp_machine_test : public transport_test {
 protected:
  void SetUp() override {
    transport_test::SetUp();
    machine::config c = machine::current_config();
    c.bind_address = "127.0.0.1";
    c.fastboot_port = test_port();
    c.adb_port = 0;  // not used here
    machine::set_config(c);
    machine::tcp4_install(st_);
    commands.clear();
  }
  void TearDown() override {
    tcp_stop();
    machine::tcp4_uninstall(st_);
    for (int fd : clients_) close(fd);
    transport_test::TearDown();
  }

  void pump(int rounds = 5) {
    for (int i = 0; i < rounds; i++) {
      machine::tcp4_tick();
      EXPECT_EQ(tcp_run(), EFI_SUCCESS);
    }
  }
  int connect_client() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(test_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    EXPECT_TRUE(r == 0 || errno == EINPROGRESS);
    clients_.push_back(fd);
    return fd;
  }
  // Reads n bytes, pumping the loop meanwhile (bounded: about 2 s).
  std::string read_exact(int fd, size_t n) {
    std::string out;
    for (int i = 0; i < 2000 && out.size() < n; i++) {
      char buf[256];
      ssize_t got = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got > 0) {
        out.append(buf, got);
        continue;
      }
      if (got == 0) break;
      pump(1);
      usleep(1000);
    }
    return out;
  }
  bool nothing_to_read(int fd) {
    pump(20);
    char c;
    return recv(fd, &c, 1, 0) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  void send_all(int fd, const std::string& bytes) {
    size_t at = 0;
    for (int i = 0; i < 2000 && at < bytes.size(); i++) {
      ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n > 0)
        at += n;
      else
        pump(1);
    }
    ASSERT_EQ(at, bytes.size());
  }
  void pump_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); i++) {
      pump(1);
      usleep(500);
    }
    ASSERT_TRUE(done());
  }
  static std::string frame(const std::string& body) {
    std::string out(8, '\0');
    out[7] = static_cast<char>(body.size());
    return out + body;
  }
  // The host's side of the handshake; the engine is started once more.
  void shake_hands(int fd) {
    int starts_before = engine().starts;
    EXPECT_EQ(read_exact(fd, 4), "FB01");
    send_all(fd, "FB01");
    pump_until([&] { return engine().starts == starts_before + 1; });
  }
  // One command and its answer.
  void exchange(int fd, const std::string& command_text) {
    size_t before = commands.size();
    send_all(fd, frame(command_text));
    pump_until([&] { return commands.size() == before + 1; });
    EXPECT_EQ(commands.back(), command_text);
    char answer[] = "OKAY";
    ASSERT_EQ(fastboot_tcp_write(answer, 4), EFI_SUCCESS);
    EXPECT_EQ(read_exact(fd, 12), frame("OKAY"));
  }

  std::vector<int> clients_;
};

TEST_F(tcp_machine_test, SessionsOneAfterAnother) {
  ASSERT_EQ(fastboot_tcp_start(echo_start, echo_rx, echo_tx), EFI_SUCCESS);
  EXPECT_TRUE(logged("Fastboot is listening on TCP 127.0.0.1:5554\r\n"));

  int first = connect_client();
  shake_hands(first);
  exchange(first, "getvar:product");

  // A second host waits in the backlog while the first is served.
  int second = connect_client();
  EXPECT_TRUE(nothing_to_read(second));
  exchange(first, "getvar:version");

  // The first host leaves: the second is accepted on the same port and shakes hands.
  close(first);
  clients_.erase(clients_.begin());
  shake_hands(second);
  exchange(second, "getvar:serialno");

  // And once more after the second leaves.
  close(second);
  clients_.clear();
  int third = connect_client();
  shake_hands(third);
  exchange(third, "reboot");
  EXPECT_EQ(engine().starts, 3);

  // Stopping with a host connected closes the connection cleanly.
  EXPECT_EQ(tcp_stop(), EFI_SUCCESS);
  EXPECT_FALSE(logged("TCP Wait for event failed")) << serial_text();
  EXPECT_EQ(read_exact(third, 1), "");  // the host sees the close
}

// A host that resets its connection (close with unread data, or SO_LINGER 0) must not
// leave the port serving a dead connection: the next host is accepted.
TEST_F(tcp_machine_test, HostThatResetsIsReplacedByTheNext) {
  ASSERT_EQ(fastboot_tcp_start(echo_start, echo_rx, echo_tx), EFI_SUCCESS);
  int first = connect_client();
  shake_hands(first);
  exchange(first, "getvar:product");

  linger abort_on_close{1, 0};
  setsockopt(first, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
  close(first);
  clients_.clear();

  int second = connect_client();
  shake_hands(second);
  exchange(second, "getvar:version");
  EXPECT_EQ(engine().starts, 2);
}

// A connection the server ends (tcp_disconnect: a framing violation, a failed transfer, an
// idle host) is reset: the host sees the reset at once, even with an answer it never
// read, and the next host is accepted.
TEST_F(tcp_machine_test, AnEndedConnectionResetsTheHost) {
  ASSERT_EQ(fastboot_tcp_start(echo_start, echo_rx, echo_tx), EFI_SUCCESS);
  int first = connect_client();
  shake_hands(first);
  char answer[] = "OKAY";
  ASSERT_EQ(tcp_write(answer, 4), EFI_SUCCESS);  // never read by the host
  tcp_disconnect();
  pump(3);
  // What was already sent may still be read; then the reset, not an orderly end.
  char c;
  ssize_t got = 0;
  for (int i = 0; i < 200; i++) {
    got = recv(first, &c, 1, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (got < 0) {
      pump(1);
      usleep(1000);
    }
  }
  EXPECT_TRUE(got < 0 && errno == ECONNRESET) << got << " " << errno;

  int second = connect_client();
  shake_hands(second);
  exchange(second, "getvar:version");
}

}  // namespace
}  // namespace fbt
