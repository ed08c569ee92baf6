// The virtio block device on the legacy transport: set-up, synchronous requests through
// a bounce buffer of shared pages, and the block reads and writes the media layer uses.
#pragma once

#include "efi/efi.h"
#include "tessaro/drivers/virtual_media/VirtioLib.h"
#include "tessaro/drivers/virtual_media/VirtioPciDevice.h"

namespace tessaro {

inline constexpr UINT16 VIRTIO_VENDOR_ID = 0x1AF4;
inline constexpr UINT16 VIRTIO_BLK_DEVICE_ID = 0x1001;

// Feature bits.
inline constexpr UINT64 VIRTIO_BLK_F_RO = 1ull << 5;
inline constexpr UINT64 VIRTIO_BLK_F_BLK_SIZE = 1ull << 6;
inline constexpr UINT64 VIRTIO_BLK_F_FLUSH = 1ull << 9;
inline constexpr UINT64 VIRTIO_BLK_F_TOPOLOGY = 1ull << 10;
inline constexpr UINT64 VIRTIO_BLK_F_DISCARD = 1ull << 13;
inline constexpr UINT64 VIRTIO_BLK_F_WRITE_ZEROES = 1ull << 14;
inline constexpr UINT64 VIRTIO_F_VERSION_1 = 1ull << 32;
inline constexpr UINT64 VIRTIO_F_IOMMU_PLATFORM = 1ull << 33;

// Request types and the OK status.
inline constexpr UINT32 VIRTIO_BLK_T_IN = 0;
inline constexpr UINT32 VIRTIO_BLK_T_OUT = 1;
inline constexpr UINT32 VIRTIO_BLK_T_FLUSH = 4;
inline constexpr UINT32 VIRTIO_BLK_T_DISCARD = 11;
inline constexpr UINT32 VIRTIO_BLK_T_WRITE_ZEROES = 13;
inline constexpr UINT8 VIRTIO_BLK_S_OK = 0;
inline constexpr UINT8 VIRTIO_BLK_S_UNSUPP = 2;
// The unmap flag of a write-zeroes segment: the device may deallocate the range.
inline constexpr UINT32 VIRTIO_BLK_WRITE_ZEROES_FLAG_UNMAP = 1;

// Device configuration offsets.
inline constexpr UINTN VIRTIO_BLK_CFG_CAPACITY = 0;
inline constexpr UINTN VIRTIO_BLK_CFG_BLK_SIZE = 20;
inline constexpr UINTN VIRTIO_BLK_CFG_PHYSICAL_BLOCK_EXP = 24;
inline constexpr UINTN VIRTIO_BLK_CFG_ALIGNMENT_OFFSET = 25;
inline constexpr UINTN VIRTIO_BLK_CFG_OPT_IO_SIZE = 28;
inline constexpr UINTN VIRTIO_BLK_CFG_MAX_DISCARD_SECTORS = 36;
inline constexpr UINTN VIRTIO_BLK_CFG_MAX_DISCARD_SEG = 40;
inline constexpr UINTN VIRTIO_BLK_CFG_DISCARD_SECTOR_ALIGNMENT = 44;
inline constexpr UINTN VIRTIO_BLK_CFG_MAX_WRITE_ZEROES_SECTORS = 48;
inline constexpr UINTN VIRTIO_BLK_CFG_MAX_WRITE_ZEROES_SEG = 52;
inline constexpr UINTN VIRTIO_BLK_CFG_WRITE_ZEROES_MAY_UNMAP = 56;

// Largest request and largest bounce-buffer chunk.
inline constexpr UINTN VIRTIO_BLK_MAX_REQUEST = 1ull << 30;
inline constexpr UINTN VIRTIO_BLK_BOUNCE_SIZE = 4ull << 20;

struct virtio_blk_req {
  UINT32 type;
  UINT32 reserved;
  UINT64 sector;
};
static_assert(sizeof(virtio_blk_req) == 16);

// One range of a discard or write-zeroes request.
struct virtio_blk_discard_write_zeroes {
  UINT64 sector;
  UINT32 num_sectors;
  UINT32 flags;
};
static_assert(sizeof(virtio_blk_discard_write_zeroes) == 16);

// What the device allows of discard or write-zeroes requests: sectors per segment (a
// multiple of the block's sectors and of the alignment), segments per request, whether
// write-zeroes may unmap; usable is false when the feature was not taken.
struct virtio_blk_zero_limits {
  BOOLEAN usable;
  BOOLEAN may_unmap;
  UINT32 max_sectors;
  UINT32 max_segments;
};

struct virtio_blk_dev {
  virtio_device* transport;
  virtio_ring ring;
  void* ring_map;
  UINT32 block_size;
  EFI_LBA last_block;
  BOOLEAN read_only;
  BOOLEAN flush_supported;
  BOOLEAN topology;
  UINT8 physical_block_exp;
  UINT8 alignment_offset;
  UINT32 opt_io_size;
  virtio_blk_zero_limits discard;
  virtio_blk_zero_limits write_zeroes;
};

// Sets the block device up on transport (reset, features, queue 0, DRIVER_OK).
// EFI_UNSUPPORTED: capacity 0, a bad block size or topology, a queue of fewer than 3
// entries; other statuses from the transport. After a failure the device status shows
// FAILED and nothing stays allocated.
EFI_STATUS VirtioBlkInit(virtio_device* transport, virtio_blk_dev* dev);
// Resets the device and releases the ring.
void VirtioBlkUninit(virtio_blk_dev* dev);

// The medium: last block and block size. EFI_NOT_READY before a successful set-up.
EFI_STATUS VirtioGetMediaInfo(virtio_blk_dev* dev, EFI_LBA* last_block, UINT32* block_size);

// The request rules: size 0, above 1 GiB or not a multiple of the block size
// EFI_BAD_BUFFER_SIZE; a range past the last block EFI_INVALID_PARAMETER; a write to a
// read-only device EFI_WRITE_PROTECTED.
EFI_STATUS VerifyReadWriteRequest(const virtio_blk_dev* dev, EFI_LBA lba, UINTN size, bool write);

// One request of size bytes (a multiple of the block size, at most 1 GiB) at lba with a
// shared buffer; a write of 0 bytes is a flush. EFI_DEVICE_ERROR when the device fails
// it, EFI_OUT_OF_RESOURCES without shared pages.
EFI_STATUS SynchronousRequest(virtio_blk_dev* dev, EFI_LBA lba, UINTN size, void* buffer,
                              bool write);

// Block transfers through the bounce buffer, chunk by chunk (at most 4 MiB each),
// stopping at the first failure; *done (optional) receives the bytes transferred.
EFI_STATUS VirtioBlkReadBlocks(virtio_blk_dev* dev, EFI_LBA lba, UINTN size, void* buffer,
                               UINTN* done);
EFI_STATUS VirtioBlkWriteBlocks(virtio_blk_dev* dev, EFI_LBA lba, UINTN size, const void* buffer,
                                UINTN* done);

// Makes count blocks from lba on read as zeros with write-zeroes requests (with the unmap
// flag when the device allows it, so that the medium may free the space), as many
// segments per request and sectors per segment as the device allows. EFI_SUCCESS only
// when the device completed every request. EFI_UNSUPPORTED: the device lacks the feature
// or answered UNSUPP (the caller writes zeros instead); EFI_INVALID_PARAMETER: a range past
// the last block or a null device; EFI_WRITE_PROTECTED: a read-only device;
// EFI_DEVICE_ERROR: the device failed a request (the range may be partly zeroed);
// EFI_OUT_OF_RESOURCES without shared pages. count 0 does nothing.
EFI_STATUS VirtioBlkWriteZeroes(virtio_blk_dev* dev, EFI_LBA lba, UINT64 count);
// Tells the device that count blocks from lba on are no longer needed (discard); what they
// read afterwards is up to the device. Statuses as VirtioBlkWriteZeroes.
EFI_STATUS VirtioBlkDiscard(virtio_blk_dev* dev, EFI_LBA lba, UINT64 count);

// Asks the device to make every completed write durable. EFI_UNSUPPORTED when it did
// not offer the flush feature; EFI_DEVICE_ERROR when the flush fails.
EFI_STATUS VirtioBlkFlush(virtio_blk_dev* dev);

}  // namespace tessaro
