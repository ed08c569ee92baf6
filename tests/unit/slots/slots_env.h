// Shared set-up for the slot tests: disks partitioned by sgdisk behind the layer's
// registry, an independent CRC-32, A/B records built byte by byte, and the whole log.
#pragma once

#include "unit/common/sgdisk.h"
#include "unit/storage/storage_env.h"

#include <map>
#include <string>
#include <vector>

namespace slots_test {

constexpr UINT64 MiB = 1048576;
constexpr UINT64 sector = 512;

// Bitwise IEEE 802.3 CRC-32, written from its definition.
inline uint32_t reference_crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return ~crc;
}

struct slot_state {
  uint8_t priority, tries, successful, reserved;
};

// The 32 bytes of an A/B record with a big-endian CRC over bytes 0 to 27.
inline std::vector<uint8_t> ab_record(slot_state a, slot_state b, uint8_t major = 1,
                                      uint8_t minor = 0) {
  std::vector<uint8_t> r = {0x00, 'A', 'B', '0', major, minor, 0, 0,
                            a.priority, a.tries, a.successful, a.reserved,
                            b.priority, b.tries, b.successful, b.reserved};
  r.resize(28, 0);
  uint32_t crc = reference_crc32(r.data(), r.size());
  for (int shift = 24; shift >= 0; shift -= 8) r.push_back(uint8_t(crc >> shift));
  return r;
}

inline std::vector<uint8_t> default_record() { return ab_record({15, 7, 0, 0}, {14, 7, 0, 0}); }

// The two table copies of a disk partitioned by sgdisk (the protective MBR, header and
// entries at the start; entries and header at the end). sgdisk takes a second per run, so
// each layout is made once and copied onto the disks of the tests.
struct gpt_copy {
  std::vector<uint8_t> head;
  std::vector<uint8_t> tail;
};

inline const gpt_copy& table_made_by_sgdisk(const std::string& args, UINT64 size) {
  static std::map<std::string, gpt_copy> made;
  std::string key = std::to_string(size) + " " + args;
  auto found = made.find(key);
  if (found != made.end()) return found->second;
  const test_support::sgdisk_table& table = test_support::sgdisk_on_blank_disk(args, size);
  EXPECT_NE(table.output.find("operation has completed successfully"), std::string::npos)
      << table.output;
  return made.emplace(key, gpt_copy{table.head(34 * sector), table.tail(33 * sector)}).first->second;
}

class slots_env : public storage_test::env_test {
 protected:
  // A disk of size bytes whose partitions are made by sgdisk, in place of the disk the test
  // had: each label gets 1 MiB, in order, starting at sector 2048 (partition n starts at
  // sector 2048 * n).
  storage_test::disk_double* disk_with(const std::vector<std::string>& labels,
                                       UINT64 size = 32 * MiB) {
    std::string args = "-o";
    for (size_t i = 0; i < labels.size(); i++) {
      std::string n = std::to_string(i + 1);
      args += " -n " + n + ":" + std::to_string(2048 * (i + 1)) + ":+1M -c " + n + ":" + labels[i];
    }
    return disk_by_sgdisk(args, size);
  }
  storage_test::disk_double* disk_by_sgdisk(const std::string& args, UINT64 size = 32 * MiB) {
    storage_test::disk_double* d = replace_disk("disk.img", size / sector);
    add_disk(d, storage_test::virtual_path());
    const gpt_copy& table = table_made_by_sgdisk(args, size);
    d->write(0, table.head);
    d->write(size - table.tail.size(), table.tail);
    gpt_forget_disk();
    return d;
  }
  // Byte offset of the first byte of partition n (1-based) of disk_with.
  static UINT64 partition_start(unsigned n) { return 2048 * sector * n; }

  // Everything logged since the test began (the ring, saved on demand), with the
  // formatter's "\r\n" line ends read as "\n". The variable is saved non-volatile as
  // log_error saves it, so later errors can still replace it.
  std::string log_text() {
    EFI_STATUS status = log_flush_to_var(TRUE);
    if (EFI_ERROR(status)) return "<log not saved: " + std::to_string(status) + ">";
    std::string text;
    for (char c : saved_log())
      if (c != '\r') text.push_back(c);
    return text;
  }
};

}  // namespace slots_test
