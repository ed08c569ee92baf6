// NVMe: found by its namespace node; one logical unit; erased with Write Zeroes commands
// that deallocate, through the NVMe pass-through protocol.
#include "libvantorel/log.h"
#include "libvantorel/storage/storage_private.h"

namespace {

// Erases block ranges with Write Zeroes. The erase operation finds the pass-through protocol on
// the device path, asks the controller through Identify whether it has the command, takes the
// namespace from the path and then sends the range in chunks. Admin and I/O commands share one
// helper that builds the packet.
constexpr UINT8 NVME_ADMIN_IDENTIFY = 0x06;
constexpr UINT32 NVME_IDENTIFY_CONTROLLER = 1;
constexpr UINT8 NVME_CMD_WRITE_ZEROES = 0x08;
constexpr UINTN IDENTIFY_SIZE = 4096;
constexpr UINTN IDENTIFY_ONCS_OFFSET = 520;
constexpr UINT16 ONCS_WRITE_ZEROES = 1u << 3;
// Deallocate (DEAC) bit of command dword 12 of Write Zeroes.
constexpr UINT32 WRITE_ZEROES_DEALLOCATE = 1u << 25;
// The command's block count is a 16-bit field holding the count minus one, so 65536 blocks is the
// largest request.
constexpr UINT64 WRITE_ZEROES_MAX_BLOCKS = 65536;
constexpr UINT64 NVME_TIMEOUT = 50000000;  // 5 s in units of 100 ns

BOOLEAN nvme_probe(EFI_DEVICE_PATH* path) {
  return storage_find_node(path, MESSAGING_DEVICE_PATH, DP_SUBTYPE_NVME) != nullptr;
}

EFI_STATUS nvme_check_logical_unit(EFI_DEVICE_PATH*, UINT32 unit) {
  return unit == LU_USER ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// The null event makes PassThru block until the command ends, which is why the packet and
// completion can live on the stack. Commands without a data transfer pass null and 0.
EFI_STATUS nvme_command(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* nvme, UINT32 nsid,
                        EFI_NVM_EXPRESS_COMMAND* command, UINT8 queue, void* data, UINT32 length) {
  EFI_NVM_EXPRESS_COMPLETION completion{};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
  packet.CommandTimeout = NVME_TIMEOUT;
  packet.TransferBuffer = data;
  packet.TransferLength = length;
  packet.QueueType = queue;
  packet.NvmeCmd = command;
  packet.NvmeCompletion = &completion;
  return nvme->PassThru(nvme, nsid, &packet, nullptr);
}

// Sets *supported only when Identify succeeds; a failed allocation or command comes back as an
// error instead of as "not supported".
EFI_STATUS write_zeroes_supported(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* nvme, BOOLEAN* supported) {
  // A missing Mode counts as no alignment demand.
  UINT32 io_align = nvme->Mode ? nvme->Mode->IoAlign : 0;
  void* owner = nullptr;
  void* buffer = nullptr;
  EFI_STATUS status = alloc_aligned(&owner, &buffer, IDENTIFY_SIZE, io_align);
  if (EFI_ERROR(status)) return status;
  SetMem(buffer, IDENTIFY_SIZE, 0);
  EFI_NVM_EXPRESS_COMMAND command{};
  command.Cdw0.OpCode = NVME_ADMIN_IDENTIFY;
  command.Cdw10 = NVME_IDENTIFY_CONTROLLER;
  // Flags marks which optional dwords are filled in, so each dword set needs its bit here.
  command.Flags = CDW10_VALID;
  status = nvme_command(nvme, 0, &command, NVME_ADMIN_QUEUE, buffer, IDENTIFY_SIZE);
  if (!EFI_ERROR(status)) {
    const UINT8* data = static_cast<const UINT8*>(buffer);
    // The field is little-endian: bytes 0x0C, 0x00 give 0x000C, where bit 3 is set and the command
    // is supported.
    UINT16 oncs =
        static_cast<UINT16>(data[IDENTIFY_ONCS_OFFSET] | (data[IDENTIFY_ONCS_OFFSET + 1] << 8));
    *supported = (oncs & ONCS_WRITE_ZEROES) != 0;
  } else {
    log_error(W("Failed to identify NVMe controller: %r\n"), status);
  }
  FreePool(owner);
  return status;
}

EFI_STATUS nvme_erase(EFI_HANDLE handle, gpt_part_ref*, UINT64 first, UINT64 last) {
  EFI_DEVICE_PATH* path = storage_handle_path(handle);
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* nvme = nullptr;
  EFI_STATUS status = path ? storage_protocol_on_path(path, &storage_nvme_pass_thru_guid,
                                                      reinterpret_cast<void**>(&nvme))
                           : EFI_INVALID_PARAMETER;
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get NVMe pass through protocol: %r\n"), status);
    return status;
  }
  BOOLEAN supported = FALSE;
  status = write_zeroes_supported(nvme, &supported);
  if (EFI_ERROR(status)) return status;
  if (!supported) return EFI_UNSUPPORTED;

  EFI_DEVICE_PATH* node = storage_find_node(path, MESSAGING_DEVICE_PATH, DP_SUBTYPE_NVME);
  if (!node ||
      static_cast<UINTN>(DevicePathNodeLength(node)) < sizeof(NVME_NAMESPACE_DEVICE_PATH_NODE))
    return EFI_UNSUPPORTED;
  NVME_NAMESPACE_DEVICE_PATH_NODE ns;
  CopyMem(&ns, node, sizeof(ns));

  UINT64 lba = first;
  for (;;) {
    // Blocks after lba, so left + 1 remain; this needs first <= last, as the subtraction is
    // unsigned. For 0 to 65536, the first round sends 65536 blocks and the second sends one.
    UINT64 left = last - lba;
    UINT64 blocks = left >= WRITE_ZEROES_MAX_BLOCKS ? WRITE_ZEROES_MAX_BLOCKS : left + 1;
    EFI_NVM_EXPRESS_COMMAND command{};
    command.Cdw0.OpCode = NVME_CMD_WRITE_ZEROES;
    command.Nsid = ns.NamespaceId;
    command.Cdw10 = static_cast<UINT32>(lba);
    command.Cdw11 = static_cast<UINT32>(lba >> 32);
    // A full chunk encodes as 0xFFFF with bit 25 added, 0x0200FFFF.
    command.Cdw12 = static_cast<UINT32>(blocks - 1) | WRITE_ZEROES_DEALLOCATE;
    command.Flags = CDW10_VALID | CDW11_VALID | CDW12_VALID;
    status = nvme_command(nvme, ns.NamespaceId, &command, NVME_IO_QUEUE, nullptr, 0);
    if (EFI_ERROR(status)) {
      // Not erased: the caller writes zeros instead.
      log_error(W("Write Zeroes failed at block %ld: %r\n"), lba, status);
      return EFI_UNSUPPORTED;
    }
    // Only the final chunk exceeds left, because it includes the block at lba itself. Testing
    // here, before lba advances, keeps lba from passing last.
    if (blocks > left) return EFI_SUCCESS;
    lba += blocks;
  }
}

}  // namespace

const storage_ops STORAGE_NVME_OPS = {
    nvme_erase, nvme_check_logical_unit, nullptr, nvme_probe, W("NVME"),
};
