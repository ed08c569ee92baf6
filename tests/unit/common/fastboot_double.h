// Test helpers shared by the programs that drive the fastboot engine and its flash writer:
// a scripted host behind a transport double, a forced lock state, the text of an answer,
// the result of a run, an environment that resets the flash writer, and the sgdisk call
// that partitions a test disk. Part of the test-support library (fastboot_double.cpp).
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
extern host_double host;

// How the host behaves; a program sets it once, before its runs, and it outlives the
// resets of host.
struct host_behaviour {
  long max_runs = 1000000;  // a run that steps more often than this is stopped
  // true: a message is delivered by one read and what the read cannot take is lost;
  // false: the rest stays for the next reads.
  bool one_read_per_message = false;
};
extern host_behaviour behaviour;

// Queues messages as they come in one run.
void queue_messages(const std::vector<std::string>& messages);

// The transport double: start, stop, run, read and write of the scripted host. A run step
// connects, completes one write, or delivers (part of) the next host message; with nothing
// left the host is gone and the run fails, so every run ends by itself.
EFI_STATUS double_start(transport_start_cb s, transport_data_cb rx, transport_data_cb tx);
EFI_STATUS double_stop();
EFI_STATUS double_run();
EFI_STATUS double_read(void* buffer, UINT32 length);
EFI_STATUS double_write(void* buffer, UINT32 length);
extern const transport DOUBLE_TABLE[1];

// ---- the forced lock state ----

extern UINT8 forced_state;
extern const lock_record_ops FORCED_OPS;

// ---- answers and runs ----

// The text of an answer: the 4-byte code and the message up to its terminator.
std::string text_of(const std::string& written);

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
std::string sgdisk_args(const std::string& options, const std::vector<part_spec>& parts);

// Runs sgdisk on the disk file at path with these options, then one partition a part (as
// sgdisk_args); sgdisk's output. A blank disk gets a copy of the table made once.
std::string sgdisk_partition(const std::string& options, const std::vector<part_spec>& parts,
                             const std::string& path);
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
