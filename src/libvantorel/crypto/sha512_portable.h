// SHA-512 in portable freestanding C++: the UEFI application's SHA-512 (sha2_stream_efi.cpp
// forwards to it). The hosted build compiles it too, so the unit tests can hold it against
// BoringSSL.
#pragma once

#include "efi/efi.h"

namespace portable_crypto {

struct sha512_state {
  UINT64 h[8];
  UINT64 length;  // bytes hashed so far (messages stay far below 2^61 bytes)
  UINT8 block[128];
  UINTN used;  // bytes waiting in block
};

void sha512_init(sha512_state* s);
void sha512_update(sha512_state* s, const void* data, UINTN size);
// Writes the 64-byte digest and wipes the state.
void sha512_final(sha512_state* s, UINT8 digest[64]);

}  // namespace portable_crypto
