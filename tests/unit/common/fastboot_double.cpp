// The scripted fastboot host, the forced lock state and the sgdisk helpers of
// fastboot_double.h.
#include "unit/common/fastboot_double.h"

namespace fastboot_double {

// Plays a scripted host against the fastboot engine through a transport table, with one global
// record holding callbacks, queued messages and results. The engine posts reads and writes, and
// each run step completes at most one event by calling back into the engine, or ends the run with
// EFI_ABORTED. With at_once set, the posting call completes the transfer itself. The rest supplies
// a lock state kept in memory and builds sgdisk command lines for test disks.
host_double host;
host_behaviour behaviour;

void queue_messages(const std::vector<std::string>& messages) {
  for (const std::string& m : messages) host.messages.push_back({false, m});
}

EFI_STATUS double_start(transport_start_cb s, transport_data_cb rx, transport_data_cb tx) {
  host.start_cb = s;
  host.rx_cb = rx;
  host.tx_cb = tx;
  return EFI_SUCCESS;
}
EFI_STATUS double_stop() {
  host.stopped = true;
  return EFI_SUCCESS;
}

namespace {

// Delivers (part of) the next host message into the posted read.
void deliver_message() {
  // Needs a queued message and a posted read. A message of 100 bytes read 64 at a time arrives as
  // 64 and then 36, unless one_read_per_message drops the rest.
  host_message& m = host.messages.front();
  UINT32 n = static_cast<UINT32>(std::min<size_t>(m.bytes.size(), host.read_length));
  memcpy(host.read_buffer, m.bytes.data(), n);
  m.bytes.erase(0, n);
  if (m.bytes.empty() || behaviour.one_read_per_message) host.messages.pop_front();
  // Cleared before the callback, which may post the next read; double_read would otherwise answer
  // EFI_NOT_READY.
  host.read_pending = false;
  host.rx_cb(host.read_buffer, n);
}

}  // namespace

EFI_STATUS double_run() {
  // EFI_ABORTED ends the run, while EFI_TIMEOUT below means that the step is done and the engine
  // may go on.
  if (++host.runs > behaviour.max_runs) return EFI_ABORTED;
  if (!host.connected) {
    host.connected = true;
    host.start_cb();
    return EFI_TIMEOUT;
  }
  // Writes complete before the next message is delivered, oldest first. The entry is removed
  // before the callback, as that may queue another write.
  if (!host.tx_pending.empty()) {
    auto [buffer, length] = host.tx_pending.front();
    host.tx_pending.pop_front();
    host.tx_cb(buffer, length);
    return EFI_TIMEOUT;
  }
  // A command that came inside an earlier call waits for the engine's main loop.
  if (!host.read_pending && fastboot_get_state() == FB_STATE_COMMAND) return EFI_TIMEOUT;
  if (host.messages.empty()) return EFI_ABORTED;
  host_message& m = host.messages.front();
  if (m.disconnect) {
    host.messages.pop_front();
    // The posted read is dropped without its callback, so the new connection can post its own.
    host.read_pending = false;
    host.start_cb();
    return EFI_TIMEOUT;
  }
  if (!host.read_pending) return EFI_ABORTED;  // the host waits for an answer that never comes
  deliver_message();
  return EFI_TIMEOUT;
}
EFI_STATUS double_read(void* buffer, UINT32 length) {
  if (host.read_pending) return EFI_NOT_READY;
  host.read_buffer = buffer;
  host.read_length = length;
  host.read_pending = true;
  // A disconnect is left for a run step, even in this mode.
  if (host.at_once && !host.messages.empty() && !host.messages.front().disconnect)
    deliver_message();
  return EFI_SUCCESS;
}
EFI_STATUS double_write(void* buffer, UINT32 length) {
  host.written.emplace_back(static_cast<char*>(buffer), length);
  // The write was logged just above, so its index is the size less one. A failed write stays in
  // written but gets no callback, and the default of -1 matches no write.
  if (int(host.written.size()) - 1 == host.fail_write_at) return EFI_DEVICE_ERROR;
  if (host.at_once) {
    host.tx_cb(buffer, length);
    return EFI_SUCCESS;
  }
  host.tx_pending.emplace_back(buffer, length);
  // Keeps the highest number of writes that were waiting at the same time.
  host.max_outstanding_writes = std::max(host.max_outstanding_writes, host.tx_pending.size());
  return EFI_SUCCESS;
}
const transport DOUBLE_TABLE[1] = {
    {"scripted", double_start, double_stop, double_run, double_read, double_write}};

// ---- the forced lock state ----

UINT8 forced_state = UNLOCKED;

namespace {
EFI_STATUS forced_get(UINT8* state) {
  *state = forced_state;
  return EFI_SUCCESS;
}
EFI_STATUS forced_put(UINT8 state) {
  // Tests can set forced_state beforehand or read back what was stored through this.
  forced_state = state;
  return EFI_SUCCESS;
}
EFI_STATUS forced_writable() { return EFI_SUCCESS; }
}  // namespace

const lock_record_ops FORCED_OPS = {forced_get, forced_put, forced_writable};

// ---- answers ----

std::string text_of(const std::string& written) {
  // Without a terminator find gives npos, and min turns that into the full length.
  return written.substr(0, std::min(written.find('\0'), written.size()));
}

// ---- the disk ----

std::string sgdisk_args(const std::string& options, const std::vector<part_spec>& parts) {
  std::string args = options;
  for (size_t i = 0; i < parts.size(); i++) {
    // Partition numbers start at 1. Options "-o" and a part from 34 to 2047 named boot give "-o -n
    // 1:34:2047 -c 1:boot -t 1:8300".
    std::string n = std::to_string(i + 1);
    args += " -n " + n + ":" + std::to_string(parts[i].first) + ":" +
            std::to_string(parts[i].last) + " -c " + n + ":" + parts[i].name + " -t " + n + ":" +
            parts[i].type;
  }
  return args;
}

std::string sgdisk_partition(const std::string& options, const std::vector<part_spec>& parts,
                             const std::string& path) {
  return test_support::sgdisk(sgdisk_args(options, parts), path);
}

}  // namespace fastboot_double
