// The library's helpers (UTF-8, safe arithmetic and comparison, text building) and its
// digests: BoringSSL against the streaming digests and against the portable code that the
// UEFI application uses.
#include <openssl/sha.h>

#include "unit/avb/avb_env.h"

#include "avb/ab/avb_ab_metadata.h"
#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/avb_util.h"
#include "libvantorel/crypto/sha256_portable.h"
#include "libvantorel/crypto/sha512_portable.h"

namespace avb_test {
namespace {

// Exercises the small helpers one by one at their limits: the last size that fits, the first that
// does not, empty input and sums that wrap. The digest tests feed the same generated messages to
// BoringSSL, to the streaming interface and to the portable code, with BoringSSL as the reference,
// and a fixed answer for "abc" checks the portable SHA-512 without it. The final test passes A/B
// records written by the tool to the library's record check, so that the two must agree on the
// layout.
TEST(avb_utf8, lead_and_continuation_bytes) {
  struct utf8_case {
    bytes text;
    bool valid;
  };
  // The lead byte fixes how many continuation bytes must follow: 0xE2 needs two, so E2 82 AC
  // passes and E2 82 ends too early. A continuation byte with no lead is invalid, as is 0xF8,
  // which is not accepted as a lead.
  const utf8_case cases[] = {
      {{}, true},
      {{0x61, 0xC3, 0xA9}, true},
      {{0xC3}, false},
      {{0x80}, false},
      {{0xE2, 0x82, 0xAC}, true},
      {{0xE2, 0x82}, false},
      {{0xF0, 0x9F, 0x98, 0x80}, true},
      {{0xF0, 0x9F, 0x98, 0x41}, false},
      {{0xF8, 0x80, 0x80, 0x80, 0x80}, false},
      {{0xC0, 0x80}, true},        // overlong forms are not rejected
      {{0xED, 0xA0, 0x80}, true},  // nor surrogates
      {{0x61, 0xFF}, false},
  };
  for (const utf8_case& c : cases)
    EXPECT_EQ(validate_utf8(c.text.data(), c.text.size()), c.valid) << c.text.size();
}

TEST_F(avb_env, safe_add_and_safe_memcmp) {
  uint64_t out = 5;
  EXPECT_TRUE(safe_add(&out, UINT64_MAX - 1, 1));
  EXPECT_EQ(out, UINT64_MAX);
  // A wrapped sum would be 0, so the next check also shows that a failed addition leaves the
  // output as it was.
  EXPECT_FALSE(safe_add(&out, UINT64_MAX, 1));
  EXPECT_EQ(out, UINT64_MAX);
  EXPECT_TRUE(logged("avb_util.cpp:"));
  EXPECT_TRUE(logged(": ERROR: Overflow when adding values.\n"));
  const uint8_t a[] = {1, 2, 3, 4}, b[] = {1, 2, 3, 5};
  EXPECT_EQ(safe_memcmp(a, a, 4), 0);
  EXPECT_NE(safe_memcmp(a, b, 4), 0);
  // The arrays differ only at index 3, outside the three bytes compared.
  EXPECT_EQ(safe_memcmp(a, b, 3), 0);
  EXPECT_EQ(safe_memcmp(a, b, 0), 0);
}

TEST_F(avb_env, bounded_concat_needs_room_for_the_nul) {
  char buffer[8];
  EXPECT_TRUE(bounded_concat(buffer, 8, "boot", 4, "_a", 2));
  EXPECT_STREQ(buffer, "boot_a");
  // The exact fit: 4 + 3 characters and the NUL take all 8 bytes. One character more, in the next
  // call, needs 9 and is refused.
  EXPECT_TRUE(bounded_concat(buffer, 8, "abcd", 4, "efg", 3));
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_FALSE(bounded_concat(buffer, 8, "abcd", 4, "efgh", 4));
  EXPECT_TRUE(logged("Insufficient buffer space.\n"));
  // SIZE_MAX + 1 wraps to 0, and with the NUL the total would look like 1 byte and seem to fit.
  // The sum must therefore be checked before anything is copied.
  EXPECT_FALSE(bounded_concat(buffer, 8, "a", SIZE_MAX, "b", 1));
  EXPECT_TRUE(logged("Overflow when adding string sizes.\n"));
}

// Takes ownership of a string from the library: copies it, then releases the original, so the
// expectations can use it inline without leaking. A null result becomes "<null>", because building
// a std::string from a null pointer is undefined.
std::string take(char* text) {
  std::string s = text ? text : "<null>";
  avb_free(text);
  return s;
}

TEST_F(avb_env, text_builders) {
  // Only the null pointer ends the argument list; an empty string adds nothing and the joining
  // goes on to "bc".
  EXPECT_EQ(take(join_texts("a", "", "bc", "d", nullptr)), "abcd");
  EXPECT_EQ(take(join_texts("", nullptr)), "");
  struct replace_case {
    const char* text;
    const char* token;
    const char* value;
    const char* result;
  };
  // Matches are taken from the left and do not overlap: in "aaa" the first two letters become "b"
  // and the scan resumes at the third, giving "ba". Inserted text is not searched again, or the
  // last case, whose value contains the token, would never end.
  const replace_case cases[] = {
      {"root=$(X) $(X)", "$(X)", "PARTUUID", "root=PARTUUID PARTUUID"},
      {"aaa", "aa", "b", "ba"},
      {"none here", "$(X)", "y", "none here"},
      {"", "$(X)", "y", ""},
      {"$(X)", "$(X)", "", ""},
      {"x$(X)", "$(X)", "$(X)$(X)", "x$(X)$(X)"},
  };
  for (const replace_case& c : cases)
    EXPECT_EQ(take(replace_token(c.text, c.token, c.value)), c.result) << c.text;
  // An array and not a pointer to a literal, since upper_ascii writes in place.
  char text[] = "sha256 Abc-z";
  upper_ascii(text);
  EXPECT_STREQ(text, "SHA256 ABC-Z");
  const uint8_t data[] = {0x00, 0x9F, 0xA0, 0xFF};
  EXPECT_EQ(take(bin_to_hex(data, 4)), "009fa0ff");
  EXPECT_EQ(take(bin_to_hex(data, 0)), "");
  EXPECT_EQ(take(avb_strdup("copy")), "copy");
  // Only the sign of the result is checked, not its size.
  EXPECT_EQ(avb_strcmp("abc", "abd") < 0, true);
  EXPECT_EQ(avb_strcmp("abc", "abc"), 0);
  EXPECT_EQ(avb_strstr("hello", "ll") - "hello", 2);
  // "lo" matches up to the end of the text, so the search must stop at the NUL while the token
  // still has a character left.
  EXPECT_EQ(avb_strstr("hello", "lo!"), nullptr);
  EXPECT_EQ(avb_strlen("four"), 4u);
}

TEST(avb_byte_order, big_endian_loads_and_swaps) {
  const uint8_t b[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The leading :: is needed because plain bytes in this namespace is the byte vector type.
  EXPECT_EQ(::bytes::be32(b), 0x01020304u);
  EXPECT_EQ(::bytes::be64(b), 0x0102030405060708u);
  EXPECT_EQ(avb_be32toh(avb_htobe32(0x11223344u)), 0x11223344u);
  // The round trip above would also pass if neither function swapped anything. Loading known
  // big-endian bytes as they lie in memory shows that the conversion really gives the host's
  // value.
  uint64_t stored = 0;
  memcpy(&stored, b, 8);
  EXPECT_EQ(avb_be64toh(stored), 0x0102030405060708u);
}

// Makes a repeatable message whose blocks differ. i * 131 alone repeats every 256 bytes; the i >>
// 7 term adds one for each 128 bytes, so a digest that repeats or swaps blocks gives a different
// result.
bytes message(size_t size, uint8_t seed) {
  bytes m(size);
  for (size_t i = 0; i < size; i++) m[i] = uint8_t(seed + i * 131 + (i >> 7));
  return m;
}

// Sizes around the block and padding edges of both digests (64/56 and 128/112) and long
// messages.
const size_t SIZES[] = {0,   1,   55,  56,  63,  64,  65,   111,   112,
                        113, 127, 128, 129, 255, 256, 1000, 100003};

TEST(avb_digests, streaming_and_portable_digests_match_boringssl) {
  for (size_t size : SIZES) {
    bytes m = message(size, uint8_t(size));
    uint8_t ref256[32], ref512[64];
    SHA256(m.data(), m.size(), ref256);
    SHA512(m.data(), m.size(), ref512);
    // Pieces of uneven sizes through the library's interface.
    AvbSHA256Ctx c256;
    AvbSHA512Ctx c512;
    avb_sha256_init(&c256);
    avb_sha512_init(&c512);
    // Pieces grow as 1, 4, 13, 40, 121 and so on, with the last one cut to what is left. They
    // start at offsets 0, 1, 5, 18 and 58, so calls begin in the middle of a block and later ones
    // cross block edges. An empty message gets no update at all.
    for (size_t at = 0, piece = 1; at < size; at += piece, piece = piece * 3 + 1) {
      size_t n = std::min(piece, size - at);
      avb_sha256_update(&c256, m.data() + at, uint32_t(n));
      avb_sha512_update(&c512, m.data() + at, uint32_t(n));
    }
    // The range is valid only if the final call returns the digest array inside the context, which
    // must therefore outlive the result.
    EXPECT_EQ(bytes(avb_sha256_final(&c256), c256.digest + 32), bytes(ref256, ref256 + 32)) << size;
    EXPECT_EQ(bytes(avb_sha512_final(&c512), c512.digest + 64), bytes(ref512, ref512 + 64)) << size;
    // The portable code of the UEFI application, whole and byte by byte.
    uint8_t out[64];
    portable_crypto::sha512_state s;
    portable_crypto::sha512_init(&s);
    portable_crypto::sha512_update(&s, m.data(), m.size());
    portable_crypto::sha512_final(&s, out);
    EXPECT_EQ(bytes(out, out + 64), bytes(ref512, ref512 + 64)) << size;
    // The longest message is left out here, as it would take 100003 calls. The state is used again
    // after a fresh init.
    if (size <= 1000) {
      portable_crypto::sha512_init(&s);
      for (uint8_t byte : m) portable_crypto::sha512_update(&s, &byte, 1);
      portable_crypto::sha512_final(&s, out);
      EXPECT_EQ(bytes(out, out + 64), bytes(ref512, ref512 + 64)) << size;
    }
    portable_crypto::sha256_state t;
    portable_crypto::sha256_init(&t);
    portable_crypto::sha256_update(&t, m.data(), m.size());
    portable_crypto::sha256_final(&t, out);
    EXPECT_EQ(bytes(out, out + 32), bytes(ref256, ref256 + 32)) << size;
  }
}

TEST(avb_digests, known_answers) {
  // FIPS 180-4 example "abc".
  uint8_t out[64];
  portable_crypto::sha512_state s;
  portable_crypto::sha512_init(&s);
  portable_crypto::sha512_update(&s, "abc", 3);
  portable_crypto::sha512_final(&s, out);
  // The first 8 of the 64 bytes are enough to tell a wrong digest from the right one.
  const uint8_t expected_prefix[] = {0xdd, 0xaf, 0x35, 0xa1, 0x93, 0x61, 0x7a, 0xba};
  EXPECT_EQ(bytes(out, out + 8), bytes(expected_prefix, expected_prefix + 8));
}

TEST_F(avb_env, ab_records_from_the_tool_pass_the_record_check) {
  tool("make-ab --output " + file("misc.img") + " --slot-a 10,3,0 --slot-b 9,0,1");
  bytes misc = read_file(file("misc.img"));
  ASSERT_EQ(misc.size(), 4096u);
  // The record lies 2048 bytes into the 4096-byte image. The check reads it there and fills this
  // separate copy, from which the fields are read.
  AvbABMetadata record;
  ASSERT_TRUE(
      ab_metadata_check(reinterpret_cast<const AvbABMetadata*>(misc.data() + 2048), &record))
      << log_text();
  EXPECT_EQ(record.slots[0].priority, 10);
  EXPECT_EQ(record.slots[0].tries_remaining, 3);
  EXPECT_EQ(record.slots[1].successful_boot, 1);
  // With no slot options the tool must write the same slots as the library's own initialiser, so a
  // change to the defaults on either side has to be made on both.
  AvbABMetadata defaults;
  ab_metadata_init(&defaults);
  tool("make-ab --output " + file("default.img"));
  bytes d = read_file(file("default.img"));
  ASSERT_TRUE(ab_metadata_check(reinterpret_cast<const AvbABMetadata*>(d.data() + 2048), &record));
  EXPECT_EQ(memcmp(&record.slots, &defaults.slots, sizeof(record.slots)), 0);
}

}  // namespace
}  // namespace avb_test
