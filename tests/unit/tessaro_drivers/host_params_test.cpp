// Host parameters and the boot storage identity taken from them.
#include <cstring>

#include "driver_env.h"

namespace {

using driver_test::host_words;

// One set of host words, the key to look up and the value expected.
struct lookup_case {
  const char* name;
  std::vector<std::string> words;
  const char* key;
  const char* expected;  // null: none
};

// GoogleTest finds this overload by argument type and prints the case name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const lookup_case& c, std::ostream* os) { *os << c.name; }

class HostParamLookup : public testing::TestWithParam<lookup_case> {};

// The words have to be stored before the lookup, and they stay in scope until the returned pointer
// has been compared.
TEST_P(HostParamLookup, FindsFirstNonEmptyValue) {
  const lookup_case& c = GetParam();
  host_words words(c.words);
  const char* value = tessaro::host_param_get(c.key);
  if (c.expected == nullptr) {
    EXPECT_EQ(value, nullptr);
  } else {
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, c.expected);
  }
}

// A word matches only if '=' directly follows the key: "HFW.bdevice=x" starts with "HFW.bdev" but
// goes on with 'i', so the search moves on. The value is all that follows the first '=', so
// "k=a=b" gives "a=b". An empty value doesn't end the search, and a null key finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostParamLookup,
    testing::Values(
        lookup_case{"simple", {"a=1", "HFW.bdev=UFS"}, "HFW.bdev", "UFS"},
        lookup_case{"first_wins", {"k=one", "k=two"}, "k", "one"},
        lookup_case{"empty_passed_over", {"HFW.diskbus=", "HFW.diskbus=20"}, "HFW.diskbus", "20"},
        lookup_case{"only_empty", {"k="}, "k", nullptr},
        lookup_case{
            "key_is_prefix_of_other_key", {"HFW.bdevice=x", "HFW.bdev=MMC"}, "HFW.bdev", "MMC"},
        lookup_case{"word_without_value", {"HFW.bdev", "x=y"}, "HFW.bdev", nullptr},
        lookup_case{"word_shorter_than_key", {"HFW"}, "HFW.bdev", nullptr},
        lookup_case{"value_keeps_equals", {"k=a=b"}, "k", "a=b"},
        lookup_case{"absent", {"a=1"}, "b", nullptr}, lookup_case{"no_words", {}, "a", nullptr},
        lookup_case{"null_key", {"a=1"}, nullptr, nullptr}),
    [](const testing::TestParamInfo<lookup_case>& info) { return std::string(info.param.name); });

// The store is global and can be filled once until it is forgotten, so the test clears it at the
// start and at the end. The rejected negative count doesn't use up that one store, as the call
// after it succeeds.
TEST(HostParams, StoreRefusesSecondStoreAndNegativeCount) {
  tessaro::host_params_forget();
  char word[] = "a=1";
  char* words[] = {word};
  EXPECT_EQ(tessaro::host_params_store(-1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::host_params_store(1, words), EFI_SUCCESS);
  EXPECT_EQ(tessaro::host_params_store(1, words), EFI_ALREADY_STARTED);
  // The refused second store must leave the first words in place.
  EXPECT_STREQ(tessaro::host_param_get("a"), "1");
  tessaro::host_params_forget();
  EXPECT_EQ(tessaro::host_param_get("a"), nullptr);
  // A count without words is remembered as stored as well.
  EXPECT_EQ(tessaro::host_params_store(0, words), EFI_SUCCESS);
  // Storing zero words has to count as a store, otherwise this call would succeed.
  EXPECT_EQ(tessaro::host_params_store(0, nullptr), EFI_ALREADY_STARTED);
  tessaro::host_params_forget();
}

// ---- boot storage ----

// A host device list in memory: count, then (type, disk bus) entries.
std::vector<uint8_t> device_list(std::vector<std::pair<uint8_t, uint32_t>> entries,
                                 int count = -1) {
  // The list has a two-byte head and six bytes per entry, so two entries start at offsets 2 and 8
  // and take 14 bytes in all. The 0xEE filler makes a read of an unused byte show up as a wrong
  // result.
  std::vector<uint8_t> list(2 + 6 * entries.size(), 0xEE);
  list[0] = 0xEE;  // not read
  // The count can be set lower than the real number of entries, to check that the driver goes by
  // the count and not by what lies behind it.
  list[1] = static_cast<uint8_t>(count < 0 ? entries.size() : count);
  for (size_t i = 0; i < entries.size(); i++) {
    uint8_t* e = &list[2 + 6 * i];
    e[0] = entries[i].first;
    e[1] = 0xEE;  // not read
    // The bus number is at offset 2 within the entry, in the byte order of the machine.
    std::memcpy(e + 2, &entries[i].second, 4);
  }
  return list;
}

// Describes the host words, an optional device list and the storage identity they must lead to.
struct storage_case {
  const char* name;
  std::vector<std::string> words;  // "@LIST" in a word is replaced by the list's address
  std::vector<std::pair<uint8_t, uint32_t>> list;
  int list_count;  // -1: the number of entries
  uint32_t type;
  uint32_t disk_bus;
};

void PrintTo(const storage_case& c, std::ostream* os) { *os << c.name; }

// Each case runs from a cleared identity, so a field that detection leaves alone reads as 0.
class BootStorageDetect : public testing::TestWithParam<storage_case> {};

TEST_P(BootStorageDetect, DerivesTypeAndDiskBus) {
  const storage_case& c = GetParam();
  // Only the address of this list is handed over, as text, so the vector must stay alive and
  // unmoved until boot_storage_detect() has run.
  std::vector<uint8_t> list = device_list(c.list, c.list_count);
  char address[32];
  // Written as bare hex digits. One case puts "0x" in front of the placeholder to cover the
  // prefixed form too.
  std::snprintf(address, sizeof(address), "%lx", reinterpret_cast<unsigned long>(list.data()));
  std::vector<std::string> words;
  // Taken by value because the placeholder is replaced in the copy, while the shared test
  // parameter stays as it is.
  for (std::string w : c.words) {
    size_t at = w.find("@LIST");
    if (at != std::string::npos) w.replace(at, 5, address);
    words.push_back(w);
  }
  host_words stored(words);
  *tessaro::boot_storage_get() = {};
  // Detection takes its input from the stored words, so it has to come after they are in place.
  tessaro::boot_storage_detect();
  EXPECT_EQ(tessaro::boot_storage_get()->type, c.type);
  EXPECT_EQ(tessaro::boot_storage_get()->disk_bus, c.disk_bus);
  *tessaro::boot_storage_get() = {};
}

// A shortened name picks a device ("VIR" gives 5), a longer one such as "UFSX" does not. MEM and
// SPI use the list: entry types 0, 3 and 6 become 3, 1 and 4, others 0. If the first entry is type
// 4 or 7 and the count allows, the second decides: {7, 0x1111}, {3, 0x2300} gives type 1 and bus
// 0x2300. With count 1 the same list gives type 0 and the bus comes from HFW.diskbus, as it does
// for a list bus of 0. Without HFW.bdev the bus stays 0 too.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootStorageDetect,
    testing::Values(
        storage_case{"no_bdev", {"HFW.diskbus=1c00"}, {}, -1, 0, 0},
        storage_case{"ufs_with_diskbus", {"HFW.bdev=UFS", "HFW.diskbus=1c00"}, {}, -1, 1, 0x1C00},
        storage_case{"ufs_without_diskbus", {"HFW.bdev=UFS"}, {}, -1, 1, 0},
        storage_case{"mmc", {"HFW.bdev=MMC", "HFW.diskbus=0x1a"}, {}, -1, 0, 0x1A},
        storage_case{"nvme", {"HFW.bdev=NVME"}, {}, -1, 4, 0},
        storage_case{"virtual", {"HFW.bdev=VIRTUAL"}, {}, -1, 5, 0},
        storage_case{"prefix_selects_first_name", {"HFW.bdev=MM"}, {}, -1, 0, 0},
        storage_case{"prefix_of_virtual", {"HFW.bdev=VIR"}, {}, -1, 5, 0},
        storage_case{"prefix_n_is_nvme", {"HFW.bdev=N"}, {}, -1, 4, 0},
        storage_case{"longer_than_name", {"HFW.bdev=UFSX", "HFW.diskbus=5"}, {}, -1, 0, 5},
        storage_case{"unknown", {"HFW.bdev=SATA"}, {}, -1, 0, 0},
        storage_case{"empty_diskbus_then_value",
                     {"HFW.bdev=UFS", "HFW.diskbus=", "HFW.diskbus=20"},
                     {},
                     -1,
                     1,
                     0x20},
        storage_case{
            "mem_sata", {"HFW.bdev=MEM", "HFW.bootdevices=@LIST"}, {{0, 0x1F02}}, -1, 3, 0x1F02},
        storage_case{
            "spi_ufs", {"HFW.bdev=SPI", "HFW.bootdevices=@LIST"}, {{3, 0x1200}}, -1, 1, 0x1200},
        storage_case{
            "mem_nvme", {"HFW.bdev=MEM", "HFW.bootdevices=@LIST"}, {{6, 0x0300}}, -1, 4, 0x0300},
        storage_case{"mem_type_1_is_emmc",
                     {"HFW.bdev=MEM", "HFW.bootdevices=0x@LIST"},
                     {{1, 0x1C00}},
                     -1,
                     0,
                     0x1C00},
        storage_case{"mem_other_type_is_emmc",
                     {"HFW.bdev=MEM", "HFW.bootdevices=@LIST"},
                     {{9, 0x0500}},
                     -1,
                     0,
                     0x0500},
        storage_case{"mem_type_4_uses_second",
                     {"HFW.bdev=MEM", "HFW.bootdevices=@LIST"},
                     {{4, 0x1111}, {6, 0x2200}},
                     -1,
                     4,
                     0x2200},
        storage_case{"mem_type_7_uses_second_ufs",
                     {"HFW.bdev=MEM", "HFW.bootdevices=@LIST"},
                     {{7, 0x1111}, {3, 0x2300}},
                     -1,
                     1,
                     0x2300},
        storage_case{"second_type_7_is_emmc",
                     {"HFW.bdev=MEM", "HFW.bootdevices=@LIST"},
                     {{7, 0x1111}, {7, 0x2400}},
                     -1,
                     0,
                     0x2400},
        storage_case{"second_type_negative_is_other",
                     {"HFW.bdev=MEM", "HFW.bootdevices=@LIST"},
                     {{4, 0x1111}, {0x80, 0x2500}},
                     -1,
                     0,
                     0x2500},
        storage_case{"mem_type_7_count_1_reads_diskbus",
                     {"HFW.bdev=MEM", "HFW.bootdevices=@LIST", "HFW.diskbus=1d00"},
                     {{7, 0x1111}, {3, 0x2300}},
                     1,
                     0,
                     0x1D00},
        storage_case{"count_0_reads_diskbus",
                     {"HFW.bdev=MEM", "HFW.bootdevices=@LIST", "HFW.diskbus=42"},
                     {{3, 0x1111}},
                     0,
                     0,
                     0x42},
        storage_case{"list_bus_0_reads_diskbus",
                     {"HFW.bdev=MEM", "HFW.bootdevices=@LIST", "HFW.diskbus=43"},
                     {{3, 0}},
                     -1,
                     1,
                     0x43},
        storage_case{"list_bus_wins_over_diskbus",
                     {"HFW.bdev=MEM", "HFW.bootdevices=@LIST", "HFW.diskbus=43"},
                     {{3, 0x77}},
                     -1,
                     1,
                     0x77},
        storage_case{"mem_without_list", {"HFW.bdev=MEM", "HFW.diskbus=44"}, {}, -1, 0, 0x44},
        storage_case{"mem_list_address_0", {"HFW.bdev=MEM", "HFW.bootdevices=0"}, {}, -1, 0, 0}),
    [](const testing::TestParamInfo<storage_case>& info) { return std::string(info.param.name); });

// Checks both the value and where parsing stopped. Base 0 takes the base from the prefix, so "010"
// is octal 8. A lone "0x" reads as the digit 0 and stops before the 'x', and "g" consumes nothing.
// Eighteen f digits overflow 64 bits: the result stays at the maximum, yet all the digits are
// consumed.
TEST(HostValueParse, ReadsNumbersAsTheHostWritesThem) {
  struct {
    const char* text;
    unsigned base;
    uint64_t value;
    size_t consumed;
  } cases[] = {
      {"1c00", 16, 0x1C00, 4},
      {"0x1C00", 16, 0x1C00, 6},
      {"1g", 16, 1, 1},
      {"g", 16, 0, 0},
      {"", 16, 0, 0},
      {"4096", 0, 4096, 4},
      {"0x100", 0, 0x100, 5},
      {"010", 0, 8, 3},
      {"0", 0, 0, 1},
      {"0x", 16, 0, 1},
      {"ffffffffffffffffff", 16, ~0ull, 18},
  };
  for (const auto& c : cases) {
    // Starts as null, so the distance below is right only if the parser sets it, even for empty
    // text.
    const char* end = nullptr;
    EXPECT_EQ(tessaro::host_value_parse(c.text, c.base, &end), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
  }
}

}  // namespace
