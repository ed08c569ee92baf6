// The hash descriptor (tag 2): the digest of a whole partition image.
#pragma once

#include "avb/lib/avb_descriptor.h"

#include <cstddef>
#include <cstdint>

enum AvbHashDescriptorFlags : uint32_t {
  AVB_HASH_DESCRIPTOR_FLAGS_DO_NOT_USE_AB = 1u << 0,
};

// The fixed part (132 bytes); the partition name, salt and digest follow it in that
// order. A digest length of 0 means the digest is kept as a persistent value.
struct AvbHashDescriptor {
  AvbDescriptor parent_descriptor;
  uint64_t image_size;
  uint8_t hash_algorithm[32];  // NUL-padded ASCII: "sha256" or "sha512"
  uint32_t partition_name_len;
  uint32_t salt_len;
  uint32_t digest_len;
  uint32_t flags;
  uint8_t reserved[60];
} __attribute__((packed));

static_assert(sizeof(AvbHashDescriptor) == 132, "hash descriptor layout");

// Copies the fixed part of the descriptor raw (a view of the whole descriptor, as the
// walk gives it) into *out in host order and checks the tag and that the
// variable part fits in the descriptor. False (each failure logged) otherwise.
bool hash_descriptor_validate(byte_view raw, AvbHashDescriptor* out);
