/*
 * Gives one TCP client at a time access to the emulated USB device, copying bytes between its
 * socket and a bulk IN and a bulk OUT endpoint. tick drives everything: it accepts a client, plugs
 * the device, waits for it to be configured, then moves data both ways in bounded rounds until
 * nothing moves. The two protocols are framed differently, so each has its own reader for client
 * bytes, while device bytes share one path and one output queue. Helpers that hit a socket error
 * only mark the session gone, but end_session destroys it, so session_ has to be checked again
 * after each step that may end it.
 */
#include "machine/platform/usb_bridge.h"

#include "efi/bytes.h"
#include "efi/protocols.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace machine {

namespace {

constexpr uint8_t VENDOR_CLASS = 0xFF;
constexpr uint8_t ANDROID_SUBCLASS = 0x42;
constexpr uint8_t FASTBOOT_PROTOCOL = 3;
constexpr uint8_t ADB_PROTOCOL = 1;
// The room offered to the device for each fastboot answer.
constexpr size_t FASTBOOT_ANSWER = 64;
constexpr size_t ADB_HEADER = 24;
// The most one IN transfer asks for while an ADB payload is arriving; longer payloads take several
// transfers.
constexpr size_t ADB_PAYLOAD_PIECE = 1u << 20;
// The client's output waiting in the bridge beyond which no new IN transfer starts.
constexpr size_t CLIENT_BACKLOG = 4u << 20;
// Rounds of moving data in one tick, and how long the bridge must have been idle before a
// tick waits (1 ms) for the client instead of returning at once.
constexpr int ROUNDS_PER_TICK = 64;
constexpr uint64_t IDLE_BEFORE_WAIT_MS = 10;

// The monotonic clock, so that setting the system time cannot disturb the idle measurement.
uint64_t steady_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

using bytes::be64;
using bytes::le32;

// The size of a fastboot "DATA%08x" answer, or -1.
int64_t data_answer_size(const std::vector<uint8_t>& answer) {
  if (answer.size() < 12 || std::memcmp(answer.data(), "DATA", 4) != 0) return -1;
  // Eight hex digits, four bits each: "DATA00001000" gives 4096. The largest value, 0xFFFFFFFF,
  // stays positive in an int64_t, so -1 remains unambiguous.
  uint64_t v = 0;
  for (size_t i = 4; i < 12; ++i) {
    char c = static_cast<char>(answer[i]);
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = (v << 4) | uint64_t(d);
  }
  return static_cast<int64_t>(v);
}

const char* protocol_name(usb_bridge::protocol p) {
  return p == usb_bridge::protocol::fastboot ? "fastboot" : "adb";
}

}  // namespace

const uint32_t usb_bridge::FASTBOOT_RECEIVE_CAP = USB_FASTBOOT_READ_CAP;

// Everything known about one client connection. A new one is made for each accepted client, so the
// counters and partial headers of an earlier client cannot leak into the next.
struct usb_bridge::session {
  protocol kind = protocol::fastboot;
  // Closed by end_session or the bridge's destructor; the struct does not close it itself.
  int fd = -1;
  bool running = false;
  bool gone = false;  // the client closed or broke its connection
  uint8_t in_endpoint = 0;
  uint8_t out_endpoint = 0;
  // Output queued for the client. The first to_client_sent bytes have already gone to the socket,
  // so a partial send only moves that offset.
  std::vector<uint8_t> to_client;
  size_t to_client_sent = 0;
  // Client to device.
  uint8_t handshake[4] = {};
  size_t handshake_got = 0;
  // Collects a header that may arrive in pieces over several ticks. Fastboot uses the first 8
  // bytes for a message length, ADB all 24.
  uint8_t header[ADB_HEADER] = {};
  size_t header_got = 0;
  uint64_t message_left = 0;  // fastboot: bytes of the client's message not yet read
  uint64_t data_left = 0;     // fastboot: download bytes not yet given to an OUT transfer
  bool data_piece = false;    // fastboot: the OUT transfer carries download data
  uint64_t payload_next = 0;  // adb: the payload that follows the header being sent
  uint64_t payload_left = 0;  // adb: payload bytes not yet read from the client
  // Device to client (adb).
  bool in_payload = false;
  // Payload bytes the device still has to send before its next ADB header.
  uint64_t in_payload_left = 0;
};

// The host and the listening sockets are borrowed: the destructor closes neither. A negative
// listener is skipped when accepting.
usb_bridge::usb_bridge(usb_host* host, int fastboot_listener, int adb_listener)
    : host_(host), listeners_{fastboot_listener, adb_listener}, idle_since_(steady_ms()) {}

usb_bridge::~usb_bridge() {
  if (session_) {
    ::close(session_->fd);
    host_->unplug();
  }
}

// Takes a client only when no session exists; others stay in the listen backlog until then. The
// fastboot listener is tried first.
bool usb_bridge::accept_client() {
  if (session_) return false;
  for (int k = 0; k < 2; ++k) {
    if (listeners_[k] < 0) continue;
    int fd = accept4(listeners_[k], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // Answers are small and the client waits for each one, so they should not be held back to be
    // merged with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    session_ = std::make_unique<session>();
    session_->kind = k == 0 ? protocol::fastboot : protocol::adb;
    session_->fd = fd;
    // Each client starts with a fresh unplug and plug; its data is not touched until the host
    // reports the device as configured.
    host_->unplug();
    host_->plug();
    return true;
  }
  return false;
}

// Closes the client and unplugs the device. The session is destroyed here, so a caller holding a
// reference to it must return without using it. An empty reason ends it silently.
void usb_bridge::end_session(const std::string& why) {
  if (!session_) return;
  // A client that comes back again and again (an adb server retrying) is told once.
  if (!why.empty() && why != last_message_)
    std::fprintf(stderr, "vantorel-vm: usb: %s\n", why.c_str());
  if (!why.empty()) last_message_ = why;
  // One last non-blocking attempt, so that an answer already queued can still reach the client. It
  // needs session_, hence comes before the reset.
  if (!session_->gone) flush_client();
  ::close(session_->fd);
  session_.reset();
  host_->unplug();
}

// Returns the number of bytes read, 0 when nothing is available now, or -1 once the client is
// gone. A zero-length request returns before recv, whose 0 would otherwise be taken for a closed
// connection.
long usb_bridge::receive(uint8_t* buffer, size_t n) {
  if (session_->gone || n == 0) return session_->gone ? -1 : 0;
  ssize_t got = recv(session_->fd, buffer, n, MSG_DONTWAIT);
  if (got > 0) return got;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  session_->gone = true;
  return -1;
}

// Sends queued output until the socket would block; true if any bytes left. MSG_NOSIGNAL turns a
// broken connection into an error instead of a SIGPIPE that would end the process.
bool usb_bridge::flush_client() {
  session& s = *session_;
  bool progress = false;
  while (s.to_client_sent < s.to_client.size()) {
    ssize_t n = send(s.fd, s.to_client.data() + s.to_client_sent,
                     s.to_client.size() - s.to_client_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      s.to_client_sent += static_cast<size_t>(n);
      progress = true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    // Only marked, not ended, so the references held by this method and its callers stay valid;
    // tick ends the session later.
    s.gone = true;
    break;
  }
  if (s.to_client_sent == s.to_client.size()) {
    s.to_client.clear();
    s.to_client_sent = 0;
  }
  return progress;
}

// Finds the protocol's interface and its bulk endpoints once the device is configured. On false
// the session has already been ended.
bool usb_bridge::start_running() {
  session& s = *session_;
  bool fastboot = s.kind == protocol::fastboot;
  const usb_interface_info* i = host_->find_interface(VENDOR_CLASS, ANDROID_SUBCLASS,
                                                      fastboot ? FASTBOOT_PROTOCOL : ADB_PROTOCOL);
  if (!i) {
    // Looked up only to make the message more helpful: the device may be serving the other
    // protocol.
    bool other = host_->find_interface(VENDOR_CLASS, ANDROID_SUBCLASS,
                                       fastboot ? ADB_PROTOCOL : FASTBOOT_PROTOCOL) != nullptr;
    end_session(std::string("the device offers no ") + protocol_name(s.kind) + " interface" +
                (other ? std::string(" (it serves ") + (fastboot ? "adb" : "fastboot") + ")" : "") +
                "; the client's connection is closed");
    return false;
  }
  for (const usb_endpoint_info& e : i->endpoints) {
    // The low two attribute bits give the transfer type, 2 being bulk, and bit 7 of the address
    // gives the direction: 0x81 is IN, 0x01 is OUT. The first of each direction is kept; 0 means
    // not found yet.
    if ((e.attributes & 3) != 2) continue;
    if ((e.address & 0x80) && !s.in_endpoint) s.in_endpoint = e.address;
    if (!(e.address & 0x80) && !s.out_endpoint) s.out_endpoint = e.address;
  }
  if (!s.in_endpoint || !s.out_endpoint) {
    end_session(std::string("the device's ") + protocol_name(s.kind) +
                " interface has no bulk IN and OUT endpoints; the client's connection is closed");
    return false;
  }
  s.running = true;
  // The greeting goes into the queue before any answer, so it is the first thing the client reads.
  if (fastboot) s.to_client.insert(s.to_client.end(), {'F', 'B', '0', '1'});
  return true;
}

// Queues a finished IN transfer for the client and starts the next one. It may end the session,
// and then still returns true.
bool usb_bridge::device_to_client() {
  session& s = *session_;
  bool progress = false;
  usb_transfer_status st = host_->in_status();
  if (st == usb_transfer_status::done) {
    const std::vector<uint8_t>& d = host_->in_data();
    if (s.kind == protocol::fastboot) {
      // Each answer is preceded by its length as 8 big-endian bytes: a 4-byte "OKAY" is sent as
      // seven zero bytes, a 4, then the text.
      for (int i = 7; i >= 0; --i)
        s.to_client.push_back(static_cast<uint8_t>(uint64_t(d.size()) >> (8 * i)));
      s.to_client.insert(s.to_client.end(), d.begin(), d.end());
      int64_t size = data_answer_size(d);
      // A DATA answer opens the download phase: that many of the client's next bytes are handled
      // as download data instead of commands.
      if (size >= 0) s.data_left = static_cast<uint64_t>(size);
    } else {
      s.to_client.insert(s.to_client.end(), d.begin(), d.end());
      if (!s.in_payload) {
        // The payload length is the little-endian word at offset 12 of the header. A length of 5
        // makes the next IN transfer ask for 5 bytes; 0 means another header follows.
        if (d.size() == ADB_HEADER) {
          s.in_payload_left = le32(d.data() + 12);
          s.in_payload = s.in_payload_left > 0;
        }
      } else {
        // Limited to what is left, so an oversized transfer cannot wrap the unsigned counter.
        s.in_payload_left -= std::min<uint64_t>(d.size(), s.in_payload_left);
        s.in_payload = s.in_payload_left > 0;
      }
    }
    host_->in_reset();
    progress = true;
  } else if (st != usb_transfer_status::idle && st != usb_transfer_status::pending) {
    end_session(std::string("bulk IN from the device failed (") + usb_transfer_status_name(st) +
                "); the client's connection is closed");
    return true;
  }
  // A client that reads slowly holds the device back here, which keeps the queue from growing
  // without limit.
  if (host_->in_status() == usb_transfer_status::idle &&
      s.to_client.size() - s.to_client_sent < CLIENT_BACKLOG) {
    size_t room = FASTBOOT_ANSWER;
    if (s.kind == protocol::adb) {
      // A 2.5 MiB payload is asked for as 1 MiB, 1 MiB and 0.5 MiB.
      room = s.in_payload
                 ? static_cast<size_t>(std::min<uint64_t>(s.in_payload_left, ADB_PAYLOAD_PIECE))
                 : ADB_HEADER;
    }
    host_->in_begin(s.in_endpoint, room);
  }
  return progress;
}

// The client's fastboot messages: commands one OUT transfer each, download data in OUT
// transfers of at most the receive cap.
bool usb_bridge::fastboot_from_client() {
  session& s = *session_;
  bool progress = false;
  // The client's greeting must be complete before any message is read; it may arrive in several
  // pieces.
  if (s.handshake_got < 4) {
    long n = receive(s.handshake + s.handshake_got, 4 - s.handshake_got);
    if (n <= 0) return false;
    s.handshake_got += static_cast<size_t>(n);
    progress = true;
    if (s.handshake_got < 4) return true;
    if (std::memcmp(s.handshake, "FB01", 4) != 0) {
      // Marking the client gone first makes end_session skip its final flush.
      s.gone = true;
      end_session("the fastboot client's handshake is not FB01; its connection is closed");
      return true;
    }
  }
  // Reads the next message's 8-byte length; false until it is complete.
  auto read_header = [&]() {
    long n = receive(s.header + s.header_got, 8 - s.header_got);
    if (n <= 0) return false;
    s.header_got += static_cast<size_t>(n);
    progress = true;
    if (s.header_got < 8) return false;
    s.message_left = be64(s.header);
    s.header_got = 0;
    return true;
  };
  for (int round = 0; round < ROUNDS_PER_TICK && !s.gone; ++round) {
    usb_transfer_status st = host_->out_status();
    if (st == usb_transfer_status::pending) {
      // A pending transfer that wants no more bytes can only be finished by the device.
      if (host_->out_wanted() == 0) break;  // all handed in: the device is taking it
      if (s.message_left == 0) {
        // Download data goes on in the client's next message.
        if (!s.data_piece || !read_header()) break;
        continue;
      }
      size_t room = 0;
      uint8_t* buffer = host_->out_buffer(&room);
      if (room == 0) break;
      // Read straight into the transfer's buffer, but never past the current message, since the
      // next bytes in the stream are another message's length.
      long n = receive(buffer, static_cast<size_t>(std::min<uint64_t>(room, s.message_left)));
      if (n <= 0) break;
      host_->out_commit(static_cast<size_t>(n));
      s.message_left -= static_cast<uint64_t>(n);
      progress = true;
      continue;
    }
    if (st != usb_transfer_status::idle && st != usb_transfer_status::done) {
      end_session(std::string("bulk OUT to the device failed (") + usb_transfer_status_name(st) +
                  "); the client's connection is closed");
      return true;
    }
    host_->out_reset();
    uint64_t piece = 0;
    if (s.data_left > 0) {
      piece = std::min<uint64_t>(FASTBOOT_RECEIVE_CAP, s.data_left);
      // Counted off when the transfer starts, not when its bytes arrive; a download above the cap
      // continues with a further transfer once this one is done.
      s.data_left -= piece;
      s.data_piece = true;
    } else if (s.message_left > 0) {
      // message_left is not reduced here: the reads into the transfer's buffer do that.
      piece = std::min<uint64_t>(FASTBOOT_RECEIVE_CAP, s.message_left);
      s.data_piece = false;
    } else {
      if (!read_header()) break;
      if (s.message_left > 0 || s.data_left > 0) continue;
      s.data_piece = false;  // an empty message: a zero-length packet
    }
    host_->out_begin(s.out_endpoint, piece);
    progress = true;
  }
  return progress;
}

// The client's ADB messages: the header and the payload each one OUT transfer.
bool usb_bridge::adb_from_client() {
  session& s = *session_;
  bool progress = false;
  for (int round = 0; round < ROUNDS_PER_TICK && !s.gone; ++round) {
    usb_transfer_status st = host_->out_status();
    if (st == usb_transfer_status::pending) {
      // With no payload left to read, the pending transfer is a header or a fully supplied
      // payload, so there is only the device to wait for.
      if (host_->out_wanted() == 0 || s.payload_left == 0) break;
      size_t room = 0;
      uint8_t* buffer = host_->out_buffer(&room);
      if (room == 0) break;
      long n = receive(buffer, static_cast<size_t>(std::min<uint64_t>(room, s.payload_left)));
      if (n <= 0) break;
      host_->out_commit(static_cast<size_t>(n));
      s.payload_left -= static_cast<uint64_t>(n);
      progress = true;
      continue;
    }
    if (st != usb_transfer_status::idle && st != usb_transfer_status::done) {
      end_session(std::string("bulk OUT to the device failed (") + usb_transfer_status_name(st) +
                  "); the client's connection is closed");
      return true;
    }
    host_->out_reset();
    // The payload gets its own transfer, begun only after the one carrying its header has
    // finished.
    if (s.payload_next > 0) {
      host_->out_begin(s.out_endpoint, s.payload_next);
      s.payload_left = s.payload_next;
      s.payload_next = 0;
      progress = true;
      continue;
    }
    long n = receive(s.header + s.header_got, ADB_HEADER - s.header_got);
    if (n <= 0) break;
    s.header_got += static_cast<size_t>(n);
    progress = true;
    // No transfer is started for a partial header; the bytes stay in the session until a later
    // tick brings the rest.
    if (s.header_got < ADB_HEADER) break;
    s.header_got = 0;
    host_->out_begin(s.out_endpoint, ADB_HEADER);
    size_t room = 0;
    uint8_t* buffer = host_->out_buffer(&room);
    std::memcpy(buffer, s.header, ADB_HEADER);
    host_->out_commit(ADB_HEADER);
    // Header bytes 12 to 15 of 05 00 00 00 announce a 5-byte payload. With 0, the next round goes
    // straight to another header.
    s.payload_next = le32(s.header + 12);
  }
  return progress;
}

bool usb_bridge::client_to_device() {
  return session_->kind == protocol::fastboot ? fastboot_from_client() : adb_from_client();
}

// Runs the bridge until nothing moves or the rounds are used up, and returns whether anything
// progressed. may_wait permits a short sleep when idle; the bus hook passes false.
bool usb_bridge::tick(bool may_wait) {
  bool progress = accept_client();
  for (int round = 0; round < ROUNDS_PER_TICK; ++round) {
    // Runs without a client too, so the host side keeps advancing between sessions.
    bool moved = host_->tick();
    if (!session_) {
      progress |= moved;
      break;
    }
    session& s = *session_;
    if (!s.running) {
      usb_host::state st = host_->current();
      if (st == usb_host::state::failed) {
        end_session("the device did not enumerate (" + host_->failure() +
                    "); the client's connection is closed");
        return true;
      }
      if (st != usb_host::state::configured) {
        // Until the device is there, the client's bytes wait in its connection; a client
        // that leaves meanwhile is let go.
        char probe;
        // Peeking leaves the byte in the socket for the real reader. A result of 0 means the
        // client closed; an error such as no data yet is ignored.
        if (recv(s.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) end_session("");
        progress |= moved;
        break;
      }
      if (!start_running()) return true;
      moved = true;
    }
    if (!session_) break;
    if (host_->current() != usb_host::state::configured) {
      end_session("");  // the device left the bus: the client sees its connection end
      return true;
    }
    moved |= device_to_client();
    // The step before may have destroyed the session, which would leave s dangling; from here on
    // only session_ is tested.
    if (session_) moved |= flush_client();
    if (session_) moved |= client_to_device();
    // A second pass within the round lets the device take what was just handed over, and its
    // answer leave, without waiting for the next round.
    if (session_) moved |= host_->tick();
    if (session_) moved |= device_to_client();
    if (session_) moved |= flush_client();
    if (session_ && session_->gone) {
      end_session("");
      return true;
    }
    progress |= moved;
    if (!moved || !session_) break;
  }
  uint64_t now = steady_ms();
  if (progress) {
    // With the last progress at 1000 ms, waiting is allowed from 1011 ms on.
    idle_since_ = now;
  } else if (may_wait && now - idle_since_ > IDLE_BEFORE_WAIT_MS) {
    // Nothing to do for a while: wait a moment for the client instead of spinning.
    pollfd waits[2];
    nfds_t count = 0;
    if (session_) {
      short events = POLLIN;
      // Asked for only while output is queued: an idle socket is nearly always writable, and poll
      // would then return at once.
      if (!session_->to_client.empty()) events |= POLLOUT;
      waits[count++] = {session_->fd, events, 0};
    } else {
      for (int fd : listeners_) {
        if (fd >= 0) waits[count++] = {fd, POLLIN, 0};
      }
    }
    if (count > 0) poll(waits, count, 1);
  }
  return progress;
}

// ---- the platform hooks ----

namespace {

// The hooks' state: the host listening sockets (fastboot, adb), opened in the parent and
// inherited by every boot, and the bridge of this boot (none outside install/uninstall).
struct bridge_hooks {
  int listeners[2] = {-1, -1};
  std::unique_ptr<usb_bridge> bridge;
};

// One instance per process, created at first use.
bridge_hooks& hooks() {
  static bridge_hooks state;
  return state;
}

// Returns a listening socket, or -1 with the reason in error. It is non-blocking, so accept_client
// returns at once when nobody has connected.
int open_listener(const config& settings, uint16_t port, std::string* error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Text that is not a dotted IPv4 address, such as a host name, falls back to loopback.
  if (inet_pton(AF_INET, settings.bind_address.c_str(), &address.sin_addr) != 1)
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0) {
    *error = "usb: cannot listen on " + settings.bind_address + ":" + std::to_string(port) + ": " +
             std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// With USB switched off this succeeds and opens nothing, and usb_bridge_install then creates no
// bridge.
bool usb_bridge_open_listeners(const config& settings, std::string* error) {
  if (!settings.usb) return true;
  uint16_t ports[2] = {settings.usb_fastboot_port, settings.usb_adb_port};
  for (int k = 0; k < 2; ++k) {
    int& listener = hooks().listeners[k];
    // A socket that is already open is kept, so a repeated call opens only what is still absent.
    if (listener >= 0) continue;
    listener = open_listener(settings, ports[k], error);
    if (listener < 0) return false;
  }
  std::fprintf(stderr,
               "vantorel-vm: usb: the loader serves USB first; fastboot over USB on tcp:%s:%u, "
               "adb over USB on tcp:%s:%u\n",
               settings.bind_address.c_str(), settings.usb_fastboot_port,
               settings.bind_address.c_str(), settings.usb_adb_port);
  return true;
}

void usb_bridge_install(EFI_SYSTEM_TABLE* system_table) {
  (void)system_table;
  usb_host* host = usb_host_instance();
  bridge_hooks& h = hooks();
  if (!host || (h.listeners[0] < 0 && h.listeners[1] < 0)) return;
  h.bridge = std::make_unique<usb_bridge>(host, h.listeners[0], h.listeners[1]);
  if (dw3_controller* controller = dw3_instance()) {
    usb_bridge* bridge = h.bridge.get();
    // The hook holds a plain pointer to the bridge, so it must not outlive it. It passes false so
    // that a tick made from the controller never sleeps.
    controller->set_bus_hook([bridge] { bridge->tick(false); });
  }
}

void usb_bridge_uninstall(EFI_SYSTEM_TABLE* system_table) {
  (void)system_table;
  // The hook is removed before the bridge is destroyed; in the other order the controller could
  // call into a freed object.
  if (dw3_controller* controller = dw3_instance()) controller->set_bus_hook(nullptr);
  hooks().bridge.reset();
}

void usb_bridge_tick() {
  if (hooks().bridge) hooks().bridge->tick();
}

}  // namespace machine
