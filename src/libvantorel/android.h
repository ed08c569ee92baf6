// The Android boot image and the kernel handover: the boot-image and x86 setup-header
// checks, the kernel command line, the ramdisk, the kernel copy, the Linux zero page with
// its E820 table, the end of the boot services and the jump to the kernel.
#pragma once

#include "avb/ab/avb_ab_flow.h"
#include "efi/efi.h"
#include "libvantorel/targets.h"

// ---- the Android boot image (header version 0) ----
constexpr UINTN BOOT_MAGIC_SIZE = 8;
constexpr UINTN BOOT_NAME_SIZE = 16;
constexpr UINTN BOOT_ARGS_SIZE = 512;
constexpr UINTN BOOT_EXTRA_ARGS_SIZE = 1024;

#pragma pack(push, 1)
struct boot_img_hdr {
  UINT8 magic[BOOT_MAGIC_SIZE];
  UINT32 kernel_size;
  UINT32 kernel_addr;
  UINT32 ramdisk_size;
  UINT32 ramdisk_addr;
  UINT32 second_size;
  UINT32 second_addr;
  UINT32 tags_addr;
  UINT32 page_size;
  UINT32 header_version;
  UINT32 os_version;
  UINT8 name[BOOT_NAME_SIZE];
  UINT8 cmdline[BOOT_ARGS_SIZE];
  UINT32 id[8];
  UINT8 extra_cmdline[BOOT_EXTRA_ARGS_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(boot_img_hdr) == 1632);

// ---- the Linux x86 boot protocol ----
// Offsets in the kernel (its setup code) and in the zero page.
constexpr UINTN SETUP_SETUP_SECTS = 0x1F1;
constexpr UINTN SETUP_BOOT_FLAG = 0x1FE;
constexpr UINTN SETUP_JUMP_LENGTH = 0x201;
constexpr UINTN SETUP_HEADER = 0x202;
constexpr UINTN SETUP_VERSION = 0x206;
constexpr UINTN SETUP_TYPE_OF_LOADER = 0x210;
constexpr UINTN SETUP_CODE32_START = 0x214;
constexpr UINTN SETUP_RAMDISK_IMAGE = 0x218;
constexpr UINTN SETUP_RAMDISK_SIZE = 0x21C;
constexpr UINTN SETUP_CMD_LINE_PTR = 0x228;
constexpr UINTN SETUP_INITRD_ADDR_MAX = 0x22C;
constexpr UINTN SETUP_CMDLINE_SIZE = 0x238;
constexpr UINTN SETUP_KERNEL_ALIGNMENT = 0x230;
constexpr UINTN SETUP_RELOCATABLE_KERNEL = 0x234;
constexpr UINTN SETUP_PREF_ADDRESS = 0x258;
constexpr UINTN SETUP_INIT_SIZE = 0x260;
// The kernel must hold its setup header at least up to the end of init_size.
constexpr UINTN SETUP_MIN_KERNEL_SIZE = 0x264;

constexpr UINT16 SETUP_BOOT_FLAG_VALUE = 0xAA55;
constexpr UINT32 SETUP_HEADER_MAGIC = 0x53726448;  // "HdrS"
constexpr UINT16 SETUP_MIN_VERSION = 0x020C;
constexpr UINT8 SETUP_LOADER_UNDEFINED = 0xFF;

constexpr UINTN ZERO_PAGE_SIZE = 16384;
constexpr UINT64 ZERO_PAGE_MAX_ADDRESS = 0x3FFFFFFF;
constexpr UINTN ZP_SCREEN_INFO = 0x000;
constexpr UINTN ZP_SCREEN_INFO_SIZE = 64;
constexpr UINTN ZP_ORIG_VIDEO_ISVGA = 0x0F;
constexpr UINTN ZP_LFB_WIDTH = 0x12;
constexpr UINTN ZP_LFB_HEIGHT = 0x14;
constexpr UINTN ZP_LFB_BASE = 0x18;
constexpr UINTN ZP_LFB_SIZE = 0x1C;
constexpr UINTN ZP_LFB_LINELENGTH = 0x24;
constexpr UINT8 VIDEO_TYPE_EFI = 0x70;
constexpr UINTN ZP_EFI_LOADER_SIGNATURE = 0x1C0;
constexpr UINTN ZP_EFI_SYSTAB = 0x1C4;
constexpr UINTN ZP_EFI_MEMDESC_SIZE = 0x1C8;
constexpr UINTN ZP_EFI_MEMDESC_VERSION = 0x1CC;
constexpr UINTN ZP_EFI_MEMMAP = 0x1D0;
constexpr UINTN ZP_EFI_MEMMAP_SIZE = 0x1D4;
constexpr UINTN ZP_EFI_SYSTAB_HI = 0x1D8;
constexpr UINTN ZP_EFI_MEMMAP_HI = 0x1DC;
constexpr UINTN ZP_E820_ENTRIES = 0x1E8;
constexpr UINTN ZP_E820_TABLE = 0x2D0;
constexpr UINTN E820_MAX_ENTRIES = 128;

// E820 memory types.
constexpr UINT32 E820_RAM = 1;
constexpr UINT32 E820_RESERVED = 2;
constexpr UINT32 E820_ACPI = 3;
constexpr UINT32 E820_NVS = 4;
constexpr UINT32 E820_UNUSABLE = 5;

#pragma pack(push, 1)
struct e820_entry {
  UINT64 addr;
  UINT64 size;
  UINT32 type;
};
#pragma pack(pop)
static_assert(sizeof(e820_entry) == 20);

// ---- the loader's interface ----

// A boot image made ready for its start (android_image_prepare): the kernel's
// protected-mode code at its load address, the ramdisk below the kernel's limit, the zero
// page with the setup header, the command line's fixed pieces and a buffer below 4 GiB
// for the whole line. The downloaded image is no longer needed. Owned by the caller,
// released with android_boot_free.
struct android_boot;

// Size of a reason buffer that holds any refusal text.
constexpr UINTN ANDROID_REASON_SIZE = 64;

// Checks the Android boot image of image_size bytes and prepares its start for target
// with the host words (host_cmdline, may be null): the boot-image and setup headers, the
// pieces inside image_size, the command line (settings, non-ASCII text, the kernel's
// length limit with room for the verification options), the ramdisk's and the kernel's
// memory and the zero page. Writes no disk, RPMB or setting. On success *boot receives
// the prepared start. On failure nothing stays allocated and reason (reason_size bytes,
// may be null) holds the first failure message without its line end:
// EFI_INVALID_PARAMETER for a null boot, no image, an image that is not an Android boot
// image or whose pieces lie outside image_size, a kernel that the x86 boot protocol cannot
// start, or non-ASCII text in the line; EFI_BAD_BUFFER_SIZE for a line longer than the
// kernel takes; EFI_OUT_OF_RESOURCES without memory, or when the ramdisk cannot be placed
// below the kernel's limit.
EFI_STATUS android_image_prepare(const void* image, UINTN image_size, boot_target target,
                                 const char* host_cmdline, android_boot** boot, char* reason,
                                 UINTN reason_size);

// Starts a prepared boot: completes the command line with the boot state and the
// verification data (may be null), fills the zero page, ends the boot services and jumps
// to the kernel. Does not return on success. Otherwise, with the firmware still usable
// unless the boot services ended: EFI_INVALID_PARAMETER for no boot; the failure to read
// the system partition's GUID; EFI_OUT_OF_RESOURCES without memory for a verified line
// longer than the room kept for it; EFI_BAD_BUFFER_SIZE when that line makes the whole
// line longer than the kernel takes; a failure of the memory map or of the end of the boot
// services. The caller still releases the boot.
EFI_STATUS android_boot_start(android_boot* boot, EFI_HANDLE parent, UINT8 boot_state,
                              AvbSlotData* slot_data);

// Releases a prepared boot and its memory (null is ignored).
void android_boot_free(android_boot* boot);

// android_image_prepare and android_boot_start in one: starts the kernel of the image
// with the boot state, the verification data and the host words. Does not return on
// success; otherwise the status of the failing step.
EFI_STATUS android_image_start_buffer(EFI_HANDLE parent, void* image, UINTN image_size,
                                      boot_target target, UINT8 boot_state, AvbSlotData* slot_data,
                                      const char* host_cmdline);

// Checks the result of the verified A/B flow and derives *boot_state from it.
// EFI_INVALID_PARAMETER without a boot-state place; without data the state is still
// derived (as for a failed flow) and EFI_INVALID_PARAMETER returned. EFI_LOAD_ERROR when
// the data does not hold exactly one loaded partition, EFI_NOT_FOUND when that partition
// is no Android boot image (the state is derived as for a failed flow in both cases).
// Otherwise EFI_SUCCESS, also when the state became red.
EFI_STATUS get_avb_flow_result(AvbSlotData* slot_data, bool allow_verification_error,
                               AvbABFlowResult flow_result, UINT8* boot_state);

// Replaces *line with the formatted piece, one blank and the old line; the old line is
// released. EFI_INVALID_PARAMETER for null arguments, EFI_OUT_OF_RESOURCES when the
// formatting fails.
EFI_STATUS prepend_command_line(CHAR16** line, const CHAR16* format, ...);

// Fills buffer (128 bytes) with the boot-time text "FWS:..,LIS:..,...,SKS:..".
void construct_stages_boottime(char* buffer);
constexpr UINTN BOOTTIME_TEXT_SIZE = 128;

// The E820 type of an EFI memory type; 0 for types above 13 (left out of the table).
UINT32 efi_memory_type_to_e820(UINT32 efi_type);

// Builds the E820 table from a memory map (map_size bytes of descriptors of
// descriptor_size bytes each), merging a descriptor into the previous entry when the type
// is the same and the ranges touch. At most max entries are written; descriptors that
// would need more are left out. Returns the number of entries.
UINTN build_e820_table(const void* map, UINTN map_size, UINTN descriptor_size, e820_entry* table,
                       UINTN max);

// The module's exit: forgets the cached answer of the layer-version protocol lookup.
void android_exit();
