// SATA: found by its SATA node; one logical unit; erased with ATA DATA SET MANAGEMENT
// (TRIM) through the ATA pass-through protocol.
#include "libvantorel/log.h"
#include "libvantorel/storage/storage_private.h"

namespace {

constexpr UINT8 ATA_CMD_IDENTIFY_DEVICE = 0xEC;
constexpr UINT8 ATA_CMD_DATA_SET_MANAGEMENT = 0x06;
constexpr UINT8 ATA_DSM_TRIM = 0x01;
constexpr UINT8 ATA_DEVICE_LBA = 0x40;
constexpr UINTN ATA_BLOCK = 512;
// These index the 256-word IDENTIFY buffer, not its bytes: word 105 starts at byte 210.
constexpr UINTN IDENTIFY_WORD_MAX_DSM_BLOCKS = 105;
constexpr UINTN IDENTIFY_WORD_DSM = 169;
// The count field of a range entry is 16 bits wide, so one entry covers at most 65535 blocks.
constexpr UINT64 RANGE_MAX_BLOCKS = 0xFFFF;
constexpr UINTN RANGE_ENTRY_SIZE = 8;
// 64 entries of 8 bytes fit in a 512-byte payload block.
constexpr UINTN ENTRIES_PER_BLOCK = ATA_BLOCK / RANGE_ENTRY_SIZE;
constexpr UINT64 ATA_TIMEOUT = 30000000;  // 3 s in units of 100 ns

BOOLEAN sata_probe(EFI_DEVICE_PATH* path) {
  return storage_find_node(path, MESSAGING_DEVICE_PATH, DP_SUBTYPE_SATA) != nullptr;
}

EFI_STATUS sata_check_logical_unit(EFI_DEVICE_PATH*, UINT32 unit) {
  return unit == LU_USER ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Reads the IDENTIFY data with a PIO transfer. The words buffer must hold 512 bytes and meet the
// controller's IoAlign. The null event makes the call blocking, which is why the command and
// status blocks can live on the stack.
EFI_STATUS ata_identify(EFI_ATA_PASS_THRU_PROTOCOL* ata, UINT16 port, UINT16 multiplier,
                        UINT16* words) {
  EFI_ATA_COMMAND_BLOCK acb{};
  EFI_ATA_STATUS_BLOCK asb{};
  acb.AtaCommand = ATA_CMD_IDENTIFY_DEVICE;
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Asb = &asb;
  packet.Acb = &acb;
  packet.Timeout = ATA_TIMEOUT;
  packet.InDataBuffer = words;
  packet.InTransferLength = ATA_BLOCK;
  packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN;
  packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES | EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT;
  return ata->PassThru(ata, port, multiplier, &packet, nullptr);
}

// Here blocks counts 512-byte blocks of range entries, not entries and not disk blocks to erase.
// It must fit in 16 bits because it is split over two 8-bit registers: 300 gives 44 in the low one
// and 1 in the high one, with a transfer of 153600 bytes.
EFI_STATUS send_trim(EFI_ATA_PASS_THRU_PROTOCOL* ata, UINT16 port, UINT16 multiplier, UINT8* ranges,
                     UINTN blocks) {
  EFI_ATA_COMMAND_BLOCK acb{};
  EFI_ATA_STATUS_BLOCK asb{};
  acb.AtaCommand = ATA_CMD_DATA_SET_MANAGEMENT;
  acb.AtaFeatures = ATA_DSM_TRIM;
  acb.AtaSectorCount = static_cast<UINT8>(blocks);
  acb.AtaSectorCountExp = static_cast<UINT8>(blocks >> 8);
  acb.AtaDeviceHead = ATA_DEVICE_LBA;
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Asb = &asb;
  packet.Acb = &acb;
  packet.Timeout = ATA_TIMEOUT;
  packet.OutDataBuffer = ranges;
  packet.OutTransferLength = static_cast<UINT32>(blocks * ATA_BLOCK);
  packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_DMA;
  packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES | EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT;
  EFI_STATUS status = ata->PassThru(ata, port, multiplier, &packet, nullptr);
  if (EFI_ERROR(status)) log_error(W("DATA SET MANAGEMENT command failed: %r\n"), status);
  return status;
}

EFI_STATUS sata_erase(EFI_HANDLE handle, gpt_part_ref*, UINT64 first, UINT64 last) {
  EFI_DEVICE_PATH* path = storage_handle_path(handle);
  // LocateDevicePath advances the pointer it is given, so it gets a copy; path is still needed
  // below to find the SATA node.
  EFI_DEVICE_PATH* walk = path;
  EFI_HANDLE root = nullptr;
  EFI_STATUS status = path ? BS->LocateDevicePath(&storage_ata_pass_thru_guid, &walk, &root)
                           : EFI_INVALID_PARAMETER;
  if (EFI_ERROR(status)) {
    log_error(W("Failed to locate ATA root device: %r\n"), status);
    return status;
  }
  EFI_DEVICE_PATH* node = storage_find_node(path, MESSAGING_DEVICE_PATH, DP_SUBTYPE_SATA);
  // The length is checked before the copy so that a short node does not make CopyMem read past its
  // end.
  if (!node || static_cast<UINTN>(DevicePathNodeLength(node)) < sizeof(SATA_DEVICE_PATH)) {
    log_error(W("Failed to get ATA device path\n"));
    return EFI_NOT_FOUND;
  }
  SATA_DEVICE_PATH sata;
  CopyMem(&sata, node, sizeof(sata));
  EFI_ATA_PASS_THRU_PROTOCOL* ata = nullptr;
  status = BS->HandleProtocol(root, &storage_ata_pass_thru_guid, reinterpret_cast<void**>(&ata));
  if (EFI_ERROR(status)) {
    log_error(W("failed to get ATA protocol: %r\n"), status);
    return status;
  }
  UINT32 io_align = ata->Mode ? ata->Mode->IoAlign : 0;

  void* identify_owner = nullptr;
  void* identify = nullptr;
  status = alloc_aligned(&identify_owner, &identify, ATA_BLOCK, io_align);
  if (EFI_ERROR(status)) return status;
  SetMem(identify, ATA_BLOCK, 0);
  status = ata_identify(ata, sata.HBAPortNumber, sata.PortMultiplierPortNumber,
                        static_cast<UINT16*>(identify));
  // Both words are copied out before the status check so that the buffer is freed in one place.
  // The buffer was zeroed, so the reads are defined even when the command failed.
  UINT16 dsm = static_cast<UINT16*>(identify)[IDENTIFY_WORD_DSM];
  UINT16 max_blocks = static_cast<UINT16*>(identify)[IDENTIFY_WORD_MAX_DSM_BLOCKS];
  FreePool(identify_owner);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get ATA_IDENTIFY_DATA: %r\n"), status);
    return status;
  }
  // Bit 0 of word 169 reports TRIM support. A zero block limit leaves no room for a payload, so it
  // is refused as well.
  if (!(dsm & 1) || max_blocks == 0) return EFI_UNSUPPORTED;

  // Range entries needed for [first, last], and the blocks they fill.
  UINT64 total = last - first;  // blocks after first
  // Working from last - first avoids the overflow of a block count over the full 64-bit range. A
  // total of 65534 (65535 blocks) needs one entry, a total of 65535 needs two.
  UINT64 entries_needed = total / RANGE_MAX_BLOCKS + 1;
  UINT64 blocks_needed = (entries_needed + ENTRIES_PER_BLOCK - 1) / ENTRIES_PER_BLOCK;
  // The device's limit caps the buffer. A longer range is sent as several commands that reuse it.
  UINTN buffer_blocks = blocks_needed < max_blocks ? static_cast<UINTN>(blocks_needed) : max_blocks;
  void* owner = nullptr;
  void* buffer = nullptr;
  status = alloc_aligned(&owner, &buffer, buffer_blocks * ATA_BLOCK, io_align);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to allocate DSM LBA Range buffer\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8* ranges = static_cast<UINT8*>(buffer);

  UINT64 lba = first;
  BOOLEAN done = FALSE;
  while (!done) {
    // Cleared before each command so that unused entries keep a zero count, which the drive skips,
    // instead of ranges from the previous round.
    SetMem(ranges, buffer_blocks * ATA_BLOCK, 0);
    UINTN entries = 0;
    while (!done && entries < buffer_blocks * ENTRIES_PER_BLOCK) {
      UINT64 left = last - lba;
      // For blocks 0 to 99999 the first entry takes 65535 blocks. The second starts at 65535 with
      // left = 34464 and takes 34465, which exceeds left and ends the loop without moving lba past
      // last.
      UINT64 count = left >= RANGE_MAX_BLOCKS ? RANGE_MAX_BLOCKS : left + 1;
      UINT64 entry = (lba & 0xFFFFFFFFFFFFull) | (count << 48);
      // Bytes are written low first, giving the little-endian layout of a range entry: the LBA in
      // the low 48 bits, the count in the top 16.
      for (UINTN b = 0; b < RANGE_ENTRY_SIZE; b++)
        ranges[entries * RANGE_ENTRY_SIZE + b] = static_cast<UINT8>(entry >> (8 * b));
      entries++;
      if (count > left)
        done = TRUE;
      else
        lba += count;
    }
    // The last command may carry fewer blocks than the buffer holds, so the size is worked out
    // from the entries written.
    UINTN blocks = (entries + ENTRIES_PER_BLOCK - 1) / ENTRIES_PER_BLOCK;
    status = send_trim(ata, sata.HBAPortNumber, sata.PortMultiplierPortNumber, ranges, blocks);
    if (EFI_ERROR(status)) break;
  }
  FreePool(owner);
  return status;
}

}  // namespace

const storage_ops STORAGE_SATA_OPS = {
    sata_erase, sata_check_logical_unit, nullptr, sata_probe, W("SATA"),
};
