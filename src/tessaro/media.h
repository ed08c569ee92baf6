// The layer's media interface: a storage driver describes its medium with a media_ops
// record and media_register turns it into one UEFI handle carrying the media protocol,
// a device path, Block I/O and Disk I/O, and Erase Block when the medium can erase. The
// loader finds its boot disk through them.
#pragma once

#include "efi/efi.h"
#include "efi/storage_protocols.h"

namespace tessaro {

// The layer's media protocol d4b39595-e31b-48d5-aca3-031c6142c7ab; its interface is the
// media_ops pointer.
inline constexpr EFI_GUID MEDIA_PROTOCOL_GUID = {
    0xd4b39595, 0xe31b, 0x48d5, {0xac, 0xa3, 0x03, 0x1c, 0x61, 0x42, 0xc7, 0xab}};

// What a storage driver gives media_register. The operations use the layer's ordinary
// calling convention.
struct media_ops {
  // Called first by media_register; fills block_count and block_size.
  EFI_STATUS (*init)(media_ops* ops);
  // Transfers count blocks from first_block on; returns the number of blocks done.
  UINTN (*read_blocks)(media_ops* ops, EFI_LBA first_block, UINTN count, void* buffer);
  UINTN (*write_blocks)(media_ops* ops, EFI_LBA first_block, UINTN count, const void* buffer);
  // Optional (null: the medium cannot erase); may be set by init. Makes count blocks from
  // first_block on read as zeros; EFI_SUCCESS only when all of them do.
  EFI_STATUS (*erase_blocks)(media_ops* ops, EFI_LBA first_block, UINT64 count);
  UINT64 block_count;
  UINT32 block_size;
  UINT8 pci_function;  // of the medium's controller, for the device path
  UINT8 pci_device;
};

// The Block I/O media record of one medium (UEFI layout) with a pointer back to its ops.
struct media_record {
  EFI_BLOCK_IO_MEDIA media;
  media_ops* ops;
};

// The Block I/O interface: the UEFI protocol followed by the medium's record.
struct media_block_io {
  EFI_BLOCK_IO_PROTOCOL block_io;
  media_record record;
};
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);

// The Disk I/O interface: the UEFI protocol and a pointer to the medium's record.
struct media_disk_io {
  EFI_DISK_IO_PROTOCOL disk_io;
  media_record* record;
};
static_assert(sizeof(media_disk_io) == 32);

// The Erase Block interface: the UEFI protocol and a pointer to the medium's record.
struct media_erase_block {
  EFI_ERASE_BLOCK_PROTOCOL erase_block;
  media_record* record;
};

inline constexpr UINT64 MEDIA_BLOCK_IO_REVISION = 0x0002001F;
inline constexpr UINT64 MEDIA_ERASE_BLOCK_REVISION = 0x0002003C;
inline constexpr UINT64 MEDIA_DISK_IO_REVISION = 0x00010000;
inline constexpr UINTN MEDIA_DEVICE_PATH_SIZE = 26;

// Runs ops->init and installs, on a new handle handed out through *handle, the media
// protocol, the device path, Block I/O and Disk I/O, in that order, and then Erase Block
// (granularity 1 block) when the init left an erase_blocks operation.
// EFI_INVALID_PARAMETER: a null argument. Other failures are those of the init or of the
// installation ("tessaro: Failed to register %s interface\n"); the interfaces installed
// before the failure are removed again.
EFI_STATUS media_register(EFI_SYSTEM_TABLE* system_table, media_ops* ops, EFI_HANDLE* handle);

// Removes the device path, media, Block I/O, Disk I/O and (where installed) Erase Block
// interfaces from handle. Every
// one is tried; the first failure ("tessaro: Failed to unregister %s interface\n") is
// returned. EFI_INVALID_PARAMETER: a null argument.
EFI_STATUS media_unregister(EFI_SYSTEM_TABLE* system_table, EFI_HANDLE handle);

// Messaging sub-type of the device path for a storage type: 1 UFS 0x19, 4 NVMe 0x17,
// 5 virtual media 0x20, anything else eMMC 0x1D.
UINT8 media_messaging_subtype(UINT32 storage_type);

}  // namespace tessaro
