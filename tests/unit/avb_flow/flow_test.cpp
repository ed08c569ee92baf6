// The A/B flow over a real "misc" on a disk partitioned by sgdisk, with a scripted
// slot-verification outcome per slot and rollback indexes kept by the test: slot choice by
// priority, tries spent, slots dropped, allowed errors, the record written back only when
// it changed, and the stored rollback indexes.
#include "avb/ab/avb_ab_flow.h"
#include "avb/ab/avb_ab_metadata.h"
#include "avb/lib/avb_sysdeps.h"
#include "libvantorel/slot.h"
#include "unit/slots/slots_env.h"

#include <cstring>
#include <map>
#include <optional>

namespace avb_flow_test {
namespace {

using slots_test::ab_record;
using slots_test::default_record;
using slots_test::SECTOR;
using slots_test::slot_state;

// "misc" is the first partition of the disk, so the record lies at byte 2,048 of it.
constexpr UINT64 RECORD_AT = 2048 * SECTOR + 2048;

// What the scripted verification answers for one slot.
struct verify_outcome {
  // The default makes {} in a case table a slot that verifies with index 0, and {IO} a slot that
  // fails with only the result set.
  AvbSlotVerifyResult result = AVB_SLOT_VERIFY_RESULT_OK;
  uint64_t rollback_index_1 = 0;  // the slot's rollback index at location 1
};

// The scripted verification and what the flow asked of it.
struct verify_script {
  // Entry 0 answers for "_a" and entry 1 for "_b". A test fills them in before it runs the flow.
  verify_outcome slots[2];
  // This list and the three below grow by one entry per call, so index i describes the same call
  // in each of them.
  std::vector<std::string> suffixes;  // in call order
  std::vector<uint32_t> flags;
  std::vector<AvbVerityErrorMode> modes;
  std::vector<std::vector<std::string>> requested;
  // The pointers given out per slot, kept for comparing addresses. They do not own the data: the
  // test frees what it receives through its out pointer.
  AvbSlotData* handed[2] = {nullptr, nullptr};
} script;

// Verification data as the real verification builds it: pool memory, an owned suffix.
AvbSlotData* make_slot_data(const char* suffix, uint64_t rollback_index_1) {
  // Zeroed memory leaves the rollback index at every location but 1 at zero, so location 1 is the
  // one a test can make the flow raise.
  auto* data = static_cast<AvbSlotData*>(avb_alloc_zero(sizeof(AvbSlotData)));
  // Counts the terminator too: "_a" takes 3 bytes.
  size_t length = strlen(suffix) + 1;
  data->ab_suffix = static_cast<char*>(avb_alloc(length));
  memcpy(data->ab_suffix, suffix, length);
  data->rollback_indexes[1] = rollback_index_1;
  return data;
}

// Results after which a slot's data can still be handed out if the caller allows errors. The
// others, such as I/O, out of memory or invalid metadata, give no data whatever the flags are.
bool continuable(AvbSlotVerifyResult result) {
  return result == AVB_SLOT_VERIFY_RESULT_OK ||
         result == AVB_SLOT_VERIFY_RESULT_ERROR_VERIFICATION ||
         result == AVB_SLOT_VERIFY_RESULT_ERROR_ROLLBACK_INDEX ||
         result == AVB_SLOT_VERIFY_RESULT_ERROR_PUBLIC_KEY_REJECTED;
}

// Behaves as slot verification promises: data on OK, and with the allow flag on the
// continuable results; null otherwise.
AvbSlotVerifyResult scripted_verify(AvbOps*, const char* const* requested, const char* suffix,
                                    AvbSlotVerifyFlags flags, AvbVerityErrorMode mode,
                                    AvbSlotData** out) {
  // The call is recorded before the outcome is looked up, so a verification that fails still shows
  // in the order the tests compare.
  script.suffixes.push_back(suffix);
  script.flags.push_back(flags);
  script.modes.push_back(mode);
  std::vector<std::string> names;
  // Copies the names into strings, so the record does not depend on the caller's array. A null
  // list counts as an empty one, and the null entry ends the walk.
  for (const char* const* p = requested; p && *p; p++) names.push_back(*p);
  script.requested.push_back(names);
  // Any suffix other than "_b" takes the outcome of slot a.
  int n = std::string(suffix) == "_b" ? 1 : 0;
  const verify_outcome& o = script.slots[n];
  *out = nullptr;
  // Data and an error can come back together: VERIFICATION with the allow flag gives both, while
  // without the flag it gives the error and null. INVALID_METADATA gives null either way.
  bool gives_data = o.result == AVB_SLOT_VERIFY_RESULT_OK ||
                    ((flags & ALLOW_VERIFICATION_ERROR) && continuable(o.result));
  // The same pointer is noted in handed, which lets a test tell the chosen slot's own data from a
  // copy or from the other slot's.
  if (gives_data) *out = script.handed[n] = make_slot_data(suffix, o.rollback_index_1);
  return o.result;
}

// Rollback indexes kept by the test instead of secure storage.
struct rollback_store {
  // Index by location. A location without an entry reads as 0, the same as one never raised.
  std::map<size_t, uint64_t> values;
  // Every attempted write in call order, including those that are made to fail.
  std::vector<std::pair<size_t, uint64_t>> writes;
  // Anything but IO_OK here makes each read fail with that result; write_result does the same for
  // writes.
  AvbIOResult read_result = IO_OK;
  AvbIOResult write_result = IO_OK;
} rollback;

// On a forced failure the value is left untouched, so the caller has nothing to use but the
// result.
AvbIOResult fake_read_rollback(AvbOps*, size_t location, uint64_t* value) {
  if (rollback.read_result != IO_OK) return rollback.read_result;
  auto found = rollback.values.find(location);
  *value = found == rollback.values.end() ? 0 : found->second;
  return IO_OK;
}
AvbIOResult fake_write_rollback(AvbOps*, size_t location, uint64_t value) {
  // Noted before the forced failure is considered: a failed write appears in writes, while values
  // keeps the old index.
  rollback.writes.push_back({location, value});
  if (rollback.write_result != IO_OK) return rollback.write_result;
  rollback.values[location] = value;
  return IO_OK;
}

// Counts the writes to "misc" and fails them on request, over the real operation.
struct misc_writes {
  // Counts attempts, so a write that is made to fail is included.
  int count = 0;
  bool fail = false;
  // The table's own write operation, saved by the fixture so that counting_write can pass calls on
  // to the disk.
  AvbIOResult (*real)(AvbOps*, const char*, int64_t, size_t, const void*) = nullptr;
} misc;

// Stands in for the table's write operation. A forced failure returns before the real write, so
// the bytes of "misc" stay as they were. Writes to other partitions are passed on uncounted.
AvbIOResult counting_write(AvbOps* ops, const char* partition, int64_t offset, size_t count,
                           const void* buffer) {
  if (std::string(partition) == "misc") {
    misc.count++;
    if (misc.fail) return IO_ERROR_IO;
  }
  return misc.real(ops, partition, offset, count, buffer);
}

// Joins a real operations table and real record reading and writing to the scripted verification
// and the rollback store. The callbacks are plain functions, so they share their state with the
// tests through script, rollback and misc instead of through the fixture.
class ab_flow : public slots_test::slots_env {
 protected:
  void SetUp() override {
    slots_env::SetUp();
    disk = disk_with({"misc", "boot_a", "boot_b"});
    ops = uefi_avb_ops_create();
    ASSERT_NE(ops, nullptr);
    // These three outlive a single test, so each test must start by clearing them, or calls and
    // forced failures of the previous one would leak in.
    script = verify_script{};
    rollback = rollback_store{};
    misc = misc_writes{};
    // The real operation has to be saved before it is replaced; the other way round,
    // counting_write would call itself without end.
    misc.real = ops->write_partition;
    ops->write_partition = counting_write;
    ops->read_rollback_index = fake_read_rollback;
    ops->write_rollback_index = fake_write_rollback;
    // The metadata functions are the real ones working over ops, so saving the record passes
    // through counting_write and shows up in misc.count.
    ab_ops = {ops, ab_metadata_read, ab_metadata_write, scripted_verify};
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp has failed, and ops is null then.
    if (ops) FreePool(ops);
    slots_env::TearDown();
  }

  // Runs the flow with the fixed arguments that chooses_spends_and_saves later expects to find
  // unchanged in script: the single partition "boot" and VERITY_RESTART.
  AvbABFlowResult run(AvbSlotVerifyFlags flags, AvbSlotData** out) {
    static const char* const requested[] = {"boot", nullptr};
    return avb_ab_flow(&ab_ops, requested, flags, VERITY_RESTART, out);
  }
  // Reads the record from the disk itself rather than through ops, so the check does not rely on
  // the code under test.
  std::vector<uint8_t> on_disk() { return disk->read(RECORD_AT, 32); }

  storage_test::disk_double* disk = nullptr;
  AvbOps* ops = nullptr;
  AvbABMetadataOps ab_ops{};
};

// Short names that keep the case tables below readable.
constexpr auto OK = AVB_SLOT_VERIFY_RESULT_OK;
constexpr auto OOM = AVB_SLOT_VERIFY_RESULT_ERROR_OOM;
constexpr auto IO = AVB_SLOT_VERIFY_RESULT_ERROR_IO;
constexpr auto VERIFICATION = AVB_SLOT_VERIFY_RESULT_ERROR_VERIFICATION;
constexpr auto ROLLBACK = AVB_SLOT_VERIFY_RESULT_ERROR_ROLLBACK_INDEX;
constexpr auto KEY_REJECTED = AVB_SLOT_VERIFY_RESULT_ERROR_PUBLIC_KEY_REJECTED;
constexpr auto INVALID_METADATA = AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA;
constexpr auto UNSUPPORTED = AVB_SLOT_VERIFY_RESULT_ERROR_UNSUPPORTED_VERSION;
constexpr auto INVALID_ARGUMENT = AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_ARGUMENT;

std::vector<uint8_t> zeros() { return std::vector<uint8_t>(32, 0); }
// A record whose last byte has one bit flipped, which breaks the checksum and leaves the magic
// intact. Slot b has the higher priority here, 12 against 10, so a flow that accepted the record
// would choose b; after the reset a is chosen.
std::vector<uint8_t> bad_crc() {
  std::vector<uint8_t> r = ab_record({10, 3, 0, 0}, {12, 3, 0, 0});
  r[31] ^= 1;
  return r;
}
// The numbers of a slot_state begin with priority, tries left and the successful flag. All zeros
// is how a dropped slot is saved.
constexpr slot_state DEAD{0, 0, 0, 0};

struct flow_case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<uint8_t> record;  // the 32 bytes in "misc" before the flow
  bool allow;                   // ALLOW_VERIFICATION_ERROR
  verify_outcome a, b;
  AvbABFlowResult result;
  const char* chosen;                 // suffix of the data handed out, or null
  std::vector<std::string> verified;  // slots verified, in order
  std::vector<uint8_t> after;         // the record in "misc" after the flow
  // Attempts to write "misc" during the flow. It is 0 when the record ends as it began, and 2 when
  // a reset record is saved first and the spent try after it.
  int misc_writes;
  // Each entry may be just a part of a line. An empty list leaves the log unchecked.
  std::vector<std::string> logged;  // lines the log must hold, in order
};

std::vector<flow_case> flow_cases() {
  // Slot a has priority 15 and b 14, both with 7 tries, so a is chosen unless it is dropped.
  const std::vector<uint8_t> dflt = default_record();
  // Every slot bootable on disk is verified before the choice, so b's outcome counts even when a
  // wins. Changes are gathered into one write: with a at {15, 2, 1, 0} and b at {14, 7, 0, 0}, a
  // is cleared as invalid, b is chosen, its tries go from 7 to 6, and misc_writes is 1. Out of
  // memory, I/O and invalid argument end the flow at the slot that reports them and spend no try.
  return {
      {"zeroed_misc_is_reset_and_a_preferred",
       zeros(),
       false,
       {},
       {},
       AB_FLOW_OK,
       "_a",
       {"_a", "_b"},
       ab_record({15, 6, 0, 0}, {14, 7, 0, 0}),
       2,
       {"Magic is incorrect.\n",
        "Error validating A/B metadata from disk. Resetting and writing new A/B metadata to "
        "disk.\n"}},
      {"wrong_crc_is_reset_the_same_way",
       bad_crc(),
       false,
       {},
       {},
       AB_FLOW_OK,
       "_a",
       {"_a", "_b"},
       ab_record({15, 6, 0, 0}, {14, 7, 0, 0}),
       2,
       {"CRC32 does not match.\n", "Resetting and writing new A/B metadata"}},
      {"equal_priorities_choose_a_and_spend_one_try",
       ab_record({10, 3, 0, 0}, {10, 3, 0, 0}),
       false,
       {},
       {},
       AB_FLOW_OK,
       "_a",
       {"_a", "_b"},
       ab_record({10, 2, 0, 0}, {10, 3, 0, 0}),
       1,
       {}},
      {"higher_priority_b_is_chosen",
       ab_record({10, 3, 0, 0}, {11, 3, 0, 0}),
       false,
       {},
       {},
       AB_FLOW_OK,
       "_b",
       {"_a", "_b"},
       ab_record({10, 3, 0, 0}, {11, 2, 0, 0}),
       1,
       {}},
      {"spent_slot_is_cleared_even_when_the_flow_fails",
       ab_record({15, 0, 0, 0}, {14, 7, 0, 0}),
       false,
       {},
       {IO},
       AB_FLOW_ERROR_IO,
       nullptr,
       {"_b"},
       ab_record(DEAD, {14, 7, 0, 0}),
       1,
       {}},
      {"successful_slot_with_tries_left_is_invalid",
       ab_record({15, 2, 1, 0}, {14, 7, 0, 0}),
       false,
       {},
       {},
       AB_FLOW_OK,
       "_b",
       {"_b"},
       ab_record(DEAD, {14, 6, 0, 0}),
       1,
       {}},
      {"successful_chosen_slot_keeps_its_tries_and_nothing_is_written",
       ab_record({15, 0, 1, 0}, {14, 7, 0, 0}),
       false,
       {},
       {},
       AB_FLOW_OK,
       "_a",
       {"_a", "_b"},
       ab_record({15, 0, 1, 0}, {14, 7, 0, 0}),
       0,
       {}},
      {"failing_a_without_allow_is_dropped_and_b_boots",
       dflt,
       false,
       {VERIFICATION},
       {},
       AB_FLOW_OK,
       "_b",
       {"_a", "_b"},
       ab_record(DEAD, {14, 6, 0, 0}),
       1,
       {"Error verifying slot_a with result ERROR_VERIFICATION - setting unbootable.\n"}},
      {"rejected_key_and_rollback_without_allow_drop_both",
       dflt,
       false,
       {KEY_REJECTED},
       {ROLLBACK},
       AB_FLOW_ERROR_NO_BOOTABLE_SLOTS,
       nullptr,
       {"_a", "_b"},
       ab_record(DEAD, DEAD),
       1,
       {"Error verifying slot_a with result ERROR_PUBLIC_KEY_REJECTED - setting unbootable.\n",
        "Error verifying slot_b with result ERROR_ROLLBACK_INDEX - setting unbootable.\n",
        "No bootable slots found.\n"}},
      {"allowed_error_keeps_a_bootable",
       dflt,
       true,
       {VERIFICATION},
       {},
       AB_FLOW_OK_WITH_VERIFICATION_ERROR,
       "_a",
       {"_a", "_b"},
       ab_record({15, 6, 0, 0}, {14, 7, 0, 0}),
       1,
       {}},
      {"allowed_error_in_the_other_slot_still_reported",
       dflt,
       true,
       {},
       {ROLLBACK},
       AB_FLOW_OK_WITH_VERIFICATION_ERROR,
       "_a",
       {"_a", "_b"},
       ab_record({15, 6, 0, 0}, {14, 7, 0, 0}),
       1,
       {}},
      {"invalid_metadata_is_dropped_even_when_allowed",
       dflt,
       true,
       {INVALID_METADATA},
       {},
       AB_FLOW_OK,
       "_b",
       {"_a", "_b"},
       ab_record(DEAD, {14, 6, 0, 0}),
       1,
       {"Error verifying slot_a with result ERROR_INVALID_METADATA - setting unbootable.\n"}},
      {"unsupported_version_is_dropped",
       dflt,
       false,
       {},
       {UNSUPPORTED},
       AB_FLOW_OK,
       "_a",
       {"_a", "_b"},
       ab_record({15, 6, 0, 0}, DEAD),
       1,
       {}},
      {"out_of_memory_stops_before_b",
       dflt,
       false,
       {OOM},
       {},
       AB_FLOW_ERROR_OOM,
       nullptr,
       {"_a"},
       dflt,
       0,
       {}},
      {"io_error_in_b_ends_the_flow",
       dflt,
       false,
       {},
       {IO},
       AB_FLOW_ERROR_IO,
       nullptr,
       {"_a", "_b"},
       dflt,
       0,
       {}},
      {"invalid_argument_ends_the_flow",
       dflt,
       false,
       {INVALID_ARGUMENT},
       {},
       AB_FLOW_ERROR_INVALID_ARGUMENT,
       nullptr,
       {"_a"},
       dflt,
       0,
       {}},
      {"no_bootable_slot_on_disk_verifies_nothing",
       ab_record({0, 7, 0, 0}, {0, 7, 0, 0}),
       false,
       {},
       {},
       AB_FLOW_ERROR_NO_BOOTABLE_SLOTS,
       nullptr,
       {},
       ab_record(DEAD, DEAD),
       1,
       {"No bootable slots found.\n"}},
      {"an_unknown_verification_result_drops_the_slot",
       dflt,
       true,
       {static_cast<AvbSlotVerifyResult>(42)},
       {},
       AB_FLOW_OK,
       "_b",
       {"_a", "_b"},
       ab_record(DEAD, {14, 6, 0, 0}),
       1,
       {"Error verifying slot_a with result (unknown) - setting unbootable.\n"}},
  };
}

class ab_flow_cases : public ab_flow, public testing::WithParamInterface<flow_case> {};

// The lines of want appear in text in that order.
void expect_in_order(const std::string& text, const std::vector<std::string>& want) {
  // The search moves past each line it finds, so a line wanted twice must occur twice. After a
  // missing line the position stays, and the remaining lines are still checked.
  size_t at = 0;
  for (const std::string& line : want) {
    size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing: " << line << "\nlog:\n" << text;
    if (found != std::string::npos) at = found + line.size();
  }
}

// Puts a record on the disk, scripts both slots, runs the flow once, then checks the result, the
// calls made, the data handed out, the record and the log.
TEST_P(ab_flow_cases, chooses_spends_and_saves) {
  const flow_case& c = GetParam();
  // Written to the disk directly, so this setup is not counted in misc.count.
  disk->write(RECORD_AT, c.record);
  script.slots[0] = c.a;
  script.slots[1] = c.b;
  AvbSlotVerifyFlags flags = c.allow ? ALLOW_VERIFICATION_ERROR : AVB_SLOT_VERIFY_FLAGS_NONE;
  AvbSlotData* out = nullptr;

  AvbABFlowResult result = run(flags, &out);

  EXPECT_EQ(result, c.result) << ab_flow_result_name(result);
  // Compares number and order of the calls: {"_a"} alone proves that b was not verified after a
  // ended the flow.
  EXPECT_EQ(script.suffixes, c.verified);
  for (size_t i = 0; i < script.suffixes.size(); i++) {
    EXPECT_EQ(script.flags[i], flags);
    EXPECT_EQ(script.modes[i], VERITY_RESTART);
    EXPECT_EQ(script.requested[i], std::vector<std::string>{"boot"});
  }
  if (c.chosen) {
    // An assertion rather than an expectation, because the next lines read through the pointer.
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->ab_suffix, c.chosen);
    // The suffix letter gives the slot number: for "_b" it is 'b' - 'a' = 1. The flow must pass on
    // the very data that verification made.
    EXPECT_EQ(out, script.handed[c.chosen[1] - 'a']);
  } else {
    EXPECT_EQ(out, nullptr);
  }
  // Compares all 32 bytes, so a right choice saved with a wrong checksum fails as well.
  EXPECT_EQ(on_disk(), c.after);
  EXPECT_EQ(misc.count, c.misc_writes);
  expect_in_order(log_text(), std::vector<std::string>(c.logged.begin(), c.logged.end()));
  // Reached with a null pointer in the cases that choose no slot.
  slot_data_free(out);
}

INSTANTIATE_TEST_SUITE_P(cases, ab_flow_cases, testing::ValuesIn(flow_cases()),
                         [](const testing::TestParamInfo<flow_case>& info) {
                           return std::string(info.param.name);
                         });

// Rollback indexes: the stored index becomes the largest that every verified slot
// satisfies, and never moves back.
struct rollback_case {
  const char* name;
  // Without a value the store has no entry, and the flow reads 0.
  std::optional<uint64_t> stored;  // at location 1 before the flow
  bool allow;
  verify_outcome a, b;
  AvbABFlowResult result;
  // The exact writes expected. An empty list means the flow must not call the write operation at
  // all, not even with the value already stored.
  std::vector<std::pair<size_t, uint64_t>> writes;
};

class ab_flow_rollback : public ab_flow, public testing::WithParamInterface<rollback_case> {};

// The smaller index has to win: storing 5 while the other slot holds an image with index 3 would
// make that slot fail its rollback check later.
TEST_P(ab_flow_rollback, stored_index_moves_forward_only) {
  const rollback_case& c = GetParam();
  disk->write(RECORD_AT, default_record());
  if (c.stored) rollback.values[1] = *c.stored;
  script.slots[0] = c.a;
  script.slots[1] = c.b;
  AvbSlotData* out = nullptr;
  EXPECT_EQ(run(c.allow ? ALLOW_VERIFICATION_ERROR : AVB_SLOT_VERIFY_FLAGS_NONE, &out), c.result);
  EXPECT_EQ(rollback.writes, c.writes);
  EXPECT_NE(out, nullptr);
  slot_data_free(out);
}

// With 2 stored and indexes 5 and 4, the smaller, 4, exceeds 2 and is written. With 3 stored and 3
// and 7, the smaller equals the stored value and nothing is written. A slot dropped for
// VERIFICATION does not count, so 9 and 4 give 4. An allowed ROLLBACK slot does count: 3 and 5
// give 3, below the stored 5, which stays.
INSTANTIATE_TEST_SUITE_P(
    cases, ab_flow_rollback,
    testing::ValuesIn(std::vector<rollback_case>{
        {"smaller_of_two_verified_slots",
         std::nullopt,
         false,
         {OK, 3},
         {OK, 5},
         AB_FLOW_OK,
         {{1, 3}}},
        {"raised_from_a_lower_stored_value", 2, false, {OK, 5}, {OK, 4}, AB_FLOW_OK, {{1, 4}}},
        {"equal_stored_value_is_not_rewritten", 3, false, {OK, 3}, {OK, 7}, AB_FLOW_OK, {}},
        {"only_the_remaining_slot_counts",
         std::nullopt,
         false,
         {VERIFICATION, 9},
         {OK, 4},
         AB_FLOW_OK,
         {{1, 4}}},
        {"an_allowed_older_image_does_not_lower_it",
         5,
         true,
         {ROLLBACK, 3},
         {OK, 5},
         AB_FLOW_OK_WITH_VERIFICATION_ERROR,
         {}},
        {"index_zero_touches_nothing", std::nullopt, false, {OK, 0}, {OK, 0}, AB_FLOW_OK, {}},
    }),
    [](const testing::TestParamInfo<rollback_case>& info) { return std::string(info.param.name); });

struct rollback_failure_case {
  const char* name;
  // The flow reads the stored index before it writes, so the write cases need a read that
  // succeeds.
  AvbIOResult read_result, write_result;
  AvbABFlowResult result;
  // Null where the log is not checked, as in the out of memory cases.
  const char* message;
};

class ab_flow_rollback_failure : public ab_flow,
                                 public testing::WithParamInterface<rollback_failure_case> {};

TEST_P(ab_flow_rollback_failure, ends_the_flow_without_data_or_a_spent_try) {
  const rollback_failure_case& c = GetParam();
  disk->write(RECORD_AT, default_record());
  rollback.read_result = c.read_result;
  rollback.write_result = c.write_result;
  // Index 2 in both slots against an empty store makes the flow read 0 and then try to write 2.
  // With index 0 there would be no write, and the write failures would not be reached.
  script.slots[0] = {OK, 2};
  script.slots[1] = {OK, 2};
  // Starts as a non-null pointer, so finding null afterwards proves that the flow cleared it.
  // Nothing may read through it.
  AvbSlotData* out = reinterpret_cast<AvbSlotData*>(&script);
  EXPECT_EQ(run(AVB_SLOT_VERIFY_FLAGS_NONE, &out), c.result);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(on_disk(), default_record());
  // Rollback indexes are handled before the try is saved, so a failure there leaves "misc" without
  // even an attempted write.
  EXPECT_EQ(misc.count, 0);
  if (c.message) expect_in_order(log_text(), {c.message});
}

INSTANTIATE_TEST_SUITE_P(
    cases, ab_flow_rollback_failure,
    testing::ValuesIn(std::vector<rollback_failure_case>{
        {"read_fails", IO_ERROR_IO, IO_OK, AB_FLOW_ERROR_IO,
         "Error getting rollback index for slot.\n"},
        {"read_out_of_memory", IO_ERROR_OOM, IO_OK, AB_FLOW_ERROR_OOM, nullptr},
        {"write_fails", IO_OK, IO_ERROR_IO, AB_FLOW_ERROR_IO,
         "Error setting stored rollback index.\n"},
        {"write_out_of_memory", IO_OK, IO_ERROR_OOM, AB_FLOW_ERROR_OOM, nullptr},
    }),
    [](const testing::TestParamInfo<rollback_failure_case>& info) {
      return std::string(info.param.name);
    });

// Both slots verify and a is chosen, but its spent try cannot be saved. Handing out the data
// anyway would allow a boot that the record does not count, so a failing slot could be tried
// without limit.
TEST_F(ab_flow, failed_save_withholds_the_data) {
  disk->write(RECORD_AT, default_record());
  misc.fail = true;
  AvbSlotData* out = nullptr;
  EXPECT_EQ(run(AVB_SLOT_VERIFY_FLAGS_NONE, &out), AB_FLOW_ERROR_IO);
  EXPECT_EQ(out, nullptr);
  // The one attempt is counted although it fails, and there is no second one.
  EXPECT_EQ(misc.count, 1);
  EXPECT_EQ(on_disk(), default_record());
  expect_in_order(log_text(), {"Error writing A/B metadata.\n"});
}

TEST_F(ab_flow, unreadable_record_verifies_nothing) {
  // Swaps the fixture's disk for one without "misc", so loading the record fails before any slot
  // is looked at. The operations table made in SetUp stays in use.
  gpt_forget_disk();
  disk = disk_with({"boot_a", "boot_b"});
  AvbSlotData* out = nullptr;
  EXPECT_EQ(run(AVB_SLOT_VERIFY_FLAGS_NONE, &out), AB_FLOW_ERROR_IO);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(script.suffixes.empty());
  EXPECT_EQ(misc.count, 0);
  expect_in_order(log_text(),
                  {"Error reading A/B metadata.\n", "I/O error while loading A/B metadata.\n"});
}

// The out pointer is optional. Slot a is still chosen and its tries still go from 7 to 6 on disk.
TEST_F(ab_flow, without_an_out_pointer_the_record_still_changes) {
  disk->write(RECORD_AT, default_record());
  EXPECT_EQ(run(AVB_SLOT_VERIFY_FLAGS_NONE, nullptr), AB_FLOW_OK);
  EXPECT_EQ(on_disk(), ab_record({15, 6, 0, 0}, {14, 7, 0, 0}));
}

TEST_F(ab_flow, missing_operations_are_an_invalid_argument) {
  static const char* const requested[] = {"boot", nullptr};
  AvbSlotData* out = reinterpret_cast<AvbSlotData*>(&script);
  EXPECT_EQ(avb_ab_flow(nullptr, requested, AVB_SLOT_VERIFY_FLAGS_NONE, VERITY_RESTART, &out),
            AB_FLOW_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  // The operations table is null, and so is the verification function, since the last member is
  // left out of the initializer.
  AvbABMetadataOps no_table{nullptr, ab_metadata_read, ab_metadata_write};
  EXPECT_EQ(avb_ab_flow(&no_table, requested, AVB_SLOT_VERIFY_FLAGS_NONE, VERITY_RESTART, &out),
            AB_FLOW_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(script.suffixes.empty());
}

TEST_F(ab_flow, result_names) {
  // The cast value 6 matches none of the named results, so it gives "(unknown)" and leaves the log
  // line checked below.
  const std::pair<AvbABFlowResult, const char*> names[] = {
      {AB_FLOW_OK, "OK"},
      {AB_FLOW_OK_WITH_VERIFICATION_ERROR, "OK_WITH_VERIFICATION_ERROR"},
      {AB_FLOW_ERROR_OOM, "ERROR_OOM"},
      {AB_FLOW_ERROR_IO, "ERROR_IO"},
      {AB_FLOW_ERROR_NO_BOOTABLE_SLOTS, "ERROR_NO_BOOTABLE_SLOTS"},
      {AB_FLOW_ERROR_INVALID_ARGUMENT, "ERROR_INVALID_ARGUMENT"},
      {static_cast<AvbABFlowResult>(6), "(unknown)"},
  };
  for (const auto& [result, name] : names) EXPECT_STREQ(ab_flow_result_name(result), name);
  expect_in_order(log_text(), {"Unknown AvbABFlowResult value.\n"});
}

// Slot management without a current slot does not ask the flow: the verification would
// spend tries and drop slots. It takes the slot the record prefers and writes nothing,
// whatever the slots would verify to.
TEST_F(ab_flow, active_slot_without_a_current_one_runs_no_flow) {
  disk->write(RECORD_AT, default_record());
  ASSERT_EQ(slot_init(), EFI_SUCCESS);
  ASSERT_TRUE(use_slot());
  struct case_ {
    const char* name;
    std::vector<uint8_t> record;
    verify_outcome a, b;
    const char* current;
  };
  // Each case scripts an outcome that the flow would act on. In the last, priority 3 beats 2 and
  // the answer is "_b", though the flow would drop b for its invalid metadata and choose a.
  const case_ cases[] = {
      {"allowed_error_in_a", default_record(), {VERIFICATION}, {}, "_a"},
      {"a_broken", default_record(), {INVALID_METADATA}, {}, "_a"},
      {"nothing_verifies", default_record(), {INVALID_METADATA}, {UNSUPPORTED}, "_a"},
      {"b_preferred_and_broken",
       ab_record({2, 1, 0, 0}, {3, 1, 0, 0}),
       {},
       {INVALID_METADATA},
       "_b"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    disk->write(RECORD_AT, c.record);
    // Starts each pass with no recorded calls, so a non-empty list afterwards can come only from
    // this pass.
    script = verify_script{};
    script.slots[0] = c.a;
    script.slots[1] = c.b;
    slot_set_active_cached("");
    const char* current = get_active_slot();
    ASSERT_NE(current, nullptr);
    EXPECT_STREQ(current, c.current);
    EXPECT_TRUE(script.suffixes.empty());
    // Shows that asking for the active slot spent no try and cleared no slot.
    EXPECT_EQ(on_disk(), c.record);
  }
  // Once known, the current slot is answered as it is.
  script = verify_script{};
  // The record written next prefers a, so the answer "_b" can come only from the slot set here.
  slot_set_active_cached("_b");
  disk->write(RECORD_AT, default_record());
  EXPECT_STREQ(get_active_slot(), "_b");
  EXPECT_TRUE(script.suffixes.empty());
}

}  // namespace
}  // namespace avb_flow_test
