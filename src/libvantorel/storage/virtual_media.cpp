// Virtual media: the environment layer's disks (virtio block), found by their
// virtual-media node; one logical unit; no erase technique of their own.
#include "libvantorel/storage/storage_private.h"

namespace {

BOOLEAN virtual_probe(EFI_DEVICE_PATH* path) {
  return storage_find_node(path, MESSAGING_DEVICE_PATH, DP_SUBTYPE_VIRTUAL_MEDIA) != nullptr;
}

EFI_STATUS virtual_check_logical_unit(EFI_DEVICE_PATH* path, UINT32 unit) {
  return virtual_probe(path) && unit == LU_USER ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS virtual_erase(EFI_HANDLE, gpt_part_ref*, UINT64, UINT64) { return EFI_UNSUPPORTED; }

}  // namespace

const storage_ops STORAGE_VIRTUAL_OPS = {
    virtual_erase, virtual_check_logical_unit, nullptr, virtual_probe, W("VIRTUAL_MEDIA"),
};
