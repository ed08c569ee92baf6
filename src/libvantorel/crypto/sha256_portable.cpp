// SHA-256 (FIPS 180-4) and HMAC (RFC 2104) over it, without any library.
#include "libvantorel/crypto/sha256_portable.h"

#include "libvantorel/crypto/block_digest.h"

namespace portable_crypto {
namespace {

// Computes SHA-256 over 64-byte blocks and builds HMAC from two such hashes. A hash runs init,
// update and final, with compress folding one block at a time into h. HMAC init starts the inner
// hash with one masked form of the key and keeps the other in outer_key; updates feed the inner
// hash, and final hashes outer_key followed by the inner digest. Both finals wipe their state, so
// a new init must come before reuse.
constexpr UINT32 ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr UINT32 INITIAL_HASH[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void compress(UINT32 h[8], const UINT8 block[64]) {
  UINT32 w[64];
  for (int i = 0; i < 16; i++) w[i] = bytes::be32(block + 4 * i);
  for (int i = 16; i < 64; i++) {
    UINT32 s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    UINT32 s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    // For example, w[16] is w[0] + s0 of w[1] + w[9] + s1 of w[14], modulo 2^32.
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The eighth working word is called k because h already names the running hash.
  UINT32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; i++) {
    UINT32 t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                ROUND_CONSTANTS[i] + w[i];
    UINT32 t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The words shift from the last to the first, so each is copied before it is overwritten; e
    // needs the old d, and a needs t1 and t2 from the old values.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

}  // namespace

void sha256_init(sha256_state* s) {
  for (int i = 0; i < 8; i++) s->h[i] = INITIAL_HASH[i];
  s->length = 0;
  s->used = 0;
}

void sha256_update(sha256_state* s, const void* data, UINTN size) {
  absorb<64>(s, data, size, compress);
}

void sha256_final(sha256_state* s, UINT8 digest[32]) {
  pad<64, 8>(s, true, compress);
  store_be32(digest, s->h, 8);
  wipe(s, sizeof(*s));
}

void hmac_sha256_init(hmac_sha256_state* s, const void* key, UINTN key_size) {
  UINT8 block_key[64];
  // Zero fill pads a short key to the block size. A 65-byte key becomes its 32-byte digest and 32
  // zeros, while a 64-byte key is used as it is.
  memset(block_key, 0, sizeof(block_key));
  // Keys longer than a block are hashed first.
  if (key_size > 64) {
    sha256_state k;
    sha256_init(&k);
    sha256_update(&k, key, key_size);
    sha256_final(&k, block_key);
  } else if (key_size) {
    memcpy(block_key, key, key_size);
  }
  UINT8 inner_key[64];
  for (int i = 0; i < 64; i++) {
    inner_key[i] = block_key[i] ^ 0x36;
    s->outer_key[i] = block_key[i] ^ 0x5c;
  }
  sha256_init(&s->inner);
  // The masked key fills exactly one block, so the message starts on a block boundary.
  sha256_update(&s->inner, inner_key, sizeof(inner_key));
  wipe(block_key, sizeof(block_key));
  wipe(inner_key, sizeof(inner_key));
}

void hmac_sha256_update(hmac_sha256_state* s, const void* data, UINTN size) {
  sha256_update(&s->inner, data, size);
}

void hmac_sha256_final(hmac_sha256_state* s, UINT8 mac[32]) {
  UINT8 inner_digest[32];
  sha256_final(&s->inner, inner_digest);
  sha256_state outer;
  sha256_init(&outer);
  // Must come before the inner digest: HMAC is the hash of the outer key followed by that digest.
  sha256_update(&outer, s->outer_key, sizeof(s->outer_key));
  sha256_update(&outer, inner_digest, sizeof(inner_digest));
  sha256_final(&outer, mac);
  wipe(inner_digest, sizeof(inner_digest));
  wipe(s, sizeof(*s));
}

}  // namespace portable_crypto
