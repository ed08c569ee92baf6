// byte_view and the byte-order helpers: every accessor stays inside its view, also for
// offsets and lengths that would wrap.
#include "efi/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Checks fixed-width loads and stores in both byte orders against one eight-byte pattern, then the
// edges of a view over sixteen bytes. The first test reads the pattern through each loader and
// writes it back with the 64-bit stores, comparing raw bytes. The second drives holds and sub from
// one table, so the two must agree, then tries typed reads, slices, prefix matching and a struct
// copy at the limits.
TEST(ByteOrder, LoadsAndStoresBothOrders) {
  const uint8_t b[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(bytes::le16(b), 0x2301);
  EXPECT_EQ(bytes::le32(b), 0x67452301u);
  EXPECT_EQ(bytes::le64(b), 0xEFCDAB8967452301ull);
  EXPECT_EQ(bytes::be16(b), 0x0123);
  EXPECT_EQ(bytes::be32(b), 0x01234567u);
  EXPECT_EQ(bytes::be64(b), 0x0123456789ABCDEFull);
  uint8_t out[8] = {};
  bytes::put_le64(out, 0xEFCDAB8967452301ull);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(b, b + 8));
  bytes::put_be64(out, 0x0123456789ABCDEFull);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(b, b + 8));
  // The narrower stores are read back through loaders whose results were pinned to literals above.
  bytes::put_be32(out, 0xDEADBEEF);
  EXPECT_EQ(bytes::be32(out), 0xDEADBEEFu);
  bytes::put_le16(out, 0xBEEF);
  EXPECT_EQ(bytes::le16(out), 0xBEEF);
  bytes::put_be16(out, 0xBEEF);
  EXPECT_EQ(bytes::be16(out), 0xBEEF);
  bytes::put_le32(out, 0xDEADBEEF);
  EXPECT_EQ(bytes::le32(out), 0xDEADBEEFu);
}

TEST(ByteView, RangesInsideAndOutside) {
  const uint8_t b[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const byte_view v(b);
  // An offset equal to the size holds only an empty range. In the last row 8 + (SIZE_MAX - 4)
  // wraps to 3, so a check that merely compared the sum with 16 would accept it.
  const struct {
    size_t offset, length;
    bool inside;
  } cases[] = {
      {0, 16, true},  {16, 0, true},        {15, 1, true},        {15, 2, false},
      {17, 0, false}, {SIZE_MAX, 1, false}, {1, SIZE_MAX, false}, {8, SIZE_MAX - 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v.holds(c.offset, c.length), c.inside) << c.offset << "+" << c.length;
    byte_view s;
    EXPECT_EQ(v.sub(c.offset, c.length, &s), c.inside) << c.offset << "+" << c.length;
    if (c.inside) EXPECT_EQ(s.size(), c.length);
  }
  uint32_t word = 0;
  EXPECT_TRUE(v.le32(12, &word));
  EXPECT_EQ(word, 0x100F0E0Du);
  word = 7;
  EXPECT_FALSE(v.le32(13, &word));
  EXPECT_EQ(word, 7u) << "untouched on failure";
  uint64_t wide = 0;
  // The end of this read wraps to 5, which looks inside the view.
  EXPECT_FALSE(v.be64(SIZE_MAX - 2, &wide));
  EXPECT_TRUE(v.be64(8, &wide));
  EXPECT_EQ(wide, 0x090A0B0C0D0E0F10ull);
  EXPECT_TRUE(v.from(16).empty());
  EXPECT_TRUE(v.from(SIZE_MAX).empty());
  EXPECT_EQ(v.from(10)[0], 11);
  EXPECT_EQ(v.first(100).size(), 16u);
  EXPECT_EQ(v.first(3).size(), 3u);
  EXPECT_TRUE(v.starts_with("\x01\x02", 2));
  EXPECT_FALSE(v.starts_with("\x02", 1));
  // The second byte exists in the array but lies outside the one-byte view, so it must not count.
  EXPECT_FALSE(v.first(1).starts_with("\x01\x02", 2));
  struct pair {
    uint8_t a, b;
  } p{};
  // The struct is two bytes long, so offset 14 ends exactly at 16.
  EXPECT_TRUE(v.copy(14, &p));
  EXPECT_EQ(p.a, 15);
  EXPECT_FALSE(v.copy(15, &p));
  // A null pointer makes an empty view whatever its size.
  EXPECT_TRUE(byte_view(static_cast<const uint8_t*>(nullptr), 10).empty());
}

}  // namespace
