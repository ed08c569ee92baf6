// Flash targets and partition writes: turning a downloaded image into disk writes, the
// bounded writer that the sparse decoder drives, and the erase and whole-disk garbage
// operations.
//
// The writer keeps one current partition (filled by the latest lookup of a flash, an
// erase or a boot-image replacement) and a byte offset on that partition's disk. Writes,
// fills and skips move the offset and are refused outside
// [starting LBA x block size, (ending LBA + 1) x block size).
#pragma once

#include "efi/efi.h"

// The result of flash_partition that asks the caller to refresh the partition variables
// (a new partition table was written).
constexpr EFI_STATUS FLASH_REFRESH_PARTITION_VARS = 1;

// Writes size bytes of data to the target named by label: a "/ESP/" file path, one of the
// special targets ("gpt", "gpt-gpp1", "efirun", "mbr", "sfu", "ifwi", "oemvars", "kernel",
// "ramdisk", "bootloader", "ioc") or a GPT partition label. Returns the status of the
// target's action, or FLASH_REFRESH_PARTITION_VARS after a new partition table.
// EFI_INVALID_PARAMETER for a null label, or null data with a non-zero size.
EFI_STATUS flash_partition(const void* data, UINTN size, const CHAR16* label);

// Looks the partition up in the user logical unit (label, "android_" + label; "userdata"
// falls back to "data"), makes it current with the offset at its start and writes the
// data from byte 0 (a valid sparse image is decoded onto it). EFI_NOT_FOUND for an
// unknown label; EFI_INVALID_PARAMETER when the data does not fit (nothing is written).
EFI_STATUS flash_into_partition(const void* data, UINTN size, const CHAR16* label);

// Writes length bytes at the current offset and advances it. EFI_INVALID_PARAMETER with
// no current partition, for null data with a non-zero length, or when the range leaves
// the partition (nothing is written); otherwise the status of the disk write.
EFI_STATUS flash_write(const void* data, UINTN length);

// Advances the current offset by length without writing. EFI_INVALID_PARAMETER with no
// current partition or when the new offset would leave the partition.
EFI_STATUS flash_skip(UINTN length);

// Writes length bytes made of the 32-bit pattern repeated (in memory order), in chunks of
// at most 4096 blocks. EFI_INVALID_PARAMETER for a zero length, with no current
// partition, or when length is not a multiple of the block size; EFI_OUT_OF_RESOURCES
// without memory for the chunk; otherwise the first failing write.
EFI_STATUS flash_fill(UINT32 pattern, UINTN length);

// Decodes a sparse image (sparse.h) onto the current partition, from its current offset,
// through flash_write, flash_fill and flash_skip. EFI_INVALID_PARAMETER for null data or
// an image the decoder refuses; the first failing write, fill or skip.
EFI_STATUS sparse_flash(const void* data, UINTN size);

// Erases a partition of the user logical unit: the storage's erase technique over the
// whole range (falling back to zero writes where the storage cannot erase), then zeros
// over its first 4 KiB. EFI_NOT_FOUND for an unknown label; the zero-fill's error.
EFI_STATUS erase_partition_by_label(const CHAR16* label);

// Fills the whole user disk with random bytes (4096 blocks of RDRAND output repeated),
// then forgets the partition table. EFI_UNSUPPORTED without RDRAND; the fill's error, or
// the refresh's.
EFI_STATUS garbage_disk();

// The module's exit: forgets the current partition and the latest refusal
// (flash_target_refusal), as at load.
void flash_exit();
