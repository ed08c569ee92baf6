// The USB bridge between the stock clients' TCP protocols and the device: real sockets on
// one side, the controller model and a scripted device on the other. The device sees what
// a USB host running the client would send: one OUT transfer per fastboot command, download
// data in OUT transfers of at most the receive cap whatever the client's message sizes,
// ADB headers and payloads as transfers of their own; a client that vanishes mid-transfer
// pulls the cable, and the next one finds a freshly enumerated device.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "machine/platform/usb_bridge.h"
#include "usb_env.h"

namespace usb_test {
namespace {

constexpr unsigned EP_IN = 3;
constexpr unsigned EP_OUT = 4;
constexpr uint32_t CAP = 8u << 20;

int listen_any(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 4), 0);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  *port = ntohs(a.sin_port);
  return fd;
}

// A blocking client socket whose every wait ends after 10 seconds.
class client {
 public:
  explicit client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval t{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  bool send_all(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }
  // n bytes, or fewer when the connection ended or the wait ran out.
  std::vector<uint8_t> receive(size_t n) {
    std::vector<uint8_t> v(n);
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::recv(fd_, v.data() + got, n - got, 0);
      if (k <= 0) break;
      got += size_t(k);
    }
    v.resize(got);
    return v;
  }
  // fastboot over TCP: a message with its 8-byte big-endian length.
  bool message(const std::string& text) { return message(text.data(), text.size()); }
  bool message(const void* data, size_t n) {
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = uint8_t(uint64_t(n) >> (56 - 8 * i));
    return send_all(length, 8) && send_all(data, n);
  }
  std::string reply() {
    std::vector<uint8_t> h = receive(8);
    if (h.size() < 8) return "<none>";
    uint64_t n = 0;
    for (uint8_t b : h) n = (n << 8) | b;
    std::vector<uint8_t> body = receive(size_t(n));
    return std::string(body.begin(), body.end());
  }
  bool handshake() {
    std::vector<uint8_t> hello = receive(4);
    return hello == std::vector<uint8_t>{'F', 'B', '0', '1'} && send_all("FB01", 4);
  }
  // True once the bridge closed the connection.
  bool closed() {
    uint8_t b;
    ssize_t k = ::recv(fd_, &b, 1, 0);
    return k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The device side of fastboot as the engine runs it over USB: a command receive of one
// packet, 64-byte answers, a download received in pieces of at most the receive cap.
class scripted_fastboot {
 public:
  explicit scripted_fastboot(scripted_driver& d, size_t download_room)
      : d_(d), command_(512), answer_(64), download_(download_room) {
    d_.on_configured = [this](uint8_t) {
      ++configurations;
      state_ = state::command;
      post_command();
    };
    d_.on_complete = [this](const completion& c) { complete(c); };
  }
  int configurations = 0;
  std::vector<std::string> commands;
  std::vector<uint32_t> download_pieces;
  const uint8_t* download() const { return download_.data(); }

 private:
  enum class state { command, answering, data_answer, downloading } state_ = state::command;
  void post_command() { d_.receive(EP_OUT, command_.data(), 512); }
  void answer(const std::string& text) {
    std::memset(answer_.data(), 0, 64);
    std::memcpy(answer_.data(), text.data(), text.size());
    d_.send(EP_IN, answer_.data(), text.rfind("DATA", 0) == 0 ? 12 : 64);
  }
  void receive_download() {
    uint32_t want = std::min(size_ - got_, CAP);
    d_.receive(EP_OUT, download_.data() + got_, (want + 511) / 512 * 512);
  }
  void complete(const completion& c) {
    uint32_t length = c.requested - c.remaining;
    if (c.endpoint == EP_IN) {
      if (state_ == state::data_answer) {
        state_ = state::downloading;
        receive_download();
      } else {
        state_ = state::command;
        post_command();
      }
      return;
    }
    if (state_ == state::downloading) {
      download_pieces.push_back(length);
      got_ += std::min(length, size_ - got_);
      if (got_ < size_) return receive_download();
      state_ = state::answering;
      return answer("OKAY");
    }
    std::string command(reinterpret_cast<const char*>(command_.data()),
                        std::min<uint32_t>(length, 64));
    commands.push_back(command);
    if (command.rfind("download:", 0) == 0) {
      size_ = uint32_t(std::stoul(command.substr(9), nullptr, 16));
      got_ = 0;
      state_ = state::data_answer;
      char text[16];
      std::snprintf(text, sizeof text, "DATA%08x", size_);
      return answer(text);
    }
    state_ = state::answering;
    answer(command == "getvar:version" ? "OKAY0.4" : "FAILunknown command");
  }

  scripted_driver& d_;
  guest_buffer command_, answer_, download_;
  uint32_t size_ = 0, got_ = 0;
};

class bridge : public usb_model {
 protected:
  void start(bool fastboot) {
    bound_ = std::make_unique<transport_descriptors>(fastboot);
    driver_->bind(bound_->device());
    driver_->init();
    driver_->connect();
    fastboot_fd_ = listen_any(&fastboot_port_);
    adb_fd_ = listen_any(&adb_port_);
    bridge_ = std::make_unique<machine::usb_bridge>(host_.get(), fastboot_fd_, adb_fd_);
  }
  void TearDown() override {
    bridge_.reset();
    if (fastboot_fd_ >= 0) ::close(fastboot_fd_);
    if (adb_fd_ >= 0) ::close(adb_fd_);
    EXPECT_TRUE(controller_->violations().empty()) << controller_->violations().front();
    usb_model::TearDown();
    bound_.reset();
  }
  // Runs the machine until the client's part ends (at most 30 seconds).
  void run_with(const std::function<void()>& client_part) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      client_part();
      done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      bridge_->tick();
      driver_->process_events();
    }
    EXPECT_TRUE(done.load()) << "the client did not finish";
    t.join();
    for (int i = 0; i < 100; ++i) {
      bridge_->tick();
      driver_->process_events();
    }
  }
  std::unique_ptr<transport_descriptors> bound_;
  std::unique_ptr<machine::usb_bridge> bridge_;
  int fastboot_fd_ = -1, adb_fd_ = -1;
  uint16_t fastboot_port_ = 0, adb_port_ = 0;
};

TEST_F(bridge, FastbootCommandsAndADownloadInPiecesOfTheReceiveCap) {
  start(true);
  scripted_fastboot device(*driver_, 20u << 20);
  const uint32_t size = 20u << 20;
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 13 + (i >> 12));
  std::string version, data_answer, okay;
  run_with([&] {
    client c(fastboot_port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.handshake());
    c.message("getvar:version");
    version = c.reply();
    c.message("download:01400000");
    data_answer = c.reply();
    // Messages of 5, 7 and 8 MiB: the device sees pieces of the cap, not the messages.
    c.message(data.data(), 5u << 20);
    c.message(data.data() + (5u << 20), 7u << 20);
    c.message(data.data() + (12u << 20), 8u << 20);
    okay = c.reply();
  });
  EXPECT_EQ(version.substr(0, 7), "OKAY0.4");
  EXPECT_EQ(version.size(), 64u);
  EXPECT_EQ(data_answer, "DATA01400000");
  EXPECT_EQ(okay.substr(0, 4), "OKAY");
  EXPECT_EQ(device.commands, (std::vector<std::string>{"getvar:version", "download:01400000"}));
  EXPECT_EQ(device.download_pieces, (std::vector<uint32_t>{CAP, CAP, 4u << 20}));
  EXPECT_EQ(std::memcmp(device.download(), data.data(), size), 0);
  EXPECT_FALSE(bridge_->serving());
  EXPECT_EQ(host_->current(), usb_host::state::unplugged);
  EXPECT_EQ(driver_->count_device(DEVT_DISCONNECT), 1u);
}

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(bridge, AClientVanishingMidDownloadLeavesTheNextOneAFreshDevice) {
  start(true);
  size_t descriptors = open_descriptors();
  scripted_fastboot device(*driver_, 4u << 20);
  std::vector<uint8_t> data(1u << 20, 0x42);
  run_with([&] {
    client c(fastboot_port_);
    ASSERT_TRUE(c.handshake());
    c.message("download:00400000");
    EXPECT_EQ(c.reply(), "DATA00400000");
    c.message(data.data(), data.size());  // a quarter of it, then gone
  });
  EXPECT_FALSE(bridge_->serving());
  EXPECT_EQ(driver_->count_device(DEVT_DISCONNECT), 1u);
  EXPECT_TRUE(controller_->transfer_active(EP_OUT));  // the driver's download receive
  std::string answer;
  run_with([&] {
    client c(fastboot_port_);
    ASSERT_TRUE(c.handshake());
    c.message("getvar:version");
    answer = c.reply();
  });
  EXPECT_EQ(answer.substr(0, 7), "OKAY0.4");
  EXPECT_EQ(device.configurations, 2);
  EXPECT_EQ(driver_->count_device(DEVT_RESET), 2u);
  EXPECT_EQ(device.commands.back(), "getvar:version");
  EXPECT_EQ(open_descriptors(), descriptors);  // both connections closed
  EXPECT_EQ(host_->current(), usb_host::state::unplugged);
}

TEST_F(bridge, AdbHeadersAndPayloadsAreTransfersOfTheirOwn) {
  start(false);
  guest_buffer header(512), payload(4096), answer(4096);
  std::vector<uint32_t> received;
  int phase = 0;
  driver_->on_configured = [&](uint8_t) { driver_->receive(EP_OUT, header.data(), 512); };
  driver_->on_complete = [&](const completion& c) {
    if (c.endpoint != EP_OUT) return;
    received.push_back(c.requested - c.remaining);
    if (phase++ == 0) {
      driver_->receive(EP_OUT, payload.data(), 512);
      return;
    }
    // Answer with a header and a 512-byte payload, each its own send.
    static const char banner[] = "CNXN-answer-header-24by!";
    std::memcpy(answer.data(), banner, 24);
    uint32_t n = 512;
    std::memcpy(answer.data() + 12, &n, 4);
    driver_->send(EP_IN, answer.data(), 24);
    driver_->on_complete = [&](const completion& c2) {
      if (c2.endpoint == EP_IN && c2.requested == 24) {
        std::memset(answer.data() + 1024, 0x61, 512);
        driver_->send(EP_IN, answer.data() + 1024, 512);
      }
    };
  };
  std::vector<uint8_t> got;
  run_with([&] {
    client c(adb_port_);
    ASSERT_TRUE(c.ok());
    uint8_t h[24] = {'C', 'N', 'X', 'N', 0, 0, 0, 1, 0, 0, 4, 0, 7, 0, 0, 0};
    ASSERT_TRUE(c.send_all(h, 24));
    ASSERT_TRUE(c.send_all("host::\0", 7));
    got = c.receive(24 + 512);
  });
  EXPECT_EQ(received, (std::vector<uint32_t>{24, 7}));
  EXPECT_EQ(std::memcmp(header.data(), "CNXN", 4), 0);
  EXPECT_EQ(std::memcmp(payload.data(), "host::", 7), 0);
  ASSERT_EQ(got.size(), 24u + 512u);
  EXPECT_EQ(std::memcmp(got.data(), "CNXN-answer-", 12), 0);
  EXPECT_EQ(got[24], 0x61);
  EXPECT_EQ(got.back(), 0x61);
}

TEST_F(bridge, ClientsTheDeviceDoesNotServeAreLetGo) {
  struct case_t {
    const char* name;
    bool device_fastboot;
    bool client_fastboot;
    const char* handshake;
    const char* message;
  };
  const case_t cases[] = {
      {"fastboot client, ADB device", false, true, "FB01",
       "the device offers no fastboot interface (it serves adb)"},
      {"adb client, fastboot device", true, false, nullptr,
       "the device offers no adb interface (it serves fastboot)"},
      {"a handshake other than FB01", true, true, "FB02", "handshake is not FB01"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start(c.device_fastboot);
    bool closed = false;
    testing::internal::CaptureStderr();
    run_with([&] {
      client k(c.client_fastboot ? fastboot_port_ : adb_port_);
      if (c.handshake) {
        k.receive(c.device_fastboot ? 4 : 0);
        k.send_all(c.handshake, 4);
      }
      closed = k.closed();
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_FALSE(bridge_->serving());
    EXPECT_EQ(host_->current(), usb_host::state::unplugged);
  }
}

TEST_F(bridge, TheDeviceLeavingTheBusEndsTheClientsConnectionAfterItsAnswer) {
  start(true);
  scripted_fastboot device(*driver_, 4096);
  std::string answer;
  bool closed = false;
  auto leave = [&](const completion& c) {
    if (c.endpoint == EP_IN) driver_->disconnect();  // the answer went out: off the bus
  };
  std::function<void(const completion&)> engine = driver_->on_complete;
  driver_->on_complete = [&](const completion& c) {
    engine(c);
    if (c.endpoint == EP_OUT) driver_->on_complete = [&](const completion& c2) { leave(c2); };
  };
  run_with([&] {
    client k(fastboot_port_);
    ASSERT_TRUE(k.handshake());
    k.message("getvar:version");
    answer = k.reply();
    closed = k.closed();
  });
  EXPECT_EQ(answer.substr(0, 7), "OKAY0.4");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(bridge_->serving());
}

TEST_F(bridge, AnAnswerSentRightBeforeTheDeviceStopsReachesTheClient) {
  // The device sends its answer and at once ends every transfer and leaves the bus, with no
  // poll of the loader in between (an ADB reboot answers OKAY and stops the transport). The
  // host takes what the transfer offered when it was started, as a host polling a real bus
  // would have.
  start(false);
  controller_->set_bus_hook([this] { bridge_->tick(false); });
  guest_buffer header(512), answer(64);
  driver_->on_configured = [&](uint8_t) { driver_->receive(EP_OUT, header.data(), 512); };
  driver_->on_complete = [&](const completion& c) {
    if (c.endpoint != EP_OUT) return;
    std::memcpy(answer.data(), "OKAY-answer-header-24by!", 24);
    std::memset(answer.data() + 12, 0, 4);
    driver_->send(EP_IN, answer.data(), 24);
    driver_->disconnect();
  };
  std::vector<uint8_t> got;
  bool closed = false;
  run_with([&] {
    client c(adb_port_);
    uint8_t h[24] = {'O', 'P', 'E', 'N'};
    ASSERT_TRUE(c.send_all(h, 24));
    got = c.receive(24);
    closed = c.closed();
  });
  ASSERT_EQ(got.size(), 24u);
  EXPECT_EQ(std::memcmp(got.data(), "OKAY-answer-", 12), 0);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace usb_test
