// Structure, hash and signature checks of a vbmeta image.
#include "avb/lib/avb_vbmeta_image.h"

#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/avb_util.h"
#include "efi/efi.h"

#include <cstdint>

namespace {

// True when [offset, offset + size) lies inside a block of block_size bytes; an overflow
// of the sum counts as lying outside.
bool inside_block(uint64_t offset, uint64_t size, uint64_t block_size) {
  uint64_t end = 0;
  // Without the checked sum, a huge offset could wrap to a small end and pass. With a block of 64
  // bytes, offset 32 and size 32 end at 64 and fit, while size 33 does not. An empty range at the
  // very end of the block also passes.
  if (!safe_add(&end, offset, size)) return false;
  return end <= block_size;
}

}  // namespace

bool vbmeta_header_parse(byte_view image, AvbVBMetaHeader* out) {
  if (!image.copy(0, out)) return false;
  // Fields are converted by value because the struct is packed: the 64-bit size at offset 12, for
  // one, is misaligned, and a pointer to it could not be used as a plain uint64_t pointer. A
  // second pass over the same header would swap the fields back on a little-endian host.
  out->required_library_version_major = avb_be32toh(out->required_library_version_major);
  out->required_library_version_minor = avb_be32toh(out->required_library_version_minor);
  out->authentication_data_block_size = avb_be64toh(out->authentication_data_block_size);
  out->auxiliary_data_block_size = avb_be64toh(out->auxiliary_data_block_size);
  out->algorithm_type = avb_be32toh(out->algorithm_type);
  out->hash_offset = avb_be64toh(out->hash_offset);
  out->hash_size = avb_be64toh(out->hash_size);
  out->signature_offset = avb_be64toh(out->signature_offset);
  out->signature_size = avb_be64toh(out->signature_size);
  out->public_key_offset = avb_be64toh(out->public_key_offset);
  out->public_key_size = avb_be64toh(out->public_key_size);
  out->public_key_metadata_offset = avb_be64toh(out->public_key_metadata_offset);
  out->public_key_metadata_size = avb_be64toh(out->public_key_metadata_size);
  out->descriptors_offset = avb_be64toh(out->descriptors_offset);
  out->descriptors_size = avb_be64toh(out->descriptors_size);
  out->rollback_index = avb_be64toh(out->rollback_index);
  out->flags = avb_be32toh(out->flags);
  return true;
}

AvbVBMetaVerifyResult vbmeta_verify(byte_view image, const uint8_t** out_public_key,
                                    size_t* out_public_key_length) {
  if (out_public_key) *out_public_key = nullptr;
  if (out_public_key_length) *out_public_key_length = 0;
  const uint8_t* data = image.data();
  const size_t length = image.size();

  // The magic is tested before the full header length, so a short buffer of other data is reported
  // as bad magic and only a truncated vbmeta image as too short.
  if (!data || length < AVB_MAGIC_LEN || safe_memcmp(data, AVB_MAGIC, AVB_MAGIC_LEN)) {
    avb_error("Magic is incorrect.\n");
    return AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER;
  }
  if (length < AVB_VBMETA_IMAGE_HEADER_SIZE) {
    avb_error("Length is smaller than header.\n");
    return AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER;
  }
  AvbVBMetaHeader h;
  // Can't fail here, as the length was just checked. h is a converted copy; the bytes at data stay
  // as stored, which the hash below depends on.
  vbmeta_header_parse(image, &h);
  if (h.required_library_version_major != AVB_VERSION_MAJOR ||
      h.required_library_version_minor > AVB_VERSION_MINOR) {
    avb_error("Mismatch between image version and library version.\n");
    return AVB_VBMETA_VERIFY_RESULT_UNSUPPORTED_VERSION;
  }
  // With the last byte known to be NUL, the release string can be read as a C string without
  // leaving its field.
  if (h.release_string[AVB_RELEASE_STRING_SIZE - 1] != 0) {
    avb_error("Release string does not end with a NUL byte.\n");
    return AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER;
  }
  const uint64_t auth_size = h.authentication_data_block_size;
  const uint64_t aux_size = h.auxiliary_data_block_size;
  // The low six bits are zero just for multiples of 64: 576 passes, 100 leaves 36 and fails.
  if ((auth_size & 63) || (aux_size & 63)) {
    avb_error("Block size is not a multiple of 64.\n");
    return AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER;
  }
  uint64_t total = 0;
  if (__builtin_add_overflow(static_cast<uint64_t>(AVB_VBMETA_IMAGE_HEADER_SIZE), auth_size,
                             &total) ||
      __builtin_add_overflow(total, aux_size, &total)) {
    avb_error("Overflow while computing size of boot image.\n");
    return AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER;
  }
  // A view longer than total is accepted, so the caller may pass a buffer larger than the image.
  // From here on both block sizes are known to fit in size_t as well.
  if (total > length) {
    avb_error("Block sizes add up to more than given length.\n");
    return AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER;
  }
  uintptr_t data_end = 0;
  // Makes sure that the address range of the image does not wrap, so the pointers formed below
  // stay ordered; data_end itself is not used further.
  if (__builtin_add_overflow(reinterpret_cast<uintptr_t>(data), length, &data_end)) {
    avb_error("Boot image location and length mismatch.\n");
    return AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER;
  }
  // The checks from here on bound each offset and size by its own block, which is what lets the
  // code below form pointers from them without testing again.
  if (!inside_block(h.hash_offset, h.hash_size, auth_size)) {
    avb_error("Hash is not entirely in its block.\n");
    return AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER;
  }
  if (!inside_block(h.signature_offset, h.signature_size, auth_size)) {
    avb_error("Signature is not entirely in its block.\n");
    return AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER;
  }
  if (!inside_block(h.public_key_offset, h.public_key_size, aux_size)) {
    avb_error("Public key is not entirely in its block.\n");
    return AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER;
  }
  // Metadata is optional: with size 0 its offset is ignored, whatever it holds.
  if (h.public_key_metadata_size != 0 &&
      !inside_block(h.public_key_metadata_offset, h.public_key_metadata_size, aux_size)) {
    avb_error("Public key metadata is not entirely in its block.\n");
    return AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER;
  }

  // Comes after the structure checks, so an unsigned image still needs sound sizes and ranges. Its
  // hash and signature fields are not compared with anything, and the key outputs stay null and 0.
  if (h.algorithm_type == ALG_NONE) return AVB_VBMETA_VERIFY_RESULT_OK_NOT_SIGNED;
  const AvbAlgorithmInfo* info = algorithm_info(h.algorithm_type);
  if (!info) {
    avb_error("Invalid or unknown algorithm.\n");
    return AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER;
  }
  // Ties the stored size to the algorithm, so that comparing info->hash_len bytes below stays
  // inside the range already checked against the authentication block.
  if (h.hash_size != info->hash_len) {
    avb_error("Embedded hash has wrong size.\n");
    return AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER;
  }
  // Images whose hashed data exceeds 4 GiB are not supported: the digest update takes a
  // 32-bit length.
  if (aux_size > UINT32_MAX) {
    avb_error("Auxiliary block is too large to hash.\n");
    return AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER;
  }

  // The blocks follow the header without gaps: with an authentication block of 576 bytes, auth
  // starts at 256 and aux at 832.
  const uint8_t* auth = data + AVB_VBMETA_IMAGE_HEADER_SIZE;
  const uint8_t* aux = auth + auth_size;
  // The signature covers the header as stored and the whole auxiliary block.
  const uint8_t* computed = nullptr;
  // Both contexts live outside the branches because computed points into the digest of the one
  // that is used.
  AvbSHA256Ctx sha256;
  AvbSHA512Ctx sha512;
  // Relies on the numbering of the algorithms: values up to SHA256_RSA8192 use SHA-256 and the
  // known ones above it SHA-512. A new algorithm must keep to that order or change this test.
  if (h.algorithm_type <= SHA256_RSA8192) {
    avb_sha256_init(&sha256);
    // Hashes the raw bytes and not h, whose fields are in host order by now. The authentication
    // block is left out, since it holds the hash and signature themselves.
    avb_sha256_update(&sha256, data, AVB_VBMETA_IMAGE_HEADER_SIZE);
    avb_sha256_update(&sha256, aux, static_cast<uint32_t>(aux_size));
    computed = avb_sha256_final(&sha256);
  } else {
    avb_sha512_init(&sha512);
    avb_sha512_update(&sha512, data, AVB_VBMETA_IMAGE_HEADER_SIZE);
    avb_sha512_update(&sha512, aux, static_cast<uint32_t>(aux_size));
    computed = avb_sha512_final(&sha512);
  }
  const uint8_t* stored_hash = auth + h.hash_offset;
  if (safe_memcmp(computed, stored_hash, info->hash_len)) {
    avb_error("Hash does not match!\n");
    return AVB_VBMETA_VERIFY_RESULT_HASH_MISMATCH;
  }
  const uint8_t* key = aux + h.public_key_offset;
  // The signature is checked against the stored hash, which the comparison above has shown equal
  // to the computed one. Dropping that comparison would leave the signature unconnected to the
  // image's contents.
  if (!rsa_verify(key, h.public_key_size, auth + h.signature_offset, h.signature_size, stored_hash,
                  h.hash_size, info->padding, info->padding_len))
    return AVB_VBMETA_VERIFY_RESULT_SIGNATURE_MISMATCH;

  // The outputs are set only once both checks have passed, so a caller never gets a key from an
  // image that failed. The key is not copied and lives as long as the image's bytes.
  if (h.public_key_size != 0) {
    if (out_public_key) *out_public_key = key;
    if (out_public_key_length) *out_public_key_length = h.public_key_size;
  }
  return AVB_VBMETA_VERIFY_RESULT_OK;
}

const char* vbmeta_result_name(AvbVBMetaVerifyResult result) {
  // Without a default case, the compiler can warn when a new enumerator has no name here. Values
  // outside the enum fall through to the report below.
  switch (result) {
    case AVB_VBMETA_VERIFY_RESULT_OK:
      return "OK";
    case AVB_VBMETA_VERIFY_RESULT_OK_NOT_SIGNED:
      return "OK_NOT_SIGNED";
    case AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER:
      return "INVALID_VBMETA_HEADER";
    case AVB_VBMETA_VERIFY_RESULT_UNSUPPORTED_VERSION:
      return "UNSUPPORTED_VERSION";
    case AVB_VBMETA_VERIFY_RESULT_HASH_MISMATCH:
      return "HASH_MISMATCH";
    case AVB_VBMETA_VERIFY_RESULT_SIGNATURE_MISMATCH:
      return "SIGNATURE_MISMATCH";
  }
  avb_error("Unknown AvbVBMetaVerifyResult value.\n");
  return "(unknown)";
}
