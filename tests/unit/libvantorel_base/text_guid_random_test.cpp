// Text conversion, number parsing, GUID text and random bytes.
#include <string>

#include "arch/arch.h"
#include "fixture.h"
#include "libvantorel/guid.h"
#include "libvantorel/random.h"
#include "libvantorel/text.h"

namespace {

// Exercises text conversion between 16-bit and narrow characters, number parsing, ASCII helpers,
// overflow-checked size arithmetic, GUID text and the random filler. These mostly work on plain
// buffers; only the pool test uses the base_test fixture, whose double counts live allocations.
// Refused GUIDs must also leave the output as it was, and the random test checks guard bytes
// behind the requested range. Without RDRAND that test checks for the unsupported status and skips
// the rest.
TEST(text, Char16ToAsciiRefusesCharactersAbove0x7F) {
  const CHAR16 good[] = {'a', 0x7F, 0};
  const CHAR16 bad[] = {'a', 0x80, 'b', 0};
  char out[4] = {};
  // The count includes the terminator: three units are 'a', 0x7F and the NUL.
  EXPECT_EQ(str_to_stra(out, good, 3), EFI_SUCCESS);
  EXPECT_EQ(std::string(out), "a\x7F");
  EXPECT_EQ(str_to_stra(out, bad, 4), EFI_INVALID_PARAMETER);
  // A null output is refused as soon as one character is asked for, but accepted for a count of
  // zero, where nothing is touched.
  EXPECT_EQ(str_to_stra(nullptr, good, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(str_to_stra(nullptr, nullptr, 0), EFI_SUCCESS);

  // Widening keeps bytes above 0x7F as their values.
  CHAR16 wide[3] = {};
  // 0xE9 must become 0x00E9; sign extension of a negative char would give 0xFFE9.
  EXPECT_EQ(stra_to_str(wide, "\xE9z", 2), EFI_SUCCESS);
  EXPECT_EQ(wide[0], 0xE9);
  EXPECT_EQ(wide[1], 'z');
}

TEST(text, NumbersWithBaseAndSaturation) {
  struct number_case {
    const char* text;
    unsigned base;
    UINT64 max;
    UINT64 value;
    // Distance from the start of the text to the end pointer, so it also counts a "0x" prefix.
    size_t consumed;
  };
  const UINT64 u32 = 0xFFFFFFFF;
  const UINT64 u64 = ~0ULL;
  // Parsing goes on after saturation: "100000000" in base 16 exceeds 0xFFFFFFFF, yields the
  // maximum and still consumes all nine digits. The prefix is recognised in base 16 but not in
  // base 10, where "0x10" stops after the zero. A digit too large for the base ends the number, as
  // the 8 in "778" does, and base 1 consumes nothing.
  const number_case cases[] = {
      {"0x1f", 16, u32, 0x1f, 4},
      {"0X1F", 16, u32, 0x1f, 4},
      {"24", 16, u32, 0x24, 2},
      {"deadBEEF", 16, u32, 0xdeadbeef, 8},
      {"100000000", 16, u32, u32, 9},
      {"0x", 16, u32, 0, 2},
      {"", 10, u32, 0, 0},
      {"12abc", 10, u32, 12, 2},
      {"0x10", 10, u32, 0, 1},
      {"4294967296", 10, u32, u32, 10},
      {"99999999999999999999999", 10, u64, u64, 23},
      {"18446744073709551615", 10, u64, u64, 20},
      {"-5", 10, u32, 0, 0},
      {"777", 8, u32, 0777, 3},
      {"778", 8, u32, 077, 2},
      {"12", 1, u32, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    const char* end = nullptr;
    EXPECT_EQ(stra_to_uint(c.text, c.base, c.max, &end), c.value);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
    // The table is plain ASCII, so copying each char into a 16-bit unit gives the same text, and
    // both parsers must return the same value.
    std::u16string wide(c.text, c.text + strlen(c.text));
    EXPECT_EQ(str_to_uint(reinterpret_cast<const CHAR16*>(wide.c_str()), c.base, c.max), c.value);
  }
  EXPECT_EQ(stra_to_uint(nullptr, 10, u32), 0u);
}

TEST(text, AsciiHelpers) {
  EXPECT_EQ(stra_len("abc"), 3u);
  EXPECT_EQ(stra_len(nullptr), 0u);
  EXPECT_EQ(stra_nlen("abcdef", 4), 4u);
  EXPECT_LT(stra_cmp("abc", "abd"), 0);
  EXPECT_GT(stra_cmp("abc", "ab"), 0);
  EXPECT_GT(stra_cmp("\xE9", "a"), 0);  // bytes compare unsigned
  EXPECT_EQ(stra_ncmp("abcX", "abcY", 3), 0);
  EXPECT_EQ(stra_casecmp("FastBoot", "fastboot"), 0);
  EXPECT_TRUE(stra_starts_with("HFW.boot=3", "HFW.boot="));
  // The text ends inside the prefix, so the comparison has to stop at its terminator.
  EXPECT_FALSE(stra_starts_with("HFW.boo", "HFW.boot="));

  const char* text = "To be Filled by O.E.M.";
  // "To be " is six characters long, and the match ignores the capital F.
  EXPECT_EQ(stra_casestr(text, "filled"), text + 6);
  EXPECT_EQ(stra_casestr(text, "serial"), nullptr);
  EXPECT_EQ(stra_casestr(text, ""), text);
  EXPECT_EQ(stra_casestr("ab", "abc"), nullptr);

  char small[4];
  // The result is the full source length, not the number copied, so a value of at least the buffer
  // size means the text was cut: 6 against 4 here.
  EXPECT_EQ(stra_copy(small, "abcdef", sizeof(small)), 6u);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(stra_copy(small, "ab", sizeof(small)), 2u);
  EXPECT_STREQ(small, "ab");
  // With size zero not even a terminator may be written, so the earlier "ab" stays.
  EXPECT_EQ(stra_copy(small, "zz", 0), 2u);
  EXPECT_STREQ(small, "ab");

  UINT64 sum = 0;
  EXPECT_FALSE(size_add(~0ULL, 1, &sum));
  EXPECT_TRUE(size_add(1, 2, &sum));
  EXPECT_EQ(sum, 3u);
  // 2^33 times 2^31 is 2^64, one more than 64 bits can hold.
  EXPECT_FALSE(size_mul(1ULL << 33, 1ULL << 31, &sum));
  EXPECT_TRUE(range_fits(4, 4, 8));
  EXPECT_FALSE(range_fits(5, 4, 8));
  // The sum wraps to 1, which would seem to fit into 8.
  EXPECT_FALSE(range_fits(~0ULL, 2, 8));
}

TEST_F(base_test, PoolCopiesAndOwner) {
  char* narrow = str_to_stra_dup(W("label"));
  ASSERT_NE(narrow, nullptr);
  EXPECT_STREQ(narrow, "label");
  FreePool(narrow);
  const CHAR16 bad[] = {'x', 0x100, 0};
  // The refused conversion must not keep a buffer; the final allocation count would show it.
  EXPECT_EQ(str_to_stra_dup(bad), nullptr);
  CHAR16* wide = stra_to_str_dup("boot");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(StrCmp(wide, W("boot")), 0);
  FreePool(wide);
  {
    auto owned = pool_ptr<UINT32>::allocate(4, true);
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned[3], 0u);
    pool_ptr<UINT32> moved(std::move(owned));
    // Moving empties the source, so the single allocation has one owner and is released once at
    // the end of the scope.
    EXPECT_FALSE(owned);
    EXPECT_EQ(d.live_allocations, 1);
    // The element count fits into 64 bits but the count times eight bytes does not, so the
    // allocation must be refused.
    EXPECT_FALSE(pool_ptr<UINT64>::allocate(~0ULL / 4));
  }
  // Checked after the scope closes, because the moved-to owner frees its memory in its destructor.
  EXPECT_EQ(d.live_allocations, 0);
}

TEST(guid, ParsesTheCanonicalForm) {
  EFI_GUID g;
  ASSERT_EQ(stra_to_guid("1ac80a82-4f0c-456b-9a99-debeb431fcc1", &g), EFI_SUCCESS);
  EXPECT_EQ(memcmp(&g, &fastboot_guid, sizeof(g)), 0);
  // Upper-case digits are accepted on input, while the text written further down is in lower case.
  ASSERT_EQ(stra_to_guid("4A67B082-0A4C-41CF-B6C7-440B29BB8C4F", &g), EFI_SUCCESS);
  EXPECT_EQ(memcmp(&g, &loader_guid, sizeof(g)), 0);
  // Little-endian fields, then bytes as written.
  ASSERT_EQ(stra_to_guid("00112233-4455-6677-8899-aabbccddeeff", &g), EFI_SUCCESS);
  const uint8_t raw[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(memcmp(&g, raw, 16), 0);

  // 36 characters and the terminator.
  char text[37];
  ASSERT_EQ(guid_to_stra(&loader_guid, text), EFI_SUCCESS);
  EXPECT_STREQ(text, "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f");
}

TEST(guid, RefusesEveryDeviation) {
  // Most entries keep the length of 36, so a length check alone cannot refuse them. The last one
  // puts braces in place of the outer digits for that reason.
  const char* bad[] = {
      "",
      "1ac80a82-4f0c-456b-9a99-debeb431fcc",    // 35 characters
      "1ac80a82-4f0c-456b-9a99-debeb431fcc1a",  // 37 characters
      "1ac80a824-f0c-456b-9a99-debeb431fcc1",   // first dash moved
      "1ac80a82-4f0c-456b-9a99_debeb431fcc1",   // wrong separator
      "1ac80a82-4f0c-456b-9a9-9debeb431fcc1",   // fourth group short
      "1ac80a8g-4f0c-456b-9a99-debeb431fcc1",   // not hexadecimal
      "1ac80a82-4f0c-456b-9a99-debeb431fcc ",   // trailing blank
      " ac80a82-4f0c-456b-9a99-debeb431fcc1",   // leading blank
      "1ac80a82-+f0c-456b-9a99-debeb431fcc1",   // sign
      "1ac80a82-4f0c-456b-9a99-debeb431f-c1",   // dash in the last group
      "{ac80a82-4f0c-456b-9a99-debeb431fcc}",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // Starting from a known GUID exposes partial writes: the entry with a trailing blank goes
    // wrong only at its last character, after the other fields could already have been stored.
    EFI_GUID g = loader_guid;
    EXPECT_EQ(stra_to_guid(text, &g), EFI_INVALID_PARAMETER);
    EXPECT_EQ(memcmp(&g, &loader_guid, sizeof(g)), 0);
  }
  EFI_GUID g;
  EXPECT_EQ(stra_to_guid(nullptr, &g), EFI_INVALID_PARAMETER);
  EXPECT_EQ(stra_to_guid("1ac80a82-4f0c-456b-9a99-debeb431fcc1", nullptr), EFI_INVALID_PARAMETER);
}

TEST(random, FillsExactlyTheRequestedBytes) {
  // Tested before the processor check, so a null buffer must give this status with or without
  // RDRAND.
  EXPECT_EQ(generate_random_numbers(nullptr, 4), EFI_INVALID_PARAMETER);
  if (!arch::has_rdrand()) {
    uint8_t b[4];
    EXPECT_EQ(generate_random_numbers(b, sizeof(b)), EFI_UNSUPPORTED);
    GTEST_SKIP() << "processor without RDRAND";
  }
  // The sizes include zero and lengths that are not multiples of four.
  for (size_t size : {0u, 1u, 3u, 4u, 5u, 33u}) {
    SCOPED_TRACE(size);
    // Eight guard bytes follow the requested range. A filler that rounded 5 bytes up to two 32-bit
    // words would overwrite three of them.
    std::vector<uint8_t> buffer(size + 8, 0x5A);
    ASSERT_EQ(generate_random_numbers(buffer.data(), size), EFI_SUCCESS);
    for (size_t i = size; i < buffer.size(); i++) EXPECT_EQ(buffer[i], 0x5A) << i;
  }
  // 64 random bytes are not all equal.
  std::vector<uint8_t> a(64), b(64);
  ASSERT_EQ(generate_random_numbers(a.data(), a.size()), EFI_SUCCESS);
  ASSERT_EQ(generate_random_numbers(b.data(), b.size()), EFI_SUCCESS);
  // Two independent draws of 64 bytes match with a chance of 2^-512, so equality would mean
  // repeated output.
  EXPECT_NE(a, b);
}

}  // namespace
