// Chain partition descriptor validation.
#include "avb/lib/avb_chain_partition_descriptor.h"

#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/avb_util.h"

// Copies the fixed part first and rejects a truncated descriptor before using its fields, because
// the missing bytes were filled with zeros.
bool chain_descriptor_validate(byte_view raw, AvbChainPartitionDescriptor* out) {
  bool too_short = false;
  if (!descriptor_copy_fixed(raw, AVB_DESCRIPTOR_TAG_CHAIN_PARTITION,
                             "Invalid tag for chain partition descriptor.\n", out, sizeof(*out),
                             &too_short))
    return false;
  if (too_short) {
    avb_error("Descriptor payload size overflow.\n");
    return false;
  }
  // These three fields are still big-endian after the copy; parent_descriptor is already in host
  // order.
  out->rollback_index_location = avb_be32toh(out->rollback_index_location);
  out->partition_name_len = avb_be32toh(out->partition_name_len);
  out->public_key_len = avb_be32toh(out->public_key_len);
  if (out->rollback_index_location == 0) {
    avb_error("Invalid rollback index location value.\n");
    return false;
  }
  // The base is 92 - 16 = 76, so a 4-byte name and a 520-byte key need at least 600 bytes
  // following.
  const uint32_t lengths[] = {out->partition_name_len, out->public_key_len};
  return descriptor_payload_fits(out->parent_descriptor.num_bytes_following,
                                 sizeof(*out) - sizeof(AvbDescriptor), lengths, 2);
}
