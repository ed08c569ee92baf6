// The host command line: splitting the load options and applying the host keys.
#include "loader_double.h"

#include "fastboot/transport/transport.h"
#include "libvantorel/rpmb.h"
#include "libvantorel/security.h"
#include "libvantorel/vars.h"
#include "loader/boottime.h"
#include "loader/cmdline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace loader_test {
namespace {

// The macro is a brace initialiser, so a named object is needed to pass the GUID to find().
EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;

class HostWords : public ::testing::Test {
 protected:
  void SetUp() override {
    uefi.install();
    // Boot time stamps live outside the fixture, so those left by an earlier test are cleared.
    boottime_exit();
  }

  // Parses the words; the status goes to status_.
  boot_target parse(const std::vector<std::u16string>& words) {
    // Copied into a member so that the parser gets writable, terminated words that still exist
    // after this returns. The pointers below refer to this copy and are rebuilt on each call.
    storage_ = words;
    pointers_.clear();
    for (auto& w : storage_) pointers_.push_back(reinterpret_cast<CHAR16*>(w.data()));
    // The array ends with a null entry that the count passed to the parser leaves out, the same
    // layout split_load_options produces.
    pointers_.push_back(nullptr);
    // Starts as a value that the cases don't expect, so the parser has to store a target even when
    // there are no words.
    boot_target target = TARGET_NONE;
    status_ = parse_host_words(pointers_.data(), storage_.size(), &target);
    return target;
  }

  uefi_double uefi;
  EFI_STATUS status_ = EFI_SUCCESS;

 private:
  std::vector<std::u16string> storage_;
  std::vector<CHAR16*> pointers_;
};

std::u16string repeat(char16_t c, size_t n) { return std::u16string(n, c); }
std::string repeat8(char c, size_t n) { return std::string(n, c); }

// cmdline is the text host_words() must return afterwards, and status is what the parser itself
// returns.
struct word_case {
  const char* name;
  std::vector<std::u16string> words;
  boot_target target;
  std::string cmdline;
  EFI_STATUS status;
};

TEST_F(HostWords, TargetAndForwardedWords) {
  // 16 words of 254 characters use 4079 bytes; a word of 14 then fills 4094 exactly.
  std::vector<std::u16string> full(16, repeat(u'x', 254));
  std::string full8 = repeat8('x', 254);
  // Starts at 1 because the first word has no blank before it: 16 * 254 characters and 15 blanks
  // make 4079.
  for (int i = 1; i < 16; i++) full8 += " " + repeat8('x', 254);
  auto at_limit = full;
  at_limit.push_back(repeat(u'y', 14));
  // Would select RECOVERY if it were read. The expected FASTBOOT shows that a word without room is
  // dropped before its key is looked at.
  at_limit.push_back(u"HFW.boot=3");
  // With its blank, the word of 15 would end at 4095, one too many. The CRASHMODE word would need
  // 4105 and is skipped too, but "z" ends at 4081 and is still appended.
  auto over_limit = full;
  over_limit.push_back(repeat(u'y', 15));
  over_limit.push_back(u"HFW.boot_target=CRASHMODE");
  over_limit.push_back(u"z");

  // HFW.boot values are read as hexadecimal, and the expected targets match their low five bits:
  // 0x24 gives 4, which is CRASHMODE. The eleven-digit value saturates to 0xFFFFFFFF and gives
  // 0x1f; cutting it to 32 bits instead would give 0x0b.
  const word_case cases[] = {
      {"no words", {}, FASTBOOT, "", EFI_SUCCESS},
      {"plain words are forwarded",
       {u"console=ttyS0", u"quiet"},
       FASTBOOT,
       "console=ttyS0 quiet",
       EFI_SUCCESS},
      {"boot value 24 is crash mode", {u"HFW.boot=24"}, CRASHMODE, "HFW.boot=24", EFI_SUCCESS},
      {"boot value with 0x", {u"HFW.boot=0x24"}, CRASHMODE, "HFW.boot=0x24", EFI_SUCCESS},
      {"boot value 3", {u"HFW.boot=3"}, RECOVERY, "HFW.boot=3", EFI_SUCCESS},
      {"boot value without digits", {u"HFW.boot=zz"}, NORMAL_BOOT, "HFW.boot=zz", EFI_SUCCESS},
      {"boot value saturates",
       {u"HFW.boot=123456789ab"},
       static_cast<boot_target>(0x1f),
       "HFW.boot=123456789ab",
       EFI_SUCCESS},
      {"hex reading stops at a non-digit",
       {u"HFW.boot=3g4"},
       RECOVERY,
       "HFW.boot=3g4",
       EFI_SUCCESS},
      {"key word of exactly the key's length is forwarded",
       {u"HFW.boot=", u"HFW.reset=", u"fw_boottime=", u"HFW.boot_target="},
       FASTBOOT,
       "HFW.boot= HFW.reset= fw_boottime= HFW.boot_target=",
       EFI_SUCCESS},
      {"keys are case-sensitive", {u"hfw.boot=4"}, FASTBOOT, "hfw.boot=4", EFI_SUCCESS},
      {"crash mode stops parsing",
       {u"HFW.boot=3", u"HFW.boot_target=CRASHMODE", u"after", u"HFW.boot=0"},
       CRASHMODE,
       "HFW.boot=3",
       EFI_SUCCESS},
      {"other boot_target values do nothing",
       {u"HFW.boot_target=crashmode", u"HFW.boot_target=CRASHMODEX", u"a"},
       FASTBOOT,
       "a",
       EFI_SUCCESS},
      {"consumed and dropped keys are not forwarded",
       {u"trusty.param_addr=0x1000", u"androidboot.bootloader=x", u"androidboot.serialno=y",
        u"fw_boottime=5", u"androidboot.hardware=z"},
       FASTBOOT,
       "androidboot.hardware=z",
       EFI_SUCCESS},
      {"secure boot word is forwarded",
       {u"HFW.secureboot=1"},
       FASTBOOT,
       "HFW.secureboot=1",
       EFI_SUCCESS},
      {"long word is cut to 254 characters",
       {repeat(u'a', 300), u"b"},
       FASTBOOT,
       repeat8('a', 254) + " b",
       EFI_SUCCESS},
      {"non-ASCII word ends parsing with FASTBOOT",
       {u"a", u"HFW.boot=4", u"b\u00e9", u"c"},
       FASTBOOT,
       "a HFW.boot=4",
       EFI_INVALID_PARAMETER},
      {"word that fills 4094 bytes fits; later words and keys are skipped", at_limit, FASTBOOT,
       full8 + " " + repeat8('y', 14), EFI_SUCCESS},
      {"word one byte over the limit is skipped, keys too", over_limit, FASTBOOT, full8 + " z",
       EFI_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to run before the checks below, because status_ and host_words() describe the latest
    // parse.
    EXPECT_EQ(parse(c.words), c.target);
    EXPECT_EQ(status_, c.status);
    // Also shows that the text is built afresh by each parse, since a leftover from the previous
    // case would appear in front.
    EXPECT_EQ(std::string(host_words()), c.cmdline);
    EXPECT_LE(strlen(host_words()), HFW_CMDLINE_MAX);
  }
}

TEST_F(HostWords, LogsEachWordAndTheTarget) {
  // The second word is cut before it is logged, so its length is reported as 254 and not 300.
  parse({u"HFW.boot=24", repeat(u'q', 300)});
  EXPECT_NE(uefi.log_text().find(" hfw cmd 00: HFW.boot=24\n"), std::string::npos);
  EXPECT_NE(uefi.log_text().find(" hfw cmd 00 length: 11\n"), std::string::npos);
  EXPECT_NE(uefi.log_text().find(" hfw cmd 01 length: 254\n"), std::string::npos);
  EXPECT_NE(uefi.log_text().find("boot target: 4\n"), std::string::npos);

  // Without this, the search below would also look through the output of the first parse.
  uefi.serial_output.clear();
  parse({});
  EXPECT_NE(uefi.log_text().find("boot target: 1\n"), std::string::npos);
}

TEST_F(HostWords, NonAsciiWordLogsAndSkipsTheTargetLine) {
  // U+00E9 fits in one byte but lies above 0x7F, so it is not ASCII.
  parse({u"\u00e9"});
  EXPECT_NE(uefi.log_text().find("Non-ascii characters in command line: Invalid Parameter\n"),
            std::string::npos);
  // The parser returns before the line that logs the target.
  EXPECT_EQ(uefi.log_text().find("boot target:"), std::string::npos);
}

TEST_F(HostWords, ResetReasonKeepsTheWholeValue) {
  // Longer than the 254 characters a forwarded word is cut to, so the value must be taken from the
  // original word.
  std::u16string value = repeat(u'r', 300);
  parse({u"HFW.reset=" + value});
  EXPECT_EQ(std::string(host_words()), "");
  variable* v = uefi.find(u"LoaderEntryRebootReason", loader_guid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS));
  // 300 characters and the NUL take 602 bytes.
  ASSERT_EQ(v->data.size(), (value.size() + 1) * 2);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(v->data.data())), value);
}

TEST_F(HostWords, SecureBootStoresTheLowByte) {
  // 257 is 0x101, whose low byte is 1. Read as hexadecimal it would leave 0x57, so this also fixes
  // the base as decimal.
  parse({u"HFW.secureboot=257"});
  variable* v = uefi.find(u"SecureBoot", global_guid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->data, std::vector<uint8_t>{1});
  EXPECT_EQ(v->attributes, static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS));
}

TEST_F(HostWords, SecureBootFailureIsLogged) {
  uefi.set_fail = [](const std::u16string& name) {
    return name == u"SecureBoot" ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  };
  // The failed write does not stop the parse: target and command line are the same as when it
  // succeeds.
  EXPECT_EQ(parse({u"HFW.secureboot=1"}), FASTBOOT);
  EXPECT_NE(uefi.log_text().find("Failed to set secure boot: Device Error\n"), std::string::npos);
  EXPECT_EQ(std::string(host_words()), "HFW.secureboot=1");
}

TEST_F(HostWords, FirmwareBootTime) {
  parse({u"fw_boottime=1234"});
  EXPECT_EQ(firmware_boottime(), 1234);
  // The value does not fit 32 bits and saturates; wrapping around would give 1215752191.
  parse({u"fw_boottime=99999999999"});
  EXPECT_EQ(static_cast<UINT32>(firmware_boottime()), 0xFFFFFFFFu);
}

// The TCP transports' idle timeout: consumed, decimal seconds, 0 switching it off.
TEST_F(HostWords, IdleTimeout) {
  const struct {
    const char16_t* word;
    UINT32 seconds;
  } cases[] = {{u"HFW.idle_timeout=5", 5},
               {u"HFW.idle_timeout=0", 0},
               {u"HFW.idle_timeout=99999999999", 0xFFFFFFFFu},
               {u"HFW.idle_timeout=600", 600}};
  for (const auto& c : cases) {
    // The timeout outlives a parse, so it is put back first and the value checked below has to
    // come from this case's word.
    tcp_set_idle_timeout(TCP_DEFAULT_IDLE_TIMEOUT);
    // The plain words on both sides show that the key is taken out without ending the parse or
    // leaving an extra blank.
    parse({u"a", c.word, u"b"});
    EXPECT_EQ(tcp_idle_timeout(), c.seconds);
    EXPECT_EQ(std::string(host_words()), "a b");
  }
  tcp_set_idle_timeout(TCP_DEFAULT_IDLE_TIMEOUT);
  parse({u"HFW.idle_timeout="});  // no value: not the key, forwarded
  EXPECT_EQ(tcp_idle_timeout(), TCP_DEFAULT_IDLE_TIMEOUT);
  EXPECT_EQ(std::string(host_words()), "HFW.idle_timeout=");
}

TEST_F(HostWords, TrustyAddressIsLogged) {
  parse({u"trusty.param_addr=0xABC0"});
  EXPECT_NE(uefi.log_text().find("Parsed trusty param addr is 0xABC0\n"), std::string::npos);
}

// A device-security-information block below 4 GiB (the hosted build is not position
// independent, so static data lies low).
alignas(16) uint8_t host_block[DEVICE_SEC_INFO_SIZE];

TEST_F(HostWords, DeviceSecurityInfoAddressImportsTheBlock) {
  // Both spellings of the key must lead to the same import.
  for (const char16_t* key : {u"dev_sec_info.param_addr=", u"ImageBootParamsAddr="}) {
    SCOPED_TRACE(std::string(key, key + std::char_traits<char16_t>::length(key)));
    memset(host_block, 0, sizeof(host_block));
    // The block begins with its own size as a 32-bit number.
    UINT32 size = DEVICE_SEC_INFO_SIZE;
    memcpy(host_block, &size, sizeof(size));
    // Fills the first key slot and leaves the rest zero, which is why one key is expected below.
    memset(host_block + DEVICE_SEC_INFO_KEYS_OFFSET, 0x11, DEVICE_SEC_INFO_KEY_SIZE);
    uintptr_t address = reinterpret_cast<uintptr_t>(host_block);
    ASSERT_LE(address, 0xFFFFFFFFu);
    char hex[32];
    // Lower-case digits go in, while the log prints upper-case ones, so the expected message is
    // formatted separately.
    snprintf(hex, sizeof(hex), "0x%lx", static_cast<unsigned long>(address));
    std::u16string word = key;
    for (const char* p = hex; *p; p++) word.push_back(static_cast<char16_t>(*p));

    // Removes the key imported for the previous spelling, so the count below can come only from
    // this parse.
    rpmb_keys_wipe();
    uefi.serial_output.clear();
    parse({word});
    EXPECT_EQ(std::string(host_words()), "");
    char message[96];
    snprintf(message, sizeof(message), "Parsed device security information addr is 0x%lX\n",
             static_cast<unsigned long>(address));
    EXPECT_NE(uefi.log_text().find(message), std::string::npos) << uefi.log_text();
    UINT8* keys = nullptr;
    UINT8 count = 0;
    ASSERT_EQ(get_rpmb_derived_key(&keys, &count), EFI_SUCCESS);
    EXPECT_EQ(count, 1);
    // The import must also erase the key from the block it was read from.
    for (size_t i = 0; i < DEVICE_SEC_INFO_KEY_SIZE; i++)
      EXPECT_EQ(host_block[DEVICE_SEC_INFO_KEYS_OFFSET + i], 0) << i;
  }
  // The imported keys outlive the fixture, so they are removed before other tests run.
  rpmb_keys_wipe();
}

struct split_case {
  const char* name;
  std::u16string options;
  bool absent;
  UINTN size;  // LoadOptionsSize; 0: a terminated text without a size
  std::vector<std::u16string> words;
};

// Sizes are in bytes and may disagree with the terminator; whichever ends first wins. Eight bytes
// of "ab cd" cover "ab c", so the last word is "c", while a size of 80 still stops at the NUL.
TEST(SplitLoadOptions, Words) {
  uefi_double uefi;
  uefi.install();
  const split_case cases[] = {
      {"absent options", u"", true, 0, {}},
      {"empty options", u"", false, 2, {}},
      {"blanks only", u"    ", false, 10, {}},
      {"one word", u"a", false, 4, {u"a"}},
      {"leading, trailing and runs of blanks", u"  a   bc d  ", false, 26, {u"a", u"bc", u"d"}},
      {"only 0x20 separates", u"a\tb c", false, 12, {u"a\tb", u"c"}},
      {"options without a terminator end at their size", u"ab cd", false, 4 * 2, {u"ab", u"c"}},
      {"options end at the terminator within their size", u"ab cd", false, 40 * 2, {u"ab", u"cd"}},
      {"a terminated text without a size", u"HFW.boot=3 x", false, 0, {u"HFW.boot=3", u"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string options = c.options;
    EFI_LOADED_IMAGE image{};
    if (!c.absent) {
      image.LoadOptions = options.data();
      image.LoadOptionsSize = static_cast<UINT32>(c.size);
    }
    // Starts at a wrong value, so a count of 0 has to be stored by the function.
    UINTN count = 99;
    CHAR16** words = nullptr;
    ASSERT_EQ(split_load_options(&image, &count, &words), EFI_SUCCESS);
    ASSERT_EQ(count, c.words.size());
    for (size_t i = 0; i < count; i++) EXPECT_EQ(u16(words[i]), c.words[i]);
    // The array has one entry more than the count, and that entry is null even when there are no
    // words.
    EXPECT_EQ(words[count], nullptr);
    FreePool(words);
  }
}

// A file-path device path of one or more nodes, as firmware gives an image's FilePath.
std::vector<UINT8> file_path(const std::vector<std::u16string>& nodes) {
  std::vector<UINT8> out;
  for (const auto& text : nodes) {
    // The length covers the 4-byte node header and the text with its NUL: "\vantorel.efi" has 13
    // characters, so 4 + 14 * 2 = 32. It is stored low byte first.
    UINT16 length = static_cast<UINT16>(4 + (text.size() + 1) * 2);
    out.insert(out.end(), {4, 4, UINT8(length), UINT8(length >> 8)});
    for (char16_t c : text) out.insert(out.end(), {UINT8(c), UINT8(c >> 8)});
    out.insert(out.end(), {0, 0});
  }
  // The end-of-path node, 4 bytes long; with no text nodes it is the whole path.
  out.insert(out.end(), {0x7F, 0xFF, 4, 0});
  return out;
}

TEST(ImagePathWord, NamesTheImage) {
  struct path_case {
    const char* name;
    std::vector<std::u16string> nodes;
    std::u16string word;
    bool names;
  };
  // A word matches without regard to case, and may carry a volume in front or leave out the
  // directories or the .efi ending. Text after the full file name makes it a different name.
  const path_case cases[] = {
      {"as given", {u"\\vantorel.efi"}, u"\\vantorel.efi", true},
      {"with the volume", {u"\\EFI\\BOOT\\BOOTX64.EFI"}, u"fs0:\\efi\\boot\\bootx64.efi", true},
      {"without .efi", {u"\\vantorel.efi"}, u"vantorel", true},
      {"split over nodes", {u"\\EFI", u"vantorel.efi"}, u"vantorel.efi", true},
      {"a host key", {u"\\vantorel.efi"}, u"HFW.boot=3", false},
      {"another program", {u"\\vantorel.efi"}, u"\\other.efi", false},
      {"a longer name", {u"\\vantorel.efi"}, u"vantorel.efi.x", false},
      {"no file path", {}, u"vantorel.efi", false},
  };
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UINT8> path = file_path(c.nodes);
    std::u16string word = c.word;
    EXPECT_EQ(word_names_image(reinterpret_cast<CHAR16*>(word.data()),
                               reinterpret_cast<EFI_DEVICE_PATH*>(path.data())),
              c.names);
  }
  // An image without a path has no name to match.
  std::u16string word = u"x";
  EXPECT_FALSE(word_names_image(reinterpret_cast<CHAR16*>(word.data()), nullptr));
}

// Started from a shell, the image's first word is its own path: it is not forwarded to
// the kernel's command line, and the words after it are read as host words.
TEST_F(HostWords, TheImagePathFromAShellIsNoHostWord) {
  std::vector<UINT8> path = file_path({u"\\vantorel.efi"});
  std::u16string options = u"fs0:\\vantorel.efi HFW.boot=3 keep.me";
  EFI_LOADED_IMAGE image{};
  image.FilePath = reinterpret_cast<EFI_DEVICE_PATH*>(path.data());
  image.LoadOptions = options.data();
  // The size is in bytes and includes the terminator.
  image.LoadOptionsSize = static_cast<UINT32>((options.size() + 1) * 2);
  boot_target target = TARGET_NONE;
  // Goes through both steps at once, splitting the options and parsing the words, with the image's
  // own path dropped in between.
  read_host_command_line(&image, &target);
  EXPECT_EQ(target, 3);
  EXPECT_STREQ(host_words(), "HFW.boot=3 keep.me");
  // Options of a boot entry hold host words only.
  options = u"keep.me HFW.boot=3";
  // LoadOptions is not set again: the new text is shorter and fits the string's existing storage.
  // A longer one could move the storage and would need the pointer updated.
  image.LoadOptionsSize = static_cast<UINT32>((options.size() + 1) * 2);
  read_host_command_line(&image, &target);
  EXPECT_EQ(target, 3);
  // The first word does not name the image, so it is kept.
  EXPECT_STREQ(host_words(), "keep.me HFW.boot=3");
}

TEST(SplitLoadOptions, NullArguments) {
  uefi_double uefi;
  uefi.install();
  EFI_LOADED_IMAGE image{};
  UINTN count = 0;
  CHAR16** words = nullptr;
  // Each call has one null argument and the others valid, so every check is exercised separately.
  EXPECT_EQ(split_load_options(nullptr, &count, &words), EFI_INVALID_PARAMETER);
  EXPECT_EQ(split_load_options(&image, nullptr, &words), EFI_INVALID_PARAMETER);
  EXPECT_EQ(split_load_options(&image, &count, nullptr), EFI_INVALID_PARAMETER);
}

// Shifting 10^10 right by 6 gives 156250000 units of 64 ticks, which at 2 GHz last 5000 ms. The
// added 2^38 becomes 2^32 after the shift and falls out of the low 32 bits, so the result is the
// same.
TEST(BootTime, StampFromTimeStampCounter) {
  // 10^10 ticks at a 2 GHz base clock (ratio 20) are 5 seconds.
  EXPECT_EQ(boottime_from_tsc(10000000000ull, 20), 5000u);
  // The low 32 bits of TSC >> 6 are used.
  EXPECT_EQ(boottime_from_tsc((1ull << 38) + 10000000000ull, 20), 5000u);
  // No ratio, no time (and no division by zero).
  EXPECT_EQ(boottime_from_tsc(10000000000ull, 0), 0u);
}

TEST(BootTime, SetStampWritesTheSlot) {
  boottime_exit();
  set_boottime_stamp(1);
  // The stamp comes from a running clock, so the test can check only that the slot was filled.
  EXPECT_NE(boottime_stamp(1), 0u);
  // Outside the table: ignored, and read as 0.
  set_boottime_stamp(BOOTTIME_STAMP_COUNT);
  // BOOTTIME_STAMP_COUNT is the first index past the table, the nearest one that must be refused.
  store_boottime_stamp(BOOTTIME_STAMP_COUNT, 5);
  EXPECT_EQ(boottime_stamp(BOOTTIME_STAMP_COUNT), 0u);
  // Clears the slot, so that the stamp does not carry over into later tests.
  boottime_exit();
  EXPECT_EQ(boottime_stamp(1), 0u);
}

}  // namespace
}  // namespace loader_test
