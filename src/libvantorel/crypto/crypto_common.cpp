// The parts of the crypto seam that both backends share: argument checks and the
// constant-time compare.
#include "libvantorel/crypto/crypto_private.h"

bool crypto_chunks_valid(const crypto_chunk* chunks, UINTN count) {
  if (!chunks) return count == 0;
  for (UINTN i = 0; i < count; i++)
    if (!chunks[i].data && chunks[i].size) return false;
  return true;
}

bool crypto_equal(const void* a, const void* b, UINTN size) {
  const volatile UINT8* x = static_cast<const volatile UINT8*>(a);
  const volatile UINT8* y = static_cast<const volatile UINT8*>(b);
  UINT8 difference = 0;
  for (UINTN i = 0; i < size; i++) difference |= x[i] ^ y[i];
  return difference == 0;
}
