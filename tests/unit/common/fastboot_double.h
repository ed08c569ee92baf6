// Test helpers shared by the programs that drive the fastboot engine and its flash writer:
// a scripted host behind a transport double, a forced lock state, the text of an answer,
// the result of a run, an environment that resets the flash writer, and the sgdisk call
// that partitions a test disk. Header-only: every folder under
// tests/unit/ is its own program, so this folder holds no .cpp of its own.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "fastboot/fastboot.h"
#include "fastboot/flash.h"
#include "fastboot/transport/transport.h"
#include "libvantorel/security.h"
#include "unit/common/sgdisk.h"
#include "unit/storage/storage_env.h"

namespace fastboot_double {

// ---- the scripted host behind the transport double ----

// One thing the host does: send bytes, or go away and come back (a new connection).
struct host_message {
  bool disconnect = false;
  std::string bytes;
};

struct host_double {
  transport_start_cb start_cb = nullptr;
  transport_data_cb rx_cb = nullptr;
  transport_data_cb tx_cb = nullptr;
  std::deque<host_message> messages;
  std::vector<std::string> written;  // every write, in order, as the engine made it
  std::deque<std::pair<void*, UINT32>> tx_pending;
  size_t max_outstanding_writes = 0;
  void* read_buffer = nullptr;
  UINT32 read_length = 0;
  bool read_pending = false;
  bool connected = false;
  bool stopped = false;
  int fail_write_at = -1;  // index of a write that fails
  long runs = 0;
  // Reads and writes complete inside the call that posts them, as a firmware stack's may.
  bool at_once = false;
};
inline host_double host;

// How the host behaves; a program sets it once, before its runs, and it outlives the
// resets of host.
struct host_behaviour {
  long max_runs = 1000000;  // a run that steps more often than this is stopped
  // true: a message is delivered by one read and what the read cannot take is lost;
  // false: the rest stays for the next reads.
  bool one_read_per_message = false;
};
inline host_behaviour behaviour;

// Queues messages as they come in one run.
inline void queue_messages(const std::vector<std::string>& messages) {
  for (const std::string& m : messages) host.messages.push_back({false, m});
}

inline EFI_STATUS double_start(transport_start_cb s, transport_data_cb rx, transport_data_cb tx) {
  host.start_cb = s;
  host.rx_cb = rx;
  host.tx_cb = tx;
  return EFI_SUCCESS;
}
inline EFI_STATUS double_stop() {
  host.stopped = true;
  return EFI_SUCCESS;
}
// Delivers (part of) the next host message into the posted read.
inline void deliver_message() {
  host_message& m = host.messages.front();
  UINT32 n = static_cast<UINT32>(std::min<size_t>(m.bytes.size(), host.read_length));
  memcpy(host.read_buffer, m.bytes.data(), n);
  m.bytes.erase(0, n);
  if (m.bytes.empty() || behaviour.one_read_per_message) host.messages.pop_front();
  host.read_pending = false;
  host.rx_cb(host.read_buffer, n);
}

// One step: connect, complete one write, or deliver (part of) the next host message. With
// nothing left the host is gone and the run fails, so every run ends by itself.
inline EFI_STATUS double_run() {
  if (++host.runs > behaviour.max_runs) return EFI_ABORTED;
  if (!host.connected) {
    host.connected = true;
    host.start_cb();
    return EFI_TIMEOUT;
  }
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
    host.read_pending = false;
    host.start_cb();
    return EFI_TIMEOUT;
  }
  if (!host.read_pending) return EFI_ABORTED;  // the host waits for an answer that never comes
  deliver_message();
  return EFI_TIMEOUT;
}
inline EFI_STATUS double_read(void* buffer, UINT32 length) {
  if (host.read_pending) return EFI_NOT_READY;
  host.read_buffer = buffer;
  host.read_length = length;
  host.read_pending = true;
  if (host.at_once && !host.messages.empty() && !host.messages.front().disconnect)
    deliver_message();
  return EFI_SUCCESS;
}
inline EFI_STATUS double_write(void* buffer, UINT32 length) {
  host.written.emplace_back(static_cast<char*>(buffer), length);
  if (int(host.written.size()) - 1 == host.fail_write_at) return EFI_DEVICE_ERROR;
  if (host.at_once) {
    host.tx_cb(buffer, length);
    return EFI_SUCCESS;
  }
  host.tx_pending.emplace_back(buffer, length);
  host.max_outstanding_writes = std::max(host.max_outstanding_writes, host.tx_pending.size());
  return EFI_SUCCESS;
}
inline const transport double_table[] = {
    {"scripted", double_start, double_stop, double_run, double_read, double_write}};

// ---- the forced lock state ----

inline UINT8 forced_state = UNLOCKED;
inline EFI_STATUS forced_get(UINT8* state) {
  *state = forced_state;
  return EFI_SUCCESS;
}
inline EFI_STATUS forced_put(UINT8 state) {
  forced_state = state;
  return EFI_SUCCESS;
}
inline EFI_STATUS forced_writable() { return EFI_SUCCESS; }
inline const lock_record_ops forced_ops = {forced_get, forced_put, forced_writable};

// ---- answers and runs ----

// The text of an answer: the 4-byte code and the message up to its terminator.
inline std::string text_of(const std::string& written) {
  return written.substr(0, std::min(written.find('\0'), written.size()));
}

struct run_result {
  EFI_STATUS status;
  android_boot* boot = nullptr;  // released by android_boot_free
  void* efiimage = nullptr;
  UINTN size = 0;
  boot_target target = TARGET_NONE;
  std::vector<std::string> answers;  // texts of the writes
};

// ---- the disk ----

// The layer's environment for a test that leaves the flash writer as it found it.
class flash_env : public storage_test::env_test {
 protected:
  void TearDown() override {
    flash_exit();
    env_test::TearDown();
  }
};

struct part_spec {
  UINT64 first, last;
  const char* name;
  const char* type = "8300";
};

// The sgdisk arguments of these options, then one partition a part (numbered from 1, in
// order: first and last LBA, name, type).
inline std::string sgdisk_args(const std::string& options, const std::vector<part_spec>& parts) {
  std::string args = options;
  for (size_t i = 0; i < parts.size(); i++) {
    std::string n = std::to_string(i + 1);
    args += " -n " + n + ":" + std::to_string(parts[i].first) + ":" +
            std::to_string(parts[i].last) + " -c " + n + ":" + parts[i].name + " -t " + n + ":" +
            parts[i].type;
  }
  return args;
}

// Runs sgdisk on the disk file at path with these options, then one partition a part (as
// sgdisk_args); sgdisk's output. A blank disk gets a copy of the table made once.
inline std::string sgdisk_partition(const std::string& options, const std::vector<part_spec>& parts,
                                    const std::string& path) {
  return test_support::sgdisk(sgdisk_args(options, parts), path);
}
template <size_t N>
std::string sgdisk_partition(const std::string& options, const part_spec (&parts)[N],
                             const std::string& path) {
  return sgdisk_partition(options, std::vector<part_spec>(parts, parts + N), path);
}

// The first keep_bytes of a disk of blocks blocks of block_size bytes, partitioned by
// sgdisk ("-o -a 1" and the layout); empty, with a test failure, when sgdisk fails.
template <size_t N>
std::vector<UINT8> sgdisk_image(UINT64 blocks, UINT32 block_size, const part_spec (&layout)[N],
                                UINT64 keep_bytes) {
  const test_support::sgdisk_table& t = test_support::sgdisk_on_blank_disk(
      sgdisk_args("-o -a 1", std::vector<part_spec>(layout, layout + N)), blocks * block_size);
  if (t.output.find("operation has completed successfully") == std::string::npos) {
    ADD_FAILURE() << t.output;
    return {};
  }
  return t.head(keep_bytes);
}

}  // namespace fastboot_double
