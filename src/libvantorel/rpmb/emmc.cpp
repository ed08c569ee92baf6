// The eMMC RPMB backend: frames written and read with SET_BLOCK_COUNT and WRITE/
// READ_MULTIPLE_BLOCK in the eMMC's RPMB hardware partition (3), switched to for each
// operation and back afterwards, through the SD/MMC host driver's SDIO protocol.
#include "libvantorel/log.h"
#include "libvantorel/rpmb/rpmb_private.h"
#include "libvantorel/storage/storage_private.h"
#include "libvantorel/text.h"

namespace {

// Carries RPMB frames over SD/MMC host commands. Apart from opening, the operations in the table
// run a call of the shared link code through in_rpmb_partition, which reads the active partition,
// switches to the RPMB if needed and switches back afterwards. The link code comes back here
// through transact, which sends the request frame and fetches the responses. emmc_open keeps the
// device it finds in secure_store, where a later call with a null dev looks for it.
constexpr UINT8 RPMB_PARTITION = 3;
constexpr UINTN EXT_CSD_SIZE = 512;
constexpr UINTN EXT_CSD_PARTITION_CONFIG = 179;
constexpr UINT16 MMC_SWITCH = 6;
constexpr UINT16 MMC_SEND_STATUS = 13;
constexpr UINT16 MMC_READ_MULTIPLE_BLOCK = 18;
constexpr UINT16 MMC_SET_BLOCK_COUNT = 23;
constexpr UINT16 MMC_WRITE_MULTIPLE_BLOCK = 25;
constexpr UINT32 SWITCH_PARTITION_ARGUMENT = 0x03B30000;  // write byte 179
constexpr UINT32 SEND_STATUS_ARGUMENT = 0x10000;          // card address 1
constexpr UINT32 RELIABLE_WRITE = 1u << 31;
constexpr UINT32 CARD_STATUS_ERROR_MASK = 0xFCFFA080;
constexpr UINT32 CARD_STATUS_READY_FOR_DATA = 1u << 8;
constexpr UINT32 LONG_TIMEOUT_MS = 3000;
constexpr UINT32 SHORT_TIMEOUT_MS = 1000;
// A card that is not ready after a switch is given about a second.
constexpr UINTN READY_POLLS = 1000;
constexpr UINTN READY_POLL_INTERVAL_US = 1000;

// Returns the whole PARTITION_CONFIG byte, not just its partition bits, so that writing it back
// later also restores the other settings in that byte.
EFI_STATUS current_partition(EFI_SDIO_PROTOCOL* sdio, UINT8* partition) {
  void* owner = nullptr;
  void* aligned = nullptr;
  EFI_STATUS status = alloc_aligned(&owner, &aligned, EXT_CSD_SIZE, EXT_CSD_SIZE);
  if (EFI_ERROR(status)) return status;
  // The guard takes owner, the pointer to release, and not the aligned one; it frees the buffer on
  // each return below.
  pool_ptr<UINT8> guard(static_cast<UINT8*>(owner));
  status = emmc_read_ext_csd(sdio, static_cast<UINT8*>(aligned));
  if (EFI_ERROR(status)) return status;
  *partition = static_cast<UINT8*>(aligned)[EXT_CSD_PARTITION_CONFIG];
  return EFI_SUCCESS;
}

// The new byte value goes into bits 8 to 15 of the argument: partition 3 gives 0x03B30000 + 0x300
// = 0x03B30300.
EFI_STATUS switch_partition(EFI_SDIO_PROTOCOL* sdio, UINT8 partition) {
  UINT32 card_status = 0;
  EFI_STATUS status = sdio->SendCommand(
      sdio, MMC_SWITCH, SWITCH_PARTITION_ARGUMENT + partition * 256u, SDIO_RESPONSE_R1B,
      SDIO_NO_DATA, nullptr, 0, 0, LONG_TIMEOUT_MS, &card_status);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to send SWITCH command: %r\n"), status);
    return status;
  }
  // The host can deliver the command while the card reports an error in its response, so the
  // transfer status and the card status are tested separately.
  if (card_status & CARD_STATUS_ERROR_MASK) {
    log_error(W("status error in SWITCH, status=0x%08x\n"), card_status);
    return EFI_ABORTED;
  }
  // The card may still be busy after accepting SWITCH, and a transfer must not start before it is
  // ready. The 1000 stalls of 1 ms add up to one second; the time of the status commands comes on
  // top.
  for (UINTN poll = 0; poll < READY_POLLS; poll++) {
    status = sdio->SendCommand(sdio, MMC_SEND_STATUS, SEND_STATUS_ARGUMENT, SDIO_RESPONSE_R1,
                               SDIO_NO_DATA, nullptr, 0, 0, SHORT_TIMEOUT_MS, &card_status);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to send SEND_STATUS command: %r\n"), status);
      return status;
    }
    if (card_status & CARD_STATUS_READY_FOR_DATA) return EFI_SUCCESS;
    BS->Stall(READY_POLL_INTERVAL_US);
  }
  log_error(W("eMMC not ready for data after SWITCH, status=0x%08x\n"), card_status);
  return EFI_TIMEOUT;
}

// Announces the length of the transfer command that must follow directly. The count sits in the
// low 16 bits and the reliable flag in bit 31, so one reliable frame gives 0x80000001.
EFI_STATUS set_block_count(EFI_SDIO_PROTOCOL* sdio, UINT16 count, bool reliable) {
  UINT32 card_status = 0;
  EFI_STATUS status = sdio->SendCommand(
      sdio, MMC_SET_BLOCK_COUNT, count | (reliable ? RELIABLE_WRITE : 0), SDIO_RESPONSE_R1,
      SDIO_NO_DATA, nullptr, 0, 0, SHORT_TIMEOUT_MS, &card_status);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to send command SET_BLOCK_COUNT: %r\n"), status);
  } else if (card_status & CARD_STATUS_ERROR_MASK) {
    log_error(W("status error in SET_BLOCK_COUNT, status=0x%08x\n"), card_status);
    status = EFI_ABORTED;
  }
  if (EFI_ERROR(status)) log_error(W("Failed to set block count: %r\n"), status);
  return status;
}

// One multiple-block transfer of count frames through a buffer aligned to a frame:
// SET_BLOCK_COUNT, then the read or write command named name. A write copies frames in
// first, a read copies the buffer out to frames afterwards.
EFI_STATUS move_frames(EFI_SDIO_PROTOCOL* sdio, UINT16 command, const CHAR16* name,
                       sdio_data_type direction, rpmb_data_frame* frames, UINT16 count,
                       bool reliable) {
  EFI_STATUS status = set_block_count(sdio, count, reliable);
  if (EFI_ERROR(status)) return status;
  UINTN size = static_cast<UINTN>(count) * RPMB_FRAME_SIZE;
  void* owner = nullptr;
  void* aligned = nullptr;
  status = alloc_aligned(&owner, &aligned, size, RPMB_FRAME_SIZE);
  if (EFI_ERROR(status)) {
    log_error(W("alloc_aligned failed: %r\n"), status);
    return status;
  }
  pool_ptr<UINT8> guard(static_cast<UINT8*>(owner));
  if (direction == SDIO_OUTPUT_DATA) CopyMem(aligned, frames, size);
  UINT32 card_status = 0;
  status =
      sdio->SendCommand(sdio, command, 0, SDIO_RESPONSE_R1, direction, static_cast<UINT8*>(aligned),
                        RPMB_FRAME_SIZE, count, LONG_TIMEOUT_MS, &card_status);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to send command %s: %r\n"), name, status);
    return status;
  }
  if (card_status & CARD_STATUS_ERROR_MASK) {
    log_error(W("status error in %s, status=0x%08x\n"), name, card_status);
    return EFI_ABORTED;
  }
  // Reached only after both status checks, so a failed read leaves the caller's frames as they
  // were.
  if (direction == SDIO_INPUT_DATA) CopyMem(frames, aligned, size);
  return EFI_SUCCESS;
}

// The cast only fits the shared parameter type: with SDIO_OUTPUT_DATA move_frames copies from
// frames and does not write to them.
EFI_STATUS send_frames(EFI_SDIO_PROTOCOL* sdio, const rpmb_data_frame* frames, UINT16 count,
                       bool reliable) {
  return move_frames(sdio, MMC_WRITE_MULTIPLE_BLOCK, W("WRITE_MULTIPLE_BLOCK"), SDIO_OUTPUT_DATA,
                     const_cast<rpmb_data_frame*>(frames), count, reliable);
}

EFI_STATUS receive_frames(EFI_SDIO_PROTOCOL* sdio, rpmb_data_frame* frames, UINT16 count) {
  return move_frames(sdio, MMC_READ_MULTIPLE_BLOCK, W("READ_MULTIPLE_BLOCK"), SDIO_INPUT_DATA,
                     frames, count, false);
}

// The transport behind rpmb_link: one request frame out, then count response frames in. Key and
// data writes set result_read, because the card gives their outcome only after a separate result
// request; counter and data reads leave it false and their answer follows the request directly.
EFI_STATUS transact(void* context, const rpmb_data_frame* request, bool reliable, bool result_read,
                    rpmb_data_frame* responses, UINT16 count) {
  auto* sdio = static_cast<EFI_SDIO_PROTOCOL*>(context);
  EFI_STATUS status = send_frames(sdio, request, 1, reliable);
  if (EFI_ERROR(status)) {
    // Only the wording depends on the request type; the status returned is the same.
    if (bytes::be16(request->req_resp) == RPMB_REQUEST_KEY_WRITE)
      log_error(W("Failed to request rpmb: %r\n"), status);
    else
      log_error(W("Failed to send request to rpmb: %r\n"), status);
    return status;
  }
  if (result_read) {
    // A separate frame keeps the caller's request unchanged, which the link code still needs, for
    // instance to compare nonces. It goes out without the reliable flag because it stores nothing.
    rpmb_data_frame result_request;
    rpmb_build_result_read(&result_request);
    status = send_frames(sdio, &result_request, 1, false);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to send request to rpmb: %r\n"), status);
      return status;
    }
  }
  status = receive_frames(sdio, responses, count);
  if (EFI_ERROR(status)) log_error(W("Failed to get rpmb response: %r\n"), status);
  return status;
}

// A null transport text keeps exchange silent, since transact has already logged the cause; a null
// text for an unexpected response selects the default one in the shared code.
const rpmb_link_messages MESSAGES = {
    {nullptr, W("Failed to read RPMB_RESPONSE_COUNTER_READ: %r\n"), nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
    W("RPMB write counter not incremeted returned counter is 0x%0x: %r\n"),
};

// Runs one frame operation in the RPMB partition: switches to it when the card is
// elsewhere and back afterwards; a failure to switch back replaces the status.
template <typename Operation>
EFI_STATUS in_rpmb_partition(rpmb_dev dev, Operation operation) {
  // A null dev stands for the device that emmc_open stored; without either the operation ends with
  // EFI_NOT_READY before any command is sent.
  auto* sdio = dev ? static_cast<EFI_SDIO_PROTOCOL*>(dev) : secure_store.emmc_device;
  if (!sdio || !sdio->SendCommand) return EFI_NOT_READY;
  UINT8 previous = 0;
  EFI_STATUS status = current_partition(sdio, &previous);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get current partition: %r\n"), status);
    return status;
  }
  // A card whose configuration byte is already 3 gets no switch, neither here nor after the
  // operation.
  if (previous != RPMB_PARTITION) {
    status = switch_partition(sdio, RPMB_PARTITION);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to switch parition %d: %r\n"), static_cast<UINT32>(RPMB_PARTITION),
                status);
      return status;
    }
  }
  // The link lives on this stack frame, so an operation must not keep the pointer after it
  // returns.
  rpmb_link link = {sdio, transact, &MESSAGES};
  status = operation(&link);
  // Runs after a failed operation too: a card left in the RPMB partition would not serve ordinary
  // block access to the user area.
  if (previous != RPMB_PARTITION) {
    EFI_STATUS back = switch_partition(sdio, previous);
    if (EFI_ERROR(back)) {
      log_error(W("Failed to switch emmc current partition: %r\n"), back);
      // A write can thus have reached the card and still be reported as, say, EFI_TIMEOUT; *result
      // keeps what the operation itself stored there.
      status = back;
    }
  }
  return status;
}

EFI_STATUS emmc_open(rpmb_dev* dev, EFI_HANDLE handle) {
  if (!dev) return EFI_INVALID_PARAMETER;
  // Once a device is stored, later calls return it whatever handle they pass.
  if (secure_store.emmc_device) {
    *dev = secure_store.emmc_device;
    return EFI_SUCCESS;
  }
  EFI_DEVICE_PATH* path = nullptr;
  EFI_STATUS status = rpmb_storage_path(handle, STORAGE_EMMC, &path);
  if (EFI_ERROR(status)) return status;
  EFI_SDIO_PROTOCOL* sdio = nullptr;
  status = storage_protocol_on_path(path, &storage_sdio_guid, reinterpret_cast<void**>(&sdio));
  // A successful lookup that yields a null interface counts as a failure too and is reported as
  // EFI_NOT_FOUND.
  if (EFI_ERROR(status) || !sdio) {
    log_error(W("init emmc rpmb using sdio failed\n"));
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  }
  // Stored only after the lookup succeeded, so a failed open leaves nothing behind and can be
  // tried again.
  secure_store.emmc_device = sdio;
  *dev = secure_store.emmc_device;
  return EFI_SUCCESS;
}

// The lambdas here and below capture by reference, which holds because in_rpmb_partition runs them
// before it returns.
EFI_STATUS emmc_program_key(rpmb_dev dev, const UINT8* key, INT32* result) {
  return in_rpmb_partition(
      dev, [&](const rpmb_link* link) { return rpmb_link_program_key(link, key, result); });
}

EFI_STATUS emmc_read_counter(rpmb_dev dev, UINT32* counter, const UINT8* key, INT32* result) {
  return in_rpmb_partition(dev, [&](const rpmb_link* link) {
    return rpmb_link_read_counter(link, counter, key, result);
  });
}

EFI_STATUS emmc_read_data(rpmb_dev dev, UINT16 count, UINT16 first, void* buffer, const UINT8* key,
                          INT32* result) {
  return in_rpmb_partition(dev, [&](const rpmb_link* link) {
    return rpmb_link_read_data(link, count, first, buffer, key, result);
  });
}

// The counter read and the block writes share one stay in the RPMB partition. Writing 4 blocks
// from another partition takes 2 switches, where separate visits for the 5 exchanges would take
// 10.
EFI_STATUS emmc_write_data(rpmb_dev dev, UINT16 count, UINT16 first, const void* buffer,
                           const UINT8* key, INT32* result) {
  return in_rpmb_partition(dev, [&](const rpmb_link* link) {
    return rpmb_link_write_data(link, count, first, buffer, key, result);
  });
}

}  // namespace

// The entries are matched by position, so their order must follow the members of rpmb_backend_ops.
const rpmb_backend_ops RPMB_EMMC_OPS = {
    emmc_open, emmc_program_key, emmc_read_counter, emmc_read_data, emmc_write_data,
};
