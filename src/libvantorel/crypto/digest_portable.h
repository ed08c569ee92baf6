// SHA-1 and MD5 in portable freestanding C++: the UEFI application's digest backend
// (digest_efi.cpp) forwards to it. The hosted build compiles it too, so the unit tests can
// hold it against BoringSSL.
#pragma once

#include "efi/efi.h"

namespace portable_crypto {

struct sha1_state {
  UINT32 h[5];
  UINT64 length;  // bytes hashed so far
  UINT8 block[64];
  UINTN used;  // bytes waiting in block
};

void sha1_init(sha1_state* s);
void sha1_update(sha1_state* s, const void* data, UINTN size);
// Writes the 20-byte digest and wipes the state.
void sha1_final(sha1_state* s, UINT8 digest[20]);

struct md5_state {
  UINT32 h[4];
  UINT64 length;
  UINT8 block[64];
  UINTN used;
};

void md5_init(md5_state* s);
void md5_update(md5_state* s, const void* data, UINTN size);
// Writes the 16-byte digest and wipes the state.
void md5_final(md5_state* s, UINT8 digest[16]);

}  // namespace portable_crypto
