// The Android start's memory: the firmware's memory map, pages above 1 MiB, the E820
// table and the zero page's memory and screen fields.
#include "libvantorel/android_private.h"

#include "libvantorel/log.h"
#include "libvantorel/text.h"

namespace android_detail {

namespace {

// Reads the firmware's memory map and derives from it both page placements and the zero page's
// memory fields. get_memory_map fills a memory_map; allocate_above_1mib searches one of its own,
// while fill_memory_fields passes the caller's to build_e820_table, which types ranges through
// efi_memory_type_to_e820. A map is a snapshot: later allocations change the firmware's map and
// make the key stale, so the one meant for ExitBootServices has to be fetched after them.
constexpr UINT64 ONE_MIB = 0x100000;
constexpr UINTN MEMORY_MAP_INITIAL = 1280;
constexpr UINTN MEMORY_MAP_GROWTH = 40;

// Steps by the firmware's descriptor size, which may be larger than the struct; plain array
// indexing would then read from the middle of a record.
const EFI_MEMORY_DESCRIPTOR* descriptor_at(const UINT8* map, UINTN descriptor_size, UINTN index) {
  return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map + index * descriptor_size);
}

}  // namespace

// Fetches the map. A map that already has a buffer is fetched into it without a new
// allocation (the retry after a failed ExitBootServices may not allocate).
EFI_STATUS get_memory_map(memory_map* map) {
  bool reuse = map->data != nullptr;
  if (!reuse) map->capacity = MEMORY_MAP_INITIAL;
  for (;;) {
    if (!map->data) {
      map->data = static_cast<UINT8*>(AllocatePool(map->capacity));
      if (!map->data) {
        log_error(W("Failed to allocate pool for memory map\n"));
        return EFI_OUT_OF_RESOURCES;
      }
    }
    // GetMemoryMap overwrites size with the bytes used or needed, so capacity keeps the buffer's
    // real length for the next try.
    UINTN size = map->capacity;
    EFI_STATUS status =
        BS->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->data), &map->key,
                         &map->descriptor_size, &map->descriptor_version);
    // A reused buffer that is too small is not grown; it falls through to the error below and
    // stays with the caller.
    if (status == EFI_BUFFER_TOO_SMALL && !reuse) {
      // Grow by a step, or at once to what the firmware asked for.
      UINTN grown = map->capacity + MEMORY_MAP_GROWTH;
      // From 1280, a request for 1300 gives 1320 and one for 6000 gives 6000. The new allocation
      // can itself lengthen the map, hence the loop.
      map->capacity = size > grown ? size : grown;
      FreePool(map->data);
      map->data = nullptr;
      continue;
    }
    if (EFI_ERROR(status)) {
      log_error(W("Failed to get memory map\n"));
      if (!reuse) map->release();
      return status;
    }
    // Later code divides by this size and steps by it, so a zero or short value must not get past
    // here.
    if (map->descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) {
      log_error(W("Failed to get memory map\n"));
      if (!reuse) map->release();
      return EFI_DEVICE_ERROR;
    }
    map->size = size;
    return EFI_SUCCESS;
  }
}

// Whole pages of loader data for size bytes at an address above 1 MiB aligned to
// alignment (a power of two): the first free range in map order that fits.
EFI_STATUS allocate_above_1mib(UINT64 size, UINT64 alignment, EFI_PHYSICAL_ADDRESS* out) {
  if (size == 0 || !out || alignment == 0 || (alignment & (alignment - 1)) != 0)
    return EFI_INVALID_PARAMETER;
  // AllocatePages takes page-aligned addresses only, so a smaller alignment is raised to 4096.
  if (alignment < PAGE) alignment = PAGE;
  memory_map map;
  EFI_STATUS status = get_memory_map(&map);
  if (EFI_ERROR(status)) return status;
  UINT64 pages = pages_of(size);
  UINT64 bytes = pages * PAGE;
  status = EFI_OUT_OF_RESOURCES;
  UINTN count = map.size / map.descriptor_size;
  for (UINTN i = 0; i < count; i++) {
    const EFI_MEMORY_DESCRIPTOR* d = descriptor_at(map.data, map.descriptor_size, i);
    UINT64 length = 0, end = 0;
    // A cheap first filter; a range with enough pages can still fail below, once the part under 1
    // MiB and the alignment gap are taken off.
    if (d->Type != EfiConventionalMemory || d->NumberOfPages < pages) continue;
    if (!size_mul(d->NumberOfPages, PAGE, &length) || !size_add(d->PhysicalStart, length, &end))
      continue;
    if (end <= ONE_MIB) continue;
    UINT64 start = d->PhysicalStart > ONE_MIB ? d->PhysicalStart : ONE_MIB;
    UINT64 aligned = 0;
    if (!size_add(start, alignment - 1, &aligned)) continue;
    // Rounds up to the alignment: start 0x100000 with alignment 0x200000 gives 0x2FFFFF, masked to
    // 0x200000. If the range ends at 0x280000, only 0x80000 bytes remain and a 1 MiB request moves
    // on.
    aligned &= ~(alignment - 1);
    // The first test keeps the unsigned subtraction from wrapping when rounding up has passed the
    // end of the range.
    if (aligned > end || bytes > end - aligned) continue;
    EFI_PHYSICAL_ADDRESS address = aligned;
    // The firmware may still refuse the address; the search then goes on with the next range, and
    // *out is written only on success.
    if (!EFI_ERROR(BS->AllocatePages(AllocateAddress, EfiLoaderData, pages, &address))) {
      *out = address;
      status = EFI_SUCCESS;
      break;
    }
  }
  map.release();
  return status;
}

// The page count is worked out again from size, so pass the size used for the allocation: 5000
// bytes means two pages.
void free_pages(EFI_PHYSICAL_ADDRESS address, UINT64 size) {
  if (address && size) BS->FreePages(address, pages_of(size));
}

void fill_screen_info(UINT8* screen) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  if (EFI_ERROR(LibLocateProtocol(&GraphicsOutputProtocol, reinterpret_cast<void**>(&gop))) || !gop)
    return;
  if (!gop->Mode || !gop->Mode->Info) return;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = gop->Mode->Info;
  put8(screen, ZP_ORIG_VIDEO_ISVGA, VIDEO_TYPE_EFI);
  put16(screen, ZP_LFB_WIDTH, UINT16(info->HorizontalResolution));
  put16(screen, ZP_LFB_HEIGHT, UINT16(info->VerticalResolution));
  put32(screen, ZP_LFB_BASE, UINT32(gop->Mode->FrameBufferBase));
  put32(screen, ZP_LFB_SIZE, UINT32(gop->Mode->FrameBufferSize));
  // The firmware counts a scan line in pixels and this field is in bytes, at four per pixel: 1920
  // becomes 7680.
  put16(screen, ZP_LFB_LINELENGTH, UINT16(info->PixelsPerScanLine * 4));
}

// efi_info (when the kernel gets the EFI map) and the E820 table from the map.
void fill_memory_fields(UINT8* zero_page, const memory_map& map, bool with_efi_info) {
  if (with_efi_info) {
    UINT64 systab = reinterpret_cast<UINTN>(ST);
    // The kernel gets the address of this very buffer, not a copy, so the map must not be released
    // once the fields are handed over.
    UINT64 memmap = reinterpret_cast<UINTN>(map.data);
    CopyMem(zero_page + ZP_EFI_LOADER_SIGNATURE, "EL64", 4);
    put32(zero_page, ZP_EFI_SYSTAB, UINT32(systab));
    put32(zero_page, ZP_EFI_MEMDESC_SIZE, UINT32(map.descriptor_size));
    put32(zero_page, ZP_EFI_MEMDESC_VERSION, map.descriptor_version);
    put32(zero_page, ZP_EFI_MEMMAP, UINT32(memmap));
    // Counts whole descriptors only: 1300 bytes at 48 each give 27 descriptors, or 1296 bytes.
    put32(zero_page, ZP_EFI_MEMMAP_SIZE,
          UINT32(map.descriptor_size * (map.size / map.descriptor_size)));
    put32(zero_page, ZP_EFI_SYSTAB_HI, UINT32(systab >> 32));
    put32(zero_page, ZP_EFI_MEMMAP_HI, UINT32(memmap >> 32));
  }
  auto* table = reinterpret_cast<e820_entry*>(zero_page + ZP_E820_TABLE);
  UINTN entries =
      build_e820_table(map.data, map.size, map.descriptor_size, table, E820_MAX_ENTRIES);
  put8(zero_page, ZP_E820_ENTRIES, UINT8(entries));
}

}  // namespace android_detail

using namespace android_detail;

// Loader and boot services memory counts as RAM because the firmware gives it up at
// ExitBootServices, while runtime services memory stays reserved as the firmware still uses it. A
// result of 0 tells build_e820_table to leave the range out.
UINT32 efi_memory_type_to_e820(UINT32 efi_type) {
  switch (efi_type) {
    case EfiReservedMemoryType:
      return E820_RESERVED;
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
      return E820_RAM;
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
      return E820_RESERVED;
    case EfiUnusableMemory:
      return E820_UNUSABLE;
    case EfiACPIReclaimMemory:
      return E820_ACPI;
    case EfiACPIMemoryNVS:
      return E820_NVS;
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
      return E820_RESERVED;
    default:
      return 0;
  }
}

UINTN build_e820_table(const void* map, UINTN map_size, UINTN descriptor_size, e820_entry* table,
                       UINTN max) {
  if (!map || !table || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return 0;
  const auto* bytes = static_cast<const UINT8*>(map);
  UINTN count = map_size / descriptor_size;
  UINTN entries = 0;
  for (UINTN i = 0; i < count; i++) {
    const EFI_MEMORY_DESCRIPTOR* d = descriptor_at(bytes, descriptor_size, i);
    UINT32 type = efi_memory_type_to_e820(d->Type);
    UINT64 size = 0;
    if (type == 0 || !size_mul(d->NumberOfPages, PAGE, &size)) continue;
    if (entries > 0) {
      e820_entry& last = table[entries - 1];
      UINT64 end = 0;
      // Joins a range to the previous entry when types match and addresses touch: 0x10000 bytes at
      // 0x100000 followed by 0x20000 at 0x110000 become one entry of 0x30000. Only the last entry
      // is compared, so neighbours must follow each other in the map. This also works when the
      // table is full, as no new entry is needed.
      if (last.type == type && size_add(last.addr, last.size, &end) && end == d->PhysicalStart &&
          size_add(last.size, size, &end)) {
        last.size += size;
        continue;
      }
    }
    // A full table leaves the remaining ranges out: the kernel then does not use them.
    if (entries == max) continue;
    table[entries].addr = d->PhysicalStart;
    table[entries].size = size;
    table[entries].type = type;
    entries++;
  }
  return entries;
}
