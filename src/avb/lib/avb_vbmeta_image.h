// The vbmeta image: the 256-byte header, the authentication block (hash and signature)
// and the auxiliary block (public key, key metadata, descriptors), and the check of its
// hash and signature.
#pragma once

#include "avb/lib/avb_rsa.h"

#include <cstddef>
#include <cstdint>

#include "efi/bytes.h"

constexpr size_t AVB_VBMETA_IMAGE_HEADER_SIZE = 256;
constexpr size_t AVB_MAGIC_LEN = 4;
inline constexpr uint8_t AVB_MAGIC[AVB_MAGIC_LEN] = {'A', 'V', 'B', '0'};
constexpr size_t AVB_RELEASE_STRING_SIZE = 48;

// The library's own version: it accepts images that require 1.0 or 1.1.
constexpr uint32_t AVB_VERSION_MAJOR = 1;
constexpr uint32_t AVB_VERSION_MINOR = 1;

// Header flags (offset 120).
enum AvbVBMetaImageFlags : uint32_t {
  FLAG_HASHTREE_DISABLED = 1u << 0,
  FLAG_VERIFICATION_DISABLED = 1u << 1,
};

// The header; big-endian on disk, host order after vbmeta_header_to_host (except
// reserved0, which is left as stored). Block offsets are relative to the start of their
// block; the descriptors offset to the start of the auxiliary block.
struct AvbVBMetaHeader {
  uint8_t magic[AVB_MAGIC_LEN];
  uint32_t required_library_version_major;
  uint32_t required_library_version_minor;
  uint64_t authentication_data_block_size;
  uint64_t auxiliary_data_block_size;
  uint32_t algorithm_type;
  uint64_t hash_offset;
  uint64_t hash_size;
  uint64_t signature_offset;
  uint64_t signature_size;
  uint64_t public_key_offset;
  uint64_t public_key_size;
  uint64_t public_key_metadata_offset;
  uint64_t public_key_metadata_size;
  uint64_t descriptors_offset;
  uint64_t descriptors_size;
  uint64_t rollback_index;
  uint32_t flags;
  uint32_t reserved0;
  uint8_t release_string[AVB_RELEASE_STRING_SIZE];
  uint8_t reserved[80];
} __attribute__((packed));

static_assert(sizeof(AvbVBMetaHeader) == AVB_VBMETA_IMAGE_HEADER_SIZE, "vbmeta header layout");
static_assert(__builtin_offsetof(AvbVBMetaHeader, algorithm_type) == 28, "vbmeta header layout");
static_assert(__builtin_offsetof(AvbVBMetaHeader, flags) == 120, "vbmeta header layout");
static_assert(__builtin_offsetof(AvbVBMetaHeader, release_string) == 128, "vbmeta header layout");

// The result of checking one image.
enum AvbVBMetaVerifyResult : uint32_t {
  AVB_VBMETA_VERIFY_RESULT_OK = 0,
  AVB_VBMETA_VERIFY_RESULT_OK_NOT_SIGNED = 1,
  AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER = 2,
  AVB_VBMETA_VERIFY_RESULT_UNSUPPORTED_VERSION = 3,
  AVB_VBMETA_VERIFY_RESULT_HASH_MISMATCH = 4,
  AVB_VBMETA_VERIFY_RESULT_SIGNATURE_MISMATCH = 5,
};

// Checks the vbmeta image in image: structure, hash and signature.
// OK: hash and signature good; *out_public_key / *out_public_key_length then give the
// public-key blob inside image (when its size is not 0). OK_NOT_SIGNED: algorithm
// ALG_NONE with a sound structure (no key reported). INVALID_VBMETA_HEADER: the
// structure is bad. UNSUPPORTED_VERSION: the image requires a newer library.
// HASH_MISMATCH: the stored hash differs from that of the header and auxiliary block.
// SIGNATURE_MISMATCH: the RSA check failed. The out pointers may be null; they are set to
// null and 0 first.
AvbVBMetaVerifyResult vbmeta_verify(byte_view image, const uint8_t** out_public_key,
                                    size_t* out_public_key_length);

// Copies the 256 header bytes at the start of image into *out and byte-swaps the fields
// at offsets 4 to 120 (the word at 124 stays as stored). False, *out untouched, when the
// view is shorter than a header.
bool vbmeta_header_parse(byte_view image, AvbVBMetaHeader* out);

// The result's name ("OK", "OK_NOT_SIGNED", ...); "(unknown)" with a report for any other
// value.
const char* vbmeta_result_name(AvbVBMetaVerifyResult result);
