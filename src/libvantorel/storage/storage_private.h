// Shared pieces of the storage backends: the per-type operation records, device-path
// walking and the zero-fill of unaligned range ends.
#pragma once

#include "efi/efi.h"
#include "efi/storage_protocols.h"
#include "libvantorel/storage.h"

extern const storage_ops STORAGE_EMMC_OPS;
extern const storage_ops STORAGE_UFS_OPS;
extern const storage_ops STORAGE_SDCARD_OPS;
extern const storage_ops STORAGE_SATA_OPS;
extern const storage_ops STORAGE_NVME_OPS;
extern const storage_ops STORAGE_VIRTUAL_OPS;
extern const storage_ops STORAGE_BLOCK_OPS;

extern EFI_GUID storage_erase_block_guid;
extern EFI_GUID storage_ext_scsi_pass_thru_guid;
extern EFI_GUID storage_ata_pass_thru_guid;
extern EFI_GUID storage_nvme_pass_thru_guid;
extern EFI_GUID storage_sdio_guid;
extern EFI_GUID storage_card_info_guid;

// The first node of the given type and sub-type before the end node, or null. Walks at
// most a bounded number of nodes and stops at a node shorter than a node header.
EFI_DEVICE_PATH* storage_find_node(EFI_DEVICE_PATH* path, UINT8 type, UINT8 subtype);

// The device path of a handle, or null.
EFI_DEVICE_PATH* storage_handle_path(EFI_HANDLE handle);

// The interface of protocol guid on the handle nearest to path (LocateDevicePath, then
// HandleProtocol). path itself is not changed.
EFI_STATUS storage_protocol_on_path(EFI_DEVICE_PATH* path, EFI_GUID* guid, void** interface);

// Splits [first, last] at multiples of granule: the unaligned head and tail are written
// with zeros and [*aligned_first, *aligned_last] is left to the caller's erase. *has_middle
// is FALSE when the whole range was written with zeros. "Failed to fill with zeros\n" on
// a write failure.
EFI_STATUS storage_zero_unaligned_ends(gpt_part_ref* part, UINT64 first, UINT64 last,
                                       UINT64 granule, UINT64* aligned_first, UINT64* aligned_last,
                                       BOOLEAN* has_middle);

// The SD/MMC erase-command technique shared by eMMC and SD cards.
EFI_STATUS sdmmc_erase(EFI_HANDLE handle, gpt_part_ref* part, UINT64 first, UINT64 last,
                       BOOLEAN emmc);
// eMMC: EXT_CSD into a 512-byte buffer.
EFI_STATUS emmc_read_ext_csd(EFI_SDIO_PROTOCOL* sdio, UINT8* ext_csd);
