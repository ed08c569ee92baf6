// The hosted backend of the streaming digests: BoringSSL.
// BoringSSL's headers first: they bring the C library's declarations that efi.h repeats.
#include <openssl/sha.h>

#include "libvantorel/crypto/sha2_stream.h"

static_assert(sizeof(SHA256_CTX) <= sizeof(sha2_stream::opaque), "SHA-256 state fits");
static_assert(sizeof(SHA512_CTX) <= sizeof(sha2_stream::opaque), "SHA-512 state fits");

namespace {
SHA256_CTX* ctx256(sha2_stream* s) { return reinterpret_cast<SHA256_CTX*>(s->opaque); }
SHA512_CTX* ctx512(sha2_stream* s) { return reinterpret_cast<SHA512_CTX*>(s->opaque); }
}  // namespace

void sha256_stream_init(sha2_stream* s) { SHA256_Init(ctx256(s)); }
void sha256_stream_update(sha2_stream* s, const void* data, UINTN size) {
  if (size) SHA256_Update(ctx256(s), data, size);
}
void sha256_stream_final(sha2_stream* s, UINT8 digest[32]) { SHA256_Final(digest, ctx256(s)); }

void sha512_stream_init(sha2_stream* s) { SHA512_Init(ctx512(s)); }
void sha512_stream_update(sha2_stream* s, const void* data, UINTN size) {
  if (size) SHA512_Update(ctx512(s), data, size);
}
void sha512_stream_final(sha2_stream* s, UINT8 digest[64]) { SHA512_Final(digest, ctx512(s)); }
