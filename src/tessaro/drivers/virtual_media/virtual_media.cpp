// The "storage_virtual_media" driver: finds the virtio block PCI function, sets it up and
// registers it as the layer's medium.
#include "tessaro/drivers/virtual_media/virtual_media.h"

#include "tessaro/drivers/drivers.h"
#include "tessaro/drivers/virtual_media/VirtioRpmb.h"
#include "tessaro/media.h"
#include "tessaro/tessaro.h"

namespace tessaro {

namespace {

constexpr UINT32 STORAGE_TYPE_VIRTUAL_MEDIA = 5;

struct virtual_media_state {
  media_ops ops;
  virtio_device blk_transport;
  virtio_blk_dev blk;
  bool blk_up;
  EFI_HANDLE handle;
};
virtual_media_state state;

virtual_media_state* state_of(media_ops* ops) { return ops == &state.ops ? &state : nullptr; }

UINTN blocks_done(const virtio_blk_dev& blk, UINTN bytes) { return bytes / blk.block_size; }

UINTN media_read(media_ops* ops, EFI_LBA first, UINTN count, void* buffer) {
  virtual_media_state* s = state_of(ops);
  if (!s || !s->blk_up) return 0;
  UINTN size = 0;
  if (__builtin_mul_overflow(count, static_cast<UINTN>(s->blk.block_size), &size)) return 0;
  UINTN done = 0;
  VirtioBlkReadBlocks(&s->blk, first, size, buffer, &done);
  return blocks_done(s->blk, done);
}

UINTN media_write(media_ops* ops, EFI_LBA first, UINTN count, const void* buffer) {
  virtual_media_state* s = state_of(ops);
  if (!s || !s->blk_up) return 0;
  UINTN size = 0;
  if (__builtin_mul_overflow(count, static_cast<UINTN>(s->blk.block_size), &size)) return 0;
  UINTN done = 0;
  VirtioBlkWriteBlocks(&s->blk, first, size, buffer, &done);
  return blocks_done(s->blk, done);
}

// Erase is write-zeroes: the range must read back as zeros, which discard does not
// promise.
EFI_STATUS media_erase(media_ops* ops, EFI_LBA first, UINT64 count) {
  virtual_media_state* s = state_of(ops);
  if (!s || !s->blk_up) return EFI_NO_MEDIA;
  return VirtioBlkWriteZeroes(&s->blk, first, count);
}

void block_device_down(virtual_media_state* s) {
  if (s->blk_up) VirtioBlkUninit(&s->blk);
  s->blk_up = false;
}

// The virtio RPMB device (VirtioRpmb) joins here: it is looked up by the platform's
// vendor and device identifiers, set up on its own transport record, and, when it came
// up, its pass-through interface is installed on a new handle after registration. Its
// failure only prints; the disk does not depend on it. Without the device the layer has
// no RPMB and says nothing (the loader then keeps its records in "teedata").
void rpmb_device_up() {
  rt::pci_address address = {};
  if (!rt::pci_find_device(VIRTIO_RPMB_VENDOR_ID, VIRTIO_RPMB_DEVICE_ID, 0, &address)) return;
  VirtioRpmbInit(address);  // prints its own failure
}

void rpmb_interface_up(EFI_SYSTEM_TABLE* system_table) {
  if (!virtio_rpmb_device()) return;
  EFI_STATUS status = virtio_rpmb_install(system_table);
  if (EFI_ERROR(status))
    rt::console_printf("tessaro: Failed to install RPMB pass-through interface: %x\n",
                       static_cast<unsigned>(status));
}

void rpmb_down(EFI_SYSTEM_TABLE* system_table) {
  if (EFI_ERROR(virtio_rpmb_uninstall(system_table)))
    rt::console_printf("tessaro: Failed to unregister %s interface\n", "RPMB pass-through");
  VirtioRpmbUninit();
}

EFI_STATUS media_init(media_ops* ops) {
  virtual_media_state* s = state_of(ops);
  if (!s) return EFI_INVALID_PARAMETER;
  rt::pci_address address = {};
  if (!rt::pci_find_device(VIRTIO_VENDOR_ID, VIRTIO_BLK_DEVICE_ID, 0, &address))
    return EFI_UNSUPPORTED;
  if (EFI_ERROR(VirtioPciInit(address, &s->blk_transport))) return EFI_DEVICE_ERROR;
  if (EFI_ERROR(VirtioBlkInit(&s->blk_transport, &s->blk))) return EFI_DEVICE_ERROR;
  s->blk_up = true;
  rpmb_device_up();

  EFI_LBA last_block = 0;
  UINT32 block_size = 0;
  EFI_STATUS status = VirtioGetMediaInfo(&s->blk, &last_block, &block_size);
  if (EFI_ERROR(status)) {
    rt::console_printf("tessaro: VirtioGetMediaInfo Error %x\n\n", static_cast<unsigned>(status));
    block_device_down(s);
    return status;
  }
  ops->block_count = last_block + 1;
  ops->block_size = block_size;
  ops->erase_blocks = s->blk.write_zeroes.usable ? media_erase : nullptr;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS storage_virtual_media_init(EFI_SYSTEM_TABLE* system_table) {
  if (!system_table) return EFI_INVALID_PARAMETER;
  if (state.handle) return EFI_ALREADY_STARTED;
  boot_storage* storage = boot_storage_get();
  storage->type = STORAGE_TYPE_VIRTUAL_MEDIA;

  __builtin_memset(static_cast<void*>(&state), 0, sizeof state);
  state.ops.init = media_init;
  state.ops.read_blocks = media_read;
  state.ops.write_blocks = media_write;
  state.ops.pci_function = static_cast<UINT8>(storage->disk_bus & 0xFF);
  state.ops.pci_device = static_cast<UINT8>((storage->disk_bus >> 8) & 0xFF);

  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = media_register(system_table, &state.ops, &handle);
  if (EFI_ERROR(status)) {
    rpmb_down(system_table);
    block_device_down(&state);
    return status;
  }
  state.handle = handle;
  rpmb_interface_up(system_table);
  return EFI_SUCCESS;
}

EFI_STATUS storage_virtual_media_exit(EFI_SYSTEM_TABLE* system_table) {
  if (!system_table) return EFI_INVALID_PARAMETER;
  if (!state.handle) return EFI_SUCCESS;
  EFI_STATUS status = media_unregister(system_table, state.handle);
  rpmb_down(system_table);
  block_device_down(&state);
  state.handle = nullptr;
  return status;
}

virtio_blk_dev* virtual_media_block_device() { return state.blk_up ? &state.blk : nullptr; }
EFI_HANDLE virtual_media_handle() { return state.handle; }

}  // namespace tessaro
