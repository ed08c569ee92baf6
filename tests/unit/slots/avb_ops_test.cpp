// The partition operations of the verification table over a disk partitioned by sgdisk:
// offsets from either end, shortened reads, refused writes, sizes and unique GUIDs.
#include <regex>

#include "avb/lib/uefi_avb_ops.h"
#include "slots_env.h"

namespace slots_test {
namespace {

// Offsets on the whole disk; the operations under test take offsets within a partition.
constexpr UINT64 SMALL_START = 2048 * SECTOR;  // "small": 8 sectors = 4 KiB
constexpr UINT64 SMALL_SIZE = 4096;
constexpr UINT64 BIG_OFFSET = 4096 * SECTOR;  // "big": 1 MiB
constexpr UINT64 BIG_SIZE = MIB;

// A byte value derived from the disk offset. The shifted term changes it by 2 from one 512-byte
// sector to the next, so a read that is off by a sector shows up; the values repeat after 65,536
// bytes.
uint8_t pattern(UINT64 offset) { return uint8_t((offset * 37 + (offset >> 8)) & 0xFF); }

// Lays out two partitions, fills them and the space between them with the pattern, and creates the
// table under test. Data that is read or written can then be checked by its disk offset alone.
class avb_ops : public slots_env {
 protected:
  void SetUp() override {
    slots_env::SetUp();
    // "-a 1" turns off sgdisk's coarser alignment, so the sectors are used as given: 2048 to 2055
    // are 8 sectors. The GUIDs are fixed because unique_guid_text compares their text.
    disk = disk_by_sgdisk(
        "-o -a 1 -n 1:2048:2055 -c 1:small -u 1:01020304-0506-0708-090A-0B0C0D0E0F10 "
        "-n 2:4096:+1M -c 2:big -u 2:A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90");
    // The pattern covers the sector before "small" too, to show writes stay inside.
    std::vector<uint8_t> bytes(BIG_OFFSET + BIG_SIZE - (SMALL_START - SECTOR));
    // Index 0 stands for the sector before "small", hence the shift; it must match the offset of
    // the write below.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = pattern(SMALL_START - SECTOR + i);
    disk->write(SMALL_START - SECTOR, bytes);
    // Has to follow the disk's set-up, since creation looks the disk up and returns null without
    // one.
    ops = uefi_avb_ops_create();
    ASSERT_NE(ops, nullptr);
  }
  void TearDown() override {
    if (ops) FreePool(ops);
    slots_env::TearDown();
  }
  // Takes an offset on the disk, not in a partition, so callers add SMALL_START or BIG_OFFSET
  // themselves.
  std::vector<uint8_t> expected(UINT64 disk_offset, size_t size) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; i++) out[i] = pattern(disk_offset + i);
    return out;
  }

  storage_test::disk_double* disk = nullptr;
  AvbOps* ops = nullptr;
};

TEST_F(avb_ops, table_layout) {
  // The context leads back to the table itself, so no second block has to be freed with it.
  EXPECT_EQ(ops->context, ops);
  EXPECT_EQ(ops->ab_ops, nullptr);
  EXPECT_EQ(ops->reserved, nullptr);
  EXPECT_EQ(ops->find_preloaded_partition, nullptr);
  EXPECT_EQ(ops->read_persistent_value, nullptr);
  EXPECT_EQ(ops->write_persistent_value, nullptr);
  // The table holds the double's own protocol pointers, which means the disk must outlive it.
  EXPECT_EQ(ops->block_io, &disk->b.bio);
  EXPECT_EQ(ops->disk_io, &disk->d.dio);
  // The operations have different function types, so they are cast to one pointer type to fit a
  // single list.
  for (auto* op :
       {reinterpret_cast<void*>(ops->read_partition), reinterpret_cast<void*>(ops->write_partition),
        reinterpret_cast<void*>(ops->check_vbmeta_public_key),
        reinterpret_cast<void*>(ops->read_rollback_index),
        reinterpret_cast<void*>(ops->write_rollback_index),
        reinterpret_cast<void*>(ops->read_is_unlocked),
        reinterpret_cast<void*>(ops->get_unique_guid),
        reinterpret_cast<void*>(ops->get_size_of_partition)})
    EXPECT_NE(op, nullptr);
}

// A read request and its outcome. A negative offset counts from the partition's end.
struct read_case {
  const char* name;
  const char* partition;
  int64_t offset;
  size_t count;
  AvbIOResult result;
  size_t count_read;
  // Has no effect when count_read is 0, as no bytes are compared then.
  UINT64 data_at;  // disk offset of the first byte read
};

class avb_read : public avb_ops, public testing::WithParamInterface<read_case> {};

TEST_P(avb_read, reads_inside_the_partition) {
  const read_case& c = GetParam();
  // The 16 extra bytes act as a guard behind the requested range, and a shortened read leaves more
  // of the 0xEE filling to check.
  std::vector<uint8_t> buffer(c.count + 16, 0xEE);
  // A value no case expects, so a refused read has to set the count to 0 itself.
  size_t count_read = 12345;
  EXPECT_EQ(ops->read_partition(ops, c.partition, c.offset, c.count, buffer.data(), &count_read),
            c.result);
  EXPECT_EQ(count_read, c.count_read);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.count_read),
            expected(c.data_at, c.count_read));
  // Nothing beyond what was read is touched.
  for (size_t i = c.count_read; i < buffer.size(); i++) ASSERT_EQ(buffer[i], 0xEE) << i;
  if (c.result == IO_ERROR_RANGE_OUTSIDE_PARTITION)
    EXPECT_NE(log_text().find("Offset outside range.\n"), std::string::npos);
  if (c.result == IO_ERROR_NO_SUCH_PARTITION)
    EXPECT_NE(log_text().find("Partition nothing not found\n"), std::string::npos) << log_text();
}

// For "small" of 4,096 bytes, offset 2048 with count 4096 is cut to 4096 - 2048 = 2048 bytes.
// Offset -4096 becomes 0 and is accepted, while -4097 lands before the start. Offset 4096 is still
// valid and reads nothing, but 4097 is refused. The two extreme offsets would expose arithmetic
// that wraps back into the partition.
INSTANTIATE_TEST_SUITE_P(
    avb_ops, avb_read,
    testing::Values(
        read_case{"last_64_bytes_from_the_end", "big", -64, 64, IO_OK, 64,
                  BIG_OFFSET + BIG_SIZE - 64},
        read_case{"middle", "big", 1000, 300, IO_OK, 300, BIG_OFFSET + 1000},
        read_case{"past_the_end_is_shortened", "small", 2048, 4096, IO_OK, 2048,
                  SMALL_START + 2048},
        read_case{"whole", "small", 0, 4096, IO_OK, 4096, SMALL_START},
        read_case{"at_the_end_reads_nothing", "small", 4096, 10, IO_OK, 0, 0},
        read_case{"back_to_the_start", "small", -4096, 16, IO_OK, 16, SMALL_START},
        read_case{"beyond_the_end", "small", 4097, 1, IO_ERROR_RANGE_OUTSIDE_PARTITION, 0, 0},
        read_case{"before_the_start", "small", -4097, 1, IO_ERROR_RANGE_OUTSIDE_PARTITION, 0, 0},
        read_case{"most_negative_offset", "small", INT64_MIN, 1, IO_ERROR_RANGE_OUTSIDE_PARTITION,
                  0, 0},
        read_case{"largest_offset", "small", INT64_MAX, 1, IO_ERROR_RANGE_OUTSIDE_PARTITION, 0, 0},
        read_case{"no_such_partition", "nothing", 0, 1, IO_ERROR_NO_SUCH_PARTITION, 0, 0}),
    [](const testing::TestParamInfo<read_case>& info) { return std::string(info.param.name); });

// A write to "small" and its outcome; message is null where no log text is expected.
struct write_case {
  const char* name;
  int64_t offset;
  size_t count;
  AvbIOResult result;
  UINT64 written_at;  // partition offset of the first byte written (on success)
  const char* message;
};

class avb_write : public avb_ops, public testing::WithParamInterface<write_case> {};

TEST_P(avb_write, writes_whole_or_not_at_all) {
  const write_case& c = GetParam();
  std::vector<uint8_t> data(c.count);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(0xA0 ^ i);
  EXPECT_EQ(ops->write_partition(ops, "small", c.offset, c.count, data.data()), c.result);
  // The window takes in 512 bytes on either side of "small", so a write that spills over an edge
  // is seen.
  std::vector<uint8_t> now = disk->read(SMALL_START - 512, SMALL_SIZE + 1024);
  std::vector<uint8_t> want = expected(SMALL_START - 512, SMALL_SIZE + 1024);
  // The window starts 512 bytes before the partition: offset -32 means partition byte 4064, which
  // is index 512 + 4064 = 4576. A refused write leaves want as the untouched pattern.
  if (c.result == IO_OK) std::copy(data.begin(), data.end(), want.begin() + 512 + c.written_at);
  EXPECT_EQ(now, want);
  if (c.message) EXPECT_NE(log_text().find(c.message), std::string::npos) << log_text();
}

// Unlike reads, writes are not shortened: 4064 + 32 = 4096 just fits, but 4080 + 32 = 4112 is
// refused as a whole, and so is -16 with 32 bytes, which also starts at 4080. The log tells the
// two sides apart, with one message for running past the end and another for starting before the
// beginning.
INSTANTIATE_TEST_SUITE_P(
    avb_ops, avb_write,
    testing::Values(write_case{"inside", 2048, 32, IO_OK, 2048, nullptr},
                    write_case{"up_to_the_end", 4064, 32, IO_OK, 4064, nullptr},
                    write_case{"from_the_end", -32, 32, IO_OK, 4064, nullptr},
                    write_case{"across_the_end", 4080, 32, IO_ERROR_RANGE_OUTSIDE_PARTITION, 0,
                               "Cannot write beyond partition boundary.\n"},
                    write_case{"from_the_end_across_it", -16, 32, IO_ERROR_RANGE_OUTSIDE_PARTITION,
                               0, "Cannot write beyond partition boundary.\n"},
                    write_case{"beyond_the_end", 4097, 1, IO_ERROR_RANGE_OUTSIDE_PARTITION, 0,
                               "Cannot write beyond partition boundary.\n"},
                    write_case{"largest_offset", INT64_MAX, 1, IO_ERROR_RANGE_OUTSIDE_PARTITION, 0,
                               "Cannot write beyond partition boundary.\n"},
                    write_case{"before_the_start", -4097, 1, IO_ERROR_RANGE_OUTSIDE_PARTITION, 0,
                               "Offset outside range.\n"},
                    write_case{"most_negative_offset", INT64_MIN, 1,
                               IO_ERROR_RANGE_OUTSIDE_PARTITION, 0, "Offset outside range.\n"}),
    [](const testing::TestParamInfo<write_case>& info) { return std::string(info.param.name); });

TEST_F(avb_ops, failures_of_the_disk_and_of_the_lookup) {
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  disk->fail_disk_writes = true;
  // Only writing fails, so the partition is still found and the error comes from the disk.
  EXPECT_EQ(ops->write_partition(ops, "small", 0, sizeof(data), data), IO_ERROR_IO);
  EXPECT_NE(log_text().find("Could not write to Disk.\n"), std::string::npos);
  // Writes are still failing here, so this status shows that the lookup comes before the disk is
  // touched.
  EXPECT_EQ(ops->write_partition(ops, "missing", 0, sizeof(data), data),
            IO_ERROR_NO_SUCH_PARTITION);
  EXPECT_NE(log_text().find("Partition missing not found\n"), std::string::npos);
  size_t count_read = 0;
  // Null arguments give IO_ERROR_IO, distinct from the status for a name that is not on the disk.
  EXPECT_EQ(ops->read_partition(ops, nullptr, 0, 1, data, &count_read), IO_ERROR_IO);
  EXPECT_EQ(ops->read_partition(ops, "small", 0, 1, nullptr, &count_read), IO_ERROR_IO);
  EXPECT_EQ(ops->read_partition(ops, "small", 0, 1, data, nullptr), IO_ERROR_IO);
  EXPECT_EQ(ops->write_partition(ops, "small", 0, 1, nullptr), IO_ERROR_IO);
}

TEST_F(avb_ops, sizes_of_partitions) {
  uint64_t size = 0;
  EXPECT_EQ(ops->get_size_of_partition(ops, "small", &size), IO_OK);
  EXPECT_EQ(size, SMALL_SIZE);
  EXPECT_EQ(ops->get_size_of_partition(ops, "big", &size), IO_OK);
  EXPECT_EQ(size, BIG_SIZE);
  // A null size is allowed, which lets a caller ask just whether the partition exists.
  EXPECT_EQ(ops->get_size_of_partition(ops, "big", nullptr), IO_OK);
  EXPECT_EQ(ops->get_size_of_partition(ops, "missing", &size), IO_ERROR_NO_SUCH_PARTITION);
}

TEST_F(avb_ops, unique_guid_text) {
  char text[64];
  // The filling shows whether a refused call wrote to the buffer.
  memset(text, 'x', sizeof(text));
  // The text has 36 characters and needs a 37th byte for its terminator, so 36 is one too few and
  // 37 is enough.
  EXPECT_EQ(ops->get_unique_guid(ops, "small", text, 36), IO_ERROR_IO);
  // The pattern accepts any source line number, so edits to uefi_avb_ops.cpp do not break the
  // test.
  EXPECT_TRUE(std::regex_search(
      log_text(), std::regex(R"(uefi_avb_ops\.cpp:[0-9]+: ERROR: GUID buffer size too small\.\n)")))
      << log_text();
  EXPECT_EQ(text[0], 'x');
  ASSERT_EQ(ops->get_unique_guid(ops, "small", text, 37), IO_OK);
  // The text is lower case although the GUID was given in upper case. GPT stores the first three
  // fields little-endian, and as the bytes all differ, a wrong byte order would show.
  EXPECT_STREQ(text, "01020304-0506-0708-090a-0b0c0d0e0f10");
  ASSERT_EQ(ops->get_unique_guid(ops, "big", text, sizeof(text)), IO_OK);
  EXPECT_STREQ(text, "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90");
  // A missing partition is an I/O error here.
  EXPECT_EQ(ops->get_unique_guid(ops, "missing", text, sizeof(text)), IO_ERROR_IO);
  EXPECT_NE(log_text().find("Partition missing not found\n"), std::string::npos);
}

TEST_F(avb_ops, key_check_and_unlock_query_answer) {
  // The rollback indexes belong to the secure-storage tests; the key check and the unlock
  // query have their own cases in the verification-flow tests.
  bool flag = true;
  // Starts as true, so the false below must come from the key check.
  uint8_t key[4] = {};
  EXPECT_EQ(ops->check_vbmeta_public_key(ops, key, sizeof(key), nullptr, 0, &flag), IO_OK);
  EXPECT_FALSE(flag);
  // Just the status is tested; the value of the flag is left open here.
  EXPECT_EQ(ops->read_is_unlocked(ops, &flag), IO_OK);
}

// Attaches no disk, which is why it does not build on the avb_ops fixture.
class avb_ops_no_disk : public slots_env {};

TEST_F(avb_ops_no_disk, creation_fails_without_a_disk) {
  EXPECT_EQ(uefi_avb_ops_create(), nullptr);
  EXPECT_TRUE(std::regex_search(
      log_text(),
      std::regex(R"(uefi_avb_ops\.cpp:[0-9]+: ERROR: Failed to get disk information\.\n)")))
      << log_text();
}

}  // namespace
}  // namespace slots_test
