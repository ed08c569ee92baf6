// Text conversion and ASCII helpers.
#include "libvantorel/text.h"

// Converts between CHAR16 and char text, and compares, searches, copies and parses ASCII strings
// without keeping state. The two duplicating converters measure the source, allocate from the pool
// and leave the work to the counted converters, while both number readers share one template.
// str_to_stra checks each character before storing it, so on a refusal dst holds just the
// characters before the refused one.
EFI_STATUS str_to_stra(char* dst, const CHAR16* src, UINTN count) {
  if (count && (!dst || !src)) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < count; i++) {
    if (src[i] > 0x7F) return EFI_INVALID_PARAMETER;
    dst[i] = static_cast<char>(src[i]);
  }
  return EFI_SUCCESS;
}

EFI_STATUS stra_to_str(CHAR16* dst, const char* src, UINTN count) {
  if (count && (!dst || !src)) return EFI_INVALID_PARAMETER;
  // The cast to UINT8 stops sign extension: byte 0xE9 becomes 0x00E9, where a signed char would
  // give 0xFFE9.
  for (UINTN i = 0; i < count; i++) dst[i] = static_cast<UINT8>(src[i]);
  return EFI_SUCCESS;
}

char* str_to_stra_dup(const CHAR16* src) {
  if (!src) return nullptr;
  UINTN count = StrLen(src) + 1;
  auto* dst = static_cast<char*>(AllocatePool(count));
  if (!dst) return nullptr;
  // count includes the NUL, so the copy comes out terminated; a single character above 0x7F gives
  // up the whole copy.
  if (EFI_ERROR(str_to_stra(dst, src, count))) {
    FreePool(dst);
    return nullptr;
  }
  return dst;
}

CHAR16* stra_to_str_dup(const char* src) {
  if (!src) return nullptr;
  UINTN count = stra_len(src) + 1;
  UINTN bytes;
  if (__builtin_mul_overflow(count, static_cast<UINTN>(sizeof(CHAR16)), &bytes)) return nullptr;
  auto* dst = static_cast<CHAR16*>(AllocatePool(bytes));
  if (!dst) return nullptr;
  stra_to_str(dst, src, count);
  return dst;
}

UINTN stra_len(const char* s) {
  if (!s) return 0;
  UINTN n = 0;
  while (s[n]) n++;
  return n;
}

UINTN stra_nlen(const char* s, UINTN max) {
  if (!s) return 0;
  UINTN n = 0;
  while (n < max && s[n]) n++;
  return n;
}

int stra_ncmp(const char* a, const char* b, UINTN n) {
  for (UINTN i = 0; i < n; i++) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
    // Both bytes are equal here, so a NUL ends both strings and nothing after it is read.
    if (!ca) return 0;
  }
  return 0;
}

int stra_cmp(const char* a, const char* b) { return stra_ncmp(a, b, static_cast<UINTN>(-1)); }

int stra_casecmp(const char* a, const char* b) {
  for (UINTN i = 0;; i++) {
    auto ca = static_cast<unsigned char>(ascii_to_lower(a[i]));
    auto cb = static_cast<unsigned char>(ascii_to_lower(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (!ca) return 0;
  }
}

bool stra_starts_with(const char* s, const char* prefix) {
  if (!s || !prefix) return false;
  // A shorter s ends the loop by itself, as its NUL differs from the prefix character.
  for (UINTN i = 0; prefix[i]; i++)
    if (s[i] != prefix[i]) return false;
  return true;
}

const char* stra_casestr(const char* haystack, const char* needle) {
  if (!haystack || !needle) return nullptr;
  for (const char* h = haystack;; h++) {
    UINTN i = 0;
    while (needle[i] && h[i] && ascii_to_lower(h[i]) == ascii_to_lower(needle[i])) i++;
    // Tested before the end of haystack, so that an empty needle matches even an empty haystack.
    if (!needle[i]) return h;
    if (!*h) return nullptr;
  }
}

UINTN stra_copy(char* dst, const char* src, UINTN size) {
  UINTN length = stra_len(src);
  if (!dst || !size) return length;
  // With size 4 and "abcdef", 3 bytes and a NUL are written and 6 is returned.
  UINTN n = length < size - 1 ? length : size - 1;
  if (n) memcpy(dst, src, n);
  dst[n] = '\0';
  return length;
}

char* stra_dup(const char* src) {
  if (!src) return nullptr;
  UINTN bytes = stra_len(src) + 1;
  auto* dst = static_cast<char*>(AllocatePool(bytes));
  if (dst) memcpy(dst, src, bytes);
  return dst;
}

namespace {

// The number reader for both character widths; Char widens to int for the digit test.
template <typename Char>
UINT64 read_uint(const Char* text, unsigned base, UINT64 max, const Char** end) {
  if (end) *end = text;
  if (!text || base < 2 || base > 36) return 0;
  const Char* p = text;
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  UINT64 value = 0;
  bool saturated = false;
  for (;; p++) {
    // Characters outside ASCII are never digits.
    if (static_cast<UINT32>(*p) > 0x7F) break;
    int d = ascii_digit_value(static_cast<char>(*p));
    if (d < 0 || static_cast<unsigned>(d) >= base) break;
    // Digits past the limit are still consumed, so that end lands after the whole number and not
    // inside it.
    if (saturated) continue;
    UINT64 next;
    // With base 10 and max 255, "256" reaches 25 * 10 + 6 = 256 and saturates. The overflow checks
    // come before the comparison because a wrapped value could fall below max.
    if (__builtin_mul_overflow(value, static_cast<UINT64>(base), &next) ||
        __builtin_add_overflow(next, static_cast<UINT64>(d), &next) || next > max) {
      saturated = true;
      continue;
    }
    value = next;
  }
  if (end) *end = p;
  return saturated ? max : value;
}

}  // namespace

UINT64 stra_to_uint(const char* text, unsigned base, UINT64 max, const char** end) {
  return read_uint(text, base, max, end);
}

UINT64 str_to_uint(const CHAR16* text, unsigned base, UINT64 max, const CHAR16** end) {
  return read_uint(text, base, max, end);
}
