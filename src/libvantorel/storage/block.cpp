// Plain block storage: a disk whose device path names no storage controller type (a virtio
// block device, USB mass storage). Chosen only as the disk of the loader's own image; one
// logical unit; no erase technique of its own.
#include "libvantorel/storage/storage_private.h"

namespace {

BOOLEAN block_probe(EFI_DEVICE_PATH*) { return FALSE; }

EFI_STATUS block_check_logical_unit(EFI_DEVICE_PATH*, UINT32 unit) {
  return unit == LU_USER ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS block_erase(EFI_HANDLE, gpt_part_ref*, UINT64, UINT64) { return EFI_UNSUPPORTED; }

}  // namespace

const storage_ops STORAGE_BLOCK_OPS = {
    block_erase, block_check_logical_unit, nullptr, block_probe, W("BLOCK"),
};
