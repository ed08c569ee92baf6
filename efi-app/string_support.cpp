// The C string and memory routines that the compiler and the loader expect but gnu-efi's
// library does not provide (it has memset and memcpy). Small and freestanding; this file is
// compiled with -fno-builtin and without loop-to-call rewriting, so the loops below are
// not turned back into calls of themselves.
#include <cstddef>

extern "C" {

void* memmove(void* dest, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  const auto* s = static_cast<const unsigned char*>(src);
  if (d == s || n == 0) {
    return dest;
  }
  if (d < s) {
    for (size_t i = 0; i < n; ++i) {
      d[i] = s[i];
    }
    return dest;
  }
  for (size_t i = n; i > 0; --i) {
    d[i - 1] = s[i - 1];
  }
  return dest;
}

int memcmp(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) {
      return x[i] < y[i] ? -1 : 1;
    }
  }
  return 0;
}

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') {
    ++n;
  }
  return n;
}

}  // extern "C"
