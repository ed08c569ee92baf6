// Kernel cmdline descriptor validation.
#include "avb/lib/avb_kernel_cmdline_descriptor.h"

#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/avb_util.h"

// Has descriptor_copy_fixed check the tag and fill *out, swaps the two fields of its own and tests
// the text length against the descriptor's size.
bool kernel_cmdline_descriptor_validate(byte_view raw, AvbKernelCmdlineDescriptor* out) {
  bool too_short = false;
  if (!descriptor_copy_fixed(raw, AVB_DESCRIPTOR_TAG_KERNEL_CMDLINE,
                             "Invalid tag for kernel cmdline descriptor.\n", out, sizeof(*out),
                             &too_short))
    return false;
  if (too_short) {
    avb_error("Descriptor payload size overflow.\n");
    return false;
  }
  out->flags = avb_be32toh(out->flags);
  out->kernel_cmdline_length = avb_be32toh(out->kernel_cmdline_length);
  const uint32_t lengths[] = {out->kernel_cmdline_length};
  // The base is 24 - 16 = 8, so an 11-byte text needs 19 bytes after the header, 24 once rounded
  // up to a multiple of 8.
  return descriptor_payload_fits(out->parent_descriptor.num_bytes_following,
                                 sizeof(*out) - sizeof(AvbDescriptor), lengths, 1);
}
