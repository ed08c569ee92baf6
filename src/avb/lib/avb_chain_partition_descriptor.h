// The chain partition descriptor (tag 4): another partition's vbmeta image, the key that
// must have signed it and the rollback index location it uses.
#pragma once

#include "avb/lib/avb_descriptor.h"

#include <cstddef>
#include <cstdint>

// The fixed part (92 bytes); the partition name and then the public-key blob follow.
struct AvbChainPartitionDescriptor {
  AvbDescriptor parent_descriptor;
  uint32_t rollback_index_location;  // never 0 (location 0 is the top-level image's)
  uint32_t partition_name_len;
  uint32_t public_key_len;
  uint8_t reserved[64];
} __attribute__((packed));

static_assert(sizeof(AvbChainPartitionDescriptor) == 92, "chain partition descriptor layout");

// Copies the fixed part of the descriptor raw (a view of the whole descriptor, as the
// walk gives it) into *out in host order and checks the tag, the rollback
// index location (not 0) and that the name and key fit in the descriptor. False (each
// failure logged) otherwise.
bool chain_descriptor_validate(byte_view raw, AvbChainPartitionDescriptor* out);
