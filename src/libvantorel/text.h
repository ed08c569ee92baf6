// Text conversion and small text and memory helpers of the loader. ASCII text is char
// (gnu-efi's CHAR8 is unsigned, so its strlena/strcmpa need casts; these take char).
// CHAR16 strings use gnu-efi directly: StrLen, StrnLen, StrCmp, StrnCmp, StrCpy,
// StrDuplicate; memory: CopyMem, SetMem, ZeroMem, CompareMem, AllocatePool,
// AllocateZeroPool, ReallocatePool, FreePool.
#pragma once

#include "efi/efi.h"

#include <utility>

// ---- CHAR16 <-> ASCII ----

// Converts count CHAR16 characters of src into dst (count bytes; no terminator added, so
// pass the terminator in count to copy it). EFI_INVALID_PARAMETER for null pointers with a
// non-zero count, or at the first character above 0x7F (dst is then partly written).
EFI_STATUS str_to_stra(char* dst, const CHAR16* src, UINTN count);
// Widens count bytes of src into dst (count CHAR16 characters; no terminator added).
// EFI_INVALID_PARAMETER for null pointers with a non-zero count.
EFI_STATUS stra_to_str(CHAR16* dst, const char* src, UINTN count);
// New pool copies, converted; null for a null source, on a character above 0x7F
// (str_to_stra_dup) or without memory. The caller releases them with FreePool.
char* str_to_stra_dup(const CHAR16* src);
CHAR16* stra_to_str_dup(const char* src);

// ---- ASCII strings ----

UINTN stra_len(const char* s);               // null counts as empty
UINTN stra_nlen(const char* s, UINTN max);   // at most max
int stra_cmp(const char* a, const char* b);  // like strcmp; bytes compared unsigned
int stra_ncmp(const char* a, const char* b, UINTN n);
int stra_casecmp(const char* a, const char* b);  // ASCII case-insensitive
bool stra_starts_with(const char* s, const char* prefix);
// First occurrence of needle in haystack ignoring ASCII case; null when absent. An empty
// needle matches at the start.
const char* stra_casestr(const char* haystack, const char* needle);
// Copies at most size - 1 bytes of src and a NUL into dst (size bytes). Returns the
// length of src, so a result >= size means the copy was cut. Nothing is written when size
// is 0.
UINTN stra_copy(char* dst, const char* src, UINTN size);
// New pool copy of src (null for null src or without memory).
char* stra_dup(const char* src);

inline constexpr bool ascii_is_digit(char c) { return c >= '0' && c <= '9'; }
inline constexpr bool ascii_is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline constexpr bool ascii_is_alnum(char c) { return ascii_is_digit(c) || ascii_is_alpha(c); }
inline constexpr char ascii_to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline constexpr char ascii_to_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
// The value of a digit in bases up to 36, or -1.
inline constexpr int ascii_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

// ---- numbers ----

// Reads an unsigned number in base (2..36) from text: for base 16 an optional "0x"/"0X"
// prefix is skipped; reading stops at the first character that is not a digit of the
// base; no digits read as 0; a value above max reads as max. *end (when given) receives
// the first character not consumed. A null text or a base outside 2..36 reads as 0.
UINT64 stra_to_uint(const char* text, unsigned base, UINT64 max, const char** end = nullptr);
// The same for CHAR16 text.
UINT64 str_to_uint(const CHAR16* text, unsigned base, UINT64 max, const CHAR16** end = nullptr);

// ---- checked size arithmetic for parsers of outside data ----

// *out = a + b (or a * b); false on overflow (*out is then unchanged).
inline bool size_add(UINT64 a, UINT64 b, UINT64* out) {
  UINT64 r;
  if (__builtin_add_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}
inline bool size_mul(UINT64 a, UINT64 b, UINT64* out) {
  UINT64 r;
  if (__builtin_mul_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}
// True when [offset, offset + length) lies inside a buffer of total bytes.
inline bool range_fits(UINT64 offset, UINT64 length, UINT64 total) {
  return offset <= total && length <= total - offset;
}

// ---- pool memory owner ----

// Owns one AllocatePool block and releases it with FreePool when it goes out of scope.
// Move-only; release() hands the block over to the caller.
template <typename T>
class pool_ptr {
 public:
  pool_ptr() = default;
  explicit pool_ptr(T* pointer) : pointer_(pointer) {}
  pool_ptr(const pool_ptr&) = delete;
  pool_ptr& operator=(const pool_ptr&) = delete;
  pool_ptr(pool_ptr&& other) : pointer_(other.release()) {}
  pool_ptr& operator=(pool_ptr&& other) {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~pool_ptr() { reset(); }

  // A new block of count elements (zero-filled when asked); check get() for failure.
  static pool_ptr allocate(UINTN count, bool zero = false) {
    UINTN bytes;
    if (__builtin_mul_overflow(count, static_cast<UINTN>(sizeof(T)), &bytes)) return pool_ptr();
    void* p = zero ? AllocateZeroPool(bytes) : AllocatePool(bytes);
    return pool_ptr(static_cast<T*>(p));
  }

  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  T& operator[](UINTN i) const { return pointer_[i]; }
  explicit operator bool() const { return pointer_ != nullptr; }
  T* release() { return std::exchange(pointer_, nullptr); }
  void reset(T* pointer = nullptr) {
    T* old = std::exchange(pointer_, pointer);
    if (old) FreePool(old);
  }

 private:
  T* pointer_ = nullptr;
};
