// Erasing with SD/MMC erase commands through the SDIO protocol (eMMC and SD cards).
#include "libvantorel/log.h"
#include "libvantorel/storage/storage_private.h"

namespace {

constexpr UINT16 MMC_SEND_EXT_CSD = 8;
constexpr UINT16 MMC_SEND_STATUS = 13;
constexpr UINT16 SD_ERASE_WR_BLK_START = 32;
constexpr UINT16 SD_ERASE_WR_BLK_END = 33;
constexpr UINT16 MMC_ERASE_GROUP_START = 35;
constexpr UINT16 MMC_ERASE_GROUP_END = 36;
constexpr UINT16 MMC_ERASE = 38;

constexpr UINT32 EXT_CSD_ARGUMENT = 0x00010000;
constexpr UINT32 ERASE_ARGUMENT = 0x80000000;
constexpr UINT32 CARD_STATUS_ERROR_MASK = 0xFCFFA080;
constexpr UINT32 CARD_STATUS_READY_FOR_DATA = 1u << 8;
constexpr UINT32 COMMAND_TIMEOUT_MS = 3000;
constexpr UINTN EXT_CSD_SIZE = 512;
constexpr UINTN EXT_CSD_ERASE_TIMEOUT_MULT = 223;
constexpr UINTN EXT_CSD_HC_ERASE_GRP_SIZE = 224;
constexpr UINT64 POLL_INTERVAL_US = 1000000;

// What differs between eMMC and SD cards in the erase sequence. A granule of 0 is possible when
// the eMMC register reads 0; sdmmc_erase and storage_zero_unaligned_ends both accept it.
struct erase_params {
  UINT64 granule;     // blocks
  UINT64 timeout_ms;  // per granule
  UINT16 card_address;
  UINT16 start_command;
  UINT16 end_command;
};

EFI_STATUS get_sdio(EFI_HANDLE handle, EFI_SDIO_PROTOCOL** sdio) {
  EFI_DEVICE_PATH* path = storage_handle_path(handle);
  EFI_STATUS status =
      path ? storage_protocol_on_path(path, &storage_sdio_guid, reinterpret_cast<void**>(sdio))
           : EFI_NOT_FOUND;
  if (EFI_ERROR(status)) log_error(W("Failed to get SDIO protocol: %r\n"), status);
  return status;
}

// Derives the erase geometry from the EXT_CSD register. A group size byte of 4 gives a granule of
// 4 * 1024 = 4096 blocks, and a timeout byte of 2 gives 600 ms for each granule. The params are
// left untouched on failure.
EFI_STATUS emmc_params(EFI_SDIO_PROTOCOL* sdio, erase_params* params) {
  void* owner = nullptr;
  void* buffer = nullptr;
  EFI_STATUS status = alloc_aligned(&owner, &buffer, EXT_CSD_SIZE, EXT_CSD_SIZE);
  if (EFI_ERROR(status)) return status;
  UINT8* ext_csd = static_cast<UINT8*>(buffer);
  status = emmc_read_ext_csd(sdio, ext_csd);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get erase group size: %r\n"), status);
    FreePool(owner);
    return status;
  }
  params->granule = static_cast<UINT64>(ext_csd[EXT_CSD_HC_ERASE_GRP_SIZE]) * 1024;
  params->timeout_ms = static_cast<UINT64>(ext_csd[EXT_CSD_ERASE_TIMEOUT_MULT]) * 300;
  // sdmmc_erase uses this address when it polls the card status. An SD card supplies its own
  // through RCA instead.
  params->card_address = 1;
  params->start_command = MMC_ERASE_GROUP_START;
  params->end_command = MMC_ERASE_GROUP_END;
  FreePool(owner);
  return EFI_SUCCESS;
}

EFI_STATUS sd_params(EFI_HANDLE handle, erase_params* params) {
  EFI_CARD_INFO_PROTOCOL* info = nullptr;
  EFI_DEVICE_PATH* path = storage_handle_path(handle);
  EFI_STATUS status = path ? storage_protocol_on_path(path, &storage_card_info_guid,
                                                      reinterpret_cast<void**>(&info))
                           : EFI_NOT_FOUND;
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get card information: %r\n"), status);
    return status;
  }
  if (info->CardType < CARD_TYPE_SD || info->CardType > CARD_TYPE_SDXC) return EFI_UNSUPPORTED;
  // With a granule of 1, storage_zero_unaligned_ends writes nothing and hands back the whole
  // range.
  params->granule = 1;
  params->timeout_ms = COMMAND_TIMEOUT_MS;
  params->card_address = info->RCA;
  params->start_command = SD_ERASE_WR_BLK_START;
  params->end_command = SD_ERASE_WR_BLK_END;
  return EFI_SUCCESS;
}

// SendCommand takes a 32-bit timeout. A plain cast would wrap a long one to a small value, so it
// is clamped.
UINT32 saturate32(UINT64 value) {
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UINT32>(value);
}

// One erase-range command (start or end); the card status must show no error.
EFI_STATUS send_range_command(EFI_SDIO_PROTOCOL* sdio, UINT16 command, UINT64 block,
                              BOOLEAN start) {
  UINT32 card_status = 0;
  EFI_STATUS status =
      sdio->SendCommand(sdio, command, static_cast<UINT32>(block), SDIO_RESPONSE_R1, SDIO_NO_DATA,
                        nullptr, 0, 0, COMMAND_TIMEOUT_MS, &card_status);
  if (EFI_ERROR(status)) {
    if (start)
      log_error(W("Failed set start erase: %r\n"), status);
    else
      log_error(W("Failed set end erase: %r\n"), status);
    return status;
  }
  // A successful SendCommand means that the exchange worked; the card can still reject the
  // address, and it reports that in its status word.
  if (card_status & CARD_STATUS_ERROR_MASK) {
    if (start)
      log_error(W("Failed set erase group start, status=0x%08x\n"), card_status);
    else
      log_error(W("Failed set erase group end, status=0x%08x\n"), card_status);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

}  // namespace

// Reads the 512-byte register block into ext_csd, which the caller provides and must size for the
// full transfer.
EFI_STATUS emmc_read_ext_csd(EFI_SDIO_PROTOCOL* sdio, UINT8* ext_csd) {
  UINT32 card_status = 0;
  EFI_STATUS status =
      sdio->SendCommand(sdio, MMC_SEND_EXT_CSD, EXT_CSD_ARGUMENT, SDIO_RESPONSE_R1, SDIO_INPUT_DATA,
                        ext_csd, EXT_CSD_SIZE, 1, COMMAND_TIMEOUT_MS, &card_status);
  if (EFI_ERROR(status)) log_error(W("Failed get eMMC EXT_CSD: %r\n"), status);
  return status;
}

// Fetches the card's parameters, overwrites the unaligned ends with zeros, erases the aligned
// middle with the start, end and erase commands, then polls until the card is ready. The range is
// not checked here: first must not exceed last, and storage_erase_blocks ensures that for calls
// made through it.
EFI_STATUS sdmmc_erase(EFI_HANDLE handle, gpt_part_ref* part, UINT64 first, UINT64 last,
                       BOOLEAN emmc) {
  EFI_SDIO_PROTOCOL* sdio = nullptr;
  EFI_STATUS status = get_sdio(handle, &sdio);
  if (EFI_ERROR(status)) return status;

  erase_params params{};
  status = emmc ? emmc_params(sdio, &params) : sd_params(handle, &params);
  if (EFI_ERROR(status)) return status;

  UINT64 aligned_first = 0, aligned_last = 0;
  BOOLEAN has_middle = FALSE;
  status = storage_zero_unaligned_ends(part, first, last, params.granule, &aligned_first,
                                       &aligned_last, &has_middle);
  // Success without a middle means that the whole range has already been overwritten with zeros,
  // so no erase command is due.
  if (EFI_ERROR(status) || !has_middle) return status;

  // The card needs the start address, then the end address, then the erase command. A failure at
  // one step stops the sequence before anything is erased by command.
  status = send_range_command(sdio, params.start_command, aligned_first, TRUE);
  if (EFI_ERROR(status)) return status;
  status = send_range_command(sdio, params.end_command, aligned_last, FALSE);
  if (EFI_ERROR(status)) return status;

  // A zero granule counts as one block, which avoids a division by zero.
  UINT64 granules = (aligned_last - aligned_first + 1) / (params.granule ? params.granule : 1);
  UINT64 erase_timeout = params.timeout_ms * granules;
  // Dividing back detects a product that wrapped; the timeout then becomes the largest 64-bit
  // value rather than a short one.
  if (granules && erase_timeout / granules != params.timeout_ms) erase_timeout = ~0ull;
  UINT32 card_status = 0;
  status = sdio->SendCommand(sdio, MMC_ERASE, ERASE_ARGUMENT, SDIO_RESPONSE_R1B, SDIO_NO_DATA,
                             nullptr, 0, 0, saturate32(erase_timeout), &card_status);
  if (EFI_ERROR(status)) {
    log_error(W("Erase command Failed: %r\n"), status);
    return status;
  }
  if (card_status & CARD_STATUS_ERROR_MASK) {
    log_error(W("Erase Failed, status=0x%08x\n"), card_status);
    return EFI_DEVICE_ERROR;
  }

  // Wait for the card to finish: one poll a second, for at most the erase timeout.
  UINT64 polls = erase_timeout / 1000 + 2;
  // The status command carries the card address in its upper 16 bits, so address 1 becomes
  // 0x00010000.
  UINT32 argument = static_cast<UINT32>(params.card_address) << 16;
  // A timeout of 3000 ms gives 5 rounds. The two extra ones keep very short timeouts from rounding
  // down to no poll.
  for (UINT64 i = 0; i < polls; i++) {
    BS->Stall(POLL_INTERVAL_US);
    status = sdio->SendCommand(sdio, MMC_SEND_STATUS, argument, SDIO_RESPONSE_R1, SDIO_NO_DATA,
                               nullptr, 0, 0, COMMAND_TIMEOUT_MS, &card_status);
    if (EFI_ERROR(status)) {
      log_error(W("Failed get status: %r\n"), status);
      return status;
    }
    // The erase command returning is not taken as completion; the ready bit is what ends the wait
    // with success.
    if (card_status & CARD_STATUS_READY_FOR_DATA) return EFI_SUCCESS;
  }
  log_error(W("Failed get status: %r\n"), EFI_TIMEOUT);
  return EFI_TIMEOUT;
}
