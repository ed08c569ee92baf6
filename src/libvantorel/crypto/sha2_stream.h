// Streaming SHA-256 and SHA-512 for messages hashed in pieces (the verification library
// hashes a header and a block that are not adjacent, and salts before partition data).
// Two backends sit behind this header, chosen by the build: sha2_stream_hosted.cpp over
// BoringSSL, and sha2_stream_efi.cpp over the portable code (sha256_portable.*,
// sha512_portable.*) for the UEFI application.
#pragma once

#include "efi/efi.h"

constexpr UINTN SHA512_DIGEST_SIZE = 64;

// Room for either backend's state; each backend checks that its state fits.
struct sha2_stream {
  alignas(16) UINT8 opaque[256];
};

void sha256_stream_init(sha2_stream* s);
void sha256_stream_update(sha2_stream* s, const void* data, UINTN size);
// Writes the 32-byte digest; the stream must be initialised again before further use.
void sha256_stream_final(sha2_stream* s, UINT8 digest[32]);

void sha512_stream_init(sha2_stream* s);
void sha512_stream_update(sha2_stream* s, const void* data, UINTN size);
// Writes the 64-byte digest; the stream must be initialised again before further use.
void sha512_stream_final(sha2_stream* s, UINT8 digest[64]);
