// Hashtree descriptor validation.
#include "avb/lib/avb_hashtree_descriptor.h"

#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/avb_util.h"

// Lets descriptor_copy_fixed check the tag and fill *out, then turns the remaining numbers into
// host order, all but parent_descriptor, which arrives converted. The lengths can be added up only
// after their swap, so the fit test comes last.
bool hashtree_descriptor_validate(byte_view raw, AvbHashtreeDescriptor* out) {
  bool too_short = false;
  if (!descriptor_copy_fixed(raw, AVB_DESCRIPTOR_TAG_HASHTREE,
                             "Invalid tag for hashtree descriptor.\n", out, sizeof(*out),
                             &too_short))
    return false;
  // A short descriptor was filled up with zeros, which would pass for real field values, so it is
  // refused here.
  if (too_short) {
    avb_error("Descriptor payload size overflow.\n");
    return false;
  }
  out->dm_verity_version = avb_be32toh(out->dm_verity_version);
  out->image_size = avb_be64toh(out->image_size);
  out->tree_offset = avb_be64toh(out->tree_offset);
  out->tree_size = avb_be64toh(out->tree_size);
  out->data_block_size = avb_be32toh(out->data_block_size);
  out->hash_block_size = avb_be32toh(out->hash_block_size);
  out->fec_num_roots = avb_be32toh(out->fec_num_roots);
  out->fec_offset = avb_be64toh(out->fec_offset);
  out->fec_size = avb_be64toh(out->fec_size);
  out->partition_name_len = avb_be32toh(out->partition_name_len);
  out->salt_len = avb_be32toh(out->salt_len);
  out->root_digest_len = avb_be32toh(out->root_digest_len);
  out->flags = avb_be32toh(out->flags);
  const uint32_t lengths[] = {out->partition_name_len, out->salt_len, out->root_digest_len};
  // The base is 180 - 16 = 164: a 6-byte name, a 32-byte salt and a 32-byte digest give 234.
  return descriptor_payload_fits(out->parent_descriptor.num_bytes_following,
                                 sizeof(*out) - sizeof(AvbDescriptor), lengths, 3);
}
