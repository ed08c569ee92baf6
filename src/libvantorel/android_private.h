// What the pieces of the Android start share: the prepared start's record, the
// little-endian fields of the setup header and the zero page, the memory helpers
// (android_memory.cpp) and the two command-line steps (android_cmdline.cpp). Internal
// to the Android start (android.cpp, android_cmdline.cpp, android_memory.cpp).
#pragma once

#include "efi/bytes.h"
#include "libvantorel/android.h"
#include "libvantorel/boot_image.h"

// Everything the start needs, in place while the host still waits for the answer.
struct android_boot {
  EFI_PHYSICAL_ADDRESS kernel_address;  // init_size bytes; the protected-mode code copied in
  UINT64 kernel_memory;
  UINT64 kernel_size;
  EFI_PHYSICAL_ADDRESS ramdisk_address;  // 0: no ramdisk is handed over
  UINT32 ramdisk_size;
  EFI_PHYSICAL_ADDRESS zero_page;     // zero but for the setup header copied from the kernel
  EFI_PHYSICAL_ADDRESS line_address;  // below 4 GiB
  UINT64 line_capacity;
  UINT32 line_limit;  // the kernel's cmdline_size; 0 when it states none
  char* head;         // fixed pieces of the loader's line (build_fixed_pieces)
  char* tail;
  char* host;  // the host words, or null
};

namespace android_detail {

constexpr UINT64 PAGE = 4096;

// Little-endian fields of the setup header and the zero page.
inline UINT32 get32(const UINT8* p, UINTN at) { return bytes::le32(p + at); }
inline UINT64 get64(const UINT8* p, UINTN at) { return bytes::le64(p + at); }
inline void put8(UINT8* p, UINTN at, UINT8 v) { p[at] = v; }
inline void put16(UINT8* p, UINTN at, UINT16 v) { bytes::put_le16(p + at, v); }
inline void put32(UINT8* p, UINTN at, UINT32 v) { bytes::put_le32(p + at, v); }

// How many units of unit bytes hold bytes (unit > 0).
inline UINT64 units_of(UINT64 bytes, UINT64 unit) { return bytes / unit + (bytes % unit ? 1 : 0); }
inline UINT64 pages_of(UINT64 bytes) { return units_of(bytes, PAGE); }

// ---- memory (android_memory.cpp) ----

// A memory map in a pool buffer of capacity bytes.
struct memory_map {
  UINT8* data = nullptr;
  UINTN capacity = 0;
  UINTN size = 0;
  UINTN key = 0;
  UINTN descriptor_size = 0;
  UINT32 descriptor_version = 0;

  void release() {
    if (data) FreePool(data);
    data = nullptr;
    capacity = size = 0;
  }
};

// Fetches the map into map->data (a new pool buffer, unless the map already has one: the
// retry after a failed ExitBootServices may not allocate). EFI_OUT_OF_RESOURCES without
// memory, else the firmware's failure (EFI_DEVICE_ERROR for descriptors shorter than
// the record); each logged.
EFI_STATUS get_memory_map(memory_map* map);
// Whole pages of loader data for size bytes at an address above 1 MiB aligned to
// alignment (a power of two): the first free range in map order that fits.
// EFI_INVALID_PARAMETER for a zero size or a bad alignment, EFI_OUT_OF_RESOURCES when no
// range fits.
EFI_STATUS allocate_above_1mib(UINT64 size, UINT64 alignment, EFI_PHYSICAL_ADDRESS* out);
// Frees the pages of size bytes at address (nothing for a zero address or size).
void free_pages(EFI_PHYSICAL_ADDRESS address, UINT64 size);

// The zero page's screen information from the graphics output, when there is one.
void fill_screen_info(UINT8* screen);
// efi_info (when the kernel gets the EFI map) and the E820 table from the map.
void fill_memory_fields(UINT8* zero_page, const memory_map& map, bool with_efi_info);

// ---- the command line (android_cmdline.cpp) ----

// The fixed pieces, the host words and a buffer for the whole line below 4 GiB, into
// boot. EFI_BAD_BUFFER_SIZE (refused) when the longest line would pass the kernel's
// limit, EFI_OUT_OF_RESOURCES without memory, EFI_INVALID_PARAMETER for a line that is
// not ASCII.
EFI_STATUS prepare_command_line(const boot_pieces& image, boot_target target, const char* host,
                                android_boot* boot, boot_refusal* r);
// The whole line, now that the verification is done. EFI_BAD_BUFFER_SIZE when it passes
// the kernel's limit, EFI_OUT_OF_RESOURCES without memory, or the failure to find the
// system partition's UUID for the root.
EFI_STATUS finish_command_line(android_boot* boot, UINT8 boot_state, const AvbSlotData* slot_data);

}  // namespace android_detail
