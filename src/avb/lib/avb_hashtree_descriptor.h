// The hashtree descriptor (tag 1): a dm-verity hash tree over a partition.
#pragma once

#include "avb/lib/avb_descriptor.h"

#include <cstddef>
#include <cstdint>

enum AvbHashtreeDescriptorFlags : uint32_t {
  AVB_HASHTREE_DESCRIPTOR_FLAGS_DO_NOT_USE_AB = 1u << 0,
};

// The fixed part (180 bytes); the partition name, salt and root digest follow it in that
// order. A root digest length of 0 means a persistent root digest.
struct AvbHashtreeDescriptor {
  AvbDescriptor parent_descriptor;
  uint32_t dm_verity_version;
  uint64_t image_size;
  uint64_t tree_offset;
  uint64_t tree_size;
  uint32_t data_block_size;
  uint32_t hash_block_size;
  uint32_t fec_num_roots;
  uint64_t fec_offset;
  uint64_t fec_size;
  uint8_t hash_algorithm[32];  // NUL-padded ASCII: "sha1", "sha256" or "sha512"
  uint32_t partition_name_len;
  uint32_t salt_len;
  uint32_t root_digest_len;
  uint32_t flags;
  uint8_t reserved[60];
} __attribute__((packed));

static_assert(sizeof(AvbHashtreeDescriptor) == 180, "hashtree descriptor layout");

// Copies the fixed part of the descriptor raw (a view of the whole descriptor, as the
// walk gives it) into *out in host order and checks the tag and that the
// variable part fits in the descriptor. False (each failure logged) otherwise.
bool hashtree_descriptor_validate(byte_view raw, AvbHashtreeDescriptor* out);
