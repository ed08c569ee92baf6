// The flash layer's own targets besides GPT partitions: files on the EFI system partition
// and the special targets; the boot-image kernel and ramdisk replacement; the
// line-oriented text parser and the EFI-variable file format ("oemvars") built on it.
#pragma once

#include "efi/efi.h"

// Writes data as the file path (the label after "/ESP/") on the EFI system partition.
// The ESP lookup's failure; EFI_INVALID_PARAMETER for a path that is refused before the
// file system is touched (flash_target_refusal says why); the write's failure.
EFI_STATUS flash_esp_file(const CHAR16* path, const void* data, UINTN size);

// The special targets, in the order flash_partition matches them.
EFI_STATUS flash_target_gpt(const void* data, UINTN size);
EFI_STATUS flash_target_gpt_gpp1(const void* data, UINTN size);
EFI_STATUS flash_target_efirun(const void* data, UINTN size);
EFI_STATUS flash_target_mbr(const void* data, UINTN size);
EFI_STATUS flash_target_sfu(const void* data, UINTN size);
EFI_STATUS flash_target_ifwi(const void* data, UINTN size);
EFI_STATUS flash_target_oemvars(const void* data, UINTN size);
EFI_STATUS flash_target_kernel(const void* data, UINTN size);
EFI_STATUS flash_target_ramdisk(const void* data, UINTN size);
EFI_STATUS flash_target_bootloader(const void* data, UINTN size);
EFI_STATUS flash_target_ioc(const void* data, UINTN size);

// Why the latest "gpt" or "gpt-gpp1" flash refused its data, or a "/ESP/" flash its path,
// in words for the host ("Invalid GPT: entry 3 overlaps entry 2", "Invalid path: '.' or
// '..' component"), or null when it did not say.
const CHAR16* flash_target_refusal();
// Forgets that reason; flash_partition does so before every target.
void flash_target_forget_refusal();

// Replaces the kernel and/or the ramdisk of the boot image in the active slot's "boot"
// partition; a null piece keeps the current one. The second stage moves behind them.
// EFI_UNSUPPORTED when the partition holds no boot image, EFI_INVALID_PARAMETER when the
// image's sizes do not fit the partition (or its page size cannot hold the header),
// EFI_OUT_OF_RESOURCES without memory, otherwise the lookup's, read's or write's status.
EFI_STATUS flash_boot_image_parts(const void* kernel, UINTN kernel_size, const void* ramdisk,
                                  UINTN ramdisk_size);

// Called once per non-empty line of a text: the line without leading and trailing blanks,
// NUL-terminated, in a buffer the callback may change.
typedef EFI_STATUS (*text_line_callback)(char* line, void* context);

// Walks the lines of a text ('\n'-separated; the last one may lack it), counting every
// line from 1 (empty ones too), and calls callback for each line that is not blank. The
// first callback error ends the walk ("Failed at line %d: %r\n") and is returned;
// EFI_OUT_OF_RESOURCES when the working copy cannot be allocated; otherwise the last
// callback's status (success when none ran).
EFI_STATUS parse_text_buffer(const void* data, UINTN size, text_line_callback callback,
                             void* context);

// Sets the EFI variables an "oemvars" file describes. Stops at the first bad line (bad
// attribute block: EFI_INVALID_PARAMETER; a variable under the fastboot GUID:
// EFI_ACCESS_DENIED; a refused variable write: its status); earlier lines stay applied.
EFI_STATUS flash_oemvars(const void* data, UINTN size);
// The same, but only for variables under guid, and with variable-write errors ignored.
EFI_STATUS flash_oemvars_filtered(const void* data, UINTN size, const EFI_GUID* guid);
