/*
 * Lays out a split virtqueue in shared pages and runs one request at a time through it.
 * VirtioRingInit must come first, then VirtioRingMap gives the address for the device. Each
 * request goes through VirtioPrepare, one VirtioAppendDesc per buffer and VirtioFlush, which
 * publishes the chain and polls for its completion. The virtio_ring record carries the position in
 * the descriptor table and in the used ring between these calls.
 */
#include "tessaro/drivers/virtual_media/VirtioLib.h"

namespace tessaro {

namespace {

// The mask works because the page size is a power of two: 1 gives 4096, 4096 stays 4096 and 4097
// gives 8192.
UINTN align_page(UINTN n) { return (n + VIRTIO_PAGE_SIZE - 1) & ~UINTN(VIRTIO_PAGE_SIZE - 1); }

// For 256 entries this is 4096 + 518 = 4614 bytes.
UINTN first_part_bytes(UINT16 queue_size) {
  // descriptors; available flags, index, ring and used_event
  return 16 * UINTN(queue_size) + 2 * (3 + UINTN(queue_size));
}

}  // namespace

// For 256 entries the first part rounds from 4614 to 8192 and the used ring from 2054 to 4096, so
// the ring takes 12288 bytes, or 3 pages.
UINTN VirtioRingBytes(UINT16 queue_size) {
  return align_page(first_part_bytes(queue_size)) + align_page(6 + 8 * UINTN(queue_size));
}

EFI_STATUS VirtioRingInit(virtio_device* dev, UINT16 queue_size, virtio_ring* ring) {
  if (!dev || !ring || queue_size == 0) return EFI_INVALID_PARAMETER;
  UINTN bytes = VirtioRingBytes(queue_size);
  void* base = nullptr;
  EFI_STATUS status = dev->ops->allocate_shared_pages(dev, bytes / VIRTIO_PAGE_SIZE, &base);
  if (EFI_ERROR(status)) return status;
  // Both shared indexes must start at 0 to agree with last_used.
  __builtin_memset(base, 0, bytes);
  UINT8* p = static_cast<UINT8*>(base);
  ring->base = base;
  ring->pages = bytes / VIRTIO_PAGE_SIZE;
  ring->queue_size = queue_size;
  ring->desc = reinterpret_cast<volatile virtio_desc*>(p);
  UINT8* avail = p + 16 * UINTN(queue_size);
  ring->avail_flags = reinterpret_cast<volatile UINT16*>(avail);
  ring->avail_idx = reinterpret_cast<volatile UINT16*>(avail + 2);
  ring->avail_ring = reinterpret_cast<volatile UINT16*>(avail + 4);
  // The legacy device gets only the ring's page number and works out this position itself, so the
  // rounding must match its own: byte 8192 for 256 entries.
  UINT8* used = p + align_page(first_part_bytes(queue_size));
  ring->used_flags = reinterpret_cast<volatile UINT16*>(used);
  ring->used_idx = reinterpret_cast<volatile UINT16*>(used + 2);
  ring->used_ring = reinterpret_cast<volatile virtio_used_elem*>(used + 4);
  ring->next_desc = 0;
  ring->last_used = 0;
  // No interrupts: completion is found by polling.
  *ring->avail_flags = 1;
  return EFI_SUCCESS;
}

void VirtioRingUninit(virtio_device* dev, virtio_ring* ring) {
  if (!dev || !ring || !ring->base) return;
  dev->ops->free_shared_pages(dev, ring->pages, ring->base);
  // Clearing base makes a second call return early.
  __builtin_memset(static_cast<void*>(ring), 0, sizeof *ring);
}

EFI_STATUS VirtioRingMap(virtio_device* dev, virtio_ring* ring, UINT64* device_address,
                         void** mapping) {
  if (!dev || !ring || !ring->base || !device_address || !mapping) return EFI_INVALID_PARAMETER;
  UINTN bytes = ring->pages * VIRTIO_PAGE_SIZE;
  EFI_STATUS status = dev->ops->map_shared_buffer(dev, VIRTIO_MAP_COMMON_BUFFER, ring->base, &bytes,
                                                  device_address, mapping);
  if (EFI_ERROR(status)) return status;
  // The device needs the whole ring, so a shorter mapping is undone and refused.
  if (bytes != ring->pages * VIRTIO_PAGE_SIZE) {
    dev->ops->unmap_shared_buffer(dev, *mapping);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

UINT16 VirtioPrepare(virtio_ring* ring) {
  // One request is outstanding at a time, so every chain starts at descriptor 0.
  ring->next_desc = 0;
  return 0;
}

void VirtioAppendDesc(virtio_ring* ring, UINT64 device_address, UINT32 length, UINT16 flags) {
  VIRTIO_ASSERT(ring->next_desc < ring->queue_size);
  volatile virtio_desc* d = &ring->desc[ring->next_desc];
  d->address = device_address;
  d->length = length;
  d->flags = flags;
  // Filled in for the last buffer too, where the missing VRING_DESC_F_NEXT ends the chain.
  d->next = static_cast<UINT16>((ring->next_desc + 1) % ring->queue_size);
  ++ring->next_desc;
}

EFI_STATUS VirtioFlush(virtio_device* dev, UINT16 queue_index, virtio_ring* ring, UINT16 head,
                       UINT32* used_length) {
  if (!dev || !ring || !ring->base) return EFI_INVALID_PARAMETER;
  // The index runs freely through 16 bits and only the slot is reduced: with 256 entries, index
  // 257 uses slot 1.
  UINT16 index = *ring->avail_idx;
  ring->avail_ring[index % ring->queue_size] = head;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the entry before the index that publishes it
  UINT16 next = static_cast<UINT16>(index + 1);
  *ring->avail_idx = next;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the index before the notify
  EFI_STATUS status = dev->ops->notify_queue(dev, queue_index);
  if (EFI_ERROR(status)) return status;

  UINT32 wait = 1;
  UINT64 waited = 0;
  for (;;) {
    rt::udelay(wait);
    waited += wait;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // Tested before the device status, so a finished request counts even if the device reports a
    // fault.
    if (*ring->used_idx == next) break;
    UINT8 device_status = 0;
    if (!EFI_ERROR(dev->ops->get_device_status(dev, &device_status)) &&
        (device_status & (VSTAT_NEEDS_RESET | VSTAT_FAILED)))
      return EFI_DEVICE_ERROR;
    // Counts the requested delays, not clock time.
    if (waited >= VIRTIO_FLUSH_TIMEOUT_US) return EFI_TIMEOUT;
    if (wait < 1024) wait *= 2;
  }
  __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the used element after its index
  volatile virtio_used_elem* elem = &ring->used_ring[ring->last_used % ring->queue_size];
  ++ring->last_used;
  VIRTIO_ASSERT(elem->id == head);
  if (used_length) *used_length = elem->length;
  return EFI_SUCCESS;
}

}  // namespace tessaro
