// The footer that locates a vbmeta image appended to a partition's content: the last 64
// bytes of the partition.
#pragma once

#include <cstddef>
#include <cstdint>

#include "efi/bytes.h"

constexpr size_t AVB_FOOTER_SIZE = 64;
constexpr size_t AVB_FOOTER_MAGIC_LEN = 4;
inline constexpr uint8_t AVB_FOOTER_MAGIC[AVB_FOOTER_MAGIC_LEN] = {'A', 'V', 'B', 'f'};
// Footers of major version 0 and 1 are understood.
constexpr uint32_t AVB_FOOTER_VERSION_MAJOR = 1;
constexpr uint32_t AVB_FOOTER_VERSION_MINOR = 0;

// Big-endian on disk, host order after footer_validate.
struct AvbImageFooter {
  uint8_t magic[AVB_FOOTER_MAGIC_LEN];
  uint32_t version_major;
  uint32_t version_minor;
  uint64_t original_image_size;  // content size before the vbmeta data was appended
  uint64_t vbmeta_offset;        // from the start of the partition
  uint64_t vbmeta_size;
  uint8_t reserved[28];
} __attribute__((packed));

static_assert(sizeof(AvbImageFooter) == AVB_FOOTER_SIZE, "footer layout");

// Copies the 64 bytes at the start of raw into *out in host order and checks them: magic
// "AVBf" ("Footer magic is incorrect.\n") and a major version below 2 ("No support for
// footer version.\n"). False on either failure, and (nothing logged: the caller read too
// little) for a view shorter than a footer.
bool footer_validate(byte_view raw, AvbImageFooter* out);
