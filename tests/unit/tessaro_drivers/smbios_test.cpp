// The SMBIOS tables: they parse as SMBIOS 2.2, carry their defaults, take replacement
// strings in place, and the "hfw" driver fills them from host parameters.
#include <cstring>
#include <map>

#include "driver_env.h"
#include "tessaro/drivers/drivers.h"

namespace {

using driver_test::host_words;

// SMBIOS_TABLE_GUID expands to a brace initialiser, which has no address; memcmp needs this
// object.
const EFI_GUID SMBIOS_GUID = SMBIOS_TABLE_GUID;

// One parsed structure: its formatted bytes and its strings by number.
struct parsed_structure {
  // Includes the four header bytes, so an index here equals the field's offset in the structure.
  std::vector<uint8_t> formatted;
  std::vector<std::string> strings;
  std::vector<size_t> offsets;  // of each string within the 4,096-byte area
  // Strings are numbered from 1 and a field value of 0 means no string, so a field holding 3 reads
  // strings[2]. A number beyond the set returns "<missing>", which keeps a dangling reference
  // apart from an absent one.
  std::string string_for_field(size_t offset) const {
    if (offset >= formatted.size() || formatted[offset] == 0) return "";
    size_t n = formatted[offset];
    return n <= strings.size() ? strings[n - 1] : "<missing>";
  }
};

// Finds the entry point through the configuration table and parses the structure table
// as an SMBIOS 2.2 reader does, checking checksums and layout on the way.
std::map<uint8_t, parsed_structure> parse_smbios(EFI_SYSTEM_TABLE* st) {
  std::map<uint8_t, parsed_structure> out;
  const uint8_t* ep = nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &SMBIOS_GUID, sizeof(EFI_GUID)) == 0) {
      ep = static_cast<const uint8_t*>(st->ConfigurationTable[i].VendorTable);
    }
  }
  EXPECT_NE(ep, nullptr);
  // The EXPECT_ above only records the failure, so this return is what prevents reads through a
  // null pointer. Callers then see an empty map.
  if (ep == nullptr) return out;
  EXPECT_EQ(std::memcmp(ep, "_SM_", 4), 0);
  EXPECT_EQ(ep[5], 31);
  EXPECT_EQ(ep[6], 2);
  EXPECT_EQ(ep[7], 2);
  // The checksum byte is chosen so that all 31 bytes add up to 0 modulo 256; the cast back to
  // uint8_t keeps the sum in that range.
  uint8_t sum = 0;
  for (int i = 0; i < 31; i++) sum = uint8_t(sum + ep[i]);
  EXPECT_EQ(sum, 0) << "entry-point checksum";
  EXPECT_EQ(std::memcmp(ep + 16, "_DMI_", 5), 0);
  sum = 0;
  // The second checksum covers only the part that starts at "_DMI_", bytes 16 to 30.
  for (int i = 16; i < 31; i++) sum = uint8_t(sum + ep[i]);
  EXPECT_EQ(sum, 0) << "intermediate checksum";
  uint16_t count;
  std::memcpy(&count, ep + 22, 2);
  EXPECT_EQ(count, 3) << "the structure count the loader reads";
  EXPECT_EQ(ep[28] | ep[29] << 8, 0);
  uint32_t address;
  // The entry point stores the table address in 32 bits, so the area has to lie below 4 GiB to be
  // reachable through it.
  std::memcpy(&address, ep + 24, 4);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  const uint8_t* end = p + 4096;
  // The bound on p keeps the four header bytes inside the area even if the count is too high.
  for (int s = 0; s < count && p + 4 <= end; s++) {
    parsed_structure ps;
    uint8_t type = p[0];
    uint8_t length = p[1];
    EXPECT_EQ(p[2] | p[3] << 8, 0) << "handle";
    ps.formatted.assign(p, p + length);
    const uint8_t* q = p + length;
    // Strings follow the formatted bytes one after another, each ending in a NUL; a NUL where the
    // next string would begin ends the set.
    while (q < end && *q != 0) {
      const char* str = reinterpret_cast<const char*>(q);
      ps.strings.emplace_back(str);
      // p moves on with each structure, so the start of the area is recovered from end.
      ps.offsets.push_back(size_t(q - (end - 4096)));
      q += std::strlen(str) + 1;
    }
    p = q + 1;  // past the NUL that ends the set
    // Keyed by type: a second structure of the same type would replace the first and show up as a
    // smaller map.
    out[type] = ps;
  }
  return out;
}

class Smbios : public testing::Test {
 protected:
  void SetUp() override {
    st_ = driver_test::fresh_system_table();
    ASSERT_EQ(tessaro::smbios_init(st_), EFI_SUCCESS);
  }
  // Expects success, so a test that removes the tables itself has to install them again before it
  // ends.
  void TearDown() override { EXPECT_EQ(tessaro::smbios_exit(st_), EFI_SUCCESS); }
  EFI_SYSTEM_TABLE* st_ = nullptr;
};

// string_number is compared only by the test of the defaults; the host-parameter cases leave it at
// 0.
struct field_case {
  uint8_t type;
  uint8_t offset;
  uint8_t string_number;
  std::string text;
};
// The defaults and the string numbers the formatted areas carry.
const field_case DEFAULT_FIELDS[] = {
    {0, 4, 1, "zepra"},        {0, 5, 3, "tessaro-02.02-userdebug"},
    {1, 7, 1, "N/A"},          {1, 5, 3, "quilvane_ref"},
    {1, 6, 5, "N/A"},          {2, 4, 1, "zepra"},
    {2, 5, 3, "quilvane_ref"}, {2, 6, 5, "N/A"},
};

TEST_F(Smbios, ParsesAsVersion22WithDefaults) {
  auto tables = parse_smbios(st_);
  // Stops here on a missing structure, because operator[] would insert an empty one and the
  // indexed reads below would run past its end.
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0].formatted.size(), 18u);
  EXPECT_EQ(tables[1].formatted.size(), 25u);
  EXPECT_EQ(tables[2].formatted.size(), 8u);
  EXPECT_EQ(tables[0].formatted[8], 0) << "no release date";
  EXPECT_EQ(tables[1].formatted[4], 0) << "no manufacturer";
  EXPECT_EQ(tables[2].formatted[7], 0) << "no serial number";
  for (const field_case& f : DEFAULT_FIELDS) {
    SCOPED_TRACE(testing::Message() << "type " << int(f.type) << " offset " << int(f.offset));
    EXPECT_EQ(tables[f.type].formatted[f.offset], f.string_number);
    EXPECT_EQ(tables[f.type].string_for_field(f.offset), f.text);
    // The even string after each text is the run of spaces that fills its slot.
    ASSERT_LT(f.string_number, tables[f.type].strings.size());
    // The string number used as a zero-based index gives the string after the text. For "zepra"
    // that filler has 32 - 5 = 27 spaces. Text and filler always total 32 characters, so a text of
    // 31 still leaves one space; an empty filler would be taken for the end of the string set.
    EXPECT_EQ(tables[f.type].strings[f.string_number], std::string(32 - f.text.size(), ' '));
  }
}

TEST_F(Smbios, SetStringReplacesInPlace) {
  uint32_t before_address;
  auto* ep = static_cast<uint8_t*>(st_->ConfigurationTable[0].VendorTable);
  std::memcpy(&before_address, ep + 24, 4);
  auto* area = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(before_address));
  // A raw copy of the whole area, taken before any write, for the byte-by-byte comparison below.
  std::vector<uint8_t> before(area, area + 4096);

  const std::string longest(31, 'x');
  struct {
    uint8_t type, offset;
    std::string text;
  } writes[] = {{1, 7, "SERIAL0001"}, {0, 5, longest}, {2, 4, "b"}, {1, 6, "1f"}};
  for (const auto& w : writes) {
    EXPECT_EQ(tessaro::smbios_set_string(w.type, w.offset, w.text.c_str()), EFI_SUCCESS);
  }
  auto tables = parse_smbios(st_);
  for (const auto& w : writes) EXPECT_EQ(tables[w.type].string_for_field(w.offset), w.text);
  EXPECT_EQ(tables[1].string_for_field(5), "quilvane_ref") << "neighbours untouched";
  // Nothing moved: every string starts where it did, and only the text areas of the
  // replaced strings changed.
  auto after = parse_smbios(st_);
  // With its two NULs a slot takes 34 bytes. For any text of up to 31 characters byte 32 is a
  // space and byte 33 a NUL, so a replacement can alter only the first 32.
  std::vector<bool> may_change(4096, false);
  for (const auto& w : writes) {
    // The field gives the string number, and that number minus 1 indexes the offsets. Field 6 of
    // type 1 holds 5, so its slot starts at offsets[4].
    size_t start = after[w.type].offsets[after[w.type].formatted[w.offset] - 1];
    for (size_t i = start; i < start + 32; i++) may_change[i] = true;
  }
  for (size_t i = 0; i < 4096; i++) {
    if (!may_change[i]) EXPECT_EQ(area[i], before[i]) << "byte " << i;
  }
  // Shortening again restores the spaces after the text.
  EXPECT_EQ(tessaro::smbios_set_string(0, 5, "v2"), EFI_SUCCESS);
  tables = parse_smbios(st_);
  EXPECT_EQ(tables[0].string_for_field(5), "v2");
  // Index 3 is string 4, the filler behind string 3: 32 - 2 = 30 spaces.
  EXPECT_EQ(tables[0].strings[3], std::string(30, ' '));
}

TEST_F(Smbios, SetStringErrors) {
  // A named string, because the table below keeps only its c_str() pointer, which must stay valid
  // through the loop.
  const std::string too_long(32, 'y');
  struct {
    const char* name;
    uint8_t type, offset;
    const char* text;
    EFI_STATUS status;
  } cases[] = {
      {"empty", 1, 7, "", EFI_INVALID_PARAMETER},
      {"32 characters", 1, 7, too_long.c_str(), EFI_BUFFER_TOO_SMALL},
      {"missing type 3 (chassis)", 3, 4, "x", EFI_NOT_FOUND},
      {"string number 0", 1, 4, "x", EFI_NOT_FOUND},
      {"no such string", 0, 1, "x", EFI_NOT_FOUND},  // the length byte 18 as a number
      {"field outside structure", 2, 20, "x", EFI_NOT_FOUND},
      {"null text", 1, 7, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessaro::smbios_set_string(c.type, c.offset, c.text), c.status) << c.name;
  }
  auto tables = parse_smbios(st_);
  // Several cases aim at this very field, so a write made before its check would show here.
  EXPECT_EQ(tables[1].string_for_field(7), "N/A") << "failed writes change nothing";
}

TEST_F(Smbios, ExitRemovesTheEntry) {
  EXPECT_EQ(st_->NumberOfTableEntries, 1u);
  // Removes the only entry, so the second call finds an empty configuration table.
  EXPECT_EQ(tessaro::smbios_exit(st_), EFI_SUCCESS);
  EXPECT_EQ(st_->NumberOfTableEntries, 0u);
  EXPECT_EQ(tessaro::smbios_exit(st_), EFI_INVALID_PARAMETER) << "empty table";
  ASSERT_EQ(tessaro::smbios_init(st_), EFI_SUCCESS);  // for TearDown
}

// ---- the "hfw" driver's SMBIOS strings ----

struct hfw_case {
  // Also becomes the suffix of the generated test name, so it may contain only letters, digits and
  // underscores.
  const char* name;
  std::vector<std::string> words;
  EFI_STATUS status;
  std::vector<field_case> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const hfw_case& c, std::ostream* os) { *os << c.name; }

// Smbios already derives from testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class HfwSmbiosStrings : public Smbios, public testing::WithParamInterface<hfw_case> {};

TEST_P(HfwSmbiosStrings, FromHostParameters) {
  const hfw_case& c = GetParam();
  // The words must be in place before hfw_init reads them, and the object stays alive until the
  // test ends.
  host_words words(c.words);
  EXPECT_EQ(tessaro::hfw_init(st_), c.status);
  // The tables are checked after a failed init as well, since the failure cases state what must
  // still be there.
  auto tables = parse_smbios(st_);
  for (const field_case& f : c.expected) {
    EXPECT_EQ(tables[f.type].string_for_field(f.offset), f.text)
        << "type " << int(f.type) << " offset " << int(f.offset);
  }
  // Runs only after a successful init, and before TearDown removes the tables that SetUp
  // installed.
  if (!EFI_ERROR(c.status)) EXPECT_EQ(tessaro::hfw_exit(st_), EFI_SUCCESS);
}

// The "none" case copies the defaults through a pointer pair, so its 8 must follow the length of
// DEFAULT_FIELDS. HFW.hwver takes the first non-empty item of a comma list as hex and stores it in
// lower case without leading zeros; a bad value or one above ff keeps "N/A" without failing init.
// "hwver_huge" has 18 hex digits and would become 1 if cut to 64 bits, so overflow must be
// noticed. The last case shows that the version is written before the brand and that the first
// failure ends the work.
INSTANTIATE_TEST_SUITE_P(
    Cases, HfwSmbiosStrings,
    testing::Values(
        hfw_case{"none", {}, EFI_SUCCESS, {DEFAULT_FIELDS, DEFAULT_FIELDS + 8}},
        hfw_case{"all",
                 {"androidboot.serialno=ABC123", "HFW.version=hfw-7.1", "androidboot.name=board",
                  "androidboot.brand=acme", "androidboot.device=dev1", "HFW.hwver=2"},
                 EFI_SUCCESS,
                 {{1, 7, 0, "ABC123"},
                  {0, 5, 0, "hfw-7.1"},
                  {1, 5, 0, "board"},
                  {2, 4, 0, "acme"},
                  {2, 5, 0, "dev1"},
                  {1, 6, 0, "2"},
                  {0, 4, 0, "zepra"},
                  {2, 6, 0, "N/A"}}},
        hfw_case{"hwver_first_item", {"HFW.hwver=1f,3"}, EFI_SUCCESS, {{1, 6, 0, "1f"}}},
        hfw_case{"hwver_leading_commas", {"HFW.hwver=,,a,3"}, EFI_SUCCESS, {{1, 6, 0, "a"}}},
        hfw_case{"hwver_upper_case", {"HFW.hwver=FF"}, EFI_SUCCESS, {{1, 6, 0, "ff"}}},
        hfw_case{"hwver_zero", {"HFW.hwver=00"}, EFI_SUCCESS, {{1, 6, 0, "0"}}},
        hfw_case{"hwver_above_ff", {"HFW.hwver=100"}, EFI_SUCCESS, {{1, 6, 0, "N/A"}}},
        hfw_case{"hwver_not_a_number", {"HFW.hwver=1g"}, EFI_SUCCESS, {{1, 6, 0, "N/A"}}},
        hfw_case{"hwver_only_commas", {"HFW.hwver=,,"}, EFI_SUCCESS, {{1, 6, 0, "N/A"}}},
        hfw_case{"hwver_huge", {"HFW.hwver=100000000000000001"}, EFI_SUCCESS, {{1, 6, 0, "N/A"}}},
        hfw_case{"serial_of_31",
                 {"androidboot.serialno=" + std::string(31, 's')},
                 EFI_SUCCESS,
                 {{1, 7, 0, std::string(31, 's').c_str()}}},
        hfw_case{"serial_of_32",
                 {"androidboot.serialno=" + std::string(32, 's')},
                 EFI_BUFFER_TOO_SMALL,
                 {{1, 7, 0, "N/A"}}},
        hfw_case{"failure_stops_later_strings",
                 {"HFW.version=" + std::string(40, 'v'), "androidboot.brand=acme"},
                 EFI_BUFFER_TOO_SMALL,
                 {{2, 4, 0, "zepra"}}}),
    [](const testing::TestParamInfo<hfw_case>& info) { return std::string(info.param.name); });

// Uses no fixture, because null arguments must be refused without any tables installed.
TEST(HfwDriver, NullSystemTable) {
  EXPECT_EQ(tessaro::hfw_init(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::hfw_exit(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::smbios_init(nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
