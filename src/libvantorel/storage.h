// The boot storage: which device the loader acts on (the disk that holds the loader's own
// image, else chosen by PCI device and storage-type priority), whether a Block I/O handle
// belongs to it and to a logical unit, and erasing block ranges with each storage type's
// own technique.
#pragma once

#include "efi/efi.h"
#include "libvantorel/gpt.h"

// Storage types; the number is also the priority (lower wins) and the index of the
// type's operations. STORAGE_ANY as a filter tries all types in order.
enum storage_type : UINT32 {
  STORAGE_EMMC = 0,
  STORAGE_UFS = 1,
  STORAGE_SDCARD = 2,
  STORAGE_SATA = 3,
  STORAGE_NVME = 4,
  STORAGE_VIRTUAL = 5,
  // A disk whose path has no controller-type node (virtio block, USB mass storage): one
  // logical unit, no erase technique. Only ever the disk of the loader's own image.
  STORAGE_BLOCK = 6,
  STORAGE_ANY = 7,
};

// One storage type's operations.
struct storage_ops {
  // Erases [first, last] (inclusive) with the type's technique; EFI_UNSUPPORTED when the
  // type cannot erase.
  EFI_STATUS (*erase)(EFI_HANDLE handle, gpt_part_ref* part, UINT64 first, UINT64 last);
  // Success when the path addresses the logical unit on this type.
  EFI_STATUS (*check_logical_unit)(EFI_DEVICE_PATH* path, UINT32 unit);
  // Erase granularity in blocks; null for types without one.
  EFI_STATUS (*get_erase_block_size)(EFI_HANDLE handle, UINTN* blocks);
  // True when the device path belongs to a device of this type.
  BOOLEAN (*probe)(EFI_DEVICE_PATH* path);
  const CHAR16* name;
};

// The operations of one type (STORAGE_EMMC..STORAGE_BLOCK), null for others.
const storage_ops* storage_type_ops(UINT32 type);

// Chooses the boot storage. First the disk the loader's image was loaded from (the loaded
// image's device handle, cut before its media node, as a whole-disk Block I/O handle) when
// the filter admits its type; else among the Block I/O handles the lowest type number that
// the filter admits, one controller per PCI device. EFI_UNSUPPORTED when nothing fits or two
// controllers of the chosen type exist.
EFI_STATUS storage_find_boot_device(storage_type filter);

// Success when path lies on the boot storage and addresses unit; EFI_UNSUPPORTED or
// EFI_NOT_FOUND otherwise. A boot storage found through the loader's image is that one
// disk (its partitions included); for eMMC and UFS, whose logical units are siblings
// under one controller, it is the controller.
EFI_STATUS storage_check_logical_unit(EFI_DEVICE_PATH* path, UINT32 unit);

// Erases blocks [first, last] of the disk behind handle: Erase Block protocol where the
// device has it, else the type's technique. EFI_UNSUPPORTED when the storage cannot
// erase (the caller then writes zeros).
EFI_STATUS storage_erase_blocks(EFI_HANDLE handle, gpt_part_ref* part, UINT64 first, UINT64 last);

// Writes zeros, or the caller's chunk (chunk_blocks blocks) repeated, over blocks
// [first, last] of part's disk. EFI_INVALID_PARAMETER when first > last.
EFI_STATUS storage_fill_zeros(gpt_part_ref* part, UINT64 first, UINT64 last);
EFI_STATUS storage_fill_pattern(gpt_part_ref* part, UINT64 first, UINT64 last, const void* chunk,
                                UINTN chunk_blocks);

// The boot storage's PCI node (6 bytes), or null when none is known.
const PCI_DEVICE_PATH* storage_boot_pci_node();
// The PCI node as text (a static buffer), or null when none is known.
const CHAR16* storage_boot_pci_text();
// EFI_DEVICE_ERROR when no boot storage is known.
EFI_STATUS storage_boot_type(storage_type* type);
// The Block I/O handle through which the boot storage was found, or null.
EFI_HANDLE storage_boot_handle();
BOOLEAN storage_is_ufs();
BOOLEAN storage_is_virtual_media();

// The block size of the LU_USER disk.
EFI_STATUS storage_logical_block_size(UINTN* size);
// The erase granularity in blocks (the LU_USER block size for types without one).
EFI_STATUS storage_erase_block_size(UINTN* blocks);

// Pool memory of size bytes whose address is a multiple of align (0 and 1 mean any
// address). *owner is what FreePool takes; *aligned is where the data goes.
// EFI_INVALID_PARAMETER for null outputs or an alignment that is not a power of two,
// EFI_OUT_OF_RESOURCES without memory.
EFI_STATUS alloc_aligned(void** owner, void** aligned, UINTN size, UINTN align);

// The module's exit: forgets the boot storage and that discovery ran, as at load.
void storage_exit();
