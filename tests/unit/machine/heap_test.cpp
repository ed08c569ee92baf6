#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "machine/runtime/heap.h"
#include "runtime/runtime.h"

namespace {

using machine::heap_allocator;

// The area starts on a 64 KiB boundary, so that what a test expects of a 64 KiB-aligned
// block (the gap in front of it) does not depend on where the linker put the area.
struct area_heap {
  alignas(65536) static inline unsigned char area[1 << 20];
  heap_allocator heap;
  area_heap() { heap.init(area, sizeof(area)); }
};

TEST(HeapAllocator, ReturnsAlignedDisjointBlocks) {
  struct alloc_case {
    size_t alignment;
    size_t size;
  };
  const alloc_case cases[] = {{1, 1},     {16, 15},     {16, 16},  {32, 33}, {64, 1},
                              {256, 100}, {4096, 4096}, {8192, 1}, {4096, 3}};
  area_heap h;
  std::vector<std::pair<uintptr_t, size_t>> got;
  for (const alloc_case& c : cases) {
    void* p = h.heap.allocate(c.alignment, c.size);
    ASSERT_NE(p, nullptr) << "alignment " << c.alignment << " size " << c.size;
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    EXPECT_EQ(a % std::max<size_t>(c.alignment, 16), 0u) << "alignment " << c.alignment;
    EXPECT_GE(a, h.heap.begin());
    EXPECT_LE(a + c.size, h.heap.end());
    std::memset(p, 0xA5, c.size);
    got.push_back({a, c.size});
  }
  for (size_t i = 0; i < got.size(); ++i) {
    for (size_t k = i + 1; k < got.size(); ++k) {
      bool disjoint = got[i].first + got[i].second <= got[k].first ||
                      got[k].first + got[k].second <= got[i].first;
      EXPECT_TRUE(disjoint) << i << " and " << k << " overlap";
    }
  }
}

// Under AddressSanitizer only the bytes handed out may be touched: a read past a block,
// of its header or of a freed block is reported.
TEST(HeapAllocator, SanitizerSeesOnlyTheBytesHandedOut) {
#if defined(__SANITIZE_ADDRESS__)
  struct misuse {
    const char* name;
    ptrdiff_t at;  // from the pointer handed out
    bool freed;
  };
  const misuse cases[] = {
      {"past the end", 24, false}, {"header", -4, false}, {"after free", 0, true}};
  for (const misuse& m : cases) {
    SCOPED_TRACE(m.name);
    EXPECT_DEATH(
        {
          area_heap h;
          auto* p = static_cast<volatile unsigned char*>(h.heap.allocate(16, 24));
          p[23] = 1;  // the last byte asked for is fine
          if (m.freed) h.heap.release(const_cast<unsigned char*>(p));
          p[m.at] = 2;
        },
        "AddressSanitizer: use-after-poison");
  }
#else
  GTEST_SKIP() << "built without AddressSanitizer";
#endif
}

TEST(HeapAllocator, RefusesZeroSizeBadAlignmentAndOversize) {
  area_heap h;
  EXPECT_EQ(h.heap.allocate(16, 0), nullptr);
  EXPECT_EQ(h.heap.allocate(24, 16), nullptr);
  EXPECT_EQ(h.heap.allocate(0, 16), nullptr);
  EXPECT_EQ(h.heap.allocate(16, sizeof(area_heap::area)), nullptr);
  EXPECT_EQ(h.heap.allocate(16, SIZE_MAX), nullptr);
  EXPECT_EQ(h.heap.allocate(size_t(1) << 40, 16), nullptr);
}

TEST(HeapAllocator, ExhaustionAndFullRecovery) {
  area_heap h;
  const size_t whole = h.heap.free_bytes();
  std::vector<void*> blocks;
  for (;;) {
    void* p = h.heap.allocate(16, 1000);
    if (!p) break;
    blocks.push_back(p);
  }
  ASSERT_GT(blocks.size(), 900u);
  EXPECT_LT(h.heap.largest_free_block(), 1000u + 16);
  // Free every other block: no single free block may exceed one allocation.
  for (size_t i = 0; i < blocks.size(); i += 2) h.heap.release(blocks[i]);
  EXPECT_EQ(h.heap.allocate(16, 3000), nullptr);
  for (size_t i = 1; i < blocks.size(); i += 2) h.heap.release(blocks[i]);
  EXPECT_EQ(h.heap.free_bytes(), whole);
  EXPECT_EQ(h.heap.largest_free_block(), whole);
  EXPECT_NE(h.heap.allocate(16, whole - 16), nullptr);
}

// Freeing three neighbours in any order coalesces them into one block again.
TEST(HeapAllocator, CoalescesInAnyFreeOrder) {
  const int orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (const auto& order : orders) {
    area_heap h;
    const size_t whole = h.heap.free_bytes();
    void* p[3];
    for (void*& q : p) q = h.heap.allocate(16, 5000);
    for (int k : order) h.heap.release(p[k]);
    EXPECT_EQ(h.heap.largest_free_block(), whole) << order[0] << order[1] << order[2];
  }
}

TEST(HeapAllocator, AlignedBlocksReturnTheirLeadingGap) {
  area_heap h;
  const size_t whole = h.heap.free_bytes();
  void* small = h.heap.allocate(16, 16);
  void* aligned = h.heap.allocate(65536, 100);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 65536, 0u);
  // The gap in front of the aligned block stays usable.
  void* filler = h.heap.allocate(16, 1024);
  ASSERT_NE(filler, nullptr);
  EXPECT_LT(reinterpret_cast<uintptr_t>(filler), reinterpret_cast<uintptr_t>(aligned));
  h.heap.release(aligned);
  h.heap.release(small);
  h.heap.release(filler);
  EXPECT_EQ(h.heap.largest_free_block(), whole);
}

// Large blocks come from the top, small ones from the bottom: a large buffer that is freed
// again (the fastboot download buffer) leaves one hole that the small allocations made
// meanwhile have not split, so a block of the same size fits in it again.
TEST(HeapAllocator, FreedLargeBlockLeavesOneWholeHole) {
  alignas(64) static unsigned char area[12 << 20];
  heap_allocator heap;
  heap.init(area, sizeof(area));
  const size_t whole = heap.free_bytes();
  const size_t big = 6 << 20;

  void* download = heap.allocate(16, big);
  ASSERT_NE(download, nullptr);
  void* copy = heap.allocate(16, 2 << 20);
  void* small = heap.allocate(16, 4096);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(small, nullptr);
  EXPECT_LT(reinterpret_cast<uintptr_t>(small), reinterpret_cast<uintptr_t>(copy));
  EXPECT_LT(reinterpret_cast<uintptr_t>(copy), reinterpret_cast<uintptr_t>(download));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(download) + big, heap.end());
  heap.release(download);

  void* more_small = heap.allocate(16, 4096);  // made before the large one comes back
  void* again = heap.allocate(16, big);
  ASSERT_NE(more_small, nullptr);
  ASSERT_NE(again, nullptr);
  std::memset(again, 0x5A, big);

  // Aligned large blocks keep their alignment and stay inside the area.
  heap.release(again);
  void* aligned = heap.allocate(1 << 20, 3 << 20);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % (1 << 20), 0u);
  EXPECT_LE(reinterpret_cast<uintptr_t>(aligned) + (3 << 20), heap.end());

  for (void* p : {aligned, more_small, small, copy}) heap.release(p);
  EXPECT_EQ(heap.free_bytes(), whole);
  EXPECT_EQ(heap.largest_free_block(), whole);
}

TEST(HeapAllocatorDeathTest, BadFreesAbort) {
  area_heap h;
  void* p = h.heap.allocate(16, 64);
  h.heap.release(nullptr);  // ignored
  EXPECT_DEATH(h.heap.release(static_cast<char*>(p) + 16), "not in use");
  int outside;
  EXPECT_DEATH(h.heap.release(&outside), "outside the heap");
  h.heap.release(p);
  EXPECT_DEATH(h.heap.release(p), "not in use");
}

TEST(RuntimeHeap, BelowFourGiBInsideTheImage) {
  EXPECT_EQ(rt::malloc(0), nullptr);
  void* a = rt::malloc(100);
  void* b = rt::memalign(4096, 64 << 20);  // the download buffer's size class
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u);
  for (void* p : {a, b}) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    EXPECT_LT(v, uintptr_t(1) << 32);
    EXPECT_GE(v, rt::heap_start());
    EXPECT_LT(v, rt::heap_end());
  }
  EXPECT_EQ(rt::heap_end() - rt::heap_start(), size_t(120) << 20);
  EXPECT_LE(rt::image_start(), rt::heap_start());
  EXPECT_LE(rt::heap_end(), rt::image_end());
  EXPECT_LT(rt::image_end(), uintptr_t(1) << 32);
  // The 1 MiB boot stack follows the heap and ends the memory image.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(machine::boot_stack_base()), rt::heap_end());
  EXPECT_EQ(machine::boot_stack_size(), size_t(1) << 20);
  EXPECT_EQ(rt::heap_end() + machine::boot_stack_size(), rt::image_end());
  rt::free(b);
  rt::free(a);
  rt::free(nullptr);
}

}  // namespace
