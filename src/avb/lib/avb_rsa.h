// The RSA public-key blob of the verification formats, the algorithm table and the
// PKCS#1 v1.5 signature check (public exponent 65537).
#pragma once

#include <cstddef>
#include <cstdint>

// Algorithm type of a vbmeta image (header offset 28); the index into algorithm_info.
enum AvbAlgorithmType : uint32_t {
  ALG_NONE = 0,
  SHA256_RSA2048 = 1,
  SHA256_RSA4096 = 2,
  SHA256_RSA8192 = 3,
  SHA512_RSA2048 = 4,
  SHA512_RSA4096 = 5,
  SHA512_RSA8192 = 6,
  ALGORITHM_TYPE_COUNT = 7,
};

// What a signed algorithm expects: the EMSA-PKCS1-v1_5 prefix of the decrypted signature
// (0x00 0x01 0xFF.. 0x00 DigestInfo) and the digest length. padding_len + hash_len is the
// signature length. The entry of ALG_NONE is empty.
struct AvbAlgorithmInfo {
  const uint8_t* padding;
  size_t padding_len;
  size_t hash_len;
};

// The table entry of type, or null for a type of 7 or more.
const AvbAlgorithmInfo* algorithm_info(uint32_t type);

// The 8-byte header of a public-key blob (big-endian on disk), followed by the modulus n
// and rr = R^2 mod n (R = 2^key_num_bits), each key_num_bits / 8 bytes big-endian.
struct AvbRSAPublicKeyHeader {
  uint32_t key_num_bits;
  uint32_t n0inv;  // -1 / n[0] mod 2^32
};
static_assert(sizeof(AvbRSAPublicKeyHeader) == 8, "public-key header layout");

// The blob length of a key of bits bits: 8 + 2 * bits / 8.
constexpr size_t avb_rsa_public_key_blob_size(uint32_t bits) { return 8 + 2 * (bits / 8); }

// True when signature (signature_len bytes) is a PKCS#1 v1.5 signature by key (a public-
// key blob of key_len bytes) of a message whose digest is hash (hash_len bytes), with
// padding the expected prefix of the decrypted signature. Every failure logs its reason
// and returns false: a null input, a malformed key, lengths that do not match, no memory,
// or a signature that does not decrypt to padding followed by hash (both compared in
// constant time).
bool rsa_verify(const uint8_t* key, size_t key_len, const uint8_t* signature, size_t signature_len,
                const uint8_t* hash, size_t hash_len, const uint8_t* padding, size_t padding_len);
