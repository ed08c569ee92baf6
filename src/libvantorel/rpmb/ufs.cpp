// The UFS RPMB backend: frames carried by SCSI SECURITY PROTOCOL OUT and IN commands to
// the RPMB well-known logical unit through the extended SCSI pass-through protocol.
#include "efi/storage_protocols.h"
#include "libvantorel/log.h"
#include "libvantorel/rpmb/rpmb_private.h"
#include "libvantorel/storage.h"
#include "libvantorel/storage/storage_private.h"
#include "libvantorel/text.h"

namespace {

// Carries RPMB frames to a UFS device and back as SCSI commands. The key, counter and data
// operations in the table at the end call link_of, which bundles the pass-through protocol,
// transact and the log texts, and hand that link to the rpmb_link functions. transact turns one
// exchange into two or three security_protocol calls: the request out, a result read request out
// when asked for, and the response in. The located protocol is kept in secure_store.ufs_device, so
// a null dev works once ufs_open has succeeded.
constexpr UINT64 RPMB_WELL_KNOWN_LUN = 0x44C1;
constexpr UINT8 SECURITY_PROTOCOL_IN = 0xA2;
constexpr UINT8 SECURITY_PROTOCOL_OUT = 0xB5;
constexpr UINT8 SECURITY_PROTOCOL_RPMB = 0xEC;
constexpr UINT16 SECURITY_PROTOCOL_SPECIFIC = 0x0001;
constexpr UINT8 CDB_SIZE = 12;
constexpr UINT64 TIMEOUT_PER_FRAME = 10000;  // units of 100 ns

EFI_STATUS security_protocol(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi, rpmb_data_frame* frames,
                             UINT16 count, bool out) {
  // count is widened before the multiplication, so even 65535 frames give a size that has not
  // wrapped.
  UINT32 size = static_cast<UINT32>(count) * RPMB_FRAME_SIZE;
  void* owner = nullptr;
  void* aligned = nullptr;
  // The frames travel through a bounce buffer because the caller's memory need not meet the
  // controller's IoAlign. aligned is the address to use, owner the allocation that guard holds
  // until return.
  EFI_STATUS status = alloc_aligned(&owner, &aligned, size, scsi->Mode ? scsi->Mode->IoAlign : 0);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to send RPMB request: %r\n"), status);
    return status;
  }
  pool_ptr<UINT8> guard(static_cast<UINT8*>(owner));
  UINT8 cdb[CDB_SIZE];
  SetMem(cdb, sizeof(cdb), 0);
  cdb[0] = out ? SECURITY_PROTOCOL_OUT : SECURITY_PROTOCOL_IN;
  cdb[1] = SECURITY_PROTOCOL_RPMB;
  bytes::put_be16(cdb + 2, SECURITY_PROTOCOL_SPECIFIC);
  cdb[4] = 0;  // INC_512 clear: the length counts bytes
  // The transfer length sits big-endian in bytes 6 to 9 of the command block and has to agree with
  // the transfer length set in the packet below.
  bytes::put_be32(cdb + 6, size);

  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet;
  SetMem(&packet, sizeof(packet), 0);
  // The limit grows with the frame count: 10000 units of 100 ns are 1 ms per frame, so 4 frames
  // get 4 ms.
  packet.Timeout = count * TIMEOUT_PER_FRAME;
  packet.Cdb = cdb;
  packet.CdbLength = CDB_SIZE;
  if (out) {
    CopyMem(aligned, frames, size);
    packet.OutDataBuffer = aligned;
    packet.OutTransferLength = size;
    packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_WRITE;
  } else {
    packet.InDataBuffer = aligned;
    packet.InTransferLength = size;
    packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
  }
  UINT8 target[TARGET_MAX_BYTES];
  SetMem(target, sizeof(target), 0);
  // The target stays all zero and the unit is chosen by the LUN argument. With a null event the
  // call blocks, so the stack-held command block and packet outlive the transfer.
  status = scsi->PassThru(scsi, target, RPMB_WELL_KNOWN_LUN, &packet, nullptr);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to send RPMB request: %r\n"), status);
    return status;
  }
  // The caller's frames are filled only after PassThru succeeded; on failure they keep their old
  // content.
  if (!out) CopyMem(frames, aligned, size);
  return EFI_SUCCESS;
}

// Runs one exchange in the order the device needs: the request first, then, for operations whose
// outcome must be asked for, a result read request, and last the fetch of count response frames.
// Any failing step ends the exchange. The unnamed flag is the reliable-write marker, which this
// transport has no use for.
EFI_STATUS transact(void* context, const rpmb_data_frame* request, bool, bool result_read,
                    rpmb_data_frame* responses, UINT16 count) {
  auto* scsi = static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(context);
  // Only selects the wording of the log message; the request is sent the same way for all types.
  bool key_write = bytes::be16(request->req_resp) == RPMB_REQUEST_KEY_WRITE;
  // The const_cast holds because security_protocol only reads the frames when out is true.
  EFI_STATUS status = security_protocol(scsi, const_cast<rpmb_data_frame*>(request), 1, true);
  if (EFI_ERROR(status)) {
    log_error(
        key_write ? W("Failed to request rpmb: %r\n") : W("Failed to send request to rpmb: %r\n"),
        status);
    return status;
  }
  if (result_read) {
    rpmb_data_frame result_request;
    rpmb_build_result_read(&result_request);
    status = security_protocol(scsi, &result_request, 1, true);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to send request to rpmb: %r\n"), status);
      return status;
    }
  }
  status = security_protocol(scsi, responses, count, false);
  if (EFI_ERROR(status)) log_error(W("Failed to get rpmb response: %r\n"), status);
  return status;
}

const rpmb_link_messages MESSAGES = {
    {W("Failed to request response rpmb: %r\n"),
     W("Failed to read RPMB_RESPONSE_COUNTER_READ: %r\n"), nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
    W("RPMB write counter not incremeted returned counter is 0x%0x: %r\n"),
};

// Builds the link on dev, or on the cached device when dev is null. It returns false when there is
// neither or PassThru is missing, which the callers turn into EFI_NOT_READY. The protocol pointer
// stored first is what transact casts its context back to.
bool link_of(rpmb_dev dev, rpmb_link* link) {
  auto* scsi = dev ? static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(dev) : secure_store.ufs_device;
  if (!scsi || !scsi->PassThru) return false;
  *link = {scsi, transact, &MESSAGES};
  return true;
}

EFI_STATUS ufs_open(rpmb_dev* dev, EFI_HANDLE handle) {
  if (!dev) return EFI_INVALID_PARAMETER;
  // Once a device is cached, handle is no longer looked at, so later opens return the same device.
  if (secure_store.ufs_device) {
    *dev = secure_store.ufs_device;
    return EFI_SUCCESS;
  }
  // The path itself is not used afterwards; the call matters for its status, which stops the open
  // before the protocol is located.
  EFI_DEVICE_PATH* path = nullptr;
  EFI_STATUS status = rpmb_storage_path(handle, STORAGE_UFS, &path);
  if (EFI_ERROR(status)) return status;
  void* interface = nullptr;
  status = LibLocateProtocol(&storage_ext_scsi_pass_thru_guid, &interface);
  if (EFI_ERROR(status) || !interface) {
    log_error(W("failed to get UFS pass thru protocol\n"));
    // A lookup that succeeds without an interface is turned into EFI_NOT_FOUND, so a null pointer
    // is not cached as the device.
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  }
  secure_store.ufs_device = static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(interface);
  *dev = secure_store.ufs_device;
  return EFI_SUCCESS;
}

EFI_STATUS ufs_program_key(rpmb_dev dev, const UINT8* key, INT32* result) {
  rpmb_link link;
  if (!link_of(dev, &link)) return EFI_NOT_READY;
  return rpmb_link_program_key(&link, key, result);
}

EFI_STATUS ufs_read_counter(rpmb_dev dev, UINT32* counter, const UINT8* key, INT32* result) {
  rpmb_link link;
  if (!link_of(dev, &link)) return EFI_NOT_READY;
  return rpmb_link_read_counter(&link, counter, key, result);
}

EFI_STATUS ufs_read_data(rpmb_dev dev, UINT16 count, UINT16 first, void* buffer, const UINT8* key,
                         INT32* result) {
  rpmb_link link;
  if (!link_of(dev, &link)) return EFI_NOT_READY;
  return rpmb_link_read_data(&link, count, first, buffer, key, result);
}

EFI_STATUS ufs_write_data(rpmb_dev dev, UINT16 count, UINT16 first, const void* buffer,
                          const UINT8* key, INT32* result) {
  rpmb_link link;
  if (!link_of(dev, &link)) return EFI_NOT_READY;
  return rpmb_link_write_data(&link, count, first, buffer, key, result);
}

}  // namespace

// The initialisers are positional, so their order has to follow the members of rpmb_backend_ops.
const rpmb_backend_ops RPMB_UFS_OPS = {
    ufs_open, ufs_program_key, ufs_read_counter, ufs_read_data, ufs_write_data,
};
