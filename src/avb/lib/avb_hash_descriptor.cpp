// Hash descriptor validation.
#include "avb/lib/avb_hash_descriptor.h"

#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/avb_util.h"

// Lets descriptor_copy_fixed check the tag and fill *out, turns the remaining numbers into host
// order and then tests the three variable lengths. parent_descriptor already arrives in host order
// and must not be swapped again.
bool hash_descriptor_validate(byte_view raw, AvbHashDescriptor* out) {
  bool too_short = false;
  if (!descriptor_copy_fixed(raw, AVB_DESCRIPTOR_TAG_HASH, "Invalid tag for hash descriptor.\n",
                             out, sizeof(*out), &too_short))
    return false;
  if (too_short) {
    avb_error("Descriptor payload size overflow.\n");
    return false;
  }
  out->image_size = avb_be64toh(out->image_size);
  out->partition_name_len = avb_be32toh(out->partition_name_len);
  out->salt_len = avb_be32toh(out->salt_len);
  out->digest_len = avb_be32toh(out->digest_len);
  out->flags = avb_be32toh(out->flags);
  const uint32_t lengths[] = {out->partition_name_len, out->salt_len, out->digest_len};
  // The base is 132 - 16 = 116: with a 4-byte name, a 32-byte salt and a 32-byte digest the sum is
  // 184.
  return descriptor_payload_fits(out->parent_descriptor.num_bytes_following,
                                 sizeof(*out) - sizeof(AvbDescriptor), lengths, 3);
}
