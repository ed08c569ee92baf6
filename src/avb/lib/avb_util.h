// Platform-independent helpers of the verification library: byte order, memory and string
// helpers, overflow-checked arithmetic, constant-time comparison, text building, and the
// SHA-256/SHA-512 digests (through the loader's crypto seam).
#pragma once

#include "efi/bytes.h"
#include "libvantorel/crypto/sha2_stream.h"

#include <cstddef>
#include <cstdint>

// ---- byte order (every on-disk integer of the verification formats is big-endian) ----

// A word as stored (big-endian) to host order and back. Loads straight from bytes are
// bytes::be32/be64 (efi/bytes.h).
uint32_t avb_be32toh(uint32_t value);
uint64_t avb_be64toh(uint64_t value);
uint32_t avb_htobe32(uint32_t value);
uint64_t avb_htobe64(uint64_t value);

// ---- memory and strings, with the usual C meaning ----

int avb_memcmp(const void* a, const void* b, size_t n);
void* avb_memcpy(void* dest, const void* src, size_t n);
void* avb_memset(void* dest, int c, size_t n);
size_t avb_strlen(const char* text);
int avb_strcmp(const char* a, const char* b);
// The first occurrence of needle in haystack, or null; an empty needle matches at the start.
const char* avb_strstr(const char* haystack, const char* needle);
// A copy of text in a new allocation (avb_free), or null ("Failed to allocate memory.\n").
char* avb_strdup(const char* text);

// ---- checks on untrusted data ----

// Non-zero when the n bytes at a and b differ. Every byte is read whatever the outcome,
// so the time taken says nothing about where they differ. n = 0 compares equal.
int safe_memcmp(const void* a, const void* b, size_t n);
// *out = a + b; on a carry logs "Overflow when adding values.\n" and returns false (*out
// is then unchanged).
bool safe_add(uint64_t* out, uint64_t a, uint64_t b);
// True unless a lead byte is not 0xxxxxxx, 110xxxxx, 1110xxxx or 11110xxx, a continuation
// byte is not 10xxxxxx, or the text ends inside a sequence. Overlong forms and surrogates
// pass. An empty text is valid.
bool validate_utf8(const uint8_t* data, size_t length);

// ---- building texts ----

// Writes a (length_a bytes), b (length_b bytes) and a NUL into buffer. False with
// "Overflow when adding string sizes.\n" when the lengths overflow, or with "Insufficient
// buffer space.\n" unless length_a + length_b + 1 <= buffer_size.
bool bounded_concat(char* buffer, size_t buffer_size, const char* a, size_t length_a, const char* b,
                    size_t length_b);
// The texts up to the terminating null joined into one new allocation, or null (length
// overflow: "Overflow while determining total length.\n"; no memory). More than 31 texts
// are a fatal report ("Too many strings passed.\n").
char* join_texts(const char* first, ...);
// A new string in which every non-overlapping occurrence of token (scanning left to
// right) is replaced by value; a plain copy when there is none. The token must not be
// empty. Null on any allocation failure.
char* replace_token(const char* text, const char* token, const char* value);
// ASCII a to z become A to Z, in place.
void upper_ascii(char* text);
// A new string of 2n lower-case hex digits and a NUL, or null.
char* bin_to_hex(const uint8_t* data, size_t n);

// ---- digests ----

constexpr size_t AVB_SHA256_DIGEST_SIZE = 32;
constexpr size_t AVB_SHA512_DIGEST_SIZE = 64;

struct AvbSHA256Ctx {
  sha2_stream stream;
  uint8_t digest[AVB_SHA256_DIGEST_SIZE];
};
struct AvbSHA512Ctx {
  sha2_stream stream;
  uint8_t digest[AVB_SHA512_DIGEST_SIZE];
};

void avb_sha256_init(AvbSHA256Ctx* ctx);
void avb_sha256_update(AvbSHA256Ctx* ctx, const uint8_t* data, uint32_t length);
// The digest, kept inside ctx.
uint8_t* avb_sha256_final(AvbSHA256Ctx* ctx);

void avb_sha512_init(AvbSHA512Ctx* ctx);
void avb_sha512_update(AvbSHA512Ctx* ctx, const uint8_t* data, uint32_t length);
// The digest, kept inside ctx.
uint8_t* avb_sha512_final(AvbSHA512Ctx* ctx);
