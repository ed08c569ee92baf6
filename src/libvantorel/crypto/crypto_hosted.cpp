// The hosted crypto backend: BoringSSL.
// BoringSSL's headers first: they bring the C library's declarations that efi.h repeats.
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "libvantorel/crypto/crypto_private.h"

// Computes SHA-256 and HMAC-SHA256 over a list of chunks through BoringSSL's init, update and
// final calls. Empty chunks are skipped, so their pointers, which may be null, never reach the
// library. A failing library call ends the work with EFI_DEVICE_ERROR.
EFI_STATUS sha256(const crypto_chunk* chunks, UINTN count, UINT8 digest[SHA256_DIGEST_SIZE]) {
  if (!digest || !crypto_chunks_valid(chunks, count)) return EFI_INVALID_PARAMETER;
  SHA256_CTX context;
  if (!SHA256_Init(&context)) return EFI_DEVICE_ERROR;
  for (UINTN i = 0; i < count; i++)
    if (chunks[i].size && !SHA256_Update(&context, chunks[i].data, chunks[i].size))
      return EFI_DEVICE_ERROR;
  return SHA256_Final(digest, &context) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS hmac_sha256(const void* key, UINTN key_size, const crypto_chunk* chunks, UINTN count,
                       UINT8 mac[SHA256_DIGEST_SIZE], UINTN* mac_size) {
  if (!mac || !mac_size || (!key && key_size) || !crypto_chunks_valid(chunks, count))
    return EFI_INVALID_PARAMETER;
  // BoringSSL wants a key pointer even for an empty key.
  static const UINT8 empty_key = 0;
  HMAC_CTX context;
  // Initialised before anything can fail, so the single cleanup below is valid on every path.
  HMAC_CTX_init(&context);
  // Starts as a failure and turns to success only after init, every update and final have worked.
  EFI_STATUS status = EFI_DEVICE_ERROR;
  unsigned int length = 0;
  if (HMAC_Init_ex(&context, key_size ? key : &empty_key, key_size, EVP_sha256(), nullptr)) {
    bool ok = true;
    for (UINTN i = 0; ok && i < count; i++)
      if (chunks[i].size)
        ok = HMAC_Update(&context, static_cast<const uint8_t*>(chunks[i].data), chunks[i].size);
    if (ok && HMAC_Final(&context, mac, &length)) status = EFI_SUCCESS;
  }
  HMAC_CTX_cleanup(&context);
  // On failure *mac_size keeps the caller's value.
  if (EFI_ERROR(status)) return status;
  *mac_size = length;
  return EFI_SUCCESS;
}
