// eMMC: found by its eMMC node or by an SDIO card of type MMC; logical units are the
// hardware controller numbers 0 (user area) and 4 (factory area); erased with erase-group
// commands.
#include "libvantorel/log.h"
#include "libvantorel/storage/storage_private.h"

namespace {

// Recognises an eMMC device path, ties logical units to controller nodes and hands erasing to the
// shared SD/MMC routine, all reached through the operations table at the end. This array is
// indexed by logical unit.
constexpr UINT32 CONTROLLER_OF_UNIT[] = {0, 4};

BOOLEAN emmc_probe(EFI_DEVICE_PATH* path) {
  if (storage_find_node(path, MESSAGING_DEVICE_PATH, DP_SUBTYPE_EMMC)) return TRUE;
  void* sdio = nullptr;
  // Without an eMMC node the path needs both SDIO and card information; the card type then
  // decides, since SDIO alone does not prove an MMC card.
  if (EFI_ERROR(storage_protocol_on_path(path, &storage_sdio_guid, &sdio))) return FALSE;
  EFI_CARD_INFO_PROTOCOL* info = nullptr;
  if (EFI_ERROR(storage_protocol_on_path(path, &storage_card_info_guid,
                                         reinterpret_cast<void**>(&info))) ||
      !info)
    return FALSE;
  return info->CardType == CARD_TYPE_MMC;
}

EFI_STATUS emmc_check_logical_unit(EFI_DEVICE_PATH* path, UINT32 unit) {
  // Checked before the array is indexed: units 2 and above have no controller number.
  if (unit >= sizeof(CONTROLLER_OF_UNIT) / sizeof(CONTROLLER_OF_UNIT[0])) {
    log_error(W("Unknown logical unit %d\n"), unit);
    return EFI_NOT_FOUND;
  }
  EFI_DEVICE_PATH* node = storage_find_node(path, HARDWARE_DEVICE_PATH, DP_SUBTYPE_CONTROLLER);
  // A node too short to hold the controller number is refused before that field is read.
  if (!node || static_cast<UINTN>(DevicePathNodeLength(node)) < sizeof(CONTROLLER_DEVICE_PATH))
    return EFI_NOT_FOUND;
  UINT32 controller = 0;
  // Copied bytewise because device path nodes may be unaligned.
  CopyMem(&controller, reinterpret_cast<UINT8*>(node) + sizeof(EFI_DEVICE_PATH),
          sizeof(controller));
  return controller == CONTROLLER_OF_UNIT[unit] ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS emmc_erase(EFI_HANDLE handle, gpt_part_ref* part, UINT64 first, UINT64 last) {
  return sdmmc_erase(handle, part, first, last, TRUE);
}

// Derives the granularity from one EXT_CSD byte times 1024, so a byte of 8 gives 8192 blocks.
// *blocks is written only on success.
EFI_STATUS emmc_erase_block_size(EFI_HANDLE handle, UINTN* blocks) {
  EFI_DEVICE_PATH* path = storage_handle_path(handle);
  EFI_SDIO_PROTOCOL* sdio = nullptr;
  EFI_STATUS status =
      path ? storage_protocol_on_path(path, &storage_sdio_guid, reinterpret_cast<void**>(&sdio))
           : EFI_NOT_FOUND;
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get SDIO protocol: %r\n"), status);
    return status;
  }
  void* owner = nullptr;
  void* buffer = nullptr;
  status = alloc_aligned(&owner, &buffer, 512, 512);
  if (EFI_ERROR(status)) return status;
  status = emmc_read_ext_csd(sdio, static_cast<UINT8*>(buffer));
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get erase group size: %r\n"), status);
  } else {
    *blocks = static_cast<UINTN>(static_cast<UINT8*>(buffer)[224]) * 1024;
  }
  // Frees owner, not buffer, which may point inside the allocation.
  FreePool(owner);
  return status;
}

}  // namespace

const storage_ops STORAGE_EMMC_OPS = {
    emmc_erase, emmc_check_logical_unit, emmc_erase_block_size, emmc_probe, W("eMMC"),
};
