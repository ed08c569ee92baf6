// The loader's verification operations table: made on first use and kept for the life of
// the program.
#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/uefi_avb_ops.h"

namespace {

AvbOps* loader_ops = nullptr;

}  // namespace

AvbOps* avb_init() {
  avb_print("UEFI AVB-based bootloader\n");
  if (loader_ops) return loader_ops;
  loader_ops = uefi_avb_ops_create();
  if (!loader_ops) avb_fatal("Error allocating AvbOps.\n");
  return loader_ops;
}
