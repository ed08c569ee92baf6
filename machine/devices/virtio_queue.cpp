/*
 * Reads and writes the shared ring of a split virtqueue directly in guest memory. pop follows the
 * driver's available ring to a descriptor chain and copies it into a list of buffers; push_used
 * later publishes the finished chain in the used ring. last_avail_ and used_idx_ are the device's
 * own running positions, and both restart whenever the ring is placed.
 */
#include "machine/devices/virtio_queue.h"

#include <cstring>

namespace machine {

namespace {

// memcpy keeps these accesses valid for any alignment of the guest address.
uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

uint64_t align_page(uint64_t n) {
  // The mask works because PAGE_SIZE is a power of two: 294 becomes 4096, and 4096 stays 4096.
  return (n + virtio_queue::PAGE_SIZE - 1) & ~uint64_t(virtio_queue::PAGE_SIZE - 1);
}

}  // namespace

// Even writing the same page number again restarts both positions at 0, so the driver must start
// its ring indexes afresh as well.
void virtio_queue::set_pfn(uint32_t pfn) {
  pfn_ = pfn;
  last_avail_ = 0;
  used_idx_ = 0;
}

void virtio_queue::reset() { set_pfn(0); }

uint64_t virtio_queue::ring_bytes(uint16_t size) {
  // For 16 entries: 256 + 38 = 294 bytes, then 6 + 128 = 134 bytes; each part rounds up to 4096,
  // 8192 in total.
  uint64_t first = 16ull * size + 2 * (3ull + size);  // descriptors, avail ring + used_event
  uint64_t used = 2 * 3ull + 8ull * size;             // flags, idx, ring, avail_event
  return align_page(first) + align_page(used);
}

uint8_t* virtio_queue::desc_base() const {
  // Widened before the multiplication, since a 32-bit product would wrap from page 0x100000 on.
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pfn_) * PAGE_SIZE);
}
uint8_t* virtio_queue::avail_base() const { return desc_base() + 16ull * size_; }
uint8_t* virtio_queue::used_base() const {
  // Must round the same first part as ring_bytes does; for 16 entries the used ring starts at
  // 4096.
  return desc_base() + align_page(16ull * size_ + 2 * (3ull + size_));
}

virtio_queue::pop_result virtio_queue::pop(uint16_t* head, std::vector<virtio_buffer>* chain,
                                           std::string* error) {
  chain->clear();
  if (!ready()) {
    *error = "queue used before its address was set";
    return pop_result::error;
  }
  uint16_t avail_idx = load16(avail_base() + 2);
  // The 16-bit difference survives index wrap: avail_idx 2 with last_avail_ 65534 gives 4 pending.
  uint16_t pending = static_cast<uint16_t>(avail_idx - last_avail_);
  if (pending == 0) return pop_result::empty;
  if (pending > size_) {
    *error = "available index " + std::to_string(avail_idx) + " runs " + std::to_string(pending) +
             " entries ahead of a queue of " + std::to_string(size_);
    return pop_result::error;
  }
  // The slots follow two 16-bit fields, flags and index. With 16 entries, position 18 uses slot 2,
  // at byte 8.
  uint16_t index = load16(avail_base() + 4 + 2u * (last_avail_ % size_));
  if (index >= size_) {
    *error = "available ring names descriptor " + std::to_string(index) + " of a queue of " +
             std::to_string(size_);
    return pop_result::error;
  }
  *head = index;
  for (unsigned steps = 0;; ++steps) {
    // A chain without a loop visits at most size_ descriptors, so one step more proves a repeat.
    if (steps >= size_) {
      *error = "descriptor chain from " + std::to_string(*head) + " loops";
      return pop_result::error;
    }
    const uint8_t* d = desc_base() + 16ull * index;
    uint64_t address = load64(d);
    uint32_t length = load32(d + 8);
    uint16_t flags = load16(d + 12);
    uint16_t next = load16(d + 14);
    if (flags & DESC_F_INDIRECT) {
      *error = "indirect descriptor " + std::to_string(index) + " (not negotiated)";
      return pop_result::error;
    }
    // An empty buffer may have any address. The sum catches wrap: 0xFFFFFFFFFFFFF000 + 0x2000
    // comes out as 0x1000.
    if (length != 0 && (address == 0 || address + length < address)) {
      *error = "descriptor " + std::to_string(index) + " has an invalid address";
      return pop_result::error;
    }
    chain->push_back({address, length, (flags & DESC_F_WRITE) != 0});
    if (!(flags & DESC_F_NEXT)) break;
    // next is checked only when the NEXT flag gives it meaning.
    if (next >= size_) {
      *error = "descriptor " + std::to_string(index) + " links to descriptor " +
               std::to_string(next) + " of a queue of " + std::to_string(size_);
      return pop_result::error;
    }
    index = next;
  }
  // Moves only after the whole chain was accepted; on an error the entry is not consumed.
  ++last_avail_;
  return pop_result::chain;
}

void virtio_queue::push_used(uint16_t head, uint32_t written) {
  uint8_t* used = used_base();
  // Each element is 8 bytes, the head and then the length: with 16 entries, position 17 goes to
  // slot 1, at byte 12.
  uint8_t* element = used + 4 + 8u * (used_idx_ % size_);
  store32(element, head);
  store32(element + 4, written);
  ++used_idx_;
  // The element is complete before the index that publishes it moves.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  store16(used + 2, used_idx_);
}

}  // namespace machine
