// The loader's cryptographic primitives: SHA-256, HMAC-SHA256 and a constant-time compare.
// Two backends sit behind this header, chosen by the build: crypto_hosted.cpp over
// BoringSSL, and crypto_efi.cpp over the portable code in sha256_portable.* for the UEFI
// application, which has no BoringSSL.
#pragma once

#include "efi/efi.h"

constexpr UINTN SHA256_DIGEST_SIZE = 32;
constexpr UINTN SHA256_BLOCK_SIZE = 64;

// One piece of a message; a message is a run of pieces taken in order.
struct crypto_chunk {
  const void* data;
  UINTN size;
};

// digest = SHA-256 of the chunks. EFI_INVALID_PARAMETER for a null digest, null chunks
// with a non-zero count, or a null piece with a non-zero size.
EFI_STATUS sha256(const crypto_chunk* chunks, UINTN count, UINT8 digest[SHA256_DIGEST_SIZE]);

// mac = HMAC-SHA256 keyed with key (key_size bytes) over the chunks; *mac_size receives
// the length written (32). EFI_INVALID_PARAMETER for null outputs or inputs as for
// sha256, or a null key with a non-zero size; EFI_DEVICE_ERROR when the backend fails.
EFI_STATUS hmac_sha256(const void* key, UINTN key_size, const crypto_chunk* chunks, UINTN count,
                       UINT8 mac[SHA256_DIGEST_SIZE], UINTN* mac_size);

// True when the size bytes at a and b are equal; the time taken does not depend on where
// they differ (for MACs).
bool crypto_equal(const void* a, const void* b, UINTN size);
