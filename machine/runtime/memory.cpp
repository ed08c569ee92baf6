/*
 * Builds, once per process, the table of memory ranges the runtime layer sees: the low window
 * split into a reserved page and RAM, the program image, and one high window. The queries on the
 * extra RAM and the table run the setup themselves, so callers need no order of calls. A window
 * that fails to map leaves the other ranges in place.
 */
#include "machine/runtime/memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "machine/runtime/heap.h"
#include "runtime/runtime.h"

// Symbols supplied by the linker; only their addresses mean anything, not the bytes there.
extern "C" char __executable_start[];
extern "C" char _end[];

namespace machine {

namespace {

constexpr uint64_t HOST_PAGE = 4096;
constexpr size_t MAX_RANGES = 8;

rt::memory_range ranges[MAX_RANGES];
size_t range_count = 0;
bool set_up = false;
bool low_mapped = false;
bool high_mapped = false;
uint64_t high_base = 0;

uint64_t page_down(uint64_t v) { return v & ~(HOST_PAGE - 1); }
uint64_t page_up(uint64_t v) { return (v + HOST_PAGE - 1) & ~(HOST_PAGE - 1); }

// Both spans are half-open, so touching is no overlap: a window ending at 0x400000 is fine below
// an image starting there.
bool overlaps_image(uint64_t base, uint64_t size) {
  uint64_t a = page_down(reinterpret_cast<uintptr_t>(__executable_start));
  uint64_t b = page_up(reinterpret_cast<uintptr_t>(_end));
  return base < b && a < base + size;
}

bool map_window(uint64_t base, uint64_t size, bool quiet) {
  if (overlaps_image(base, size)) {
    if (!quiet) {
      std::fprintf(stderr, "vantorel-vm: guest RAM at 0x%llx collides with the program image\n",
                   static_cast<unsigned long long>(base));
    }
    return false;
  }
  void* want = reinterpret_cast<void*>(base);
  // MAP_FIXED_NOREPLACE makes the call fail where something is already mapped; plain MAP_FIXED
  // would silently replace it.
  void* got = mmap(want, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (got == MAP_FAILED || got != want) {
    if (got != MAP_FAILED) munmap(got, size);  // an old kernel ignored the fixed address
    if (quiet) return false;
    std::fprintf(stderr, "vantorel-vm: cannot map guest RAM at 0x%llx: %s\n",
                 static_cast<unsigned long long>(base), std::strerror(errno));
    return false;
  }
  return true;
}

// Empty ranges and those past MAX_RANGES are dropped silently; setup adds four at most.
void add_range(uint64_t base, uint64_t size, uint32_t type) {
  if (range_count < MAX_RANGES && size > 0) ranges[range_count++] = {base, size, type};
}

}  // namespace

size_t memory_setup() {
  if (set_up) return range_count;
  // Set before the work, so a window that failed is neither retried nor reported again.
  set_up = true;
  low_mapped = map_window(LOW_RAM_BASE, LOW_RAM_END - LOW_RAM_BASE, false);
  if (low_mapped) {
    add_range(DEV_SEC_INFO_ADDRESS, DEV_SEC_INFO_RESERVED, rt::RANGE_RESERVED);
    add_range(LOW_RAM_BASE + DEV_SEC_INFO_RESERVED,
              LOW_RAM_END - LOW_RAM_BASE - DEV_SEC_INFO_RESERVED, rt::RANGE_RAM);
  }
  add_range(page_down(rt::image_start()), page_up(rt::image_end()) - page_down(rt::image_start()),
            rt::RANGE_RAM);
  for (uint64_t base : HIGH_RAM_CANDIDATES) {
    if (map_window(base, HIGH_RAM_SIZE, true)) {
      high_mapped = true;
      high_base = base;
      break;
    }
  }
  if (high_mapped) {
    add_range(high_base, HIGH_RAM_SIZE, rt::RANGE_RAM);
  } else {
    std::fprintf(stderr, "vantorel-vm: no free place below 4 GiB for 512 MiB of guest RAM\n");
  }
  return range_count;
}

bool guest_ram_contains(uint64_t address, uint64_t size) {
  memory_setup();
  // Rejects a sum that wraps: 0xFFFFFFFFFFFFF000 + 0x2000 gives 0x1000, which would pass the upper
  // bounds below.
  if (address + size < address) return false;
  if (low_mapped && address >= LOW_RAM_BASE && address + size <= LOW_RAM_END) return true;
  return high_mapped && address >= high_base && address + size <= high_base + HIGH_RAM_SIZE;
}

uint64_t high_ram_base() {
  memory_setup();
  return high_mapped ? high_base : 0;
}

}  // namespace machine

namespace rt {

// Entries stand in the order they were added, not sorted by address; the caller gets the static
// table itself.
const memory_range* memory_ranges(size_t* count) {
  size_t n = machine::memory_setup();
  if (count) *count = n;
  return machine::ranges;
}

uintptr_t image_start() { return reinterpret_cast<uintptr_t>(__executable_start); }
uintptr_t image_end() { return reinterpret_cast<uintptr_t>(_end); }

}  // namespace rt
