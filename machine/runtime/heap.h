// A first-fit allocator with coalescing over a caller-supplied area. The runtime kit's
// heap (rt::malloc/rt::memalign/rt::free) is one of these over a static area in .bss;
// tests build their own over small areas.
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine {

class heap_allocator {
 public:
  // Takes over [base, base + size); base is rounded up and size down to 16 bytes.
  void init(void* base, size_t size);
  bool initialised() const { return end_ != 0; }
  // Null when size is 0, the alignment is not a power of two or nothing fits. Blocks of
  // LARGE_BLOCK bytes or more are carved from the top of the highest free block that holds
  // them, smaller ones first fit from the bottom, so that a large buffer freed again leaves
  // one whole hole that small allocations made meanwhile have not split.
  void* allocate(size_t alignment, size_t size);
  static constexpr size_t LARGE_BLOCK = size_t(1) << 20;
  // Null is ignored; a pointer this heap did not hand out (or one freed twice) is a fault
  // of the caller and aborts the program with a message.
  void release(void* pointer);
  // Bytes in free blocks and the largest free block (for tests and diagnostics).
  size_t free_bytes() const;
  size_t largest_free_block() const;
  uintptr_t begin() const { return begin_; }
  uintptr_t end() const { return end_; }

 private:
  struct free_block {
    size_t size;  // of the whole block, header included
    free_block* next;
  };
  void insert_free(uintptr_t start, size_t size);
  void* allocate_high(size_t alignment, size_t need, size_t size);
  // Writes the header of the block [used_start, used_end) whose caller's bytes are
  // [p, p + size), and returns p.
  void* hand_out(uintptr_t used_start, uintptr_t used_end, uintptr_t p, size_t size);

  uintptr_t begin_ = 0;
  uintptr_t end_ = 0;
  free_block* free_list_ = nullptr;  // ordered by address
};

// The runtime kit's heap over its static area (initialised on first use).
heap_allocator& runtime_heap();
// Bounds of the static heap area.
uintptr_t runtime_heap_area_start();
uintptr_t runtime_heap_area_end();
// The 1 MiB boot stack that follows the heap in .bss.
void* boot_stack_base();
size_t boot_stack_size();

}  // namespace machine
