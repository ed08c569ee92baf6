// The digest seam and the portable SHA-1 and MD5 of the UEFI application, held against
// BoringSSL over messages around the block and padding boundaries, fed whole and in
// uneven pieces.
#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "libvantorel/crypto/digest.h"
#include "libvantorel/crypto/digest_portable.h"

namespace {

std::vector<UINT8> message(size_t size, UINT8 seed) {
  std::vector<UINT8> m(size);
  for (size_t i = 0; i < size; i++) m[i] = UINT8(seed + i * 131 + (i >> 7));
  return m;
}

std::vector<UINT8> reference(digest_algorithm algorithm, const std::vector<UINT8>& m) {
  std::vector<UINT8> d(algorithm == DIGEST_SHA1 ? 20 : 16);
  if (algorithm == DIGEST_SHA1)
    SHA1(m.data(), m.size(), d.data());
  else
    MD5(m.data(), m.size(), d.data());
  return d;
}

// The portable code, fed in pieces of `piece` bytes (0: whole).
std::vector<UINT8> portable(digest_algorithm algorithm, const std::vector<UINT8>& m, size_t piece) {
  size_t step = piece ? piece : m.size() + 1;
  if (algorithm == DIGEST_SHA1) {
    portable_crypto::sha1_state s;
    portable_crypto::sha1_init(&s);
    for (size_t at = 0; at < m.size(); at += step)
      portable_crypto::sha1_update(&s, m.data() + at, std::min(step, m.size() - at));
    std::vector<UINT8> d(20);
    portable_crypto::sha1_final(&s, d.data());
    return d;
  }
  portable_crypto::md5_state s;
  portable_crypto::md5_init(&s);
  for (size_t at = 0; at < m.size(); at += step)
    portable_crypto::md5_update(&s, m.data() + at, std::min(step, m.size() - at));
  std::vector<UINT8> d(16);
  portable_crypto::md5_final(&s, d.data());
  return d;
}

// The seam (the hosted backend), fed in pieces.
std::vector<UINT8> seam(digest_algorithm algorithm, const std::vector<UINT8>& m, size_t piece) {
  size_t step = piece ? piece : m.size() + 1;
  digest_context c;
  EXPECT_EQ(digest_init(&c, algorithm), EFI_SUCCESS);
  for (size_t at = 0; at < m.size(); at += step)
    EXPECT_EQ(digest_update(&c, m.data() + at, std::min(step, m.size() - at)), EFI_SUCCESS);
  std::vector<UINT8> d(digest_length(algorithm));
  EXPECT_EQ(digest_final(&c, d.data(), d.size()), EFI_SUCCESS);
  return d;
}

std::string hex(const std::vector<UINT8>& d) {
  std::string s;
  for (UINT8 b : d) {
    char t[3];
    snprintf(t, sizeof t, "%02x", b);
    s += t;
  }
  return s;
}

// Message sizes: empty, short, the padding edge (55 fits the length in the block, 56 does
// not), one block and around it, two blocks, long.
const size_t SIZES[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 100003};
const size_t PIECES[] = {0, 1, 7, 63, 64, 65, 4096};

TEST(digest, portable_and_seam_match_boringssl) {
  for (digest_algorithm a : {DIGEST_SHA1, DIGEST_MD5}) {
    for (size_t size : SIZES) {
      std::vector<UINT8> m = message(size, UINT8(size));
      std::vector<UINT8> want = reference(a, m);
      for (size_t piece : PIECES) {
        EXPECT_EQ(hex(portable(a, m, piece)), hex(want))
            << a << " size " << size << " piece " << piece;
        EXPECT_EQ(hex(seam(a, m, piece)), hex(want)) << a << " size " << size << " piece " << piece;
      }
    }
  }
}

TEST(digest, known_answers) {
  std::vector<UINT8> abc = {'a', 'b', 'c'};
  EXPECT_EQ(hex(portable(DIGEST_SHA1, abc, 0)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(portable(DIGEST_MD5, abc, 0)), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex(portable(DIGEST_MD5, {}, 0)), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(digest, arguments_are_checked) {
  digest_context c{};
  UINT8 out[DIGEST_MAX_SIZE];
  EXPECT_EQ(digest_init(nullptr, DIGEST_SHA1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(digest_init(&c, static_cast<digest_algorithm>(7)), EFI_UNSUPPORTED);
  // A context that was never started (or failed to start) takes nothing.
  EXPECT_EQ(digest_update(&c, out, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(digest_final(&c, out, sizeof out), EFI_INVALID_PARAMETER);
  ASSERT_EQ(digest_init(&c, DIGEST_SHA1), EFI_SUCCESS);
  EXPECT_EQ(digest_update(&c, nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(digest_update(&c, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(digest_final(&c, out, 19), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(digest_final(&c, out, 20), EFI_SUCCESS);
  // Finished: a second final is refused.
  EXPECT_EQ(digest_final(&c, out, 20), EFI_INVALID_PARAMETER);
  EXPECT_EQ(digest_length(DIGEST_SHA1), 20u);
  EXPECT_EQ(digest_length(DIGEST_MD5), 16u);
  EXPECT_EQ(digest_length(static_cast<digest_algorithm>(7)), 0u);
}

}  // namespace
