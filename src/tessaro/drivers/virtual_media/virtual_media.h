// The "storage_virtual_media" driver: the virtio block disk as the layer's boot medium
// (and, with it, the virtio RPMB device). Its init and exit are declared in drivers.h.
#pragma once

#include "efi/efi.h"
#include "tessaro/drivers/virtual_media/VirtioBlk.h"

namespace tessaro {

// The running block device, or null while the driver is not started. For the machine's
// tools and tests (flush, figures); the loader reaches the disk through Block I/O.
virtio_blk_dev* virtual_media_block_device();
// The handle carrying the medium's interfaces, or null.
EFI_HANDLE virtual_media_handle();

}  // namespace tessaro
