#include "machine/runtime/heap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/runtime.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace machine {

namespace {

// Under AddressSanitizer the heap tells it which bytes are handed out: everything else
// (free space, block headers, the slack behind a request) is poisoned, so that the
// target code's pool memory is checked for overflows and use after free like memory
// from the host's allocator. The allocator's own bookkeeping keeps the header of every
// free block readable.
#if defined(__SANITIZE_ADDRESS__)
void poison(uintptr_t at, size_t size) {
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(at), size);
}
void unpoison(uintptr_t at, size_t size) {
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(at), size);
}
#else
void poison(uintptr_t, size_t) {}
void unpoison(uintptr_t, size_t) {}
#endif

constexpr size_t GRANULE = 16;
constexpr size_t MIN_BLOCK = 32;
// Marks the header in front of a block in use. Its low nibble is not zero, so the size
// field of a free block (a multiple of 16) that overlays it can never read as a match.
constexpr uint32_t USED_MAGIC = 0xA110C8EDu;

struct used_header {
  uint32_t magic;
  uint32_t offset;  // from the block start to the pointer handed out
  uint64_t size;    // of the whole block
};
static_assert(sizeof(used_header) == GRANULE);

uintptr_t align_up(uintptr_t v, size_t a) { return (v + a - 1) & ~uintptr_t(a - 1); }

[[noreturn]] void heap_fault(const char* what, const void* pointer) {
  std::fprintf(stderr, "vantorel-vm: heap: %s %p\n", what, pointer);
  std::abort();
}

}  // namespace

void heap_allocator::init(void* base, size_t size) {
  uintptr_t b = align_up(reinterpret_cast<uintptr_t>(base), GRANULE);
  uintptr_t e = (reinterpret_cast<uintptr_t>(base) + size) & ~uintptr_t(GRANULE - 1);
  begin_ = b;
  end_ = e > b ? e : b;
  free_list_ = nullptr;
  poison(begin_, end_ - begin_);
  if (end_ - begin_ >= MIN_BLOCK) {
    unpoison(begin_, sizeof(free_block));
    free_list_ = reinterpret_cast<free_block*>(begin_);
    free_list_->size = end_ - begin_;
    free_list_->next = nullptr;
  }
}

void* heap_allocator::allocate(size_t alignment, size_t size) {
  if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  if (alignment < GRANULE) alignment = GRANULE;
  size_t area = end_ - begin_;
  if (size > area || alignment > area) return nullptr;
  size_t need = align_up(size, GRANULE);
  if (need >= LARGE_BLOCK) return allocate_high(alignment, need, size);

  free_block** link = &free_list_;
  for (free_block* b = free_list_; b; link = &b->next, b = b->next) {
    uintptr_t start = reinterpret_cast<uintptr_t>(b);
    uintptr_t block_end = start + b->size;
    uintptr_t p = align_up(start + sizeof(used_header), alignment);
    if (p > block_end || block_end - p < need) continue;
    uintptr_t used_start = start;
    // A leading gap big enough to be a block of its own stays free.
    if (p - sizeof(used_header) - start >= MIN_BLOCK) {
      used_start = p - sizeof(used_header);
      b->size = used_start - start;
      link = &b->next;
    } else {
      *link = b->next;  // the whole block leaves the free list
    }
    uintptr_t used_end = p + need;
    if (block_end - used_end >= MIN_BLOCK) {
      unpoison(used_end, sizeof(free_block));
      free_block* rest = reinterpret_cast<free_block*>(used_end);
      rest->size = block_end - used_end;
      rest->next = *link;
      *link = rest;
    } else {
      used_end = block_end;
    }
    return hand_out(used_start, used_end, p, size);
  }
  return nullptr;
}

void* heap_allocator::hand_out(uintptr_t used_start, uintptr_t used_end, uintptr_t p, size_t size) {
  used_header* h = reinterpret_cast<used_header*>(p - sizeof(used_header));
  unpoison(p - sizeof(used_header), sizeof(used_header));
  h->magic = USED_MAGIC;
  h->offset = uint32_t(p - used_start);
  h->size = used_end - used_start;
  poison(used_start, used_end - used_start);
  unpoison(p, size);
  return reinterpret_cast<void*>(p);
}

void* heap_allocator::allocate_high(size_t alignment, size_t need, size_t size) {
  // The free list is ordered by address: the last block that holds the request wins.
  free_block** best_link = nullptr;
  uintptr_t best_p = 0;
  free_block** link = &free_list_;
  for (free_block* b = free_list_; b; link = &b->next, b = b->next) {
    uintptr_t start = reinterpret_cast<uintptr_t>(b);
    uintptr_t block_end = start + b->size;
    if (b->size < need + sizeof(used_header)) continue;
    uintptr_t p = (block_end - need) & ~uintptr_t(alignment - 1);
    if (p < start + sizeof(used_header)) continue;
    best_link = link;
    best_p = p;
  }
  if (!best_link) return nullptr;

  free_block* b = *best_link;
  uintptr_t start = reinterpret_cast<uintptr_t>(b);
  uintptr_t block_end = start + b->size;
  uintptr_t used_start = best_p - sizeof(used_header);
  uintptr_t used_end = best_p + need;
  // A trailing gap left by the alignment stays free only if it can be a block of its own.
  bool tail_free = block_end - used_end >= MIN_BLOCK;
  if (!tail_free) used_end = block_end;
  free_block* after = b->next;
  if (used_start - start >= MIN_BLOCK) {
    b->size = used_start - start;  // the rest below stays where it is in the list
    best_link = &b->next;
  } else {
    used_start = start;
    *best_link = after;  // the whole block leaves the free list
  }
  if (tail_free) {
    unpoison(used_end, sizeof(free_block));
    free_block* rest = reinterpret_cast<free_block*>(used_end);
    rest->size = block_end - used_end;
    rest->next = after;
    *best_link = rest;
  }
  return hand_out(used_start, used_end, best_p, size);
}

void heap_allocator::release(void* pointer) {
  if (!pointer) return;
  uintptr_t p = reinterpret_cast<uintptr_t>(pointer);
  if (p < begin_ + sizeof(used_header) || p >= end_ || (p & (GRANULE - 1)) != 0) {
    heap_fault("free of a pointer outside the heap:", pointer);
  }
  used_header* h = reinterpret_cast<used_header*>(p - sizeof(used_header));
  // The header of a block in use is poisoned; the check reads it whatever it holds.
  unpoison(p - sizeof(used_header), sizeof(used_header));
  if (h->magic != USED_MAGIC || h->offset > p - begin_ || h->size > end_ - (p - h->offset)) {
    poison(p - sizeof(used_header), sizeof(used_header));
    heap_fault("free of a block not in use:", pointer);
  }
  uintptr_t start = p - h->offset;
  size_t size = h->size;
  h->magic = 0;
  poison(start, size);
  insert_free(start, size);
}

void heap_allocator::insert_free(uintptr_t start, size_t size) {
  free_block* prev = nullptr;
  free_block* next = free_list_;
  while (next && reinterpret_cast<uintptr_t>(next) < start) {
    prev = next;
    next = next->next;
  }
  unpoison(start, sizeof(free_block));
  free_block* b = reinterpret_cast<free_block*>(start);
  b->size = size;
  b->next = next;
  if (next && start + size == reinterpret_cast<uintptr_t>(next)) {
    b->size += next->size;
    b->next = next->next;
    poison(reinterpret_cast<uintptr_t>(next), sizeof(free_block));
  }
  if (prev && reinterpret_cast<uintptr_t>(prev) + prev->size == start) {
    prev->size += b->size;
    prev->next = b->next;
    poison(start, sizeof(free_block));
    return;
  }
  if (prev) {
    prev->next = b;
  } else {
    free_list_ = b;
  }
}

size_t heap_allocator::free_bytes() const {
  size_t total = 0;
  for (free_block* b = free_list_; b; b = b->next) total += b->size;
  return total;
}

size_t heap_allocator::largest_free_block() const {
  size_t best = 0;
  for (free_block* b = free_list_; b; b = b->next) best = b->size > best ? b->size : best;
  return best;
}

// ---- the runtime kit's heap ----

namespace {

constexpr size_t HEAP_SIZE = size_t(120) << 20;
constexpr size_t STACK_SIZE = size_t(1) << 20;

// The heap and the boot stack, together at the end of the program's zero-initialised
// data: the large-data .lbss section, which the default link places after all of .bss,
// so that the stack ends at the end of the memory image.
struct memory_tail {
  alignas(4096) unsigned char heap[HEAP_SIZE];
  alignas(4096) unsigned char stack[STACK_SIZE];
};
__attribute__((section(".lbss.vantorel_tail"))) memory_tail tail;

heap_allocator the_heap;

}  // namespace

heap_allocator& runtime_heap() {
  if (!the_heap.initialised()) the_heap.init(tail.heap, sizeof(tail.heap));
  return the_heap;
}
uintptr_t runtime_heap_area_start() { return reinterpret_cast<uintptr_t>(tail.heap); }
uintptr_t runtime_heap_area_end() { return reinterpret_cast<uintptr_t>(tail.heap) + HEAP_SIZE; }
void* boot_stack_base() { return tail.stack; }
size_t boot_stack_size() { return STACK_SIZE; }

}  // namespace machine

namespace rt {

void* malloc(size_t size) { return machine::runtime_heap().allocate(16, size); }
void* memalign(size_t alignment, size_t size) {
  return machine::runtime_heap().allocate(alignment, size);
}
void free(void* pointer) { machine::runtime_heap().release(pointer); }
uintptr_t heap_start() { return machine::runtime_heap_area_start(); }
uintptr_t heap_end() { return machine::runtime_heap_area_end(); }

}  // namespace rt
