// The A/B record in "misc": its CRC against an independent CRC-32, its byte layout on
// disk, damaged records replaced by the default (read for the flow) or only read as it
// (peeked), and slot switching.
#include "avb/ab/avb_ab_metadata.h"
#include "efi/crc32.h"
#include "slots_env.h"

namespace slots_test {
namespace {

// Compares the project's CRC-32 with known values first and then with the separately written
// reference_crc32 over several lengths, so that an error in one implementation is not repeated in
// the other.
TEST(crc32, matches_a_bitwise_reference) {
  const std::string check = "123456789";
  // 0xCBF43926 is the published check value of the common CRC-32 for the text "123456789"; it
  // anchors the result without help from the reference.
  EXPECT_EQ(bytes::crc32(byte_view(check.data(), check.size())), 0xCBF43926u);
  EXPECT_EQ(bytes::crc32(byte_view()), 0u);
  std::vector<uint8_t> data(4099);
  // The shifted term adds 32 per 256 bytes, so the data repeats after 2,048 bytes instead of 256
  // and a mix-up of neighbouring blocks changes the sum.
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + (i >> 3));
  // 28 is the length the A/B record's CRC covers; the other sizes are odd, so that code working in
  // larger units has a tail left to handle.
  for (size_t size : {size_t(1), size_t(28), size_t(255), size_t(4099)})
    EXPECT_EQ(bytes::crc32(byte_view(data.data(), size)), reference_crc32(data.data(), size))
        << size;
}

// The record over a byte view, without a disk: stored and parsed again, and every view
// that cannot hold a sound record refused.
TEST(ab_metadata_parse, takes_only_a_whole_sound_record) {
  AvbABMetadata record;
  ab_metadata_init(&record);
  // Sets a field away from its default, so that a parser handing back the default record would not
  // pass.
  record.slots[1].successful_boot = 1;
  uint8_t stored[AVB_AB_METADATA_SIZE];
  ab_metadata_serialize(record, stored);
  // The CRC is stored big-endian behind the 28 bytes it covers.
  uint32_t crc = reference_crc32(stored, 28);
  EXPECT_EQ(stored[28], uint8_t(crc >> 24));
  EXPECT_EQ(stored[31], uint8_t(crc));

  AvbABMetadata parsed{};
  ASSERT_TRUE(ab_metadata_parse(byte_view(stored), &parsed));
  // The parsed field holds the CRC as a host number, while the stored bytes are big-endian.
  EXPECT_EQ(parsed.crc32, crc);
  EXPECT_EQ(parsed.slots[1].successful_boot, 1);
  // Stops before the CRC, whose value in record this test does not rely on.
  EXPECT_EQ(memcmp(&parsed, &record, 28), 0);

  // An exact-size copy one byte short: refused without reading past it.
  std::vector<uint8_t> cut(stored, stored + AVB_AB_METADATA_SIZE - 1);
  EXPECT_FALSE(ab_metadata_parse(byte_view(cut.data(), cut.size()), &parsed));
  EXPECT_FALSE(ab_metadata_parse(byte_view(), &parsed));
  EXPECT_FALSE(ab_metadata_parse(byte_view(stored), nullptr));
  // One bit is flipped per round. At byte 4 the version 1 becomes 1 ^ 2 = 3. Bytes 0, 4 and 9 lie
  // under the CRC, which goes stale with them, so a refusal here does not tell which check made
  // it; the logged messages in ab_record_check do.
  for (size_t at : {size_t(0), size_t(4), size_t(9), size_t(30)}) {
    uint8_t damaged[AVB_AB_METADATA_SIZE];
    // A fresh copy per round keeps the damage of one round out of the next.
    memcpy(damaged, stored, sizeof damaged);
    damaged[at] ^= at == 4 ? 0x02 : 0x01;  // magic, major version 3, a slot, the CRC
    EXPECT_FALSE(ab_metadata_parse(byte_view(damaged), &parsed)) << at;
  }
}

// "misc" is partition 1, so the record lies at byte 2,048 of it.
constexpr UINT64 RECORD_AT = 2048 * SECTOR + 2048;

// Gives a test an empty "misc" on a scripted disk and the two nested tables the record functions
// take. The tests compare what those functions report with the raw bytes on the disk.
class ab_metadata : public slots_env {
 protected:
  void SetUp() override {
    slots_env::SetUp();
    disk = disk_with({"misc", "boot_a", "boot_b"});
    // The disk has to be attached by now: creating the table fails when no disk is found.
    ops = uefi_avb_ops_create();
    ASSERT_NE(ops, nullptr);
    ab_ops = {ops, ab_metadata_read, ab_metadata_write};
  }
  void TearDown() override {
    // A failed assertion in SetUp skips the test body but still runs TearDown, so ops can be null
    // here.
    if (ops) FreePool(ops);
    slots_env::TearDown();
  }
  // Goes to the disk double directly, past the code under test, so an error shared by the record's
  // reader and writer cannot hide itself.
  std::vector<uint8_t> on_disk() { return disk->read(RECORD_AT, 32); }
  void put(const std::vector<uint8_t>& record) { disk->write(RECORD_AT, record); }

  storage_test::disk_double* disk = nullptr;
  AvbOps* ops = nullptr;
  AvbABMetadataOps ab_ops{};
};

TEST_F(ab_metadata, default_record_written_byte_by_byte) {
  AvbABMetadata data;
  // Fills the record with junk first: a byte that ab_metadata_init left unset would reach the disk
  // as 0x55 and break the comparison below.
  memset(&data, 0x55, sizeof(data));
  ab_metadata_init(&data);
  ASSERT_EQ(ab_metadata_write(&ab_ops, &data), IO_OK);
  EXPECT_EQ(on_disk(), default_record());
  // The record around it is left alone.
  EXPECT_EQ(disk->read(RECORD_AT - 16, 16), std::vector<uint8_t>(16, 0));
  // The record ends at byte 32, so the 16 bytes after it must still hold the zeros of the fresh
  // disk.
  EXPECT_EQ(disk->read(RECORD_AT + 32, 16), std::vector<uint8_t>(16, 0));

  AvbABMetadata back{};
  ASSERT_EQ(ab_metadata_read(&ab_ops, &back), IO_OK);
  EXPECT_EQ(back.slots[0].priority, 15);
  EXPECT_EQ(back.slots[1].priority, 14);
  std::vector<uint8_t> raw = default_record();
  // Rebuilds the number from its big-endian bytes, which shows that reading converts the CRC to
  // host order.
  EXPECT_EQ(back.crc32,
            uint32_t(raw[28]) << 24 | uint32_t(raw[29]) << 16 | uint32_t(raw[30]) << 8 | raw[31]);
}

// One raw 32-byte record and what loading it must do: keep it when valid, otherwise log message
// and fall back to the default.
struct record_case {
  const char* name;
  std::vector<uint8_t> record;
  bool valid;
  // Null in the valid cases. Both tests return before using it there, since adding a null pointer
  // to a std::string is undefined.
  const char* message;  // the check's complaint
};

// Takes the vector by value, so the caller's record stays as it was. The CRC is not recomputed,
// and at must lie inside the record.
std::vector<uint8_t> with_byte(std::vector<uint8_t> r, size_t at, uint8_t value) {
  r[at] = value;
  return r;
}

// Runs each record through both the repairing read and the peek, so a new case has to hold for the
// two of them.
class ab_record_check : public ab_metadata, public testing::WithParamInterface<record_case> {};

TEST_P(ab_record_check, damaged_records_are_reset_to_the_default) {
  const record_case& c = GetParam();
  put(c.record);
  AvbABMetadata data{};
  // Damage is not an error to the caller: the status is IO_OK as long as the replacement could be
  // written.
  ASSERT_EQ(ab_metadata_read(&ab_ops, &data), IO_OK);
  std::string log = log_text();
  if (c.valid) {
    EXPECT_EQ(on_disk(), c.record);
    // The first 28 bytes can be compared raw; the CRC after them cannot, being big-endian on disk
    // and a host number in memory.
    EXPECT_EQ(memcmp(&data, c.record.data(), 28), 0);
    EXPECT_EQ(log.find("Resetting"), std::string::npos) << log;
    return;
  }
  EXPECT_NE(log.find(std::string(": ERROR: ") + c.message), std::string::npos) << log;
  EXPECT_NE(
      log.find(": ERROR: Error validating A/B metadata from disk. Resetting and writing new A/B "
               "metadata to disk.\n"),
      std::string::npos)
      << log;
  // The default must have reached the disk as well as the caller's record.
  EXPECT_EQ(on_disk(), default_record());
  EXPECT_EQ(data.slots[0].priority, 15);
  EXPECT_EQ(data.slots[0].tries_remaining, 7);
  EXPECT_EQ(data.slots[1].priority, 14);
}

TEST_P(ab_record_check, peeking_never_writes) {
  const record_case& c = GetParam();
  put(c.record);
  AvbABMetadata data;
  // Junk in the record shows that a peek fills it in, even when the stored one is damaged.
  memset(&data, 0x55, sizeof(data));
  ASSERT_EQ(ab_metadata_peek(&ab_ops, &data), IO_OK);
  // Holds for damaged records too, which is what sets a peek apart from ab_metadata_read.
  EXPECT_EQ(on_disk(), c.record);
  std::string log = log_text();
  EXPECT_EQ(log.find("Resetting"), std::string::npos) << log;
  if (c.valid) {
    EXPECT_EQ(memcmp(&data, c.record.data(), 28), 0);
    return;
  }
  // A damaged record reads as the default one, which stays unwritten.
  EXPECT_NE(log.find(std::string(": ERROR: ") + c.message), std::string::npos) << log;
  EXPECT_EQ(memcmp(&data, default_record().data(), 28), 0);
}

// The messages pin the order of the checks: wrong_magic changes a byte under the CRC, making that
// stale too, yet the magic is what gets reported. Major version 2 is refused, while 0 and another
// minor version are accepted. A priority of 200 with 99 tries passes, because parsing does not
// judge the values of a slot.
INSTANTIATE_TEST_SUITE_P(
    ab_metadata, ab_record_check,
    testing::Values(
        record_case{"zeros", std::vector<uint8_t>(32, 0), false, "Magic is incorrect.\n"},
        record_case{"wrong_magic", with_byte(default_record(), 3, '1'), false,
                    "Magic is incorrect.\n"},
        record_case{"wrong_crc", with_byte(default_record(), 31, default_record()[31] ^ 1), false,
                    "CRC32 does not match.\n"},
        record_case{"changed_after_crc", with_byte(default_record(), 9, 6), false,
                    "CRC32 does not match.\n"},
        record_case{"major_version_2", ab_record({15, 7, 0, 0}, {14, 7, 0, 0}, 2), false,
                    "No support for given major version.\n"},
        record_case{"major_version_0", ab_record({3, 2, 0, 0}, {9, 1, 1, 5}, 0), true, nullptr},
        record_case{"other_minor_version", ab_record({3, 2, 0, 0}, {9, 1, 1, 0}, 1, 7), true,
                    nullptr},
        record_case{"values_not_range_checked", ab_record({200, 99, 3, 1}, {0, 0, 0, 0}), true,
                    nullptr}),
    [](const testing::TestParamInfo<record_case>& info) { return std::string(info.param.name); });

TEST_F(ab_metadata, read_and_write_failures) {
  AvbABMetadata data{};
  // Stays set to the end of the test, so the repair attempted by the read below fails as well.
  disk->fail_disk_writes = true;
  ab_metadata_init(&data);
  EXPECT_EQ(ab_metadata_write(&ab_ops, &data), IO_ERROR_IO);
  EXPECT_NE(log_text().find(": ERROR: Error writing A/B metadata.\n"), std::string::npos);
  // A damaged record whose replacement cannot be written: the write's status, defaults.
  memset(&data, 0, sizeof(data));
  EXPECT_EQ(ab_metadata_read(&ab_ops, &data), IO_ERROR_IO);
  // The defaults are handed over despite the error status.
  EXPECT_EQ(data.slots[0].priority, 15);
  EXPECT_EQ(ab_metadata_read(nullptr, &data), IO_ERROR_IO);
  // A table whose inner AvbOps pointer is null must be refused like a null table, not followed.
  AvbABMetadataOps no_table{nullptr, ab_metadata_read, ab_metadata_write};
  EXPECT_EQ(ab_metadata_read(&no_table, &data), IO_ERROR_IO);
  EXPECT_EQ(ab_metadata_peek(nullptr, &data), IO_ERROR_IO);
  EXPECT_EQ(ab_metadata_peek(&no_table, &data), IO_ERROR_IO);
  EXPECT_EQ(ab_metadata_peek(&ab_ops, nullptr), IO_ERROR_IO);
}

// Derives from slots_env directly, because the ab_metadata fixture would attach a "misc" large
// enough for the record.
class ab_metadata_short_misc : public slots_env {};

TEST_F(ab_metadata_short_misc, cannot_hold_the_record) {
  // "misc" of 2,048 bytes: the read at byte 2,048 gets nothing, the write does not fit.
  disk_by_sgdisk("-o -a 1 -n 1:2048:2051 -c 1:misc");
  AvbOps* ops = uefi_avb_ops_create();
  ASSERT_NE(ops, nullptr);
  AvbABMetadataOps ab_ops{ops, ab_metadata_read, ab_metadata_write};
  AvbABMetadata data{};
  // Reading a partition exactly at its end succeeds with a count of 0, as at_the_end_reads_nothing
  // shows for read_partition, so a check of the status alone would miss this.
  EXPECT_EQ(ab_metadata_read(&ab_ops, &data), IO_ERROR_IO);
  EXPECT_NE(log_text().find(": ERROR: Error reading A/B metadata.\n"), std::string::npos);
  // A failed peek leaves the caller's record as it was.
  memset(&data, 0x55, sizeof(data));
  EXPECT_EQ(ab_metadata_peek(&ab_ops, &data), IO_ERROR_IO);
  EXPECT_EQ(data.slots[0].priority, 0x55);
  ab_metadata_init(&data);
  // The record's writer answers IO_ERROR_IO, where write_partition itself reports a range error
  // for a write past the end.
  EXPECT_EQ(ab_metadata_write(&ab_ops, &data), IO_ERROR_IO);
  // Past the null check the test uses EXPECT, which does not return early, so the table is
  // released even after a failure.
  FreePool(ops);
}

// The raw record before and after marking a slot. Comparing raw bytes covers the recomputed CRC
// too.
struct mark_case {
  const char* name;
  std::vector<uint8_t> before;
  unsigned slot;
  AvbIOResult result;
  std::vector<uint8_t> after;
};

class ab_mark : public ab_metadata, public testing::WithParamInterface<mark_case> {};

TEST_P(ab_mark, makes_one_slot_preferred) {
  const mark_case& c = GetParam();
  put(c.before);
  EXPECT_EQ(ab_mark_slot_active(&ab_ops, c.slot), c.result);
  EXPECT_EQ(on_disk(), c.after);
}

// The chosen slot gets priority 15, 7 tries and a cleared success flag. The other one drops from
// 15 to 14 so that they cannot tie, and a lower value such as 9 stays. Slot {15, 0, 1, 0} has no
// tries left but did boot, so it is not spent and becomes {14, 0, 1, 0}. Slot index 2 is refused
// with the disk unchanged.
INSTANTIATE_TEST_SUITE_P(
    ab_metadata, ab_mark,
    testing::Values(
        mark_case{"b_on_the_default", default_record(), 1, IO_OK,
                  ab_record({14, 7, 0, 0}, {15, 7, 0, 0})},
        mark_case{"a_on_the_default_changes_nothing", default_record(), 0, IO_OK, default_record()},
        mark_case{"other_below_15_is_kept", ab_record({3, 2, 0, 0}, {9, 1, 0, 0}), 0, IO_OK,
                  ab_record({15, 7, 0, 0}, {9, 1, 0, 0})},
        mark_case{"a_successful_slot_starts_over", ab_record({15, 0, 1, 0}, {10, 3, 0, 0}), 1,
                  IO_OK, ab_record({14, 0, 1, 0}, {15, 7, 0, 0})},
        // Loading normalises: a spent slot and one successful with tries left lose their boot.
        mark_case{"spent_other_slot_normalised", ab_record({4, 0, 0, 0}, {10, 2, 0, 0}), 1, IO_OK,
                  ab_record({0, 0, 0, 0}, {15, 7, 0, 0})},
        mark_case{"successful_with_tries_normalised", ab_record({15, 2, 1, 0}, {10, 2, 0, 0}), 1,
                  IO_OK, ab_record({0, 0, 0, 0}, {15, 7, 0, 0})},
        mark_case{"no_third_slot", default_record(), 2, IO_ERROR_IO, default_record()}),
    [](const testing::TestParamInfo<mark_case>& info) { return std::string(info.param.name); });

TEST_F(ab_metadata, marking_without_change_writes_nothing) {
  put(default_record());
  // With writes failing, IO_OK for slot 0 proves that no write was tried. Slot 1 needs a change,
  // so its error shows that the switch works.
  disk->fail_disk_writes = true;
  EXPECT_EQ(ab_mark_slot_active(&ab_ops, 0), IO_OK);
  EXPECT_EQ(ab_mark_slot_active(&ab_ops, 1), IO_ERROR_IO);
  EXPECT_EQ(on_disk(), default_record());
}

}  // namespace
}  // namespace slots_test
