// "lpmemmap": the UEFI memory map built from the runtime's memory ranges, and the
// GetMemoryMap, AllocatePages and FreePages boot services over it.
#pragma once

#include "efi/efi.h"
#include "runtime/runtime.h"

namespace tessaro {

// Where the driver takes the machine's memory ranges and the program's bounds from. The
// runtime's by default; tests put their own in place before lpmemmap_init.
struct lpmemmap_source {
  const rt::memory_range* (*memory_ranges)(size_t* count);
  uintptr_t (*image_start)();
  uintptr_t (*heap_start)();
  uintptr_t (*image_end)();
};
// Null restores the runtime's source.
void lpmemmap_set_source(const lpmemmap_source* source);

// Gives [start, end) (page aligned) the memory type `type`, splitting the conventional
// descriptor that holds it. EFI_INVALID_PARAMETER when start is not below end or no
// conventional descriptor holds the whole range; EFI_OUT_OF_RESOURCES when the map cannot
// grow; EFI_NOT_FOUND without a map.
EFI_STATUS memmap_mark_range(UINT64 start, UINT64 end, UINT32 type);

}  // namespace tessaro
