// What the portable digests (MD5, SHA-1, SHA-256, SHA-512) share around their own rounds:
// rotations, byte order of words, the buffering of input into blocks, the padding that
// ends a message and the wiping of a finished state. Internal to the crypto folder.
//
// A state is a struct with h (the chaining words), length (bytes hashed so far), block
// (BlockSize bytes) and used (bytes waiting in block); a block function takes h and one
// whole block.
#pragma once

#include "efi/bytes.h"
#include "efi/efi.h"

namespace portable_crypto {

constexpr UINT32 rotl(UINT32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }
constexpr UINT32 rotr(UINT32 x, unsigned n) { return (x >> n) | (x << (32 - n)); }
constexpr UINT64 rotr(UINT64 x, unsigned n) { return (x >> n) | (x << (64 - n)); }

// Writes count words to out, most significant byte first.
inline void store_be32(UINT8* out, const UINT32* words, int count) {
  for (int i = 0; i < count; i++) bytes::put_be32(out + 4 * i, words[i]);
}
// Writes count words to out, least significant byte first.
inline void store_le32(UINT8* out, const UINT32* words, int count) {
  for (int i = 0; i < count; i++) bytes::put_le32(out + 4 * i, words[i]);
}
inline void store_be64(UINT8* out, const UINT64* words, int count) {
  for (int i = 0; i < count; i++) bytes::put_be64(out + 8 * i, words[i]);
}

// Zeroes size bytes in a way the compiler keeps, for states that held secrets.
inline void wipe(void* p, UINTN size) {
  volatile UINT8* b = static_cast<volatile UINT8*>(p);
  for (UINTN i = 0; i < size; i++) b[i] = 0;
}

// Takes size bytes: whatever fills the waiting block first, whole blocks straight from
// the input, and the rest kept waiting.
template <UINTN BlockSize, typename State, typename Block>
void absorb(State* s, const void* data, UINTN size, Block block) {
  const UINT8* p = static_cast<const UINT8*>(data);
  s->length += size;
  if (s->used) {
    UINTN take = BlockSize - s->used < size ? BlockSize - s->used : size;
    memcpy(s->block + s->used, p, take);
    s->used += take;
    p += take;
    size -= take;
    if (s->used < BlockSize) return;
    block(s->h, s->block);
    s->used = 0;
  }
  while (size >= BlockSize) {
    block(s->h, p);
    p += BlockSize;
    size -= BlockSize;
  }
  if (size) memcpy(s->block, p, size);
  s->used = size;
}

// Ends the message: 0x80, zeros, and the message length in bits in the last LengthBytes
// of a block (8: a 64-bit count, 16: a 128-bit one), most or least significant byte
// first; runs the last block or two.
template <UINTN BlockSize, UINTN LengthBytes, typename State, typename Block>
void pad(State* s, bool big_endian, Block block) {
  constexpr UINTN end = BlockSize - LengthBytes;
  UINT64 bits = s->length * 8;
  UINT64 bits_high = s->length >> 61;
  s->block[s->used++] = 0x80;
  // When the length's bytes are already taken the padding runs into a block of its own.
  if (s->used > end) {
    memset(s->block + s->used, 0, BlockSize - s->used);
    block(s->h, s->block);
    s->used = 0;
  }
  memset(s->block + s->used, 0, end - s->used);
  for (UINTN i = 0; i < LengthBytes; i++) {
    UINTN significance = big_endian ? LengthBytes - 1 - i : i;  // byte number from the low end
    UINT64 word = significance >= 8 ? bits_high : bits;
    s->block[end + i] = static_cast<UINT8>(word >> (8 * (significance % 8)));
  }
  block(s->h, s->block);
}

}  // namespace portable_crypto
