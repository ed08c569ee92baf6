// Split virtqueues in the legacy layout, shared by the virtio block and RPMB drivers:
// the ring's memory, descriptor chains and the synchronous flush of one request.
#pragma once

#include "efi/efi.h"
#include "runtime/runtime.h"
#include "tessaro/drivers/virtual_media/VirtioPciDevice.h"

// Broken internal invariants stop the machine.
#define VIRTIO_ASSERT(condition)                                                            \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      rt::console_printf("assertion failed in file %s, function %s(), line %d\n", __FILE__, \
                         __func__, __LINE__);                                               \
      rt::halt();                                                                           \
    }                                                                                       \
  } while (0)

namespace tessaro {

// Descriptor flags.
inline constexpr UINT16 VRING_DESC_F_NEXT = 1;
inline constexpr UINT16 VRING_DESC_F_WRITE = 2;

struct virtio_desc {
  UINT64 address;
  UINT32 length;
  UINT16 flags;
  UINT16 next;
};
static_assert(sizeof(virtio_desc) == 16);

struct virtio_used_elem {
  UINT32 id;
  UINT32 length;
};

// A split virtqueue: descriptor table, available ring, used ring on the next 4,096-byte
// boundary, all in one block of shared pages.
struct virtio_ring {
  void* base;
  UINTN pages;
  UINT16 queue_size;
  volatile virtio_desc* desc;
  volatile UINT16* avail_flags;
  volatile UINT16* avail_idx;
  volatile UINT16* avail_ring;
  volatile UINT16* used_flags;
  volatile UINT16* used_idx;
  volatile virtio_used_elem* used_ring;
  UINT16 next_desc;  // index of the next free descriptor of the request being built
  UINT16 last_used;  // used index seen last
};

// Bytes of the ring of a queue of queue_size entries.
UINTN VirtioRingBytes(UINT16 queue_size);
// Allocates the ring (shared pages) for queue_size entries and zeroes it.
// EFI_INVALID_PARAMETER: null arguments or a queue size of 0; EFI_OUT_OF_RESOURCES.
EFI_STATUS VirtioRingInit(virtio_device* dev, UINT16 queue_size, virtio_ring* ring);
void VirtioRingUninit(virtio_device* dev, virtio_ring* ring);
// Maps the ring for the device; *device_address is what goes into the queue address.
EFI_STATUS VirtioRingMap(virtio_device* dev, virtio_ring* ring, UINT64* device_address,
                         void** mapping);

// Starts a request's descriptor chain; returns its head descriptor.
UINT16 VirtioPrepare(virtio_ring* ring);
// Appends one buffer to the chain; flags carry VRING_DESC_F_NEXT when more follow.
void VirtioAppendDesc(virtio_ring* ring, UINT64 device_address, UINT32 length, UINT16 flags);

// Longest wait for one request before VirtioFlush gives up (microseconds).
inline constexpr UINT64 VIRTIO_FLUSH_TIMEOUT_US = 30ull * 1000 * 1000;

// Makes the chain at head available, notifies queue_index and polls until the device
// has used it (1 us before the first poll, doubling up to 1,024 us). *used_length
// (optional) receives the bytes the device wrote. EFI_DEVICE_ERROR when the device
// reports that it needs a reset; EFI_TIMEOUT when it does not answer within
// VIRTIO_FLUSH_TIMEOUT_US.
EFI_STATUS VirtioFlush(virtio_device* dev, UINT16 queue_index, virtio_ring* ring, UINT16 head,
                       UINT32* used_length);

}  // namespace tessaro
