// Shared set-up for the slot tests: disks partitioned by sgdisk behind the layer's
// registry, an independent CRC-32, A/B records built byte by byte, and the whole log.
// Part of the test-support library: the code is in tests/unit/common/slots_env.cpp.
#pragma once

#include "unit/common/sgdisk.h"
#include "unit/storage/storage_env.h"

#include <map>
#include <string>
#include <vector>

namespace slots_test {

constexpr UINT64 MIB = 1048576;
constexpr UINT64 SECTOR = 512;

// Bitwise IEEE 802.3 CRC-32, written from its definition.
uint32_t reference_crc32(const uint8_t* data, size_t size);

struct slot_state {
  uint8_t priority, tries, successful, reserved;
};

// The 32 bytes of an A/B record with a big-endian CRC over bytes 0 to 27.
std::vector<uint8_t> ab_record(slot_state a, slot_state b, uint8_t major = 1, uint8_t minor = 0);

std::vector<uint8_t> default_record();

// The two table copies of a disk partitioned by sgdisk (the protective MBR, header and
// entries at the start; entries and header at the end). Each layout is made by sgdisk once
// and copied onto the disks of the tests.
struct gpt_copy {
  std::vector<uint8_t> head;
  std::vector<uint8_t> tail;
};

const gpt_copy& table_made_by_sgdisk(const std::string& args, UINT64 size);

class slots_env : public storage_test::env_test {
 protected:
  // A disk of size bytes whose partitions are made by sgdisk, in place of the disk the test
  // had: each label gets 1 MiB, in order, starting at sector 2048 (partition n starts at
  // sector 2048 * n).
  storage_test::disk_double* disk_with(const std::vector<std::string>& labels,
                                       UINT64 size = 32 * MIB);
  storage_test::disk_double* disk_by_sgdisk(const std::string& args, UINT64 size = 32 * MIB);
  // Byte offset of the first byte of partition n (1-based) of disk_with.
  static UINT64 partition_start(unsigned n) { return 2048 * SECTOR * n; }

  // Everything logged since the test began (the ring, saved on demand), with the
  // formatter's "\r\n" line ends read as "\n". The variable is saved non-volatile as
  // log_error saves it, so later errors can still replace it.
  std::string log_text();
};

}  // namespace slots_test
