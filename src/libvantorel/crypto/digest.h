// Message digests for the partition hashes: SHA-1 and MD5, fed piece by piece. Two
// backends sit behind this header, chosen by the build: digest_hosted.cpp over BoringSSL,
// and digest_efi.cpp over the portable code in digest_portable.* for the UEFI application,
// which has no BoringSSL.
#pragma once

#include "efi/efi.h"

enum digest_algorithm : UINT32 {
  DIGEST_SHA1 = 0,
  DIGEST_MD5 = 1,
};

constexpr UINTN SHA1_DIGEST_SIZE = 20;
constexpr UINTN MD5_DIGEST_SIZE = 16;
constexpr UINTN DIGEST_MAX_SIZE = SHA1_DIGEST_SIZE;

// A running digest. The backend keeps its state in `state`.
struct digest_context {
  digest_algorithm algorithm;
  bool started;
  alignas(16) UINT8 state[128];
};

// The digest length of an algorithm (20 or 16), or 0 for an unknown value.
UINTN digest_length(digest_algorithm algorithm);

// Starts a digest. EFI_INVALID_PARAMETER for a null context, EFI_UNSUPPORTED for an
// unknown algorithm, EFI_DEVICE_ERROR when the backend fails.
EFI_STATUS digest_init(digest_context* context, digest_algorithm algorithm);
// Adds size bytes. EFI_INVALID_PARAMETER for a context that is not started or null data
// with a non-zero size; EFI_DEVICE_ERROR when the backend fails.
EFI_STATUS digest_update(digest_context* context, const void* data, UINTN size);
// Writes the digest (digest_length bytes) into out, which holds out_size bytes, and ends
// the context. EFI_INVALID_PARAMETER for a context that is not started or null out;
// EFI_BUFFER_TOO_SMALL when out_size is below the digest length; EFI_DEVICE_ERROR when the
// backend fails.
EFI_STATUS digest_final(digest_context* context, UINT8* out, UINTN out_size);
