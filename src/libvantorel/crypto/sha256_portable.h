// SHA-256 and HMAC-SHA256 in portable freestanding C++: the UEFI application's crypto
// backend (crypto_efi.cpp) forwards to it. The hosted build compiles it too, so the unit
// tests can hold it against BoringSSL.
#pragma once

#include "efi/efi.h"

namespace portable_crypto {

struct sha256_state {
  UINT32 h[8];
  UINT64 length;  // bytes hashed so far
  UINT8 block[64];
  UINTN used;  // bytes waiting in block
};

void sha256_init(sha256_state* s);
void sha256_update(sha256_state* s, const void* data, UINTN size);
// Writes the 32-byte digest and wipes the state.
void sha256_final(sha256_state* s, UINT8 digest[32]);

struct hmac_sha256_state {
  sha256_state inner;
  UINT8 outer_key[64];  // key ^ opad
};

void hmac_sha256_init(hmac_sha256_state* s, const void* key, UINTN key_size);
void hmac_sha256_update(hmac_sha256_state* s, const void* data, UINTN size);
// Writes the 32-byte MAC and wipes the state (it holds key material).
void hmac_sha256_final(hmac_sha256_state* s, UINT8 mac[32]);

}  // namespace portable_crypto
