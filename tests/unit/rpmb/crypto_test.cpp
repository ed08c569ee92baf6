// The crypto seam and the portable SHA-256/HMAC of the UEFI application, held against
// BoringSSL over messages around the block and padding boundaries.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "libvantorel/crypto/crypto.h"
#include "libvantorel/crypto/sha256_portable.h"

namespace {

// Checks two layers against the same BoringSSL references: the portable init/update/final code,
// and the chunk-based functions that return an EFI status. Inputs come from a deterministic
// generator, so a failure repeats with the same size and seed. The portable tests hash a message
// whole and then in pieces, while the seam tests split it into chunks and also cover refused
// arguments and the byte comparison.
std::vector<UINT8> message(size_t size, UINT8 seed) {
  std::vector<UINT8> m(size);
  // The shift term keeps the pattern from repeating every 256 bytes, which would hide blocks that
  // are swapped or hashed twice. With seed 3, byte 0 is 3 and byte 256 is 5.
  for (size_t i = 0; i < size; i++) m[i] = UINT8(seed + i * 131 + (i >> 7));
  return m;
}

std::vector<UINT8> reference_sha256(const std::vector<UINT8>& m) {
  std::vector<UINT8> d(32);
  SHA256(m.data(), m.size(), d.data());
  return d;
}
std::vector<UINT8> reference_hmac(const std::vector<UINT8>& key, const std::vector<UINT8>& m) {
  std::vector<UINT8> d(32);
  unsigned int length = 0;
  static const UINT8 empty = 0;
  // data() of an empty vector may be null, so an empty key is passed as a valid pointer with
  // length 0.
  HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), key.size(), m.data(), m.size(), d.data(),
       &length);
  return d;
}

// Message sizes: empty, short, the padding edge (55 fits the length in one block, 56 does
// not), one block and around it, two blocks, long.
const size_t SIZES[] = {0,   1,   3,   55,  56,  57,  63,   64,    65,
                        119, 120, 127, 128, 129, 284, 1000, 100003};
// Key sizes: empty, short, the RPMB key, one block, longer than a block (hashed first).
const size_t KEY_SIZES[] = {0, 1, 32, 63, 64, 65, 200};

TEST(portable_sha256, matches_boringssl) {
  for (size_t size : SIZES) {
    std::vector<UINT8> m = message(size, UINT8(size));
    std::vector<UINT8> ours(32);
    portable_crypto::sha256_state s;
    portable_crypto::sha256_init(&s);
    portable_crypto::sha256_update(&s, m.data(), m.size());
    portable_crypto::sha256_final(&s, ours.data());
    EXPECT_EQ(ours, reference_sha256(m)) << "size " << size;

    // The same message fed in uneven pieces.
    portable_crypto::sha256_init(&s);
    // The same state is used again after final, so init has to reset it fully. For size 0 the loop
    // does not run, and final follows init directly.
    for (size_t at = 0; at < size;) {
      // Pieces are 1 to 71 bytes long, cut to what is left: 1, 2, 4, 8 and so on up to 64 at
      // offset 63. That one arrives with 63 bytes already buffered, so it completes one block and
      // leaves another partly filled.
      size_t piece = std::min<size_t>(size - at, 1 + (at % 71));
      portable_crypto::sha256_update(&s, m.data() + at, piece);
      at += piece;
    }
    portable_crypto::sha256_final(&s, ours.data());
    EXPECT_EQ(ours, reference_sha256(m)) << "pieces, size " << size;
  }
}

// This answer is fixed in the test and does not depend on the reference library.
TEST(portable_sha256, known_answer) {
  // FIPS 180-2 example "abc".
  const UINT8 abc[] = {'a', 'b', 'c'};
  UINT8 d[32];
  portable_crypto::sha256_state s;
  portable_crypto::sha256_init(&s);
  portable_crypto::sha256_update(&s, abc, 3);
  portable_crypto::sha256_final(&s, d);
  const UINT8 expected[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                            0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                            0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(memcmp(d, expected, 32), 0);
}

TEST(portable_hmac_sha256, matches_boringssl) {
  for (size_t key_size : KEY_SIZES) {
    std::vector<UINT8> key = message(key_size, 0x5A);
    for (size_t size : SIZES) {
      std::vector<UINT8> m = message(size, UINT8(size + 7));
      std::vector<UINT8> ours(32);
      portable_crypto::hmac_sha256_state s;
      // For key size 0 the pointer may be null here, unlike in the reference helper.
      portable_crypto::hmac_sha256_init(&s, key.data(), key.size());
      portable_crypto::hmac_sha256_update(&s, m.data(), m.size());
      portable_crypto::hmac_sha256_final(&s, ours.data());
      EXPECT_EQ(ours, reference_hmac(key, m)) << "key " << key_size << " size " << size;
    }
  }
}

TEST(crypto_seam, sha256_and_hmac_over_chunks_match_boringssl) {
  std::vector<UINT8> m = message(1000, 3);
  std::vector<UINT8> key = message(32, 9);
  // Three pieces, one empty and one with a null pointer of size 0.
  crypto_chunk chunks[] = {{m.data(), 300}, {nullptr, 0}, {m.data() + 300, 700}};
  UINT8 digest[32];
  ASSERT_EQ(sha256(chunks, 3, digest), EFI_SUCCESS);
  // The split at 300 is not a multiple of 64, so the last chunk starts 44 bytes into a block. The
  // digest must still equal that of the unsplit message.
  EXPECT_EQ(std::vector<UINT8>(digest, digest + 32), reference_sha256(m));
  UINT8 mac[32];
  UINTN mac_size = 0;
  ASSERT_EQ(hmac_sha256(key.data(), key.size(), chunks, 3, mac, &mac_size), EFI_SUCCESS);
  EXPECT_EQ(mac_size, 32u);
  EXPECT_EQ(std::vector<UINT8>(mac, mac + 32), reference_hmac(key, m));
  // No chunks: the empty message.
  ASSERT_EQ(hmac_sha256(key.data(), key.size(), nullptr, 0, mac, &mac_size), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(mac, mac + 32), reference_hmac(key, {}));
}

TEST(crypto_seam, argument_checks) {
  UINT8 out[32];
  UINTN size = 0;
  crypto_chunk bad[] = {{nullptr, 4}};
  EXPECT_EQ(sha256(bad, 1, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sha256(nullptr, 1, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sha256(nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
  // A null pointer is refused when its size is not zero, for keys as for chunks. In the next two
  // calls out also stands in for a key, where being non-null is what counts.
  EXPECT_EQ(hmac_sha256(nullptr, 4, nullptr, 0, out, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hmac_sha256(out, 4, nullptr, 0, out, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hmac_sha256(out, 4, bad, 1, out, &size), EFI_INVALID_PARAMETER);
}

TEST(crypto_seam, equal_compares_every_byte) {
  std::vector<UINT8> a = message(32, 1), b = a;
  EXPECT_TRUE(crypto_equal(a.data(), b.data(), 32));
  for (size_t i : {size_t(0), size_t(17), size_t(31)}) {
    // Starting from a fresh copy leaves exactly one differing byte, at the start, in the middle or
    // at the end, so a comparison that stops early is caught.
    b = a;
    b[i] ^= 0x80;
    EXPECT_FALSE(crypto_equal(a.data(), b.data(), 32)) << i;
  }
  // b still differs from a in byte 31, but with length 0 no byte is compared.
  EXPECT_TRUE(crypto_equal(a.data(), b.data(), 0));
}

}  // namespace
