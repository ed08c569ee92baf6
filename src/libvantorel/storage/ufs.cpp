// UFS: found by its UFS node; logical units 0 (user, SCSI LUN 0) and 1 (factory, LUN 3);
// erased with SCSI UNMAP through the extended SCSI pass-through protocol.
#include "efi/bytes.h"
#include "libvantorel/log.h"
#include "libvantorel/storage/storage_private.h"

namespace {

// Checks whether a device is the wanted UFS logical unit and erases block ranges with SCSI UNMAP
// commands. Both paths start from a device path, get the pass-through protocol through scsi_root
// and have GetTargetLun turn the UFS node into a target and LUN. The erase then cuts its range
// into pieces, and send_unmap issues one blocking command for each. STORAGE_UFS_OPS is the way in,
// and no state is kept between calls.
constexpr UINT8 SCSI_LUN_OF_UNIT[] = {0, 3};
constexpr UINT8 SCSI_UNMAP = 0x42;
constexpr UINTN UNMAP_CDB_SIZE = 10;
constexpr UINTN UNMAP_PARAMETERS_SIZE = 24;
constexpr UINT64 UNMAP_TIMEOUT_PER_BLOCK = 10000;  // units of 100 ns
constexpr UINT64 UNMAP_MAX_BLOCKS = 0xFFFFFFFFull;

// The pass-through protocol that serves the path (the SCSI root device).
EFI_STATUS scsi_root(EFI_DEVICE_PATH* path, EFI_EXT_SCSI_PASS_THRU_PROTOCOL** scsi) {
  // LocateDevicePath moves the pointer it is given on to the unmatched rest of the path, so a copy
  // is passed and the caller's path stays whole for storage_find_node.
  EFI_DEVICE_PATH* walk = path;
  EFI_HANDLE root = nullptr;
  EFI_STATUS status = BS->LocateDevicePath(&storage_ext_scsi_pass_thru_guid, &walk, &root);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to locate SCSI root device\n"));
    return status;
  }
  status =
      BS->HandleProtocol(root, &storage_ext_scsi_pass_thru_guid, reinterpret_cast<void**>(scsi));
  if (EFI_ERROR(status)) {
    log_error(W("failed to get scsi protocol\n"));
    return status;
  }
  return EFI_SUCCESS;
}

BOOLEAN ufs_probe(EFI_DEVICE_PATH* path) {
  return storage_find_node(path, MESSAGING_DEVICE_PATH, DP_SUBTYPE_UFS) != nullptr;
}

EFI_STATUS ufs_check_logical_unit(EFI_DEVICE_PATH* path, UINT32 unit) {
  if (unit >= sizeof(SCSI_LUN_OF_UNIT)) {
    log_error(W("Unknown logical partition %d\n"), unit);
    return EFI_NOT_FOUND;
  }
  EFI_DEVICE_PATH* node = storage_find_node(path, MESSAGING_DEVICE_PATH, DP_SUBTYPE_UFS);
  if (!node) {
    log_error(W("Failed to locate SCSI root device\n"));
    return EFI_NOT_FOUND;
  }
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi = nullptr;
  EFI_STATUS status = scsi_root(path, &scsi);
  if (EFI_ERROR(status)) return status;
  UINT8 target_id[TARGET_MAX_BYTES] = {};
  UINT8* target = target_id;
  UINT64 lun = 0;
  status = scsi->GetTargetLun(scsi, node, &target, &lun);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get LUN for device: %r\n"), status);
    return status;
  }
  UINT8 lun_bytes[8];
  CopyMem(lun_bytes, &lun, sizeof(lun_bytes));
  // The LUN is compared as bytes in memory order: byte 0 holds the addressing method, here 0, and
  // byte 1 the number. Unit 1 thus matches 00 03.
  return lun_bytes[0] == 0 && lun_bytes[1] == SCSI_LUN_OF_UNIT[unit] ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS send_unmap(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi, UINT8* target, UINT64 lun,
                      UINT64 first, UINT32 blocks) {
  UINT32 io_align = scsi->Mode ? scsi->Mode->IoAlign : 0;
  void* owner = nullptr;
  void* buffer = nullptr;
  EFI_STATUS status = alloc_aligned(&owner, &buffer, UNMAP_PARAMETERS_SIZE, io_align);
  if (EFI_ERROR(status)) return status;
  UINT8* parameters = static_cast<UINT8*>(buffer);
  SetMem(parameters, UNMAP_PARAMETERS_SIZE, 0);
  // The first length leaves out its own two bytes, 24 - 2 = 22; the second leaves out the
  // eight-byte header, 24 - 8 = 16, which is exactly one descriptor.
  bytes::put_be16(parameters + 0, UNMAP_PARAMETERS_SIZE - 2);  // data length
  bytes::put_be16(parameters + 2, UNMAP_PARAMETERS_SIZE - 8);  // block-descriptor data length
  bytes::put_be64(parameters + 8, first);
  bytes::put_be32(parameters + 16, blocks);

  UINT8 cdb[UNMAP_CDB_SIZE] = {};
  cdb[0] = SCSI_UNMAP;
  bytes::put_be16(cdb + 7, UNMAP_PARAMETERS_SIZE);

  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
  // Allows 1 ms per block: 1000 blocks give 10,000,000 units, or one second.
  packet.Timeout = static_cast<UINT64>(blocks) * UNMAP_TIMEOUT_PER_BLOCK;
  packet.OutDataBuffer = parameters;
  packet.OutTransferLength = UNMAP_PARAMETERS_SIZE;
  packet.Cdb = cdb;
  packet.CdbLength = UNMAP_CDB_SIZE;
  packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_WRITE;
  status = scsi->PassThru(scsi, target, lun, &packet, nullptr);
  // The allocation is released through owner, as the aligned buffer may start inside it. PassThru
  // got no event, so it has finished with the buffer by now.
  FreePool(owner);
  return status;
}

EFI_STATUS ufs_erase(EFI_HANDLE handle, gpt_part_ref*, UINT64 first, UINT64 last) {
  EFI_DEVICE_PATH* path = storage_handle_path(handle);
  if (!path) {
    log_error(W("Failed to get device path from handle\n"));
    return EFI_INVALID_PARAMETER;
  }
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi = nullptr;
  EFI_STATUS status = scsi_root(path, &scsi);
  if (EFI_ERROR(status)) return status;
  EFI_DEVICE_PATH* node = storage_find_node(path, MESSAGING_DEVICE_PATH, DP_SUBTYPE_UFS);
  if (!node) {
    log_error(W("Failed to get SCSI device path\n"));
    return EFI_NOT_FOUND;
  }
  UINT8 target_id[TARGET_MAX_BYTES] = {};
  UINT8* target = target_id;
  UINT64 lun = 0;
  status = scsi->GetTargetLun(scsi, node, &target, &lun);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get LUN of current device\n"));
    return status;
  }
  // One UNMAP descriptor counts at most 2^32 - 1 blocks; larger ranges take several.
  UINT64 lba = first;
  for (;;) {
    UINT64 left = last - lba;
    // last is inclusive, so left is one less than the blocks remaining, and first must not exceed
    // last. Testing left before adding 1 keeps a full 64-bit range from wrapping to 0.
    UINT64 blocks = left >= UNMAP_MAX_BLOCKS ? UNMAP_MAX_BLOCKS : left + 1;
    status = send_unmap(scsi, target, lun, lba, static_cast<UINT32>(blocks));
    if (EFI_ERROR(status)) return status;
    // With first 0 and last 0xFFFFFFFF, the first pass sends 0xFFFFFFFF blocks, equal to left, so
    // the loop goes on; the second sends the one remaining block and ends, as 1 > 0.
    if (blocks > left) return EFI_SUCCESS;
    lba += blocks;
  }
}

}  // namespace

const storage_ops STORAGE_UFS_OPS = {
    ufs_erase, ufs_check_logical_unit, nullptr, ufs_probe, W("UFS"),
};
