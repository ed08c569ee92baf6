// SHA-1 (FIPS 180-4) and MD5 (RFC 1321) over 64-byte blocks. SHA-1 is big-endian in its
// words and length, MD5 little-endian.
#include "libvantorel/crypto/digest_portable.h"

#include "libvantorel/crypto/block_digest.h"

namespace portable_crypto {
namespace {

// Computes SHA-1 and MD5 by running a block function over 64-byte blocks and adding its result to
// the running words in h. Init loads the starting words, update passes the input and the block
// function to absorb, and final pads, writes the words out and wipes the state. This SHA-1 step
// stretches 16 message words to 80, for example w[16] from w[13], w[8], w[2] and w[0], then mixes
// them in over four groups of 20 rounds. Sums wrap modulo 2^32, as the algorithm requires.
void sha1_block(UINT32 h[5], const UINT8* block) {
  UINT32 w[80];
  for (int i = 0; i < 16; i++) w[i] = bytes::be32(block + 4 * i);
  for (int i = 16; i < 80; i++) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  UINT32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; i++) {
    UINT32 f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    UINT32 t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

constexpr UINT32 MD5_K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Rotation amounts by step, one row for each round of 16 steps; step 17, for example, rotates by
// 9.
constexpr unsigned MD5_R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

void md5_block(UINT32 h[4], const UINT8* block) {
  UINT32 m[16];
  for (int i = 0; i < 16; i++) m[i] = bytes::le32(block + 4 * i);
  UINT32 a = h[0], b = h[1], c = h[2], d = h[3];
  for (unsigned i = 0; i < 64; i++) {
    UINT32 f;
    // g is the message word used in this step. The multipliers 5, 3 and 7 are odd, so each round
    // still visits all 16 words once, in another order: step 17 takes (5 * 17 + 1) % 16 = 6, step
    // 33 takes 8 and step 49 takes 7.
    unsigned g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    UINT32 t = d;
    d = c;
    c = b;
    // b still holds its old value here, which c has just received; a is replaced only after this
    // sum has used it.
    b = b + rotl(a + f + MD5_K[i] + m[g], MD5_R[i]);
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

}  // namespace

void sha1_init(sha1_state* s) {
  s->h[0] = 0x67452301;
  s->h[1] = 0xEFCDAB89;
  s->h[2] = 0x98BADCFE;
  s->h[3] = 0x10325476;
  s->h[4] = 0xC3D2E1F0;
  s->length = 0;
  s->used = 0;
}

void sha1_update(sha1_state* s, const void* data, UINTN size) {
  if (size) absorb<64>(s, data, size, sha1_block);
}

void sha1_final(sha1_state* s, UINT8 digest[20]) {
  // The flag selects the byte order of the message length in the padding: big-endian here,
  // little-endian for MD5. It has to agree with the store call that follows.
  pad<64, 8>(s, true, sha1_block);
  store_be32(digest, s->h, 5);
  // Wiped last, because the digest is read from s->h.
  wipe(s, sizeof(*s));
}

void md5_init(md5_state* s) {
  s->h[0] = 0x67452301;
  s->h[1] = 0xefcdab89;
  s->h[2] = 0x98badcfe;
  s->h[3] = 0x10325476;
  s->length = 0;
  s->used = 0;
}

void md5_update(md5_state* s, const void* data, UINTN size) {
  if (size) absorb<64>(s, data, size, md5_block);
}

void md5_final(md5_state* s, UINT8 digest[16]) {
  pad<64, 8>(s, false, md5_block);
  store_le32(digest, s->h, 4);
  wipe(s, sizeof(*s));
}

}  // namespace portable_crypto
