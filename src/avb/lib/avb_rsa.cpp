// RSA signature check with our own Montgomery arithmetic on 32-bit words, and the
// algorithm table with its PKCS#1 v1.5 padding prefixes.
#include "avb/lib/avb_rsa.h"

#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/avb_util.h"
#include "efi/efi.h"

namespace {

// ---- the algorithm table ----

constexpr uint8_t SHA256_DIGEST_INFO[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                            0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                            0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t SHA512_DIGEST_INFO[19] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                            0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                            0x03, 0x05, 0x00, 0x04, 0x40};

// The EMSA-PKCS1-v1_5 prefix for a signature of signature_bytes and a digest of
// digest_bytes: 0x00 0x01, 0xFF up to the DigestInfo, 0x00, the DigestInfo.
template <size_t signature_bytes, size_t digest_bytes>
struct padding_bytes {
  static constexpr size_t SIZE = signature_bytes - digest_bytes;
  uint8_t bytes[SIZE];
};

template <size_t signature_bytes, size_t digest_bytes>
constexpr padding_bytes<signature_bytes, digest_bytes> make_padding() {
  padding_bytes<signature_bytes, digest_bytes> p{};
  constexpr size_t n = signature_bytes - digest_bytes;
  const uint8_t* info = digest_bytes == 32 ? SHA256_DIGEST_INFO : SHA512_DIGEST_INFO;
  p.bytes[0] = 0x00;
  p.bytes[1] = 0x01;
  for (size_t i = 2; i < n - 20; i++) p.bytes[i] = 0xFF;
  p.bytes[n - 20] = 0x00;
  for (size_t i = 0; i < 19; i++) p.bytes[n - 19 + i] = info[i];
  return p;
}

constexpr auto PADDING_SHA256_RSA2048 = make_padding<256, 32>();
constexpr auto PADDING_SHA256_RSA4096 = make_padding<512, 32>();
constexpr auto PADDING_SHA256_RSA8192 = make_padding<1024, 32>();
constexpr auto PADDING_SHA512_RSA2048 = make_padding<256, 64>();
constexpr auto PADDING_SHA512_RSA4096 = make_padding<512, 64>();
constexpr auto PADDING_SHA512_RSA8192 = make_padding<1024, 64>();

static_assert(PADDING_SHA256_RSA2048.SIZE == 224 && PADDING_SHA256_RSA8192.SIZE == 992);
static_assert(PADDING_SHA512_RSA4096.SIZE == 448 && PADDING_SHA512_RSA8192.SIZE == 960);

constexpr AvbAlgorithmInfo ALGORITHMS[ALGORITHM_TYPE_COUNT] = {
    {nullptr, 0, 0},
    {PADDING_SHA256_RSA2048.bytes, PADDING_SHA256_RSA2048.SIZE, 32},
    {PADDING_SHA256_RSA4096.bytes, PADDING_SHA256_RSA4096.SIZE, 32},
    {PADDING_SHA256_RSA8192.bytes, PADDING_SHA256_RSA8192.SIZE, 32},
    {PADDING_SHA512_RSA2048.bytes, PADDING_SHA512_RSA2048.SIZE, 64},
    {PADDING_SHA512_RSA4096.bytes, PADDING_SHA512_RSA4096.SIZE, 64},
    {PADDING_SHA512_RSA8192.bytes, PADDING_SHA512_RSA8192.SIZE, 64},
};

// ---- the key ----

constexpr size_t MAX_WORDS = 8192 / 32;

// A parsed public key: numbers as little-endian arrays of 32-bit words (word 0 least
// significant).
struct rsa_key {
  size_t words;  // key bits / 32
  uint32_t n0inv;
  uint32_t n[MAX_WORDS];
  uint32_t rr[MAX_WORDS];
};

// Big-endian bytes (4 * words of them) to little-endian words.
void bytes_to_words(const uint8_t* bytes, size_t words, uint32_t* out) {
  for (size_t i = 0; i < words; i++) out[i] = bytes::be32(bytes + 4 * (words - 1 - i));
}

void words_to_bytes(const uint32_t* in, size_t words, uint8_t* bytes) {
  for (size_t i = 0; i < words; i++) {
    uint32_t w = in[words - 1 - i];
    bytes[4 * i] = static_cast<uint8_t>(w >> 24);
    bytes[4 * i + 1] = static_cast<uint8_t>(w >> 16);
    bytes[4 * i + 2] = static_cast<uint8_t>(w >> 8);
    bytes[4 * i + 3] = static_cast<uint8_t>(w);
  }
}

// Parses a public-key blob: exactly the header and two numbers of the header's size.
bool rsa_key_parse(byte_view blob, rsa_key* key) {
  uint32_t bits = 0;
  if (!blob.holds(0, sizeof(AvbRSAPublicKeyHeader))) {
    avb_error("Key does not match expected length.\n");
    return false;
  }
  blob.be32(0, &bits);
  if (bits != 2048 && bits != 4096 && bits != 8192) {
    avb_error("Unexpected key length.\n");
    return false;
  }
  if (blob.size() != avb_rsa_public_key_blob_size(bits)) {
    avb_error("Key does not match expected length.\n");
    return false;
  }
  key->words = bits / 32;
  blob.be32(4, &key->n0inv);
  bytes_to_words(blob.data() + 8, key->words, key->n);
  bytes_to_words(blob.data() + 8 + bits / 8, key->words, key->rr);
  return true;
}

// ---- Montgomery arithmetic ----

// a -= n over words; returns the borrow.
uint32_t sub_n(uint32_t* a, const uint32_t* n, size_t words) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < words; i++) {
    uint64_t d = static_cast<uint64_t>(a[i]) - n[i] - borrow;
    a[i] = static_cast<uint32_t>(d);
    borrow = (d >> 32) & 1;
  }
  return static_cast<uint32_t>(borrow);
}

// a >= n (n is public, so the early exit reveals nothing secret).
bool geq(const uint32_t* a, const uint32_t* n, size_t words) {
  for (size_t i = words; i-- > 0;) {
    if (a[i] != n[i]) return a[i] > n[i];
  }
  return true;
}

// c = a * b * R^-1 mod n (R = 2^(32 * words)), one conditional subtraction of n when the
// top carry is set. t is scratch of words + 2 words. c may alias a or b.
void mont_mul(const rsa_key& key, uint32_t* c, const uint32_t* a, const uint32_t* b, uint32_t* t) {
  const size_t w = key.words;
  for (size_t i = 0; i < w + 2; i++) t[i] = 0;
  for (size_t i = 0; i < w; i++) {
    // t += a[i] * b
    uint64_t carry = 0;
    for (size_t j = 0; j < w; j++) {
      uint64_t s = static_cast<uint64_t>(t[j]) + static_cast<uint64_t>(a[i]) * b[j] + carry;
      t[j] = static_cast<uint32_t>(s);
      carry = s >> 32;
    }
    uint64_t s = static_cast<uint64_t>(t[w]) + carry;
    t[w] = static_cast<uint32_t>(s);
    t[w + 1] += static_cast<uint32_t>(s >> 32);
    // t = (t + m * n) / 2^32, where m makes the low word vanish.
    uint32_t m = t[0] * key.n0inv;
    s = static_cast<uint64_t>(t[0]) + static_cast<uint64_t>(m) * key.n[0];
    carry = s >> 32;
    for (size_t j = 1; j < w; j++) {
      s = static_cast<uint64_t>(t[j]) + static_cast<uint64_t>(m) * key.n[j] + carry;
      t[j - 1] = static_cast<uint32_t>(s);
      carry = s >> 32;
    }
    s = static_cast<uint64_t>(t[w]) + carry;
    t[w - 1] = static_cast<uint32_t>(s);
    s = static_cast<uint64_t>(t[w + 1]) + (s >> 32);
    t[w] = static_cast<uint32_t>(s);
    t[w + 1] = static_cast<uint32_t>(s >> 32);
  }
  if (t[w]) sub_n(t, key.n, w);
  for (size_t i = 0; i < w; i++) c[i] = t[i];
}

// Working storage of one exponentiation (kept off the stack: 8192-bit numbers are large
// for firmware stacks).
struct modexp_work {
  rsa_key key;
  uint32_t a[MAX_WORDS];
  uint32_t ar[MAX_WORDS];
  uint32_t t[MAX_WORDS + 2];
};

// signature (4 * words bytes, big-endian) ^ 65537 mod n, in place.
void mod_exp_65537(modexp_work* work, uint8_t* signature) {
  const rsa_key& key = work->key;
  const size_t w = key.words;
  bytes_to_words(signature, w, work->a);
  mont_mul(key, work->ar, work->a, key.rr, work->t);  // a * R
  for (int i = 0; i < 16; i++) mont_mul(key, work->ar, work->ar, work->ar, work->t);
  mont_mul(key, work->ar, work->ar, work->a, work->t);  // a^65537
  if (geq(work->ar, key.n, w)) sub_n(work->ar, key.n, w);
  words_to_bytes(work->ar, w, signature);
}

}  // namespace

const AvbAlgorithmInfo* algorithm_info(uint32_t type) {
  if (type >= ALGORITHM_TYPE_COUNT) return nullptr;
  return &ALGORITHMS[type];
}

bool rsa_verify(const uint8_t* key, size_t key_len, const uint8_t* signature, size_t signature_len,
                const uint8_t* hash, size_t hash_len, const uint8_t* padding, size_t padding_len) {
  if (!key || !signature || !hash || !padding) {
    avb_error("Invalid input.\n");
    return false;
  }
  avb_ptr<modexp_work> work(static_cast<modexp_work*>(avb_alloc(sizeof(modexp_work))));
  if (!work) {
    avb_error("Error allocating memory.\n");
    return false;
  }
  if (!rsa_key_parse(byte_view(key, key_len), &work->key)) {
    avb_error("Error parsing key.\n");
    return false;
  }
  if (signature_len != 4 * work->key.words) {
    avb_error("Signature length does not match key length.\n");
    return false;
  }
  if (hash_len > signature_len || padding_len != signature_len - hash_len) {
    avb_error("Padding length does not match hash and signature lengths.\n");
    return false;
  }
  avb_ptr<uint8_t> decrypted(static_cast<uint8_t*>(avb_alloc(signature_len)));
  if (!decrypted) {
    avb_error("Error allocating memory.\n");
    return false;
  }
  memcpy(decrypted.get(), signature, signature_len);
  mod_exp_65537(work.get(), decrypted.get());
  if (safe_memcmp(decrypted.get(), padding, padding_len)) {
    avb_error("Padding check failed.\n");
    return false;
  }
  if (safe_memcmp(decrypted.get() + padding_len, hash, hash_len)) {
    avb_error("Hash check failed.\n");
    return false;
  }
  return true;
}
