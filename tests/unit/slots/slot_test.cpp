// Slot management over disks with and without slotted partitions: the partition scheme,
// the choice of the current slot, slot-qualified labels, switching slots and the record
// written to "misc".
#include "libvantorel/slot.h"
#include "slots_env.h"

namespace slots_test {
namespace {

// Checks the loader's A/B slot code by planting slot records on a partitioned disk, calling the
// slot functions and comparing their answers, the stored bytes and the log with expected values.
// The usual path is to make a disk, put a record into "misc", run slot_init and slot_load_current,
// then query or switch. The record on disk and the loader's remembered current slot are separate
// state, and many tests change one behind the other to see which one an answer comes from. Tables
// of parameters drive the larger groups, while single tests cover switching, write failure, reset
// and damage.
std::u16string text16(const CHAR16* s) {
  return s ? std::u16string(reinterpret_cast<const char16_t*>(s)) : u"<null>";
}
// Cuts each UTF-16 unit to one char, so it suits only the ASCII labels and names used here.
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }
std::string text(const char* s) { return s ? std::string(s) : "<null>"; }
// Only the pointer type changes and no text is copied, so the string passed in must outlive the
// result.
const CHAR16* c16(const char16_t* s) { return reinterpret_cast<const CHAR16*>(s); }

// Every EFI variable but the log that log_error saves, as name and GUID text to content.
std::map<std::string, std::string> variables_but_the_log() {
  // An empty name starts the enumeration, and each call then replaces name and guid with the next
  // variable's, so both must keep their values between passes. The result is a snapshot that can
  // be compared with == before and after an action.
  std::map<std::string, std::string> out;
  CHAR16 name[128] = {0};
  EFI_GUID guid = {};
  for (;;) {
    // Set again on each pass, because the call overwrites it with the size of the name it
    // returned.
    UINTN size = sizeof(name);
    EFI_STATUS status = RT->GetNextVariableName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) return out;
    EXPECT_EQ(status, EFI_SUCCESS);
    if (EFI_ERROR(status)) return out;
    if (text16(name) == u"VantorelLogs") continue;
    char data[4096];
    UINTN data_size = sizeof(data);
    UINT32 attributes = 0;
    EXPECT_EQ(RT->GetVariable(name, &guid, &attributes, &data_size, data), EFI_SUCCESS);
    // The raw GUID bytes are part of the key so that variables with equal names under different
    // GUIDs do not overwrite each other in the map.
    std::string key =
        narrow(text16(name)) + " " + std::string(reinterpret_cast<char*>(&guid), sizeof(guid));
    // Attributes are stored with the data, so a variable rewritten with the same content but other
    // attributes still counts as changed.
    out[key] = std::to_string(attributes) + " " + std::string(data, data_size);
  }
}

const std::vector<std::string> AB_LAYOUT = {"misc",     "boot_a",   "boot_b",   "vbmeta_a",
                                            "vbmeta_b", "system_a", "system_b", "data"};
// "misc" is partition 1.
constexpr UINT64 RECORD_AT = 2048 * SECTOR + 2048;

// Fixture shared by the plain and the parameterized tests. Its helpers reach the disk double
// directly instead of going through the slot code, so they show what is really stored and can
// change it without the loader knowing.
class slots : public slots_env {
 protected:
  std::vector<uint8_t> on_disk() { return disk->read(RECORD_AT, 32); }
  // The whole of "misc" (partition 1, 1 MiB).
  std::vector<uint8_t> misc_bytes() { return disk->read(partition_start(1), MIB); }
  void put(const std::vector<uint8_t>& record) { disk->write(RECORD_AT, record); }
  // An A/B disk holding record, with slot management started on it.
  void start_with(const std::vector<uint8_t>& record) {
    disk = disk_with(AB_LAYOUT);
    put(record);
    ASSERT_EQ(slot_init(), EFI_SUCCESS);
    ASSERT_EQ(slot_load_current(), EFI_SUCCESS);
  }

  // Null until disk_with has been called, directly or through start_with; put, on_disk and
  // misc_bytes all dereference it.
  storage_test::disk_double* disk = nullptr;
};

// One partition layout, with the slot count expected for "boot" and whether slot management should
// turn on.
struct scheme_case {
  const char* name;
  std::vector<std::string> labels;
  UINTN boot_count;
  bool slotted;
};

class slot_scheme : public slots, public testing::WithParamInterface<scheme_case> {};

TEST_P(slot_scheme, slots_are_used_when_boot_has_a_suffix) {
  const scheme_case& c = GetParam();
  disk = disk_with(c.labels);
  EXPECT_EQ(slot_get_count(W("boot")), c.boot_count);
  ASSERT_EQ(slot_init(), EFI_SUCCESS);
  EXPECT_EQ(use_slot(), c.slotted);
  // A recognisable non-null value, so that finding null afterwards proves slot_get_suffixes wrote
  // to the output even though it returned 0.
  const char* const* list = reinterpret_cast<const char* const*>(1);
  if (!c.slotted) {
    EXPECT_EQ(slot_get_suffixes(&list), 0u);
    EXPECT_EQ(list, nullptr);
    // Labels pass unchanged, whatever they are.
    const CHAR16* boot = W("boot");
    // Compares pointers, not text: the caller's own label must come back.
    EXPECT_EQ(slot_label(boot), boot);
    EXPECT_EQ(slot_base(W("boot_a")), W("boot_a"));
    EXPECT_EQ(get_active_slot(), nullptr);
    EXPECT_EQ(slot_get_ab_ops(), nullptr);
    EXPECT_EQ(slot_get_metadata("_a"), nullptr);
    EXPECT_NE(log_text().find("Slot management is disabled\n"), std::string::npos);
    EXPECT_EQ(slot_set_active("_a"), EFI_NOT_FOUND);
    EXPECT_EQ(slot_is_successful("_a"), nullptr);
    return;
  }
  ASSERT_EQ(slot_get_suffixes(&list), 2u);
  EXPECT_EQ(text(list[0]), "_a");
  EXPECT_EQ(text(list[1]), "_b");
  EXPECT_NE(slot_get_ab_ops(), nullptr);
  // A blank "misc" got the default record.
  EXPECT_EQ(on_disk(), default_record());
  // slot_init settles the record and slot_load_current then picks the slot from it. The default
  // record gives "_a" priority 15 and "_b" 14, so "_a" wins.
  ASSERT_EQ(slot_load_current(), EFI_SUCCESS);
  EXPECT_EQ(text(get_active_slot()), "_a");
}

// Slots hang on "boot_a": alone it counts as 1 and turns them on, whereas "boot_b" alone counts as
// 0 and leaves them off, as does a plain "boot".
INSTANTIATE_TEST_SUITE_P(
    slots, slot_scheme,
    testing::Values(scheme_case{"a_and_b", AB_LAYOUT, 2, true},
                    scheme_case{"only_boot_a", {"misc", "boot_a", "system_a"}, 1, true},
                    scheme_case{"only_boot_b", {"misc", "boot_b"}, 0, false},
                    scheme_case{"unslotted", {"misc", "boot", "system", "data"}, 0, false},
                    scheme_case{"no_boot", {"misc", "data"}, 0, false}),
    [](const testing::TestParamInfo<scheme_case>& info) { return std::string(info.param.name); });

struct choice_case {
  const char* name;
  // Each state is written as priority, tries, successful, reserved; {15, 7, 0, 0} is priority 15
  // with 7 tries left and no successful boot yet.
  slot_state a, b;
  const char* current;
  std::vector<uint8_t> afterwards;  // the record in "misc" after loading
};

class slot_choice : public slots, public testing::WithParamInterface<choice_case> {};

TEST_P(slot_choice, current_slot_from_the_record_at_start) {
  const choice_case& c = GetParam();
  start_with(ab_record(c.a, c.b));
  EXPECT_EQ(on_disk(), c.afterwards);
  // Taken after start-up, because loading may itself clear a spent slot; only writes made by the
  // questions below would show as a difference.
  std::vector<uint8_t> misc = misc_bytes();
  EXPECT_EQ(text(get_active_slot()), text(c.current));
  // The pair of pointers widens exactly two characters of the suffix, so "_b" gives u"boot_b".
  EXPECT_EQ(text16(slot_label(W("boot"))), u"boot" + std::u16string(c.current, c.current + 2));
  // Asking runs no verification: "misc" stays as start-up left it.
  EXPECT_EQ(misc_bytes(), misc);
}

// The higher priority wins and a tie goes to "_a". A preferred slot with no tries and no success
// is zeroed as a whole: in {15, 0, 0, 9} the reserved 9 goes too, after which "_b" with 14 is
// chosen. The success flag protects {15, 0, 1, 0} from this.
INSTANTIATE_TEST_SUITE_P(
    slots, slot_choice,
    testing::Values(
        choice_case{"default", {15, 7, 0, 0}, {14, 7, 0, 0}, "_a", default_record()},
        choice_case{
            "b_higher", {5, 3, 0, 0}, {6, 3, 0, 0}, "_b", ab_record({5, 3, 0, 0}, {6, 3, 0, 0})},
        choice_case{"equal_priorities_choose_a",
                    {10, 3, 0, 0},
                    {10, 3, 0, 0},
                    "_a",
                    ab_record({10, 3, 0, 0}, {10, 3, 0, 0})},
        choice_case{
            "a_off", {0, 7, 0, 0}, {3, 2, 0, 0}, "_b", ab_record({0, 7, 0, 0}, {3, 2, 0, 0})},
        // Neither slot may boot: "_a" stays current, so the host can still flash it and
        // make it active again.
        choice_case{
            "both_off", {0, 7, 0, 0}, {0, 1, 1, 0}, "_a", ab_record({0, 7, 0, 0}, {0, 1, 1, 0})},
        choice_case{"successful_without_tries",
                    {15, 0, 1, 0},
                    {14, 7, 0, 0},
                    "_a",
                    ab_record({15, 0, 1, 0}, {14, 7, 0, 0})},
        // No tries left and never successful: cleared in "misc"; the other slot, which the
        // record then prefers, becomes current.
        choice_case{"spent_a_cleared_b_current",
                    {15, 0, 0, 9},
                    {14, 7, 0, 0},
                    "_b",
                    ab_record({0, 0, 0, 0}, {14, 7, 0, 0})},
        choice_case{"spent_b_cleared_a_current",
                    {3, 1, 0, 0},
                    {9, 0, 0, 0},
                    "_a",
                    ab_record({3, 1, 0, 0}, {0, 0, 0, 0})},
        // Only the preferred slot is cleared; the other, spent too, is left to the boot.
        choice_case{"both_spent",
                    {15, 0, 0, 0},
                    {14, 0, 0, 0},
                    "_b",
                    ab_record({0, 0, 0, 0}, {14, 0, 0, 0})},
        choice_case{"spent_alone_cleared",
                    {6, 0, 0, 0},
                    {0, 0, 0, 0},
                    "_a",
                    ab_record({0, 0, 0, 0}, {0, 0, 0, 0})}),
    [](const testing::TestParamInfo<choice_case>& info) { return std::string(info.param.name); });

// A record swapped in after start-up and the answers it should give. Only the answers for "_a" are
// spelled out; for "_b" the test asks just that there is one.
struct query_case {
  const char* name;
  std::vector<uint8_t> record;  // put in "misc" behind the running loader
  const char* current;          // when no current slot was known
  const char* successful_a;
  const char* unbootable_a;
  const char* retry_count_a;
};

class slot_queries : public slots, public testing::WithParamInterface<query_case> {};

TEST_P(slot_queries, never_write_misc) {
  const query_case& c = GetParam();
  start_with(default_record());
  // As after an erase or a write of "misc", or a reset with no current slot chosen since.
  put(c.record);
  // With the remembered slot gone, get_active_slot has to work from the record just put on disk
  // instead of repeating the "_a" found at start-up.
  slot_set_active_cached(nullptr);
  std::vector<uint8_t> misc = misc_bytes();
  // The log variable is left out because the refused switches below log errors, which may change
  // it legitimately.
  std::map<std::string, std::string> variables = variables_but_the_log();

  EXPECT_EQ(text(get_active_slot()), text(c.current));
  EXPECT_EQ(text16(slot_label(W("system"))), u"system" + std::u16string(c.current, c.current + 2));
  EXPECT_EQ(text(slot_is_successful("_a")), text(c.successful_a));
  EXPECT_EQ(text(slot_is_unbootable("_a")), text(c.unbootable_a));
  EXPECT_EQ(text(slot_retry_count("_a")), text(c.retry_count_a));
  EXPECT_NE(slot_is_successful("_b"), nullptr);
  EXPECT_NE(slot_is_unbootable("_b"), nullptr);
  EXPECT_NE(slot_get_metadata("_b"), nullptr);
  // Refused switches touch nothing either.
  for (const char* suffix : {"_c", "c", "", "_", static_cast<const char*>(nullptr)})
    EXPECT_EQ(slot_set_active(suffix), EFI_NOT_FOUND) << text(suffix);
  EXPECT_EQ(text(get_active_slot()), text(c.current));
  EXPECT_EQ(misc_bytes(), misc);
  EXPECT_EQ(variables_but_the_log(), variables);
  // A damaged record must be answered for without being repaired, so no trace of a reset may
  // appear in the log.
  EXPECT_EQ(log_text().find("Resetting"), std::string::npos);
}

// Byte 30 belongs to the CRC, which fills bytes 28 to 31, so the slot data stays intact and only
// the checksum is wrong. The record is taken by value, leaving the caller's copy unchanged.
std::vector<uint8_t> damaged(std::vector<uint8_t> r) {
  r[30] ^= 0x40;
  return r;
}

// In "bad_crc" the intact slot data has priorities 1 and 9 and would name "_b" with 1 try for
// "_a". Expecting "_a" and "7" shows that data failing its checksum is ignored. In "both_off",
// priority 0 is what makes "_a" unbootable.
INSTANTIATE_TEST_SUITE_P(
    slots, slot_queries,
    testing::Values(
        query_case{"default", default_record(), "_a", "no", "no", "7"},
        query_case{"b_higher", ab_record({5, 3, 0, 0}, {6, 3, 0, 0}), "_b", "no", "no", "3"},
        query_case{"tie", ab_record({9, 1, 1, 0}, {9, 2, 0, 0}), "_a", "yes", "no", "1"},
        query_case{"both_off", ab_record({0, 0, 0, 0}, {0, 0, 0, 0}), "_a", "no", "yes", "0"},
        // The priorities decide, as they stand: spending and clearing is the boot's work.
        query_case{"spent_a", ab_record({15, 0, 0, 0}, {14, 7, 0, 0}), "_a", "no", "no", "0"},
        // A damaged record answers as the default one it will be replaced by.
        query_case{"erased", std::vector<uint8_t>(32, 0), "_a", "no", "no", "7"},
        query_case{"bad_crc", damaged(ab_record({1, 1, 0, 0}, {9, 1, 0, 0})), "_a", "no", "no",
                   "7"}),
    [](const testing::TestParamInfo<query_case>& info) { return std::string(info.param.name); });

// Raising only "_b" in the zeroed record would leave "_a" with priority 0 and no tries. The
// expected bytes have 7 tries in both slots, so the defaults are the starting point and the
// priorities then change from 15 and 14 to 14 and 15.
TEST_F(slots, a_switch_on_an_erased_misc_writes_a_whole_record) {
  start_with(default_record());
  put(std::vector<uint8_t>(32, 0));
  ASSERT_EQ(slot_set_active("b"), EFI_SUCCESS);
  EXPECT_EQ(on_disk(), ab_record({14, 7, 0, 0}, {15, 7, 0, 0}));
  EXPECT_EQ(text(get_active_slot()), "_b");
}

// A state for "_a" and the texts expected for it; "_b" stays at its default values throughout.
struct answer_case {
  const char* name;
  slot_state a;
  const char* successful;
  const char* unbootable;
  const char* retry_count;
};

class slot_answers : public slots, public testing::WithParamInterface<answer_case> {};

TEST_P(slot_answers, fastboot_texts) {
  const answer_case& c = GetParam();
  start_with(ab_record({15, 7, 0, 0}, {14, 7, 0, 0}));
  // The answers read "misc" again, so a record changed behind the loader is seen.
  put(ab_record(c.a, {14, 7, 0, 0}));
  EXPECT_EQ(text(slot_is_successful("_a")), text(c.successful));
  EXPECT_EQ(text(slot_is_unbootable("_a")), text(c.unbootable));
  EXPECT_EQ(text(slot_retry_count("_a")), text(c.retry_count));
  // The unchanged "7" of "_b" shows that the suffix selects the entry, since "_a" has another
  // count in most rows.
  EXPECT_EQ(text(slot_retry_count("_b")), "7");
}

// Success and bootability are independent: {0, 3, 1, 0} is both successful and, through priority
// 0, unbootable. The retry count is given as a single digit, so 9 yields "9" and 10 yields null.
INSTANTIATE_TEST_SUITE_P(
    slots, slot_answers,
    testing::Values(answer_case{"fresh", {15, 7, 0, 0}, "no", "no", "7"},
                    answer_case{"successful", {15, 0, 1, 0}, "yes", "no", "0"},
                    answer_case{"unbootable", {0, 3, 1, 0}, "yes", "yes", "3"},
                    answer_case{"nine_tries", {2, 9, 0, 0}, "no", "no", "9"},
                    answer_case{"ten_tries_give_no_text", {2, 10, 0, 0}, "no", "no", nullptr}),
    [](const testing::TestParamInfo<answer_case>& info) { return std::string(info.param.name); });

// The queries want the exact two-character suffix. The bare letters "a" and "b", which
// slot_set_active accepts, are refused here, and so is "_a_" with its extra character.
TEST_F(slots, answers_refuse_unknown_suffixes) {
  start_with(default_record());
  for (const char* suffix : std::vector<const char*>{"_c", "a", "b", "", "_a_", "_", nullptr}) {
    log_exit();
    EXPECT_EQ(slot_get_metadata(suffix), nullptr) << text(suffix);
    EXPECT_EQ(slot_is_successful(suffix), nullptr);
    EXPECT_EQ(slot_is_unbootable(suffix), nullptr);
    EXPECT_EQ(slot_retry_count(suffix), nullptr);
    EXPECT_NE(log_text().find("Invalid slot suffix\n"), std::string::npos) << text(suffix);
  }
}

TEST_F(slots, labels_and_bases) {
  start_with(default_record());
  EXPECT_EQ(slot_get_count(W("boot")), 2u);
  EXPECT_EQ(slot_get_count(W("system")), 2u);
  EXPECT_EQ(slot_get_count(W("misc")), 0u);
  EXPECT_EQ(slot_get_count(W("data")), 0u);
  EXPECT_EQ(slot_get_count(nullptr), 0u);
  EXPECT_EQ(text16(slot_label(W("vbmeta"))), u"vbmeta_a");
  const CHAR16* misc = W("misc");
  EXPECT_EQ(slot_label(misc), misc);
  EXPECT_EQ(slot_label(nullptr), nullptr);

  // slot_base judges the ending alone: "system_b" loses two characters and gives "system", and
  // "_a" leaves an empty base, which is not the same as null. The match is case-sensitive, and
  // with slots on, a label without a known suffix has no base.
  struct base_case {
    const char16_t* label;
    const char16_t* base;  // null: none
  };
  for (const base_case& c :
       {base_case{u"boot_a", u"boot"}, base_case{u"system_b", u"system"}, base_case{u"_a", u""},
        base_case{u"boot_c", nullptr}, base_case{u"boot", nullptr}, base_case{u"a", nullptr},
        base_case{u"", nullptr}, base_case{u"boot_A", nullptr}}) {
    const CHAR16* base = slot_base(c16(c.label));
    EXPECT_EQ(text16(base), c.base ? std::u16string(c.base) : u"<null>") << narrow(c.label);
  }
  EXPECT_EQ(slot_base(nullptr), nullptr);
}

TEST_F(slots, labels_too_long_for_the_buffer) {
  start_with(default_record());
  // The suffix adds 2 characters and the terminator 1, so 61 makes 64 and fits, while 62 makes 65
  // and does not. Both strings are named variables because c16 only borrows their storage.
  std::u16string longest(61, u'x');
  std::u16string too_long(62, u'x');
  EXPECT_EQ(slot_get_count(c16(longest.c_str())), 0u);
  // Has to come before the longer label is tried, because that one writes the very message whose
  // absence is checked here.
  EXPECT_EQ(log_text().find("Not enough space"), std::string::npos);
  EXPECT_EQ(slot_get_count(c16(too_long.c_str())), 0u);
  EXPECT_NE(log_text().find("Not enough space to build the actual label\n"), std::string::npos);
  // Such a label names no slotted partition, so it passes unchanged.
  EXPECT_EQ(slot_label(c16(too_long.c_str())), c16(too_long.c_str()));
}

// A requested suffix with the status, current slot and record expected afterwards; a refused
// request must leave the last two at their defaults.
struct activation_case {
  const char* name;
  const char* suffix;
  EFI_STATUS status;
  const char* current;
  std::vector<uint8_t> afterwards;
};

class slot_activation : public slots, public testing::WithParamInterface<activation_case> {};

TEST_P(slot_activation, set_active_writes_misc) {
  const activation_case& c = GetParam();
  start_with(default_record());
  EXPECT_EQ(slot_set_active(c.suffix), c.status);
  EXPECT_EQ(text(get_active_slot()), text(c.current));
  EXPECT_EQ(on_disk(), c.afterwards);
  if (c.status == EFI_NOT_FOUND)
    EXPECT_NE(log_text().find("Invalid slot suffix\n"), std::string::npos);
}

// The default record with its priorities exchanged: "_a" drops from 15 to 14 and "_b" rises from
// 14 to 15, both with 7 tries.
const std::vector<uint8_t> B_ACTIVE = ab_record({14, 7, 0, 0}, {15, 7, 0, 0});

// A request without the underscore is judged by its first letter alone, so "bx" selects "_b" just
// as "b" does.
INSTANTIATE_TEST_SUITE_P(
    slots, slot_activation,
    testing::Values(activation_case{"full_b", "_b", EFI_SUCCESS, "_b", B_ACTIVE},
                    activation_case{"letter_b", "b", EFI_SUCCESS, "_b", B_ACTIVE},
                    activation_case{"letter_b_with_more", "bx", EFI_SUCCESS, "_b", B_ACTIVE},
                    activation_case{"full_a", "_a", EFI_SUCCESS, "_a", default_record()},
                    activation_case{"letter_a", "a", EFI_SUCCESS, "_a", default_record()},
                    activation_case{"unknown_c", "_c", EFI_NOT_FOUND, "_a", default_record()},
                    activation_case{"letter_c", "c", EFI_NOT_FOUND, "_a", default_record()},
                    activation_case{"empty", "", EFI_NOT_FOUND, "_a", default_record()},
                    activation_case{"null", nullptr, EFI_NOT_FOUND, "_a", default_record()}),
    [](const testing::TestParamInfo<activation_case>& info) {
      return std::string(info.param.name);
    });

TEST_F(slots, switching_back_and_forth) {
  start_with(default_record());
  ASSERT_EQ(slot_set_active("_b"), EFI_SUCCESS);
  EXPECT_EQ(text16(slot_label(W("system"))), u"system_b");
  ASSERT_EQ(slot_set_active("_a"), EFI_SUCCESS);
  // Switching back raises "_a" to 15 and lowers "_b" to 14 again, so repeated switches do not make
  // the priorities drift.
  EXPECT_EQ(on_disk(), ab_record({15, 7, 0, 0}, {14, 7, 0, 0}));
  EXPECT_EQ(text16(slot_label(W("system"))), u"system_a");
  // A later start reads the switch back.
  ASSERT_EQ(slot_set_active("b"), EFI_SUCCESS);
  // Repeats the start-up calls without putting a new record, so they work on what the last switch
  // stored.
  ASSERT_EQ(slot_init(), EFI_SUCCESS);
  ASSERT_EQ(slot_load_current(), EFI_SUCCESS);
  EXPECT_EQ(text(get_active_slot()), "_b");
}

TEST_F(slots, a_switch_that_does_not_reach_misc_is_a_failure) {
  start_with(default_record());
  // Set only after start_with, so that the failure hits the switch and not start-up.
  disk->fail_disk_writes = true;
  EXPECT_EQ(slot_set_active("_b"), EFI_DEVICE_ERROR);
  EXPECT_NE(log_text().find("Error writing A/B metadata.\n"), std::string::npos);
  // The current slot stays the one the record on disk names.
  EXPECT_EQ(text(get_active_slot()), "_a");
  EXPECT_EQ(on_disk(), default_record());
}

// The cached setter takes the slot from the second character without checking the first, so "xa"
// selects "_a". A suffix it does not know clears the choice instead of keeping the old one.
TEST_F(slots, cached_choice) {
  start_with(ab_record({5, 3, 0, 0}, {6, 3, 0, 0}));
  struct cached_case {
    const char* suffix;
    const char* current;
  };
  for (const cached_case& c :
       {cached_case{"_b", "_b"}, cached_case{"_a", "_a"}, cached_case{"xb", "_b"},
        cached_case{"xa", "_a"}, cached_case{"_c", "_b"}, cached_case{"b", "_b"},
        cached_case{"", "_b"}, cached_case{nullptr, "_b"}}) {
    std::vector<uint8_t> before = misc_bytes();
    // Makes clearing visible: were "_c" merely ignored, "_a" would remain. Once cleared, the
    // record decides, and 6 against 5 gives "_b".
    slot_set_active_cached("_a");
    slot_set_active_cached(c.suffix);
    // Without a current slot the record's preference ("_b" here) is taken.
    EXPECT_EQ(text(get_active_slot()), text(c.current)) << text(c.suffix);
    // Neither the cached choice nor the question touches anything on disk.
    EXPECT_EQ(misc_bytes(), before) << text(c.suffix);
  }
}

TEST_F(slots, reset_writes_the_default_record) {
  start_with(ab_record({3, 1, 0, 0}, {9, 2, 1, 0}));
  // Priority 9 beats 3, so "_b" is current before the reset and the later "_a" cannot be a
  // leftover.
  EXPECT_EQ(text(get_active_slot()), "_b");
  ASSERT_EQ(slot_reset(), EFI_SUCCESS);
  EXPECT_TRUE(use_slot());
  EXPECT_EQ(on_disk(), default_record());
  // The reset forgets the current slot; asked now, the fresh record names "_a", and
  // nothing more is written (no verification of the slots, which hold no vbmeta image).
  std::vector<uint8_t> misc = misc_bytes();
  EXPECT_EQ(text(get_active_slot()), "_a");
  EXPECT_EQ(text16(slot_label(W("boot"))), u"boot_a");
  EXPECT_EQ(text(slot_is_unbootable("_a")), "no");
  EXPECT_EQ(text(slot_is_unbootable("_b")), "no");
  EXPECT_EQ(misc_bytes(), misc);
  EXPECT_EQ(on_disk(), default_record());
  // The second reset is followed by slot_load_current, the start-up route, which must reach the
  // same slot as the plain question did above.
  ASSERT_EQ(slot_reset(), EFI_SUCCESS);
  ASSERT_EQ(slot_load_current(), EFI_SUCCESS);
  EXPECT_EQ(text(get_active_slot()), "_a");
}

TEST_F(slots, reset_after_the_table_changed) {
  start_with(default_record());
  // A new table without "misc": slots are turned off.
  EXPECT_NE(storage_test::run("sgdisk -d 1 '" + disk->path + "'").find("completed successfully"),
            std::string::npos);
  // The loader keeps the partition table it has read; without this call slot_reset could still
  // find the deleted "misc".
  gpt_forget_disk();
  // A missing "misc" is no error for the reset: it succeeds, and only use_slot and the log show
  // that slots are off.
  ASSERT_EQ(slot_reset(), EFI_SUCCESS);
  EXPECT_FALSE(use_slot());
  EXPECT_NE(log_text().find("Failed to lookup for MISC partition\n"), std::string::npos);
  // A new table without slotted partitions: off too.
  EXPECT_NE(storage_test::run("sgdisk -o -n 1:2048:+1M -c 1:misc -n 2:0:+1M -c 2:boot '" +
                              disk->path + "'")
                .find("completed successfully"),
            std::string::npos);
  gpt_forget_disk();
  // This time "misc" exists, but "boot" has no suffix, and that alone is enough to turn slots off.
  ASSERT_EQ(slot_reset(), EFI_SUCCESS);
  EXPECT_FALSE(use_slot());
}

// Calls slot_init without slot_load_current, which pins the repair on slot_init itself. The
// queries, by contrast, leave a damaged record as it is.
TEST_F(slots, damaged_record_is_reset_at_start) {
  disk = disk_with(AB_LAYOUT);
  std::vector<uint8_t> broken = ab_record({3, 1, 0, 0}, {9, 2, 0, 0});
  // Flips one bit in the stored CRC. The slot data still reads 3 against 9 in favour of "_b", yet
  // the whole record is replaced by the default one.
  broken[30] ^= 0x40;
  put(broken);
  ASSERT_EQ(slot_init(), EFI_SUCCESS);
  EXPECT_TRUE(use_slot());
  EXPECT_EQ(on_disk(), default_record());
  std::string log = log_text();
  EXPECT_NE(log.find("CRC32 does not match.\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace slots_test
