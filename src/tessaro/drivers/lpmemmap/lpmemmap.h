// "lpmemmap": the UEFI memory map built from the runtime's memory ranges, and the
// GetMemoryMap, AllocatePages and FreePages boot services over it.
#pragma once

#include "efi/efi.h"
#include "runtime/runtime.h"

namespace tessaro {

// Where the driver takes the machine's memory ranges and the program's bounds from.
struct lpmemmap_source {
  const rt::memory_range* (*memory_ranges)(size_t* count);
  uintptr_t (*image_start)();
  uintptr_t (*heap_start)();
  uintptr_t (*image_end)();
};
// The driver's init (lpmemmap_init, in drivers.h) over another source than the runtime's:
// builds the map from the source's ranges and bounds and puts the driver's page services
// in the boot services. EFI_INVALID_PARAMETER for a null table or source; the map's own
// failures (unaligned or overlapping ranges, an unknown range type, no memory).
EFI_STATUS lpmemmap_init_from(EFI_SYSTEM_TABLE* system_table, const lpmemmap_source* source);

// Gives [start, end) (page aligned) the memory type `type`, splitting the conventional
// descriptor that holds it. EFI_INVALID_PARAMETER when start is not below end or no
// conventional descriptor holds the whole range; EFI_OUT_OF_RESOURCES when the map cannot
// grow; EFI_NOT_FOUND without a map.
EFI_STATUS memmap_mark_range(UINT64 start, UINT64 end, UINT32 type);

}  // namespace tessaro
