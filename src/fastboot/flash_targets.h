// The flash layer's own targets besides GPT partitions: files on the EFI system partition
// and the special targets. Private to src/fastboot/.
#pragma once

#include "efi/efi.h"

// Writes data as the file path (the label after "/ESP/") on the EFI system partition.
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
