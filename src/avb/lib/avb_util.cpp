// Helpers of the verification library. No C library: the loader also runs as a UEFI
// application, where only memcpy, memset, memmove and memcmp exist.
#include "avb/lib/avb_util.h"

#include "avb/lib/avb_sysdeps.h"
#include "efi/bytes.h"
#include "efi/efi.h"

#include <cstdarg>

// The stored words of the formats are big-endian whatever the host's order.
uint32_t avb_be32toh(uint32_t value) {
  // The copy holds the word's bytes in memory order, and bytes::be32 reads them most significant
  // first. A little-endian host thus swaps and a big-endian one changes nothing: the stored bytes
  // 00 00 01 00 give 256 on both.
  uint8_t stored[4];
  memcpy(stored, &value, sizeof stored);
  return bytes::be32(stored);
}
uint64_t avb_be64toh(uint64_t value) {
  uint8_t stored[8];
  memcpy(stored, &value, sizeof stored);
  return bytes::be64(stored);
}
uint32_t avb_htobe32(uint32_t value) {
  uint32_t stored = 0;
  // Writes the most significant byte at the lowest address, so the returned word is meant for
  // storing and not for arithmetic.
  bytes::put_be32(reinterpret_cast<uint8_t*>(&stored), value);
  return stored;
}
uint64_t avb_htobe64(uint64_t value) {
  uint64_t stored = 0;
  bytes::put_be64(reinterpret_cast<uint8_t*>(&stored), value);
  return stored;
}

int avb_memcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n); }
void* avb_memcpy(void* dest, const void* src, size_t n) { return memcpy(dest, src, n); }
void* avb_memset(void* dest, int c, size_t n) { return memset(dest, c, n); }

size_t avb_strlen(const char* text) {
  size_t n = 0;
  while (text[n]) n++;
  return n;
}

int avb_strcmp(const char* a, const char* b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  // The difference is taken on unsigned chars, so a byte such as 0x80 sorts after 'a' even where
  // char is signed. When one text is a prefix of the other, its NUL sorts first.
  return static_cast<int>(static_cast<unsigned char>(*a)) -
         static_cast<int>(static_cast<unsigned char>(*b));
}

const char* avb_strstr(const char* haystack, const char* needle) {
  size_t n = avb_strlen(needle);
  for (const char* p = haystack;; p++) {
    // The inner loop can't run past the end of haystack: needle[i] is non-zero for i < n, so the
    // terminating NUL is a mismatch.
    size_t i = 0;
    while (i < n && p[i] == needle[i]) i++;
    // Tested before the end of haystack, which lets an empty needle match even in an empty text.
    if (i == n) return p;
    if (!*p) return nullptr;
  }
}

char* avb_strdup(const char* text) {
  size_t n = avb_strlen(text);
  char* copy = static_cast<char*>(avb_alloc(n + 1));
  if (!copy) {
    avb_error("Failed to allocate memory.\n");
    return nullptr;
  }
  memcpy(copy, text, n + 1);
  return copy;
}

int safe_memcmp(const void* a, const void* b, size_t n) {
  // The volatile reads keep the compiler from ending the loop at the first difference, which would
  // make the time depend on the data.
  const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
  const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
  uint8_t difference = 0;
  for (size_t i = 0; i < n; i++) difference |= x[i] ^ y[i];
  return difference != 0;
}

bool safe_add(uint64_t* out, uint64_t a, uint64_t b) {
  uint64_t sum;
  // The builtin stores the wrapped sum even on overflow (UINT64_MAX + 1 gives 0), so it goes to a
  // local and *out is written only on success.
  if (__builtin_add_overflow(a, b, &sum)) {
    avb_error("Overflow when adding values.\n");
    return false;
  }
  *out = sum;
  return true;
}

bool validate_utf8(const uint8_t* data, size_t length) {
  size_t pending = 0;  // continuation bytes still expected
  // E2 82 AC passes: the lead byte sets pending to 2 and the two continuation bytes bring it back
  // to 0. E2 82 alone ends with pending at 1 and fails.
  for (size_t i = 0; i < length; i++) {
    uint8_t c = data[i];
    if (pending) {
      if ((c & 0xC0) != 0x80) return false;
      pending--;
      continue;
    }
    if ((c & 0x80) == 0) continue;
    // The masks test for one more leading 1 bit each time. A stray continuation byte such as 0x80
    // matches none of them and is rejected.
    if ((c & 0xE0) == 0xC0)
      pending = 1;
    else if ((c & 0xF0) == 0xE0)
      pending = 2;
    else if ((c & 0xF8) == 0xF0)
      pending = 3;
    else
      return false;
  }
  return pending == 0;
}

bool bounded_concat(char* buffer, size_t buffer_size, const char* a, size_t length_a, const char* b,
                    size_t length_b) {
  uint64_t sum = 0;
  // A sum of UINT64_MAX is refused as well, since sum + 1 would wrap to 0 and pass the space check
  // below.
  if (__builtin_add_overflow(static_cast<uint64_t>(length_a), static_cast<uint64_t>(length_b),
                             &sum) ||
      sum == UINT64_MAX) {
    avb_error("Overflow when adding string sizes.\n");
    return false;
  }
  if (sum + 1 > buffer_size) {
    avb_error("Insufficient buffer space.\n");
    return false;
  }
  // Only the lengths rule the copies, so a and b need no NUL. Nothing is written to buffer before
  // both checks have passed.
  memcpy(buffer, a, length_a);
  memcpy(buffer + length_a, b, length_b);
  buffer[length_a + length_b] = 0;
  return true;
}

char* join_texts(const char* first, ...) {
  constexpr size_t max_texts = 31;
  const char* texts[max_texts];
  size_t lengths[max_texts];
  size_t count = 0;
  va_list rest;
  va_start(rest, first);
  // The closing null must be passed as a pointer, because va_arg reads it as one. If first is null
  // the list is never read, and the result is an empty string in its own allocation.
  for (const char* t = first; t; t = va_arg(rest, const char*)) {
    if (count == max_texts) {
      va_end(rest);
      avb_fatal("Too many strings passed.\n");
    }
    texts[count++] = t;
  }
  va_end(rest);
  uint64_t total = 0;
  for (size_t i = 0; i < count; i++) {
    lengths[i] = avb_strlen(texts[i]);
    if (__builtin_add_overflow(total, static_cast<uint64_t>(lengths[i]), &total)) {
      avb_error("Overflow while determining total length.\n");
      return nullptr;
    }
  }
  // Keeps total + 1, the size with the NUL, from wrapping to 0.
  if (total == UINT64_MAX) {
    avb_error("Overflow while determining total length.\n");
    return nullptr;
  }
  char* joined = static_cast<char*>(avb_alloc(total + 1));
  if (!joined) {
    avb_error("Failed to allocate memory.\n");
    return nullptr;
  }
  size_t at = 0;
  for (size_t i = 0; i < count; i++) {
    memcpy(joined + at, texts[i], lengths[i]);
    at += lengths[i];
  }
  joined[at] = 0;
  return joined;
}

char* replace_token(const char* text, const char* token, const char* value) {
  size_t token_length = avb_strlen(token);
  size_t value_length = avb_strlen(value);
  if (token_length == 0) return avb_strdup(text);
  // Size the result first, then build it in one allocation.
  uint64_t size = 1;
  const char* p = text;
  for (;;) {
    const char* hit = avb_strstr(p, token);
    size_t before = hit ? static_cast<size_t>(hit - p) : avb_strlen(p);
    if (__builtin_add_overflow(size, static_cast<uint64_t>(before), &size) ||
        (hit && __builtin_add_overflow(size, static_cast<uint64_t>(value_length), &size))) {
      avb_error("Overflow while determining total length.\n");
      return nullptr;
    }
    if (!hit) break;
    // Scanning resumes behind the token, so matches never overlap: "aaa" with token "aa" has one
    // hit and keeps the last "a".
    p = hit + token_length;
  }
  char* result = static_cast<char*>(avb_alloc(size));
  if (!result) {
    avb_error("Failed to allocate memory.\n");
    return nullptr;
  }
  size_t at = 0;
  p = text;
  // Must walk the text exactly as the sizing loop did, since the allocation has room for just
  // those pieces. The inserted value is not searched again, so it may contain the token.
  for (;;) {
    const char* hit = avb_strstr(p, token);
    size_t before = hit ? static_cast<size_t>(hit - p) : avb_strlen(p);
    memcpy(result + at, p, before);
    at += before;
    if (!hit) break;
    memcpy(result + at, value, value_length);
    at += value_length;
    p = hit + token_length;
  }
  result[at] = 0;
  return result;
}

void upper_ascii(char* text) {
  for (; *text; text++)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

char* bin_to_hex(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  // The largest n for which 2 * n + 1 still fits in size_t.
  if (n > (SIZE_MAX - 1) / 2) {
    avb_error("Overflow while determining total length.\n");
    return nullptr;
  }
  char* hex = static_cast<char*>(avb_alloc(2 * n + 1));
  if (!hex) {
    avb_error("Failed to allocate memory.\n");
    return nullptr;
  }
  for (size_t i = 0; i < n; i++) {
    // The high half of the byte comes first, so 0xAF becomes "af".
    hex[2 * i] = digits[data[i] >> 4];
    hex[2 * i + 1] = digits[data[i] & 0xF];
  }
  hex[2 * n] = 0;
  return hex;
}

// A digest takes one init, any number of updates over consecutive pieces, then final. Both
// contexts wrap the same sha2_stream type; the separate structs keep SHA-256 and SHA-512 calls
// from being mixed on one context.
void avb_sha256_init(AvbSHA256Ctx* ctx) { sha256_stream_init(&ctx->stream); }
void avb_sha256_update(AvbSHA256Ctx* ctx, const uint8_t* data, uint32_t length) {
  sha256_stream_update(&ctx->stream, data, length);
}
uint8_t* avb_sha256_final(AvbSHA256Ctx* ctx) {
  // The returned pointer is good only as long as ctx itself, so a caller with a context on its
  // stack must use or copy the digest before leaving that scope.
  sha256_stream_final(&ctx->stream, ctx->digest);
  return ctx->digest;
}

void avb_sha512_init(AvbSHA512Ctx* ctx) { sha512_stream_init(&ctx->stream); }
void avb_sha512_update(AvbSHA512Ctx* ctx, const uint8_t* data, uint32_t length) {
  sha512_stream_update(&ctx->stream, data, length);
}
uint8_t* avb_sha512_final(AvbSHA512Ctx* ctx) {
  sha512_stream_final(&ctx->stream, ctx->digest);
  return ctx->digest;
}
