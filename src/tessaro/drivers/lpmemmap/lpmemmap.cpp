// "lpmemmap": converts the runtime's memory ranges into a UEFI memory map (descriptors
// sorted by physical start) and serves page allocations from its conventional memory.
// Page 0 is never handed out.
#include "tessaro/drivers/lpmemmap/lpmemmap.h"

#include "tessaro/drivers/drivers.h"
#include "tessaro/tessaro.h"

namespace tessaro {
namespace {

// The map is one heap array in the shared state memmap, sorted and free of overlaps, and the page
// services work directly on it. Init builds it from the source's ranges, marks the program's own
// image as used, and only then replaces three boot services. An allocation takes the first
// conventional descriptor that fits and has carve split it; a free turns a descriptor back to
// conventional without joining it to its neighbours. Exit restores the saved services before it
// drops the map, so it must follow a successful init.
constexpr UINT64 PAGE_SIZE = 4096;
constexpr UINT64 PAGE_MASK = PAGE_SIZE - 1;
constexpr UINTN DESCRIPTOR_SIZE = sizeof(EFI_MEMORY_DESCRIPTOR);
static_assert(DESCRIPTOR_SIZE == 40, "UEFI memory descriptors are 40 bytes");

const lpmemmap_source RUNTIME_SOURCE = {rt::memory_ranges, rt::image_start, rt::heap_start,
                                        rt::image_end};
// The driver's state: the map built by lpmemmap_init from its source, and the services
// it replaced; lpmemmap_exit puts them back and clears it.
struct lpmemmap_state {
  // Kept as a pointer, not copied; build_map calls its four functions.
  const lpmemmap_source* source;
  EFI_MEMORY_DESCRIPTOR* map;
  UINTN map_count;
  EFI_GET_MEMORY_MAP previous_get_memory_map;
  EFI_ALLOCATE_PAGES previous_allocate_pages;
  EFI_FREE_PAGES previous_free_pages;
  // Saved at init because lpmemmap_get_memory_map is not given a system table to find it in.
  EFI_CALCULATE_CRC32 calculate_crc32;
};

lpmemmap_state memmap;

// UEFI types for runtime range types 1..5.
constexpr UINT32 RANGE_TYPES[] = {EfiConventionalMemory, EfiReservedMemoryType,
                                  EfiACPIReclaimMemory, EfiACPIMemoryNVS, EfiUnusableMemory};

// Clearing the pointer and count along with the memory allows repeated calls and makes the
// services see that there is no map.
void free_map() {
  rt::free(memmap.map);
  memmap.map = nullptr;
  memmap.map_count = 0;
}

// End (exclusive) of a descriptor; false when it does not fit below the top of the address
// space. The memmap.map only ever holds descriptors that fit.
bool descriptor_end(const EFI_MEMORY_DESCRIPTOR& d, UINT64* end) {
  UINT64 size;
  if (__builtin_mul_overflow(d.NumberOfPages, PAGE_SIZE, &size)) return false;
  return !__builtin_add_overflow(d.PhysicalStart, size, end);
}

EFI_MEMORY_DESCRIPTOR make_descriptor(UINT32 type, UINT64 start, UINT64 pages) {
  EFI_MEMORY_DESCRIPTOR d = {};
  d.Type = type;
  d.PhysicalStart = start;
  d.VirtualStart = start;
  d.NumberOfPages = pages;
  return d;
}

// Turns [start, end) of descriptor `index` into `type`, with conventional descriptors for
// what lies before and after it. The memmap.map is replaced in one step, so a failure leaves it
// unchanged.
EFI_STATUS carve(UINTN index, UINT64 start, UINT64 end, UINT32 type) {
  // A copy is needed because the entry may be overwritten in place, or its array freed, while the
  // old bounds are still in use.
  EFI_MEMORY_DESCRIPTOR old = memmap.map[index];
  UINT64 old_end = 0;
  if (!descriptor_end(old, &old_end)) return EFI_INVALID_PARAMETER;
  bool before = old.PhysicalStart < start;
  bool after = old_end > end;
  UINTN extra = (before ? 1 : 0) + (after ? 1 : 0);
  // A range that covers the whole descriptor adds no entries, so it is rewritten in place and
  // needs no memory.
  EFI_MEMORY_DESCRIPTOR* grown = memmap.map;
  if (extra != 0) {
    grown = static_cast<EFI_MEMORY_DESCRIPTOR*>(
        rt::malloc((memmap.map_count + extra) * DESCRIPTOR_SIZE));
    if (grown == nullptr) return EFI_OUT_OF_RESOURCES;
    CopyMem(grown, memmap.map, index * DESCRIPTOR_SIZE);
    // The entries after index move up by extra, leaving a gap of extra + 1 entries for the pieces
    // written below.
    CopyMem(grown + index + extra + 1, memmap.map + index + 1,
            (memmap.map_count - index - 1) * DESCRIPTOR_SIZE);
  }
  UINTN at = index;
  if (before) {
    grown[at++] = make_descriptor(EfiConventionalMemory, old.PhysicalStart,
                                  (start - old.PhysicalStart) / PAGE_SIZE);
  }
  grown[at++] = make_descriptor(type, start, (end - start) / PAGE_SIZE);
  if (after) grown[at] = make_descriptor(EfiConventionalMemory, end, (old_end - end) / PAGE_SIZE);
  if (grown != memmap.map) {
    // Pointers into the old array end here, so callers must not use one across a call to carve.
    rt::free(memmap.map);
    memmap.map = grown;
    memmap.map_count += extra;
  }
  return EFI_SUCCESS;
}

// Conventional memory of a descriptor that may be handed out: page 0 never is.
bool usable_range(const EFI_MEMORY_DESCRIPTOR& d, UINT64* start, UINT64* pages) {
  if (d.Type != EfiConventionalMemory) return false;
  *start = d.PhysicalStart;
  *pages = d.NumberOfPages;
  if (*start == 0) {
    if (*pages == 0) return false;
    *start = PAGE_SIZE;
    *pages -= 1;
  }
  return *pages != 0;
}

EFI_STATUS EFIAPI lpmemmap_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* buffer, UINTN* key,
                                          UINTN* descriptor_size, UINT32* descriptor_version) {
  // All five pointers are required, even when the call only asks for the size.
  if (size == nullptr || buffer == nullptr || key == nullptr || descriptor_size == nullptr ||
      descriptor_version == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (memmap.map == nullptr) return EFI_UNSUPPORTED;
  UINTN needed = memmap.map_count * DESCRIPTOR_SIZE;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The key is the CRC of the map's bytes, so it follows the map's content and needs no counter.
  // It is computed before any output is written, so a failure leaves the caller's values
  // untouched.
  UINT32 crc = 0;
  EFI_STATUS status = memmap.calculate_crc32 == nullptr
                          ? EFI_UNSUPPORTED
                          : memmap.calculate_crc32(memmap.map, needed, &crc);
  if (EFI_ERROR(status)) return status;
  CopyMem(buffer, memmap.map, needed);
  *size = needed;
  *key = crc;
  *descriptor_size = DESCRIPTOR_SIZE;
  *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI lpmemmap_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                          UINTN pages, EFI_PHYSICAL_ADDRESS* address) {
  UINT32 mtype = static_cast<UINT32>(memory_type);
  // Conventional memory is refused as a type because the pages would still count as free. Types
  // from 14 to 0x7FFFFFFF are refused too, while values from 0x80000000 up pass.
  if (static_cast<UINT32>(type) > AllocateAddress || address == nullptr || pages == 0 ||
      mtype == EfiConventionalMemory || (mtype >= 14 && mtype <= 0x7FFFFFFF)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 size;
  bool size_fits = !__builtin_mul_overflow(static_cast<UINT64>(pages), PAGE_SIZE, &size);
  UINT64 limit = ~static_cast<UINT64>(0);
  if (type == AllocateAddress) {
    if ((*address & PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
    UINT64 end;
    // The request must end below the top of the address space, or the chosen + size given to carve
    // would wrap.
    if (!size_fits || __builtin_add_overflow(*address, size, &end)) return EFI_NOT_FOUND;
  } else {
    if (type == AllocateMaxAddress) limit = *address;
    if (limit < PAGE_MASK) return EFI_NOT_FOUND;
    // Rounds down to the last byte of a whole page: 0x12345 becomes 0x11FFF. The test above leaves
    // at least 0x1000 here, so the subtraction cannot wrap.
    if ((limit & PAGE_MASK) != PAGE_MASK) limit = (limit - PAGE_SIZE) | PAGE_MASK;
    if (!size_fits) return EFI_NOT_FOUND;
  }
  for (UINTN i = 0; i < memmap.map_count; i++) {
    UINT64 start;
    UINT64 available;
    if (!usable_range(memmap.map[i], &start, &available)) continue;
    UINT64 chosen;
    if (type == AllocateAddress) {
      UINT64 usable_end = start + available * PAGE_SIZE;  // fits: the descriptor was checked
      // The address is compared with usable_end before the subtraction, which would otherwise
      // wrap. Address 0 fails the first test, since usable memory starts at 0x1000 or higher.
      if (*address < start || *address > usable_end || size > usable_end - *address) continue;
      chosen = *address;
    } else {
      if (available < pages) continue;
      if (start > limit || size > limit - start) continue;
      // The lowest usable address of the descriptor is taken; with the map sorted, the search runs
      // from low memory to high.
      chosen = start;
    }
    EFI_STATUS status = carve(i, chosen, chosen + size, mtype);
    // The caller's address is written only after carve succeeds, so it keeps its value on failure.
    if (EFI_ERROR(status)) return status == EFI_INVALID_PARAMETER ? EFI_NOT_FOUND : status;
    *address = chosen;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI lpmemmap_free_pages(EFI_PHYSICAL_ADDRESS address, UINTN pages) {
  (void)pages;  // the whole descriptor is freed
  if ((address & PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < memmap.map_count; i++) {
    UINT64 end;
    if (!descriptor_end(memmap.map[i], &end)) continue;
    // The address may be any page inside the descriptor, not just its start. The freed descriptor
    // stays separate, so a later request must still fit into one descriptor.
    if (memmap.map[i].PhysicalStart <= address && address < end) {
      memmap.map[i].Type = EfiConventionalMemory;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// An insertion sort in place, which needs no memory; build_map relies on the order to find
// overlaps by comparing neighbours.
void sort_map() {
  for (UINTN i = 1; i < memmap.map_count; i++) {
    EFI_MEMORY_DESCRIPTOR d = memmap.map[i];
    UINTN j = i;
    for (; j > 0 && memmap.map[j - 1].PhysicalStart > d.PhysicalStart; j--)
      memmap.map[j] = memmap.map[j - 1];
    memmap.map[j] = d;
  }
}

// A failure may leave a partly filled map behind, which lpmemmap_init_from frees.
EFI_STATUS build_map() {
  size_t count = 0;
  const rt::memory_range* ranges = memmap.source->memory_ranges(&count);
  if (ranges == nullptr || count == 0) return EFI_NOT_FOUND;
  UINTN bytes;
  if (__builtin_mul_overflow(static_cast<UINTN>(count), DESCRIPTOR_SIZE, &bytes)) {
    return EFI_OUT_OF_RESOURCES;
  }
  memmap.map = static_cast<EFI_MEMORY_DESCRIPTOR*>(rt::malloc(bytes));
  if (memmap.map == nullptr) return EFI_OUT_OF_RESOURCES;
  memmap.map_count = count;
  for (size_t i = 0; i < count; i++) {
    const rt::memory_range& r = ranges[i];
    if ((r.base & PAGE_MASK) != 0 || (r.size & PAGE_MASK) != 0) {
      rt::console_printf("tessaro: Memory ranges are not %d bytes aligned\n",
                         static_cast<int>(PAGE_SIZE));
      return EFI_INVALID_PARAMETER;
    }
    // Keeps the index into RANGE_TYPES between 0 and 4.
    if (r.type < 1 || r.type > 5) return EFI_NOT_FOUND;
    memmap.map[i] = make_descriptor(RANGE_TYPES[r.type - 1], r.base, r.size / PAGE_SIZE);
  }
  sort_map();
  for (UINTN i = 0; i < memmap.map_count; i++) {
    UINT64 end;
    // A range that runs past the end of the address space overlaps its start.
    bool fits = descriptor_end(memmap.map[i], &end);
    // Ranges that just touch are accepted, since an end equal to the next start is no overlap.
    if (!fits || (i + 1 < memmap.map_count && end > memmap.map[i + 1].PhysicalStart)) {
      rt::console_printf("tessaro: Memory ranges are overlapping\n");
      return EFI_INVALID_PARAMETER;
    }
  }
  // The image start is rounded down and the other two bounds up, so partly used pages count as
  // used: 0x100200 becomes 0x100000 and 0x123456 becomes 0x124000. The rounded heap start ends the
  // code and begins the data, leaving no gap.
  UINT64 image = memmap.source->image_start() & ~PAGE_MASK;
  UINT64 heap = (memmap.source->heap_start() + PAGE_MASK) & ~PAGE_MASK;
  UINT64 image_end = (memmap.source->image_end() + PAGE_MASK) & ~PAGE_MASK;
  EFI_STATUS status = memmap_mark_range(image, heap, EfiLoaderCode);
  if (EFI_ERROR(status)) return status;
  // The first mark left the memory after the code as a conventional descriptor of its own, and
  // this one splits that. An empty range on either call fails the init.
  return memmap_mark_range(heap, image_end, EfiLoaderData);
}

}  // namespace

// The range must lie within a single conventional descriptor, so marking the same range twice
// fails. Both bounds must be multiples of 4096, because carve's page counts drop a remainder.
EFI_STATUS memmap_mark_range(UINT64 start, UINT64 end, UINT32 type) {
  if (start >= end) return EFI_INVALID_PARAMETER;
  if (memmap.map == nullptr) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < memmap.map_count; i++) {
    UINT64 d_end;
    if (!descriptor_end(memmap.map[i], &d_end)) continue;
    if (memmap.map[i].PhysicalStart <= start && d_end >= end) {
      if (memmap.map[i].Type != EfiConventionalMemory) return EFI_INVALID_PARAMETER;
      return carve(i, start, end, type);
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS lpmemmap_init(EFI_SYSTEM_TABLE* system_table) {
  return lpmemmap_init_from(system_table, &RUNTIME_SOURCE);
}

EFI_STATUS lpmemmap_init_from(EFI_SYSTEM_TABLE* system_table, const lpmemmap_source* source) {
  if (system_table == nullptr || system_table->BootServices == nullptr || source == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  free_map();
  memmap.source = source;
  // The boot services are changed only after this succeeds, so a failed build leaves them as they
  // were.
  EFI_STATUS status = build_map();
  if (EFI_ERROR(status)) {
    free_map();
    return status;
  }
  EFI_BOOT_SERVICES* bs = system_table->BootServices;
  memmap.previous_get_memory_map = bs->GetMemoryMap;
  memmap.previous_allocate_pages = bs->AllocatePages;
  memmap.previous_free_pages = bs->FreePages;
  memmap.calculate_crc32 = bs->CalculateCrc32;
  bs->GetMemoryMap = lpmemmap_get_memory_map;
  bs->AllocatePages = lpmemmap_allocate_pages;
  bs->FreePages = lpmemmap_free_pages;
  // The table header carries a CRC over the table, function pointers included, so it must be
  // updated after they change.
  table_header_update_crc(&bs->Hdr);
  return EFI_SUCCESS;
}

EFI_STATUS lpmemmap_exit(EFI_SYSTEM_TABLE* system_table) {
  if (system_table == nullptr || system_table->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_BOOT_SERVICES* bs = system_table->BootServices;
  // All three go back: page services without a map would only answer EFI_NOT_FOUND.
  bs->GetMemoryMap = memmap.previous_get_memory_map;
  bs->AllocatePages = memmap.previous_allocate_pages;
  bs->FreePages = memmap.previous_free_pages;
  table_header_update_crc(&bs->Hdr);
  free_map();
  // Clearing the state comes last because the saved services and the map pointer are needed above.
  memmap = lpmemmap_state{};
  return EFI_SUCCESS;
}

}  // namespace tessaro
