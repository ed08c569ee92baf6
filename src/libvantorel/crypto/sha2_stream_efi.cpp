// The UEFI application's backend of the streaming digests: the portable code.
#include "libvantorel/crypto/sha256_portable.h"
#include "libvantorel/crypto/sha2_stream.h"
#include "libvantorel/crypto/sha512_portable.h"

// Maps the streaming SHA-256 and SHA-512 calls onto the portable code, keeping its state in the
// opaque bytes of sha2_stream. Both digests share those bytes and nothing records which one is in
// use, so a stream must be updated and finished by the same family that initialised it. These
// asserts stop the build if either state outgrows the storage.
static_assert(sizeof(portable_crypto::sha256_state) <= sizeof(sha2_stream::opaque),
              "SHA-256 state fits");
static_assert(sizeof(portable_crypto::sha512_state) <= sizeof(sha2_stream::opaque),
              "SHA-512 state fits");

namespace {
portable_crypto::sha256_state* st256(sha2_stream* s) {
  return reinterpret_cast<portable_crypto::sha256_state*>(s->opaque);
}
portable_crypto::sha512_state* st512(sha2_stream* s) {
  return reinterpret_cast<portable_crypto::sha512_state*>(s->opaque);
}
}  // namespace

void sha256_stream_init(sha2_stream* s) { portable_crypto::sha256_init(st256(s)); }
void sha256_stream_update(sha2_stream* s, const void* data, UINTN size) {
  // An empty piece is skipped, so data may be null when size is 0.
  if (size) portable_crypto::sha256_update(st256(s), data, size);
}
void sha256_stream_final(sha2_stream* s, UINT8 digest[32]) {
  portable_crypto::sha256_final(st256(s), digest);
}

void sha512_stream_init(sha2_stream* s) { portable_crypto::sha512_init(st512(s)); }
void sha512_stream_update(sha2_stream* s, const void* data, UINTN size) {
  if (size) portable_crypto::sha512_update(st512(s), data, size);
}
void sha512_stream_final(sha2_stream* s, UINT8 digest[64]) {
  portable_crypto::sha512_final(st512(s), digest);
}
