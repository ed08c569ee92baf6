// The UEFI application's crypto backend: the portable SHA-256 and HMAC code.
#include "libvantorel/crypto/crypto_private.h"
#include "libvantorel/crypto/sha256_portable.h"

// Runs SHA-256 and HMAC-SHA256 over a list of chunks with the portable code: init, one update per
// chunk in order, then final. Arguments are checked before any state is set up, so a rejected call
// leaves the outputs untouched.
EFI_STATUS sha256(const crypto_chunk* chunks, UINTN count, UINT8 digest[SHA256_DIGEST_SIZE]) {
  if (!digest || !crypto_chunks_valid(chunks, count)) return EFI_INVALID_PARAMETER;
  portable_crypto::sha256_state s;
  portable_crypto::sha256_init(&s);
  for (UINTN i = 0; i < count; i++)
    portable_crypto::sha256_update(&s, chunks[i].data, chunks[i].size);
  portable_crypto::sha256_final(&s, digest);
  return EFI_SUCCESS;
}

EFI_STATUS hmac_sha256(const void* key, UINTN key_size, const crypto_chunk* chunks, UINTN count,
                       UINT8 mac[SHA256_DIGEST_SIZE], UINTN* mac_size) {
  // A null key is accepted when its size is zero, which gives the HMAC of an empty key.
  if (!mac || !mac_size || (!key && key_size) || !crypto_chunks_valid(chunks, count))
    return EFI_INVALID_PARAMETER;
  portable_crypto::hmac_sha256_state s;
  portable_crypto::hmac_sha256_init(&s, key, key_size);
  for (UINTN i = 0; i < count; i++)
    portable_crypto::hmac_sha256_update(&s, chunks[i].data, chunks[i].size);
  portable_crypto::hmac_sha256_final(&s, mac);
  *mac_size = SHA256_DIGEST_SIZE;
  return EFI_SUCCESS;
}
