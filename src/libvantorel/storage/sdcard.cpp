// SD cards: found by their SD node or by an SDIO card of type SD, SDHC or SDXC; one
// logical unit; erased with the SD erase commands.
#include "libvantorel/storage/storage_private.h"

namespace {

BOOLEAN sdcard_probe(EFI_DEVICE_PATH* path) {
  if (storage_find_node(path, MESSAGING_DEVICE_PATH, DP_SUBTYPE_SD)) return TRUE;
  void* sdio = nullptr;
  if (EFI_ERROR(storage_protocol_on_path(path, &storage_sdio_guid, &sdio))) return FALSE;
  EFI_CARD_INFO_PROTOCOL* info = nullptr;
  if (EFI_ERROR(storage_protocol_on_path(path, &storage_card_info_guid,
                                         reinterpret_cast<void**>(&info))) ||
      !info)
    return FALSE;
  return info->CardType >= CARD_TYPE_SD && info->CardType <= CARD_TYPE_SDXC;
}

EFI_STATUS sdcard_check_logical_unit(EFI_DEVICE_PATH*, UINT32 unit) {
  return unit == LU_USER ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS sdcard_erase(EFI_HANDLE handle, gpt_part_ref* part, UINT64 first, UINT64 last) {
  return sdmmc_erase(handle, part, first, last, FALSE);
}

}  // namespace

const storage_ops STORAGE_SDCARD_OPS = {
    sdcard_erase, sdcard_check_logical_unit, nullptr, sdcard_probe, W("SDCard"),
};
