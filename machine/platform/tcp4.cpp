#include "machine/platform/tcp4.h"

#include "runtime/runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

namespace machine {
namespace {

EFI_GUID tcp4_service_binding_guid = EFI_TCP4_SERVICE_BINDING_PROTOCOL;
EFI_GUID tcp4_protocol_guid = EFI_TCP4_PROTOCOL;

constexpr uint32_t SIGNATURE = 0x34504354;  // "TCP4"
constexpr size_t RECEIVE_BUFFER = 256 * 1024;
// How long a poll or tick with nothing to do waits for the host sockets (ms). The waits
// end at once when a socket becomes ready, so this bounds only how often an idle loader
// runs its loop.
constexpr int IDLE_WAIT_MS = 10;

enum class kind { unconfigured, listener, connection, dead };

struct instance {
  EFI_TCP4 protocol;  // first: the interface pointer is the instance
  uint32_t signature = SIGNATURE;
  EFI_HANDLE handle = nullptr;
  kind state = kind::unconfigured;
  bool accepted = false;  // made by Accept: reclaimed when it is reset
  EFI_TCP4_CONFIG_DATA config = {};
  uint16_t loader_port = 0;
  int listen_fd = -1;  // borrowed from the listener table
  int fd = -1;
  EFI_TCP4_LISTEN_TOKEN* accept_token = nullptr;
  std::deque<EFI_TCP4_IO_TOKEN*> rx;
  std::deque<EFI_TCP4_IO_TOKEN*> tx;
  size_t tx_sent = 0;  // bytes of tx.front() already on the socket
  EFI_TCP4_CLOSE_TOKEN* close_token = nullptr;
  bool peer_closed = false;
  bool peer_reset = false;
  bool fin_delivered = false;
  std::vector<uint8_t> rx_buffer;
  size_t rx_begin = 0;
  size_t rx_end = 0;
  // Fault injection (VANTOREL_TCP_FAULTS): the connection is cut once this many bytes
  // went from the host to the loader (rx) or from the loader to the host (tx).
  bool cut_rx = false;
  bool cut_tx = false;
  uint64_t cut_after = 0;
  uint64_t received = 0;  // bytes handed to the loader
  uint64_t sent = 0;      // bytes put on the host socket
};

struct stack_state {
  EFI_BOOT_SERVICES* boot_services = nullptr;
  EFI_HANDLE binding_handle = nullptr;
  EFI_SERVICE_BINDING binding = {};
  std::vector<instance*> instances;
  std::vector<instance*> graveyard;  // uninstalled, freed once no call can be on them
  int depth = 0;                     // calls into the stack in progress (nested by notifies)
  // Fault injection: one entry per accepted connection, in order.
  bool faults_read = false;
  std::vector<std::string> faults;
  size_t connections = 0;
  // Host listening sockets by loader port; opened in the parent, inherited by every boot
  // (uninstall keeps them).
  std::map<uint16_t, int> listeners;
  // Where the host reaches each loader port ("127.0.0.1:15554"), known with the listeners.
  std::map<uint16_t, std::string> host_addresses;
};

stack_state& stack() {
  static stack_state state;
  return state;
}

instance* from_protocol(EFI_TCP4* protocol) {
  if (protocol == nullptr) return nullptr;
  auto* inst = reinterpret_cast<instance*>(protocol);
  if (inst->signature != SIGNATURE) return nullptr;
  return inst;
}

in_addr bind_address(const config& settings) {
  in_addr address{};
  if (inet_pton(AF_INET, settings.bind_address.c_str(), &address) != 1) {
    address.s_addr = htonl(INADDR_LOOPBACK);
  }
  return address;
}

int open_listener(const config& settings, uint16_t loader_port, std::string* error) {
  uint16_t host_port = tcp4_host_port(settings, loader_port);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(host_port);
  address.sin_addr = bind_address(settings);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0) {
    if (error) {
      *error = "cannot listen on " + settings.bind_address + ":" + std::to_string(host_port) +
               ": " + strerror(errno);
    }
    close(fd);
    return -1;
  }
  return fd;
}

int listener_for(uint16_t loader_port) {
  auto& table = stack().listeners;
  auto found = table.find(loader_port);
  if (found != table.end()) return found->second;
  std::string error;
  int fd = open_listener(current_config(), loader_port, &error);
  if (fd < 0) {
    fprintf(stderr, "vantorel-vm: tcp: %s\n", error.c_str());
    return -1;
  }
  table[loader_port] = fd;
  return fd;
}

void drop_connection(instance* inst) {
  if (inst->fd >= 0) close(inst->fd);
  inst->fd = -1;
  inst->rx.clear();
  inst->tx.clear();
  inst->tx_sent = 0;
  inst->close_token = nullptr;
  inst->rx_begin = inst->rx_end = 0;
}

// Takes an instance out of the registry and drops its receive buffer; the record itself is
// freed when the outermost call into the stack returns (see reap), because the call that
// signalled the notify function that retired it may still be running.
void retire(instance* inst) {
  auto& s = stack();
  if (inst->state == kind::dead) return;
  drop_connection(inst);
  inst->accept_token = nullptr;
  inst->state = kind::dead;
  std::vector<uint8_t>().swap(inst->rx_buffer);
  s.boot_services->UninstallProtocolInterface(inst->handle, &tcp4_protocol_guid, &inst->protocol);
  for (auto it = s.instances.begin(); it != s.instances.end(); ++it) {
    if (*it == inst) {
      s.instances.erase(it);
      break;
    }
  }
  s.graveyard.push_back(inst);
}

// Frees the retired instances. Only when no call into the stack is in progress: a notify
// function run from inside a call may retire the very instance that call works on.
void reap() {
  auto& s = stack();
  for (instance* inst : s.graveyard) delete inst;
  s.graveyard.clear();
}

// Marks one call into the stack; the outermost one reaps on its way out.
struct stack_call {
  stack_call() { ++stack().depth; }
  ~stack_call() {
    if (--stack().depth == 0 && !stack().graveyard.empty()) reap();
  }
  stack_call(const stack_call&) = delete;
  stack_call& operator=(const stack_call&) = delete;
};

// ---- fault injection ----

// VANTOREL_TCP_FAULTS: comma-separated entries, one per accepted connection in the order
// of acceptance: "rx:N" cuts the connection once N bytes came from the host, "tx:N" once
// N bytes went to the host, "-" leaves it alone. Connections past the list are left alone.
void arm_fault(instance* conn) {
  auto& s = stack();
  if (!s.faults_read) {
    s.faults_read = true;
    const char* text = getenv("VANTOREL_TCP_FAULTS");
    std::string list = text ? text : "";
    size_t at = 0;
    while (!list.empty() && at <= list.size()) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      s.faults.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  }
  size_t index = s.connections++;
  if (index >= s.faults.size()) return;
  const std::string& entry = s.faults[index];
  if (entry.size() < 4 || entry[2] != ':') return;
  char* end = nullptr;
  unsigned long long n = strtoull(entry.c_str() + 3, &end, 10);
  if (end == entry.c_str() + 3 || *end != 0) return;
  conn->cut_rx = entry.compare(0, 2, "rx") == 0;
  conn->cut_tx = entry.compare(0, 2, "tx") == 0;
  conn->cut_after = n;
  if (conn->cut_rx || conn->cut_tx) {
    fprintf(stderr, "vantorel-vm: tcp: connection %zu is cut after %llu bytes %s\n", index + 1, n,
            conn->cut_rx ? "from the host" : "to the host");
  }
}

// Resets the host socket (the host sees RST), as a host that vanished would leave it.
void reset_socket(instance* inst) {
  if (inst->fd >= 0) {
    linger abort_on_close{1, 0};
    setsockopt(inst->fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
    close(inst->fd);
  }
  inst->fd = -1;
}

// The injected cut: the host socket is reset and the loader sees a reset connection.
void cut(instance* inst) {
  reset_socket(inst);
  inst->peer_closed = true;
  inst->peer_reset = true;
  inst->rx_begin = inst->rx_end = 0;
}

void signal_all(const std::vector<EFI_EVENT>& events) {
  for (EFI_EVENT event : events) {
    if (event != nullptr) stack().boot_services->SignalEvent(event);
  }
}

size_t transmit_length(const EFI_TCP4_IO_TOKEN* token) {
  size_t total = 0;
  const EFI_TCP4_TRANSMIT_DATA* data = token->Packet.TxData;
  for (UINT32 i = 0; i < data->FragmentCount; i++) total += data->FragmentTable[i].FragmentLength;
  return total;
}

// One send to the host socket, at most the bytes an injected tx cut still lets through;
// the cut itself when none are left. The result as send's.
ssize_t send_some(instance* inst, const void* bytes, size_t length) {
  if (inst->cut_tx && inst->sent + length > inst->cut_after) {
    length = size_t(inst->cut_after - inst->sent);
    if (length == 0) {
      cut(inst);
      errno = ECONNRESET;
      return -1;
    }
  }
  ssize_t sent = send(inst->fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent > 0) inst->sent += uint64_t(sent);
  return sent;
}

// Sends what the socket takes of the queued transmits. Finished tokens go to *done.
void push_transmits(instance* inst, std::vector<EFI_EVENT>* done) {
  while (!inst->tx.empty()) {
    EFI_TCP4_IO_TOKEN* token = inst->tx.front();
    EFI_TCP4_TRANSMIT_DATA* data = token->Packet.TxData;
    size_t total = transmit_length(token);
    if (inst->fd < 0) {
      // The connection was reset: nothing more goes out.
      token->CompletionToken.Status = EFI_CONNECTION_RESET;
      inst->tx.pop_front();
      inst->tx_sent = 0;
      done->push_back(token->CompletionToken.Event);
      continue;
    }
    // Walk to the fragment holding the next unsent byte.
    size_t skip = inst->tx_sent;
    UINT32 index = 0;
    while (index < data->FragmentCount && skip >= data->FragmentTable[index].FragmentLength) {
      skip -= data->FragmentTable[index].FragmentLength;
      index++;
    }
    if (index < data->FragmentCount) {
      const auto* bytes = static_cast<const uint8_t*>(data->FragmentTable[index].FragmentBuffer);
      ssize_t sent =
          send_some(inst, bytes + skip, data->FragmentTable[index].FragmentLength - skip);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        inst->peer_reset = true;
        inst->peer_closed = true;
        token->CompletionToken.Status = EFI_CONNECTION_RESET;
        inst->tx.pop_front();
        inst->tx_sent = 0;
        done->push_back(token->CompletionToken.Event);
        continue;
      }
      inst->tx_sent += static_cast<size_t>(sent);
    }
    if (inst->tx_sent >= total) {
      token->CompletionToken.Status = EFI_SUCCESS;
      inst->tx.pop_front();
      inst->tx_sent = 0;
      done->push_back(token->CompletionToken.Event);
    }
  }
}

// Hands buffered and newly arrived bytes to the posted receive tokens, in order.
bool pull_receives(instance* inst, std::vector<EFI_EVENT>* done) {
  bool progress = false;
  while (!inst->rx.empty()) {
    if (inst->rx_begin == inst->rx_end && !inst->peer_closed && inst->fd >= 0) {
      inst->rx_begin = inst->rx_end = 0;
      ssize_t got = recv(inst->fd, inst->rx_buffer.data(), inst->rx_buffer.size(), MSG_DONTWAIT);
      if (got > 0) {
        inst->rx_end = static_cast<size_t>(got);
      } else if (got == 0) {
        inst->peer_closed = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        inst->peer_closed = true;
        inst->peer_reset = true;
      } else {
        return progress;
      }
    }
    EFI_TCP4_IO_TOKEN* token = inst->rx.front();
    if (inst->rx_begin < inst->rx_end) {
      EFI_TCP4_RECEIVE_DATA* data = token->Packet.RxData;
      size_t want = data->FragmentTable[0].FragmentLength;
      size_t n = std::min(want, inst->rx_end - inst->rx_begin);
      if (inst->cut_rx) n = size_t(std::min<uint64_t>(n, inst->cut_after - inst->received));
      if (n == 0) {
        // An injected rx cut: the host's later bytes never arrive.
        cut(inst);
        continue;
      }
      memcpy(data->FragmentTable[0].FragmentBuffer, inst->rx_buffer.data() + inst->rx_begin, n);
      inst->rx_begin += n;
      inst->received += n;
      data->DataLength = static_cast<UINT32>(n);
      data->FragmentTable[0].FragmentLength = static_cast<UINT32>(n);
      data->FragmentCount = 1;
      token->CompletionToken.Status = EFI_SUCCESS;
      inst->rx.pop_front();
      done->push_back(token->CompletionToken.Event);
      progress = true;
      continue;
    }
    if (inst->peer_closed && !inst->fin_delivered) {
      // The peer is gone and nothing is buffered: the first waiting token learns it; the
      // others stay posted until the connection is closed or reset.
      token->CompletionToken.Status = inst->peer_reset ? EFI_CONNECTION_RESET : EFI_CONNECTION_FIN;
      inst->fin_delivered = true;
      inst->rx.pop_front();
      done->push_back(token->CompletionToken.Event);
      progress = true;
    }
    return progress;
  }
  return progress;
}

// ---- EFI_TCP4 ----

EFI_STATUS EFIAPI tcp4_get_mode_data(EFI_TCP4* self, EFI_TCP4_CONNECTION_STATE* tcp_state,
                                     EFI_TCP4_CONFIG_DATA* config_data, EFI_IP4_MODE_DATA* ip4,
                                     EFI_MANAGED_NETWORK_CONFIG_DATA* mnp,
                                     EFI_SIMPLE_NETWORK_MODE* snp) {
  (void)mnp;
  (void)snp;
  instance* inst = from_protocol(self);
  if (inst == nullptr) return EFI_INVALID_PARAMETER;
  in_addr address = bind_address(current_config());
  if (tcp_state != nullptr) {
    switch (inst->state) {
      case kind::listener:
        *tcp_state = Tcp4StateListen;
        break;
      case kind::connection:
        *tcp_state = inst->peer_closed ? Tcp4StateCloseWait : Tcp4StateEstablished;
        break;
      default:
        *tcp_state = Tcp4StateClosed;
        break;
    }
  }
  if (config_data != nullptr) {
    *config_data = inst->config;
    memcpy(&config_data->AccessPoint.StationAddress, &address, 4);
  }
  if (ip4 != nullptr) {
    memset(ip4, 0, sizeof(*ip4));
    ip4->IsStarted = TRUE;
    ip4->IsConfigured = TRUE;
    ip4->MaxPacketSize = 1500;
    memcpy(&ip4->ConfigData.StationAddress, &address, 4);
    ip4->ConfigData.SubnetMask.Addr[0] = 255;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI tcp4_configure(EFI_TCP4* self, EFI_TCP4_CONFIG_DATA* config_data) {
  stack_call call;
  instance* inst = from_protocol(self);
  if (inst == nullptr || inst->state == kind::dead) return EFI_INVALID_PARAMETER;
  if (config_data == nullptr) {
    // Reset: pending tokens are dropped. An instance made by Accept is reclaimed, so that a
    // host reconnecting again and again does not fill the handle registry.
    if (inst->accepted) {
      retire(inst);
      return EFI_SUCCESS;
    }
    drop_connection(inst);
    inst->accept_token = nullptr;
    inst->state = kind::unconfigured;
    return EFI_SUCCESS;
  }
  if (inst->state != kind::unconfigured) return EFI_ACCESS_DENIED;
  if (config_data->AccessPoint.ActiveFlag) return EFI_UNSUPPORTED;  // no outgoing connections
  int fd = listener_for(config_data->AccessPoint.StationPort);
  if (fd < 0) return EFI_DEVICE_ERROR;
  inst->config = *config_data;
  inst->config.ControlOption = nullptr;
  inst->loader_port = config_data->AccessPoint.StationPort;
  inst->listen_fd = fd;
  inst->state = kind::listener;
  // The loader's console names its own port; beside it, where the host connects.
  auto host = stack().host_addresses.find(inst->loader_port);
  if (host != stack().host_addresses.end())
    rt::console_printf("vantorel-vm: the loader's TCP port %u is host tcp:%s\n",
                       unsigned(inst->loader_port), host->second.c_str());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI tcp4_routes(EFI_TCP4*, BOOLEAN, EFI_IPv4_ADDRESS*, EFI_IPv4_ADDRESS*,
                              EFI_IPv4_ADDRESS*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI tcp4_connect(EFI_TCP4*, EFI_TCP4_CONNECTION_TOKEN*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI tcp4_accept(EFI_TCP4* self, EFI_TCP4_LISTEN_TOKEN* token) {
  stack_call call;
  instance* inst = from_protocol(self);
  if (inst == nullptr || token == nullptr || token->CompletionToken.Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (inst->state != kind::listener) return EFI_NOT_STARTED;
  if (inst->accept_token != nullptr) return EFI_ACCESS_DENIED;
  token->CompletionToken.Status = EFI_NOT_READY;
  inst->accept_token = token;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI tcp4_transmit(EFI_TCP4* self, EFI_TCP4_IO_TOKEN* token) {
  stack_call call;
  instance* inst = from_protocol(self);
  if (inst == nullptr || token == nullptr || token->CompletionToken.Event == nullptr ||
      token->Packet.TxData == nullptr || token->Packet.TxData->FragmentCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (inst->state != kind::connection) return EFI_NOT_STARTED;
  if (inst->peer_reset || inst->fd < 0) return EFI_CONNECTION_RESET;
  if (inst->close_token != nullptr) return EFI_ACCESS_DENIED;
  token->CompletionToken.Status = EFI_NOT_READY;
  inst->tx.push_back(token);
  // Put the bytes on the wire at once; the completion is reported by the next Poll.
  if (inst->tx.size() == 1) {
    size_t total = transmit_length(token);
    const EFI_TCP4_TRANSMIT_DATA* data = token->Packet.TxData;
    if (data->FragmentCount == 1 && total > 0) {
      ssize_t sent = send_some(inst, data->FragmentTable[0].FragmentBuffer, total);
      if (sent > 0) inst->tx_sent = static_cast<size_t>(sent);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI tcp4_receive(EFI_TCP4* self, EFI_TCP4_IO_TOKEN* token) {
  stack_call call;
  instance* inst = from_protocol(self);
  if (inst == nullptr || token == nullptr || token->CompletionToken.Event == nullptr ||
      token->Packet.RxData == nullptr || token->Packet.RxData->FragmentCount == 0 ||
      token->Packet.RxData->FragmentTable[0].FragmentBuffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (inst->state != kind::connection) return EFI_NOT_STARTED;
  if (inst->fin_delivered && inst->rx_begin == inst->rx_end) {
    return inst->peer_reset ? EFI_CONNECTION_RESET : EFI_CONNECTION_FIN;
  }
  token->CompletionToken.Status = EFI_NOT_READY;
  inst->rx.push_back(token);
  return EFI_SUCCESS;
}

// A close completes at the next Poll: a graceful one once the queued transmits are out,
// an abortive one (AbortOnClose) at once, dropping them and resetting the host socket.
EFI_STATUS EFIAPI tcp4_close(EFI_TCP4* self, EFI_TCP4_CLOSE_TOKEN* token) {
  stack_call call;
  instance* inst = from_protocol(self);
  if (inst == nullptr || token == nullptr || token->CompletionToken.Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (inst->state != kind::connection) return EFI_NOT_STARTED;
  if (inst->close_token != nullptr) return EFI_ACCESS_DENIED;
  token->CompletionToken.Status = EFI_NOT_READY;
  inst->close_token = token;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI tcp4_cancel(EFI_TCP4*, EFI_TCP4_COMPLETION_TOKEN*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI tcp4_poll(EFI_TCP4* self) {
  stack_call call;
  instance* inst = from_protocol(self);
  if (inst == nullptr) return EFI_INVALID_PARAMETER;
  if (inst->state == kind::listener) {
    tcp4_tick();
    return EFI_SUCCESS;
  }
  if (inst->state != kind::connection) return EFI_NOT_STARTED;

  std::vector<EFI_EVENT> done;
  bool abort = inst->close_token != nullptr && inst->close_token->AbortOnClose;
  if (!abort) push_transmits(inst, &done);
  bool progress = !abort && pull_receives(inst, &done);
  if (inst->close_token != nullptr && (abort || inst->tx.empty())) {
    EFI_TCP4_CLOSE_TOKEN* token = inst->close_token;
    if (abort) {
      reset_socket(inst);
    } else if (inst->fd >= 0) {
      shutdown(inst->fd, SHUT_RDWR);
    }
    drop_connection(inst);
    token->CompletionToken.Status = EFI_SUCCESS;
    done.push_back(token->CompletionToken.Event);
  }
  if (done.empty() && !progress && inst->fd >= 0) {
    // Nothing to do: wait a moment for the host instead of spinning.
    pollfd wait{inst->fd, static_cast<short>(inst->rx.empty() ? 0 : POLLIN), 0};
    if (!inst->tx.empty()) wait.events |= POLLOUT;
    if (wait.events != 0) poll(&wait, 1, IDLE_WAIT_MS);
  }
  // Notify last: a handler may post new tokens, close or reset this very instance.
  signal_all(done);
  return EFI_SUCCESS;
}

constexpr EFI_TCP4 TCP4_TEMPLATE = {
    tcp4_get_mode_data, tcp4_configure, tcp4_routes, tcp4_connect, tcp4_accept,
    tcp4_transmit,      tcp4_receive,   tcp4_close,  tcp4_cancel,  tcp4_poll,
};

instance* make_instance(EFI_STATUS* status) {
  auto* inst = new instance;
  inst->protocol = TCP4_TEMPLATE;
  inst->rx_buffer.resize(RECEIVE_BUFFER);
  *status = stack().boot_services->InstallProtocolInterface(&inst->handle, &tcp4_protocol_guid,
                                                            EFI_NATIVE_INTERFACE, &inst->protocol);
  if (EFI_ERROR(*status)) {
    delete inst;
    return nullptr;
  }
  stack().instances.push_back(inst);
  return inst;
}

// ---- service binding ----

EFI_STATUS EFIAPI binding_create_child(EFI_SERVICE_BINDING* self, EFI_HANDLE* child) {
  if (self == nullptr || child == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  instance* inst = make_instance(&status);
  if (inst == nullptr) return status;
  *child = inst->handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI binding_destroy_child(EFI_SERVICE_BINDING* self, EFI_HANDLE child) {
  stack_call call;
  if (self == nullptr || child == nullptr) return EFI_INVALID_PARAMETER;
  for (instance* inst : stack().instances) {
    if (inst->handle == child) {
      retire(inst);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

}  // namespace

uint16_t tcp4_host_port(const config& settings, uint16_t loader_port) {
  if (loader_port == 5554) return settings.fastboot_port;
  if (loader_port == 5555) return settings.adb_port;
  return loader_port;
}

bool tcp4_open_listeners(const config& settings, std::string* error) {
  for (uint16_t port : {uint16_t(5554), uint16_t(5555)}) {
    if (stack().listeners.count(port) != 0) continue;
    int fd = open_listener(settings, port, error);
    if (fd < 0) return false;
    stack().listeners[port] = fd;
    // The port the socket got (a port of 0 asks the host for a free one).
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    unsigned host_port = tcp4_host_port(settings, port);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
      host_port = ntohs(bound.sin_port);
    stack().host_addresses[port] = settings.bind_address + ":" + std::to_string(host_port);
  }
  // The loader logs its own port numbers; say where the host reaches them.
  fprintf(stderr, "vantorel-vm: fastboot on tcp:%s:%u, adb on tcp:%s:%u\n",
          settings.bind_address.c_str(), tcp4_host_port(settings, 5554),
          settings.bind_address.c_str(), tcp4_host_port(settings, 5555));
  return true;
}

void tcp4_install(EFI_SYSTEM_TABLE* system_table) {
  auto& s = stack();
  if (system_table == nullptr || s.boot_services != nullptr) return;
  s.boot_services = system_table->BootServices;
  s.binding.CreateChild = binding_create_child;
  s.binding.DestroyChild = binding_destroy_child;
  s.binding_handle = nullptr;
  EFI_STATUS status = s.boot_services->InstallProtocolInterface(
      &s.binding_handle, &tcp4_service_binding_guid, EFI_NATIVE_INTERFACE, &s.binding);
  if (EFI_ERROR(status)) {
    fprintf(stderr, "vantorel-vm: tcp: cannot install the network stack (0x%llx)\n",
            static_cast<unsigned long long>(status));
    s.boot_services = nullptr;
  }
}

void tcp4_uninstall(EFI_SYSTEM_TABLE* system_table) {
  (void)system_table;
  auto& s = stack();
  if (s.boot_services == nullptr) return;
  while (!s.instances.empty()) retire(s.instances.back());
  if (s.depth == 0) reap();
  s.boot_services->UninstallProtocolInterface(s.binding_handle, &tcp4_service_binding_guid,
                                              &s.binding);
  s.boot_services = nullptr;
}

void tcp4_tick() {
  auto& s = stack();
  if (s.boot_services == nullptr) return;
  stack_call call;
  bool connected = false;
  std::vector<pollfd> waiting;
  std::vector<instance*> accepting;
  for (instance* inst : s.instances) {
    if (inst->state == kind::connection) connected = true;
    if (inst->state == kind::listener && inst->accept_token != nullptr) accepting.push_back(inst);
  }
  for (int attempt = 0; attempt < 2 && !accepting.empty(); attempt++) {
    for (auto it = accepting.begin(); it != accepting.end();) {
      instance* listener = *it;
      int fd = accept4(listener->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        ++it;
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      EFI_STATUS status;
      instance* conn = make_instance(&status);
      EFI_TCP4_LISTEN_TOKEN* token = listener->accept_token;
      listener->accept_token = nullptr;
      if (conn == nullptr) {
        close(fd);
        token->CompletionToken.Status = status;
      } else {
        conn->state = kind::connection;
        conn->accepted = true;
        conn->fd = fd;
        conn->config = listener->config;
        conn->loader_port = listener->loader_port;
        arm_fault(conn);
        token->NewChildHandle = conn->handle;
        token->CompletionToken.Status = EFI_SUCCESS;
      }
      s.boot_services->SignalEvent(token->CompletionToken.Event);
      return;  // the handler may have changed everything
    }
    if (attempt == 0 && !connected) {
      // Waiting for a host: sleep briefly on the listening sockets rather than spin.
      waiting.clear();
      for (instance* listener : accepting) waiting.push_back({listener->listen_fd, POLLIN, 0});
      if (poll(waiting.data(), waiting.size(), IDLE_WAIT_MS) <= 0) return;
    } else {
      return;
    }
  }
}

}  // namespace machine
