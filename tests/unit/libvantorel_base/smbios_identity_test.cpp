// SMBIOS strings and the identity strings derived from them.
#include <string>

#include "fixture.h"

namespace {

using structure = test::uefi_double::smbios_structure;

// A type 0 (BIOS) structure with vendor string 1 and version string number `version`.
structure bios(std::vector<std::string> strings, uint8_t version = 2) {
  std::vector<uint8_t> formatted(14, 0);
  formatted[0] = 1;        // offset 4: vendor
  formatted[1] = version;  // offset 5: BIOS version
  return {0, formatted, strings};
}

// A structure of the given type whose serial-number field (offset 7) and offset 8 hold
// the given string numbers.
structure with_serial(uint8_t type, uint8_t at7, uint8_t at8, std::vector<std::string> strings) {
  std::vector<uint8_t> formatted(6, 0);
  formatted[3] = at7;
  formatted[4] = at8;
  return {type, formatted, strings};
}

TEST_F(base_test, SmbiosGetStringWalksTheStructures) {
  // Type 5 has no strings (an empty set is two NULs), then a BIOS structure and a
  // structure laid out like the environment layer's slots (text, NUL, spaces, NUL).
  structure empty{5, {1, 2}, {}};
  structure slots{2, {1, 3, 5, 0}, {"zepra", "                           ", "board", "  ", "v1"}};
  d.set_smbios({empty, bios({"vendor", "1.0.0"}), slots});

  struct lookup {
    uint8_t type, offset;
    const char* expected;
  };
  const lookup cases[] = {
      {0, 4, "vendor"}, {0, 5, "1.0.0"}, {2, 4, "zepra"},
      {2, 5, "board"},  {2, 6, "v1"},    {2, 7, "N/A"},  // string number 0: none
      {5, 4, "N/A"},   // string number 1 in a structure without strings
      {0, 17, "N/A"},  // offset 17 holds 0
      {0, 18, "N/A"},  // beyond the formatted area (length 18)
      {1, 4, "N/A"},   // no such structure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.offset));
    EXPECT_STREQ(smbios_get_string(c.type, c.offset), c.expected);
  }

  // A string number past the last string.
  d.set_smbios({bios({"vendor"}, 4)});
  EXPECT_STREQ(smbios_get_string(0, 5), "N/A");
  d.clear_smbios();
  EXPECT_STREQ(smbios_get_string(0, 4), "N/A");
}

TEST_F(base_test, SmbiosStructureCountComesFromTheTableLengthField) {
  structure a = with_serial(1, 1, 0, {"first"});
  structure b = with_serial(2, 1, 0, {"second"});
  // A count of 1 stops before the second structure.
  d.set_smbios({a, b}, 1);
  EXPECT_STREQ(smbios_get_string(1, 7), "first");
  EXPECT_STREQ(smbios_get_string(2, 7), "N/A");
  // A count far larger than the table (a length in bytes) ends at the end-of-table
  // structure instead of walking past it.
  structure end{127, {}, {}};
  d.set_smbios({a, end, with_serial(3, 1, 0, {"beyond the end"})}, 2000);
  EXPECT_STREQ(smbios_get_string(1, 7), "first");
  EXPECT_STREQ(smbios_get_string(3, 7), "N/A");
}

TEST_F(base_test, BootloaderVersion) {
  struct version_case {
    const char* name;
    bool smbios;
    std::string bios_version;
    std::string expected;
  };
  const version_case cases[] = {
      {"dotted", true, "1.0.0", "1_0_0_fastboot-vqrt-1_0-userdebug"},
      {"no table", false, "", "_fastboot-vqrt-1_0-userdebug"},
      {"not available", true, "N/A", "_fastboot-vqrt-1_0-userdebug"},
      {"kept characters", true, "A,b-C d", "a,b-c_d_fastboot-vqrt-1_0-userdebug"},
      // 91 characters leave no room for the rest; the trailing '.' (now '_') is removed.
      {"full length", true, std::string(90, 'V') + ".", std::string(90, 'v')},
      {"longer than the buffer", true, std::string(120, 'v'), std::string(91, 'v')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vars_exit();
    if (c.smbios)
      d.set_smbios({bios({"vendor", c.bios_version})});
    else
      d.clear_smbios();
    EXPECT_EQ(std::string(get_bootloader_version()), c.expected);
  }
  // Computed once.
  d.set_smbios({bios({"vendor", "9.9"})});
  EXPECT_EQ(std::string(get_bootloader_version()), std::string(91, 'v'));
}

TEST_F(base_test, SerialNumberDerivation) {
  struct serial_case {
    std::string raw;
    std::string expected;
    const char* message;  // the error logged, or null
  };
  const std::string fallback = "00badbios00badbios00";
  const serial_case cases[] = {
      {"ABC-12", "ABC012", nullptr},
      {"12345", fallback, "SMBIOS serial number too short\n"},
      {"0-0-0-0", fallback, "SMBIOS serial number is all zeroes\n"},
      {"To be filled by O.E.M.", fallback, "SMBIOS has a bad serial number\n"},
      {"SerialNo0042", fallback, "SMBIOS has a bad serial number\n"},
      {"X123456789", fallback, "SMBIOS has a bad serial number\n"},
      // 25 characters: 20 are kept as raw text, 19 are published.
      {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRS", nullptr},
      {"a b.c_d", "a0b0c0d", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    vars_exit();
    log_exit();
    d.serial_output.clear();
    d.set_smbios({with_serial(1, 1, 0, {c.raw})});
    EXPECT_EQ(std::string(get_serial_number()), c.expected);
    if (c.message)
      EXPECT_NE(d.serial_output.find(crlf(c.message)), std::string::npos) << d.serial_output;
    else
      EXPECT_EQ(d.serial_output, "");
  }
}

TEST_F(base_test, SerialNumberSources) {
  struct source_case {
    const char* name;
    std::vector<structure> table;
    std::string expected;
  };
  const source_case cases[] = {
      {"system first",
       {with_serial(2, 1, 0, {"BOARD0001"}), with_serial(1, 1, 0, {"SYSTEM0001"})},
       "SYSTEM0001"},
      {"system not available",
       {with_serial(1, 1, 0, {"N/A"}), with_serial(2, 1, 0, {"BOARD0001"})},
       "BOARD0001"},
      {"chassis before board",
       {with_serial(2, 1, 0, {"BOARD0001"}), with_serial(3, 1, 2, {"CHASSIS01", "ASSET0001"})},
       "CHASSIS01"},
      {"chassis asset tag last",
       {with_serial(1, 0, 0, {}), with_serial(3, 0, 1, {"ASSET0001"})},
       "ASSET0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vars_exit();
    d.set_smbios(c.table);
    EXPECT_EQ(std::string(get_serial_number()), c.expected);
  }

  // Without any source: logged, the fallback, and computed once.
  vars_exit();
  d.clear_smbios();
  EXPECT_STREQ(get_serial_number(), "00badbios00badbios00");
  EXPECT_NE(d.serial_output.find(crlf("couldn't read serial number from SMBIOS\n")),
            std::string::npos);
  d.set_smbios({with_serial(1, 1, 0, {"SYSTEM0001"})});
  EXPECT_STREQ(get_serial_number(), "00badbios00badbios00");
}

}  // namespace
