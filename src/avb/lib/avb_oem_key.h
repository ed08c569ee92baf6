// The built-in verification key area: 4,096 bytes of the program holding the public-key
// blob that signs the top-level vbmeta image, followed by zero bytes. Its content is a
// build input (the CMake setting VANTOREL_OEM_PUBLIC_KEY, turned into the generated
// header avb_oem_key_blob.h). The area lives in its own section, ".oemkeys" in the hosted
// program; the UEFI image keeps it inside its data section, the only place its loader
// maps. avb_oem_key_hosted.cpp and avb_oem_key_efi.cpp hold the two placements.
#pragma once

#include "avb_oem_key_blob.h"

#include <cstddef>
#include <cstdint>

constexpr size_t AVB_OEM_KEY_AREA_SIZE = 4096;
static_assert(AVB_OEM_KEY_BLOB_SIZE <= AVB_OEM_KEY_AREA_SIZE,
              "the public-key blob must fit the built-in key area");

struct avb_oem_key_area_bytes {
  uint8_t bytes[AVB_OEM_KEY_AREA_SIZE];
};

// The area as built: the blob, then zeros. Evaluated by the compiler, so the area is
// constant data with nothing to run at start-up.
constexpr avb_oem_key_area_bytes avb_oem_key_area_content() {
  avb_oem_key_area_bytes area{};
  for (size_t i = 0; i < AVB_OEM_KEY_BLOB_SIZE; i++) area.bytes[i] = AVB_OEM_KEY_BLOB[i];
  return area;
}

extern const avb_oem_key_area_bytes avb_oem_key_area;
