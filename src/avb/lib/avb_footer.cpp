// Footer validation.
#include "avb/lib/avb_footer.h"

#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/avb_util.h"
#include "efi/efi.h"

// Copies the footer out of raw, then swaps the numeric fields in place, so the version test
// compares host-order numbers; the magic is plain bytes and is not swapped. *out is already
// overwritten when a check fails.
bool footer_validate(byte_view raw, AvbImageFooter* out) {
  if (!raw.copy(0, out)) return false;
  out->version_major = avb_be32toh(out->version_major);
  out->version_minor = avb_be32toh(out->version_minor);
  out->original_image_size = avb_be64toh(out->original_image_size);
  out->vbmeta_offset = avb_be64toh(out->vbmeta_offset);
  out->vbmeta_size = avb_be64toh(out->vbmeta_size);
  if (safe_memcmp(out->magic, AVB_FOOTER_MAGIC, AVB_FOOTER_MAGIC_LEN)) {
    avb_error("Footer magic is incorrect.\n");
    return false;
  }
  // The minor version is not tested.
  if (out->version_major > AVB_FOOTER_VERSION_MAJOR) {
    avb_error("No support for footer version.\n");
    return false;
  }
  return true;
}
