/*
 * Brings a virtio block device up over the transport's operation table and turns block reads,
 * writes, zeroing, discards and flushes into descriptor chains on queue 0. VirtioBlkInit
 * negotiates features, builds the ring and fills virtio_blk_dev, whose transport pointer is set
 * last and marks the device as ready for the other entry points. Reads and writes are checked,
 * copied through a shared bounce buffer and sent chunk by chunk by SynchronousRequest, which also
 * carries flushes. Discard and write-zeroes share a path of their own that packs ranges into one
 * shared page. Each request is flushed and its status checked before the next is built, so one
 * ring per device is enough.
 */
#include "tessaro/drivers/virtual_media/VirtioBlk.h"

namespace tessaro {

namespace {

// Feature bits below bit 32, which can be accepted on a transport of any revision.
constexpr UINT64 LEGACY_FEATURES = VIRTIO_BLK_F_RO | VIRTIO_BLK_F_BLK_SIZE | VIRTIO_BLK_F_FLUSH |
                                   VIRTIO_BLK_F_TOPOLOGY | VIRTIO_BLK_F_DISCARD |
                                   VIRTIO_BLK_F_WRITE_ZEROES;
// Offered bits outside this mask are dropped before the driver answers the device. A new feature
// needs its bit here as well as the code that handles it.
constexpr UINT64 WANTED_FEATURES = LEGACY_FEATURES | VIRTIO_F_VERSION_1 | VIRTIO_F_IOMMU_PLATFORM;

// Called for a failed ring flush, a bad status byte and a short read alike; the text tells only
// which function saw the failure.
void debug_flush_failure(const char* where) {
  rt::console_printf("VIRTUAL MEDIA Debug: ");
  rt::console_printf("%s:VirtioFlush fail !!!!!!!!!!!!\n", where);
}

// The type of value sets the access width, passed both as the field size and as the buffer size,
// so each variable must be exactly as wide as the configuration field it receives.
template <typename T>
EFI_STATUS read_config(virtio_device* t, UINTN offset, T* value) {
  return t->ops->read_device(t, offset, sizeof(T), sizeof(T), value);
}

// Reads the limits of discard (or write-zeroes) from the configuration. A limit of 0 or
// one below a block makes the feature unusable, and the driver then does not take it.
EFI_STATUS read_zero_limits(virtio_device* t, bool discard, UINT32 block_size,
                            virtio_blk_zero_limits* out) {
  UINT32 max_sectors = 0;
  UINT32 max_segments = 0;
  UINT32 alignment = 0;
  UINT8 may_unmap = 0;
  EFI_STATUS status = read_config(
      t, discard ? VIRTIO_BLK_CFG_MAX_DISCARD_SECTORS : VIRTIO_BLK_CFG_MAX_WRITE_ZEROES_SECTORS,
      &max_sectors);
  if (!EFI_ERROR(status))
    status = read_config(
        t, discard ? VIRTIO_BLK_CFG_MAX_DISCARD_SEG : VIRTIO_BLK_CFG_MAX_WRITE_ZEROES_SEG,
        &max_segments);
  // The two features differ in their last field: discard has an alignment, write-zeroes a
  // may-unmap flag. The one that is not read keeps its 0.
  if (!EFI_ERROR(status) && discard)
    status = read_config(t, VIRTIO_BLK_CFG_DISCARD_SECTOR_ALIGNMENT, &alignment);
  if (!EFI_ERROR(status) && !discard)
    status = read_config(t, VIRTIO_BLK_CFG_WRITE_ZEROES_MAY_UNMAP, &may_unmap);
  if (EFI_ERROR(status)) return status;
  // Segments start and end on blocks, and for discard on the device's alignment too.
  UINT32 unit = block_size / 512;
  // Rounds the limit down to whole units, so that full segments keep to them. With 4096-byte
  // blocks unit is 8; an alignment of 64 raises it to 64, and max_sectors 1000 becomes 960. An
  // alignment that is not a multiple of the block's sectors is ignored.
  if (alignment > unit && alignment % unit == 0) unit = alignment;
  UINT32 usable_sectors = max_sectors / unit * unit;
  *out = {};
  // Not an error: out stays all zero, usable is false, and the caller removes the feature bit
  // instead of failing the set-up.
  if (usable_sectors == 0 || max_segments == 0) return EFI_SUCCESS;
  out->usable = TRUE;
  out->may_unmap = may_unmap != 0;
  out->max_sectors = usable_sectors;
  out->max_segments = max_segments;
  return EFI_SUCCESS;
}

}  // namespace

// Runs the virtio start-up sequence, whose order matters: features are settled before the queue is
// built, and the queue is in place before DRIVER_OK. A dev that is still set up must go through
// VirtioBlkUninit first, because the memset drops its ring and mapping handle.
EFI_STATUS VirtioBlkInit(virtio_device* transport, virtio_blk_dev* dev) {
  if (!virtio_device_from(transport) || !dev) return EFI_INVALID_PARAMETER;
  __builtin_memset(static_cast<void*>(dev), 0, sizeof *dev);
  const virtio_transport* ops = transport->ops;

  // Step 1: reset, acknowledge, driver.
  UINT8 next_status = 0;
  EFI_STATUS status = ops->set_device_status(transport, next_status);
  if (EFI_ERROR(status)) return status;
  next_status = VSTAT_ACK;
  status = ops->set_device_status(transport, next_status);
  if (EFI_ERROR(status)) return status;
  // Status bits accumulate in next_status: each write repeats the bits already set, since writing
  // 0 means a reset.
  next_status |= VSTAT_DRIVER;
  status = ops->set_device_status(transport, next_status);
  if (EFI_ERROR(status)) return status;

  bool ring_built = false;
  bool ring_mapped = false;
  // Common exit for failures after the handshake. The two flags tell how far the ring got, so only
  // what exists is released, the mapping before the ring memory. Clearing dev comes last, as ring
  // and ring_map are still needed until then, and it leaves transport null.
  auto fail = [&](EFI_STATUS why) {
    if (ring_mapped) ops->unmap_shared_buffer(transport, dev->ring_map);
    if (ring_built) VirtioRingUninit(transport, &dev->ring);
    ops->set_device_status(transport, static_cast<UINT8>(next_status | VSTAT_FAILED));
    __builtin_memset(static_cast<void*>(dev), 0, sizeof *dev);
    return why;
  };

  status = ops->set_page_size(transport, VIRTIO_PAGE_SIZE);
  if (EFI_ERROR(status)) return fail(status);

  // Steps 2 and 3: features, capacity, block size, topology.
  UINT64 features = 0;
  status = ops->get_device_features(transport, &features);
  if (EFI_ERROR(status)) return fail(status);
  UINT64 capacity = 0;
  status = read_config(transport, VIRTIO_BLK_CFG_CAPACITY, &capacity);
  if (EFI_ERROR(status)) return fail(status);
  if (capacity == 0) return fail(EFI_UNSUPPORTED);

  // Without the block size feature the device works in 512-byte blocks. A reported size must be a
  // nonzero multiple of 512, because later code divides by it and converts blocks to 512-byte
  // sectors with block_size / 512.
  UINT32 block_size = 512;
  if (features & VIRTIO_BLK_F_BLK_SIZE) {
    status = read_config(transport, VIRTIO_BLK_CFG_BLK_SIZE, &block_size);
    if (EFI_ERROR(status)) return fail(status);
    if (block_size == 0 || block_size % 512 != 0) return fail(EFI_UNSUPPORTED);
  }
  if (features & VIRTIO_BLK_F_TOPOLOGY) {
    UINT8 exponent = 0;
    UINT8 alignment = 0;
    UINT32 optimal = 0;
    status = read_config(transport, VIRTIO_BLK_CFG_PHYSICAL_BLOCK_EXP, &exponent);
    if (!EFI_ERROR(status))
      status = read_config(transport, VIRTIO_BLK_CFG_ALIGNMENT_OFFSET, &alignment);
    if (!EFI_ERROR(status)) status = read_config(transport, VIRTIO_BLK_CFG_OPT_IO_SIZE, &optimal);
    if (EFI_ERROR(status)) return fail(status);
    // Keeps the exponent below 32, so that 1 shifted left by it still fits in a 32-bit value.
    if (exponent >= 32) return fail(EFI_UNSUPPORTED);
    dev->topology = TRUE;
    dev->physical_block_exp = exponent;
    dev->alignment_offset = alignment;
    dev->opt_io_size = optimal;
  }

  // The limits stay in locals until set-up has succeeded and reach dev only if their feature bit
  // survives. They are read after the block size because the rounding depends on it.
  virtio_blk_zero_limits discard = {};
  virtio_blk_zero_limits write_zeroes = {};
  if (features & VIRTIO_BLK_F_DISCARD) {
    status = read_zero_limits(transport, true, block_size, &discard);
    if (EFI_ERROR(status)) return fail(status);
    // Clearing the bit here keeps the driver from accepting a feature whose limits leave nothing
    // to send.
    if (!discard.usable) features &= ~VIRTIO_BLK_F_DISCARD;
  }
  if (features & VIRTIO_BLK_F_WRITE_ZEROES) {
    status = read_zero_limits(transport, false, block_size, &write_zeroes);
    if (EFI_ERROR(status)) return fail(status);
    if (!write_zeroes.usable) features &= ~VIRTIO_BLK_F_WRITE_ZEROES;
  }

  // Step 4: the features this driver uses, within the 32 bits of the legacy transport.
  features &= WANTED_FEATURES;
  // The two removed bits are 32 and 33, which do not fit in a 32-bit feature register.
  if (transport->revision < 0x01000000) features &= ~(VIRTIO_F_VERSION_1 | VIRTIO_F_IOMMU_PLATFORM);
  status = ops->set_guest_features(transport, features);
  if (EFI_ERROR(status)) return fail(status);

  // Step 5: queue 0.
  status = ops->select_queue(transport, 0);
  if (EFI_ERROR(status)) return fail(status);
  UINT16 queue_size = 0;
  status = ops->get_queue_size(transport, &queue_size);
  if (EFI_ERROR(status)) return fail(status);
  // The longest chain is header, data and status, so a smaller queue could not hold one request.
  if (queue_size < 3) return fail(EFI_UNSUPPORTED);
  status = VirtioRingInit(transport, queue_size, &dev->ring);
  if (EFI_ERROR(status)) return fail(status);
  // Set only once the ring exists, so that fail does not release a ring that was never built;
  // ring_mapped does the same for the mapping.
  ring_built = true;
  UINT64 ring_address = 0;
  status = VirtioRingMap(transport, &dev->ring, &ring_address, &dev->ring_map);
  if (EFI_ERROR(status)) return fail(status);
  ring_mapped = true;
  status = ops->set_queue_size(transport, queue_size);
  if (!EFI_ERROR(status)) status = ops->set_queue_alignment(transport, VIRTIO_PAGE_SIZE);
  if (!EFI_ERROR(status)) status = ops->set_queue_address(transport, &dev->ring, ring_address);
  if (EFI_ERROR(status)) return fail(status);

  // Step 6: driver OK.
  next_status |= VSTAT_DRIVER_OK;
  status = ops->set_device_status(transport, next_status);
  if (EFI_ERROR(status)) return fail(status);

  // Step 7: the medium.
  UINT64 bytes = 0;
  // Capacity is in 512-byte sectors whatever the block size. 2048 sectors with 4096-byte blocks
  // are 1 MiB, or 256 blocks, and last_block is 255. With only 7 sectors the division gives 0, and
  // the subtraction below would wrap round to a huge last block, so that case is refused.
  if (__builtin_mul_overflow(capacity, UINT64(512), &bytes) || bytes / block_size == 0)
    return fail(EFI_UNSUPPORTED);
  dev->transport = transport;
  dev->block_size = block_size;
  dev->last_block = bytes / block_size - 1;
  // Tested on the masked feature set, so these flags reflect what the driver accepted and not just
  // what the device offered.
  dev->read_only = (features & VIRTIO_BLK_F_RO) != 0;
  dev->flush_supported = (features & VIRTIO_BLK_F_FLUSH) != 0;
  if (features & VIRTIO_BLK_F_DISCARD) dev->discard = discard;
  if (features & VIRTIO_BLK_F_WRITE_ZEROES) dev->write_zeroes = write_zeroes;
  return EFI_SUCCESS;
}

// Does nothing for a null dev or one that is not set up. The final memset clears transport, so a
// second call is harmless and VirtioGetMediaInfo answers EFI_NOT_READY afterwards.
void VirtioBlkUninit(virtio_blk_dev* dev) {
  if (!dev || !dev->transport) return;
  virtio_device* transport = dev->transport;
  // A reset stops the device from touching the ring before it is freed.
  transport->ops->set_device_status(transport, 0);
  transport->ops->unmap_shared_buffer(transport, dev->ring_map);
  VirtioRingUninit(transport, &dev->ring);
  __builtin_memset(static_cast<void*>(dev), 0, sizeof *dev);
}

EFI_STATUS VirtioGetMediaInfo(virtio_blk_dev* dev, EFI_LBA* last_block, UINT32* block_size) {
  if (!dev || !last_block || !block_size) return EFI_INVALID_PARAMETER;
  if (!dev->transport || dev->block_size == 0) return EFI_NOT_READY;
  *last_block = dev->last_block;
  *block_size = dev->block_size;
  return EFI_SUCCESS;
}

// Needs a dev that is set up, since it divides by block_size. The checks run in a fixed order:
// size, range, then write protection.
EFI_STATUS VerifyReadWriteRequest(const virtio_blk_dev* dev, EFI_LBA lba, UINTN size, bool write) {
  if (size == 0 || size > VIRTIO_BLK_MAX_REQUEST || size % dev->block_size != 0)
    return EFI_BAD_BUFFER_SIZE;
  UINTN blocks = size / dev->block_size;
  // Compares blocks - 1 with the room left after lba, because lba + blocks could overflow. With
  // last_block 99 and lba 98, two blocks pass (1 > 1 is false) and three fail (2 > 1).
  if (lba > dev->last_block || blocks - 1 > dev->last_block - lba) return EFI_INVALID_PARAMETER;
  if (write && dev->read_only) return EFI_WRITE_PROTECTED;
  return EFI_SUCCESS;
}

// Builds a chain of header, optional data and status, sends it and waits for the result. It does
// not check the range or write protection; transfer does that first through
// VerifyReadWriteRequest.
EFI_STATUS SynchronousRequest(virtio_blk_dev* dev, EFI_LBA lba, UINTN size, void* buffer,
                              bool write) {
  VIRTIO_ASSERT(dev->block_size != 0 && dev->block_size % 512 == 0);
  VIRTIO_ASSERT(size % dev->block_size == 0 && size <= VIRTIO_BLK_MAX_REQUEST);
  VIRTIO_ASSERT(dev->ring.queue_size >= 3);
  virtio_device* t = dev->transport;
  const virtio_transport* ops = t->ops;

  // Header and status share one shared page.
  void* page = nullptr;
  EFI_STATUS status = ops->allocate_shared_pages(t, 1, &page);
  if (EFI_ERROR(status)) return status;
  virtio_blk_req* request = static_cast<virtio_blk_req*>(page);
  // The status byte directly follows the 16-byte header. It is volatile because the device changes
  // it behind the compiler's back.
  volatile UINT8* request_status = static_cast<UINT8*>(page) + sizeof(virtio_blk_req);
  request->type = write ? (size == 0 ? VIRTIO_BLK_T_FLUSH : VIRTIO_BLK_T_OUT) : VIRTIO_BLK_T_IN;
  request->reserved = 0;
  // The header counts in 512-byte sectors: lba 10 with 4096-byte blocks is sector 80. A flush has
  // no position and uses 0.
  request->sector = size == 0 && write ? 0 : lba * (dev->block_size / 512);
  *request_status = 0xFF;  // the device overwrites it

  UINT64 header_address = 0;
  UINT64 data_address = 0;
  UINT64 status_address = 0;
  // Null handles mark what has not been mapped. Each mapping is tried only if the one before
  // succeeded, and the clean-up at the end unmaps just the handles that were set.
  void* header_map = nullptr;
  void* data_map = nullptr;
  void* status_map = nullptr;
  UINTN bytes = sizeof(virtio_blk_req);
  status = ops->map_shared_buffer(t, VIRTIO_MAP_BUS_MASTER_READ, request, &bytes, &header_address,
                                  &header_map);
  if (!EFI_ERROR(status) && size > 0) {
    bytes = size;
    // Directions are seen from the device: for a disk write it reads the buffer, for a disk read
    // it writes to it.
    status =
        ops->map_shared_buffer(t, write ? VIRTIO_MAP_BUS_MASTER_READ : VIRTIO_MAP_BUS_MASTER_WRITE,
                               buffer, &bytes, &data_address, &data_map);
  }
  if (!EFI_ERROR(status)) {
    bytes = 1;
    status =
        ops->map_shared_buffer(t, VIRTIO_MAP_BUS_MASTER_WRITE, const_cast<UINT8*>(request_status),
                               &bytes, &status_address, &status_map);
  }

  // Device-readable descriptors must precede device-writable ones, hence header, data, status. The
  // data descriptor gets the WRITE flag only for a disk read; a flush leaves it out and sends two
  // descriptors.
  if (!EFI_ERROR(status)) {
    UINT16 head = VirtioPrepare(&dev->ring);
    VirtioAppendDesc(&dev->ring, header_address, sizeof(virtio_blk_req), VRING_DESC_F_NEXT);
    if (size > 0)
      VirtioAppendDesc(&dev->ring, data_address, static_cast<UINT32>(size),
                       static_cast<UINT16>(VRING_DESC_F_NEXT | (write ? 0 : VRING_DESC_F_WRITE)));
    VirtioAppendDesc(&dev->ring, status_address, 1, VRING_DESC_F_WRITE);
    UINT32 used = 0;
    status = VirtioFlush(t, 0, &dev->ring, head, &used);
    // A read that brought back less than asked leaves stale bytes in the buffer, whatever
    // its status says.
    bool short_read = !write && size > 0 && used < size;
    // The initial 0xFF differs from VIRTIO_BLK_S_OK, so a status byte the device never wrote
    // counts as a failure too.
    if (EFI_ERROR(status) || *request_status != VIRTIO_BLK_S_OK || short_read) {
      debug_flush_failure("SynchronousRequest");
      status = EFI_DEVICE_ERROR;
    }
  }

  // Reached on success and failure alike. The mappings go before the page that holds the header
  // and status.
  if (status_map) ops->unmap_shared_buffer(t, status_map);
  if (data_map) ops->unmap_shared_buffer(t, data_map);
  if (header_map) ops->unmap_shared_buffer(t, header_map);
  ops->free_shared_pages(t, 1, page);
  return status;
}

namespace {

// Shared body of block reads and writes. *done is zeroed before any check, so a rejected call
// reports 0 bytes.
EFI_STATUS transfer(virtio_blk_dev* dev, EFI_LBA lba, UINTN size, UINT8* buffer, bool write,
                    UINTN* done) {
  if (done) *done = 0;
  if (!dev || !dev->transport || !buffer) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = VerifyReadWriteRequest(dev, lba, size, write);
  if (EFI_ERROR(status)) return status;

  // The bounce buffer is no larger than the request needs and at most 4 MiB; the page count is
  // rounded up, so a 512-byte request still gets one page.
  UINTN bounce_size = size < VIRTIO_BLK_BOUNCE_SIZE ? size : VIRTIO_BLK_BOUNCE_SIZE;
  UINTN pages = (bounce_size + VIRTIO_PAGE_SIZE - 1) / VIRTIO_PAGE_SIZE;
  virtio_device* t = dev->transport;
  void* bounce = nullptr;
  status = t->ops->allocate_shared_pages(t, pages, &bounce);
  if (EFI_ERROR(status)) return status;

  UINTN offset = 0;
  // offset counts the bytes finished so far. A 10 MiB transfer with 4096-byte blocks runs as
  // chunks of 4, 4 and 2 MiB at lba, lba + 1024 and lba + 2048.
  while (offset < size) {
    UINTN chunk = size - offset < bounce_size ? size - offset : bounce_size;
    EFI_LBA at = lba + offset / dev->block_size;
    if (write) __builtin_memcpy(bounce, buffer + offset, chunk);
    status = SynchronousRequest(dev, at, chunk, bounce, write);
    // Leaves before offset moves on, so *done covers completed chunks only: if the second 4 MiB
    // chunk fails, it reports 4 MiB. A failed read is not copied to the caller either.
    if (EFI_ERROR(status)) break;
    if (!write) __builtin_memcpy(buffer + offset, bounce, chunk);
    offset += chunk;
  }
  t->ops->free_shared_pages(t, pages, bounce);
  if (done) *done = offset;
  return status;
}

}  // namespace

EFI_STATUS VirtioBlkReadBlocks(virtio_blk_dev* dev, EFI_LBA lba, UINTN size, void* buffer,
                               UINTN* done) {
  return transfer(dev, lba, size, static_cast<UINT8*>(buffer), false, done);
}

EFI_STATUS VirtioBlkWriteBlocks(virtio_blk_dev* dev, EFI_LBA lba, UINTN size, const void* buffer,
                                UINTN* done) {
  // A write only reads the caller's buffer.
  return transfer(dev, lba, size, static_cast<UINT8*>(const_cast<void*>(buffer)), true, done);
}

namespace {

// Header, status and segments share one shared page: the header at 0, the status byte
// at 16, the segments from 64 on.
constexpr UINTN ZERO_SEGMENTS_OFFSET = 64;
// Caps the segments of one request by what fits in the page behind the header area.
constexpr UINT32 ZERO_SEGMENTS_PER_PAGE =
    (VIRTIO_PAGE_SIZE - ZERO_SEGMENTS_OFFSET) / sizeof(virtio_blk_discard_write_zeroes);

// One discard or write-zeroes request of the segments already in the page.
EFI_STATUS zero_request(virtio_blk_dev* dev, void* page, UINT32 segments) {
  virtio_device* t = dev->transport;
  const virtio_transport* ops = t->ops;
  UINT8* bytes_at = static_cast<UINT8*>(page);
  // Set again for every request, because zero_blocks reuses the page and the last answer would
  // otherwise still be there.
  volatile UINT8* request_status = bytes_at + sizeof(virtio_blk_req);
  *request_status = 0xFF;  // the device overwrites it

  UINT64 header_address = 0, segments_address = 0, status_address = 0;
  void* header_map = nullptr;
  void* segments_map = nullptr;
  void* status_map = nullptr;
  UINTN bytes = sizeof(virtio_blk_req);
  EFI_STATUS status = ops->map_shared_buffer(t, VIRTIO_MAP_BUS_MASTER_READ, bytes_at, &bytes,
                                             &header_address, &header_map);
  UINT32 segment_bytes = segments * static_cast<UINT32>(sizeof(virtio_blk_discard_write_zeroes));
  if (!EFI_ERROR(status)) {
    bytes = segment_bytes;
    status = ops->map_shared_buffer(t, VIRTIO_MAP_BUS_MASTER_READ, bytes_at + ZERO_SEGMENTS_OFFSET,
                                    &bytes, &segments_address, &segments_map);
  }
  if (!EFI_ERROR(status)) {
    bytes = 1;
    status =
        ops->map_shared_buffer(t, VIRTIO_MAP_BUS_MASTER_WRITE, const_cast<UINT8*>(request_status),
                               &bytes, &status_address, &status_map);
  }
  if (!EFI_ERROR(status)) {
    UINT16 head = VirtioPrepare(&dev->ring);
    VirtioAppendDesc(&dev->ring, header_address, sizeof(virtio_blk_req), VRING_DESC_F_NEXT);
    VirtioAppendDesc(&dev->ring, segments_address, segment_bytes, VRING_DESC_F_NEXT);
    VirtioAppendDesc(&dev->ring, status_address, 1, VRING_DESC_F_WRITE);
    // No used length is asked for: the device writes nothing here but the status byte.
    status = VirtioFlush(t, 0, &dev->ring, head, nullptr);
    // UNSUPP is told apart from a real failure and not logged, so that the caller can fall back to
    // writing zeros itself.
    if (!EFI_ERROR(status) && *request_status == VIRTIO_BLK_S_UNSUPP) {
      status = EFI_UNSUPPORTED;
    } else if (EFI_ERROR(status) || *request_status != VIRTIO_BLK_S_OK) {
      debug_flush_failure("ZeroRequest");
      status = EFI_DEVICE_ERROR;
    }
  }
  if (status_map) ops->unmap_shared_buffer(t, status_map);
  if (segments_map) ops->unmap_shared_buffer(t, segments_map);
  if (header_map) ops->unmap_shared_buffer(t, header_map);
  return status;
}

// Splits a block range into segments within the device's limits and sends as many requests as that
// takes. The feature check comes before the empty range, so a count of 0 on a device without the
// feature still gives EFI_UNSUPPORTED.
EFI_STATUS zero_blocks(virtio_blk_dev* dev, EFI_LBA lba, UINT64 count, bool discard) {
  if (!dev || !dev->transport) return EFI_INVALID_PARAMETER;
  const virtio_blk_zero_limits& limits = discard ? dev->discard : dev->write_zeroes;
  if (!limits.usable) return EFI_UNSUPPORTED;
  // Has to come before the range check, where count - 1 would wrap for 0.
  if (count == 0) return EFI_SUCCESS;
  if (lba > dev->last_block || count - 1 > dev->last_block - lba) return EFI_INVALID_PARAMETER;
  if (dev->read_only) return EFI_WRITE_PROTECTED;
  VIRTIO_ASSERT(dev->block_size != 0 && dev->block_size % 512 == 0);
  VIRTIO_ASSERT(dev->ring.queue_size >= 3);

  UINT64 per_block = dev->block_size / 512;
  // last_block < 2^64 / block size, so the sector numbers cannot overflow.
  UINT64 sector = lba * per_block;
  UINT64 left = count * per_block;
  // The smaller of the device's limit and the page's room. Both limits are nonzero when usable is
  // set, so every pass of the loops below makes progress.
  UINT32 segments_per_request =
      limits.max_segments < ZERO_SEGMENTS_PER_PAGE ? limits.max_segments : ZERO_SEGMENTS_PER_PAGE;
  // The unmap flag belongs to write-zeroes only; discard segments carry 0.
  UINT32 flags = !discard && limits.may_unmap ? VIRTIO_BLK_WRITE_ZEROES_FLAG_UNMAP : 0;

  virtio_device* t = dev->transport;
  void* page = nullptr;
  EFI_STATUS status = t->ops->allocate_shared_pages(t, 1, &page);
  if (EFI_ERROR(status)) return status;
  __builtin_memset(page, 0, VIRTIO_PAGE_SIZE);
  virtio_blk_req* request = static_cast<virtio_blk_req*>(page);
  // The header is written once and serves every request of this call; only the segments and the
  // status byte change between them.
  request->type = discard ? VIRTIO_BLK_T_DISCARD : VIRTIO_BLK_T_WRITE_ZEROES;
  request->reserved = 0;
  request->sector = 0;  // unused: the segments carry the ranges
  virtio_blk_discard_write_zeroes* segment = reinterpret_cast<virtio_blk_discard_write_zeroes*>(
      static_cast<UINT8*>(page) + ZERO_SEGMENTS_OFFSET);

  // 1000 blocks of 4096 bytes are 8000 sectors. With max_sectors 3000 they become segments of
  // 3000, 3000 and 2000; with max_segments 2 that takes two requests. The first failure ends the
  // loop, and ranges already sent are not undone.
  while (left > 0 && !EFI_ERROR(status)) {
    UINT32 used = 0;
    while (used < segments_per_request && left > 0) {
      UINT32 n = left < limits.max_sectors ? static_cast<UINT32>(left) : limits.max_sectors;
      segment[used].sector = sector;
      segment[used].num_sectors = n;
      segment[used].flags = flags;
      ++used;
      sector += n;
      left -= n;
    }
    status = zero_request(dev, page, used);
  }
  t->ops->free_shared_pages(t, 1, page);
  return status;
}

}  // namespace

EFI_STATUS VirtioBlkWriteZeroes(virtio_blk_dev* dev, EFI_LBA lba, UINT64 count) {
  return zero_blocks(dev, lba, count, false);
}

EFI_STATUS VirtioBlkDiscard(virtio_blk_dev* dev, EFI_LBA lba, UINT64 count) {
  return zero_blocks(dev, lba, count, true);
}

EFI_STATUS VirtioBlkFlush(virtio_blk_dev* dev) {
  if (!dev || !dev->transport) return EFI_INVALID_PARAMETER;
  if (!dev->flush_supported) return EFI_UNSUPPORTED;
  // A write of size 0 is how SynchronousRequest recognises a flush; the null buffer is never
  // mapped or read.
  return SynchronousRequest(dev, 0, 0, nullptr, true);
}

}  // namespace tessaro
