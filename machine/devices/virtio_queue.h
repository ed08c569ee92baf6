// The device side of a legacy (virtio 0.9.5) split virtqueue, shared by the machine's
// virtio device models. The driver places the ring in guest memory at a page frame number;
// guest physical addresses are host pointers (identity mapped). The queue checks every
// rule a driver can break (indexes out of range, loops, indirect descriptors that were
// never negotiated, an available index that runs ahead by more than the queue size) and
// reports the first broken rule as text, so that the device can fail loudly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace machine {

// One buffer of a descriptor chain.
struct virtio_buffer {
  uint64_t address;
  uint32_t length;
  bool device_writable;
};

class virtio_queue {
 public:
  // Legacy layout constants.
  static constexpr uint32_t PAGE_SIZE = 4096;
  static constexpr uint16_t DESC_F_NEXT = 1;
  static constexpr uint16_t DESC_F_WRITE = 2;
  static constexpr uint16_t DESC_F_INDIRECT = 4;

  explicit virtio_queue(uint16_t size) : size_(size) {}

  uint16_t size() const { return size_; }
  uint32_t pfn() const { return pfn_; }
  // A page frame number of 0 stops the queue; any other value places the ring.
  void set_pfn(uint32_t pfn);
  void reset();
  bool ready() const { return pfn_ != 0; }

  // Bytes the ring occupies for a queue of `size` entries (descriptor table and available
  // ring, then the used ring on the next 4,096-byte boundary).
  static uint64_t ring_bytes(uint16_t size);

  enum class pop_result { empty, chain, error };
  // Takes the next chain the driver made available: its head and its buffers in order.
  // error: *error says which rule was broken; the queue is unusable until reset.
  pop_result pop(uint16_t* head, std::vector<virtio_buffer>* chain, std::string* error);
  // Returns a chain to the driver with the number of bytes written into it.
  void push_used(uint16_t head, uint32_t written);

 private:
  uint8_t* desc_base() const;
  uint8_t* avail_base() const;
  uint8_t* used_base() const;

  uint16_t size_;
  uint32_t pfn_ = 0;
  uint16_t last_avail_ = 0;
  uint16_t used_idx_ = 0;
};

}  // namespace machine
