// The virtual-media RPMB backend: frames carried as one virtio RPMB sequence command per
// exchange through the RPMB pass-through interface of the environment layer (the
// extended SCSI pass-through layout, only PassThru used).
#include "efi/storage_protocols.h"
#include "libvantorel/log.h"
#include "libvantorel/rpmb/rpmb_private.h"
#include "libvantorel/storage.h"
#include "libvantorel/storage/storage_private.h"
#include "libvantorel/text.h"

namespace {

// Carries a whole RPMB exchange to a virtual device in one buffer and one PassThru call. transact
// lists the request, an optional result read request and the response as commands; send_sequence
// lays them out as a count, a table of entries and the frames, sends the buffer and copies the
// answer back. The key, counter and data operations reach transact through the link that link_of
// builds for the rpmb_link functions. The located protocol is kept in secure_store.virtual_device,
// so a null dev works once virtual_rpmb_open has succeeded.
constexpr UINT32 FLAG_FROM_DEVICE = 0;
constexpr UINT32 FLAG_TO_DEVICE = 1;
constexpr UINT32 FLAG_RELIABLE_WRITE = 3;
constexpr UINTN MAX_COMMANDS = 3;  // what the loader sends; the device takes up to 4
constexpr UINTN BUFFER_ALIGN = 4096;
// 4 MiB, counted over the whole buffer: command count, table and frames.
constexpr UINT64 MAX_TRANSFER = 4u << 20;

// The frame area follows the command table and one unused 16-byte entry.
constexpr UINTN frame_area(UINTN commands) { return 8 + 16 * (commands + 1); }

// One command before it is laid out. In the buffer it becomes a 16-byte entry: flags in bytes 0 to
// 3, the frame count in 4 to 7 and a 64-bit address in 8 to 15, which points into the buffer and
// not at the caller's frames.
struct command {
  UINT32 flags;
  UINT32 frames;
  rpmb_data_frame* data;  // the caller's frames
};

// Places command index's frames into the buffer at *offset (advanced past them).
EFI_STATUS copy_to_buffer(UINT8* buffer, UINTN index, UINTN count, const command& c,
                          UINTN* offset) {
  if (index >= MAX_COMMANDS || count > MAX_COMMANDS) return EFI_INVALID_PARAMETER;
  // The first 8 bytes hold the command count, so entry 0 starts at byte 8 and entry 1 at byte 24.
  UINT8* entry = buffer + 8 + 16 * index;
  CopyMem(entry, const_cast<UINT32*>(&c.flags), 4);
  CopyMem(entry + 4, const_cast<UINT32*>(&c.frames), 4);
  // The frames' address inside this same buffer. The buffer therefore must not be moved or copied
  // once its entries are written.
  UINT64 address = reinterpret_cast<UINTN>(buffer + *offset);
  CopyMem(entry + 8, &address, 8);
  // A command from the device has nothing to send, so its area keeps the zeros set by
  // send_sequence. The offset still moves past it, because the space is reserved for the answer.
  if (c.flags != FLAG_FROM_DEVICE)
    CopyMem(buffer + *offset, c.data, static_cast<UINTN>(c.frames) * RPMB_FRAME_SIZE);
  *offset += static_cast<UINTN>(c.frames) * RPMB_FRAME_SIZE;
  return EFI_SUCCESS;
}

// Copies the last command's frames (the device's answer) back to the caller.
EFI_STATUS copy_from_buffer(const UINT8* buffer, UINTN count, const command* commands) {
  if (count == 0 || count > MAX_COMMANDS) return EFI_INVALID_PARAMETER;
  // Finds the answer by repeating the layout of send_sequence: with two commands of one frame
  // each, the frames start at 8 + 16 * 3 = 56 and the answer lies one frame further on. A change
  // to the layout has to be made in both places.
  UINTN offset = frame_area(count);
  for (UINTN i = 0; i + 1 < count; i++)
    offset += static_cast<UINTN>(commands[i].frames) * RPMB_FRAME_SIZE;
  const command& last = commands[count - 1];
  CopyMem(last.data, const_cast<UINT8*>(buffer + offset),
          static_cast<UINTN>(last.frames) * RPMB_FRAME_SIZE);
  return EFI_SUCCESS;
}

// Sends count commands as one transfer and waits for the answer. The last command has to be the
// one from the device, since copy_from_buffer returns the frames of that one alone.
EFI_STATUS send_sequence(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pass_thru, const command* commands,
                         UINTN count) {
  UINT64 frames = 0;
  for (UINTN i = 0; i < count; i++) frames += commands[i].frames;
  // The device reads the frames from behind the table's spare entry, so the buffer holds
  // that entry too.
  UINT64 size = frame_area(count) + frames * RPMB_FRAME_SIZE;
  // The sum is kept in 64 bits and tested before anything is allocated, so the later narrowing to
  // UINTN and to the packet's 32-bit length loses nothing.
  if (size > MAX_TRANSFER) return EFI_INVALID_PARAMETER;
  void* owner = nullptr;
  void* aligned = nullptr;
  EFI_STATUS status = alloc_aligned(&owner, &aligned, static_cast<UINTN>(size), BUFFER_ALIGN);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to alloc align memory: %r\n"), status);
    return status;
  }
  pool_ptr<UINT8> guard(static_cast<UINT8*>(owner));
  UINT8* buffer = static_cast<UINT8*>(aligned);
  // Clearing the buffer gives the spare table entry and the response area defined content, as
  // nothing else fills them before the send.
  SetMem(buffer, static_cast<UINTN>(size), 0);
  UINT64 n = count;
  CopyMem(buffer, &n, sizeof(n));
  // Starts behind the table and is advanced by copy_to_buffer, so the frames lie back to back in
  // command order.
  UINTN offset = frame_area(count);
  for (UINTN i = 0; i < count; i++) {
    status = copy_to_buffer(buffer, i, count, commands[i], &offset);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to  copy data to virtio buffer: %r\n"), status);
      return status;
    }
  }

  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet;
  SetMem(&packet, sizeof(packet), 0);
  // One buffer serves both directions: it takes the request frames down, and the answer is read
  // out of it after the call. It is passed as the in-buffer with its full size, and the out-buffer
  // fields stay zero.
  packet.InDataBuffer = buffer;
  packet.InTransferLength = static_cast<UINT32>(size);
  UINT8 target[TARGET_MAX_BYTES];
  SetMem(target, sizeof(target), 0);
  // The null event makes the call blocking, so the buffer can be read as soon as it returns and
  // released afterwards.
  status = pass_thru->PassThru(pass_thru, target, 0, &packet, nullptr);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to  send virtio data: %r\n"), status);
    return status;
  }
  status = copy_from_buffer(buffer, count, commands);
  if (EFI_ERROR(status))
    log_error(W("Failed to  virtual_rpmb_copy_virtio_buffer_to_data: %r\n"), status);
  return status;
}

// Turns one exchange into two commands, or three with a result read, which is the limit
// MAX_COMMANDS sets. The reliable flag affects the first command only; the result read request is
// an ordinary send.
EFI_STATUS transact(void* context, const rpmb_data_frame* request, bool reliable, bool result_read,
                    rpmb_data_frame* responses, UINT16 count) {
  auto* pass_thru = static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(context);
  rpmb_data_frame result_request;
  // Built even when result_read is false; it then stays out of the command list and is not sent.
  rpmb_build_result_read(&result_request);
  command commands[MAX_COMMANDS];
  UINTN n = 0;
  commands[n++] = {reliable ? FLAG_RELIABLE_WRITE : FLAG_TO_DEVICE, 1,
                   const_cast<rpmb_data_frame*>(request)};
  if (result_read) commands[n++] = {FLAG_TO_DEVICE, 1, &result_request};
  // The response goes last because copy_from_buffer looks for the answer there.
  commands[n++] = {FLAG_FROM_DEVICE, count, responses};
  return send_sequence(pass_thru, commands, n);
}

// The two rows hold the texts for a failed send and for an unexpected response, each in the order
// program key, counter, read, write.
const rpmb_link_messages MESSAGES = {
    {W("virtual_rpmb_program_key: failed to send virtio data: %r\n"),
     W("virtual_rpmb_get_counter: failed to send virtio data: %r\n"),
     W("virtual_rpmb_read_data: failed to send virtio data: %r\n"),
     W("virtual_rpmb_write_data: failed to send virtio data: %r\n")},
    {W("The response is not expected, expected resp = 0x%08x, received resp = 0x%08x\n"),
     W("virtual_rpmb_get_counter: response is not expected, expected resp = 0x%08x\n"),
     W("The response is not expected, expected resp = 0x%08x\n"),
     W("The response is not expected, expected resp = 0x%08x, received resp = 0x%08x\n")},
    W("RPMB write counter not incremeted returned counter is 0x%08x: %r\n"),
};

// The link over dev (null: the secure_store.virtual_device device); false when there is no device.
bool link_of(rpmb_dev dev, rpmb_link* link) {
  // The pointer chosen here goes first into the link and comes back to transact as its context, so
  // the two casts have to name the same type.
  auto* pass_thru =
      dev ? static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(dev) : secure_store.virtual_device;
  if (!pass_thru || !pass_thru->PassThru) return false;
  *link = {pass_thru, transact, &MESSAGES};
  return true;
}

EFI_STATUS virtual_rpmb_open(rpmb_dev* dev, EFI_HANDLE handle) {
  if (!dev) return EFI_INVALID_PARAMETER;
  // After the first success the cached device is returned and handle is ignored.
  if (secure_store.virtual_device) {
    *dev = secure_store.virtual_device;
    return EFI_SUCCESS;
  }
  // The path is fetched for its status alone: a failure ends the open before the protocol is
  // located.
  EFI_DEVICE_PATH* path = nullptr;
  EFI_STATUS status = rpmb_storage_path(handle, STORAGE_VIRTUAL, &path);
  if (EFI_ERROR(status)) return status;
  void* interface = nullptr;
  status = LibLocateProtocol(&storage_ext_scsi_pass_thru_guid, &interface);
  if (EFI_ERROR(status) || !interface) {
    log_error(W("failed to get virtual pass thru protocol\n"));
    // Success without an interface is reported as EFI_NOT_FOUND, which keeps a null pointer out of
    // the cache.
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  }
  secure_store.virtual_device = static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(interface);
  *dev = secure_store.virtual_device;
  return EFI_SUCCESS;
}

EFI_STATUS virtual_rpmb_program_key(rpmb_dev dev, const UINT8* key, INT32* result) {
  rpmb_link link;
  // The link lives on the stack for this one call, so no state is carried from one operation to
  // the next except the cached device.
  if (!link_of(dev, &link)) return EFI_NOT_READY;
  return rpmb_link_program_key(&link, key, result);
}

EFI_STATUS virtual_rpmb_get_counter(rpmb_dev dev, UINT32* counter, const UINT8* key,
                                    INT32* result) {
  rpmb_link link;
  if (!link_of(dev, &link)) return EFI_NOT_READY;
  return rpmb_link_read_counter(&link, counter, key, result);
}

EFI_STATUS virtual_rpmb_read_data(rpmb_dev dev, UINT16 count, UINT16 first, void* buffer,
                                  const UINT8* key, INT32* result) {
  rpmb_link link;
  if (!link_of(dev, &link)) return EFI_NOT_READY;
  return rpmb_link_read_data(&link, count, first, buffer, key, result);
}

EFI_STATUS virtual_rpmb_write_data(rpmb_dev dev, UINT16 count, UINT16 first, const void* buffer,
                                   const UINT8* key, INT32* result) {
  rpmb_link link;
  if (!link_of(dev, &link)) return EFI_NOT_READY;
  return rpmb_link_write_data(&link, count, first, buffer, key, result);
}

}  // namespace

// Positional again: the order has to follow the members of rpmb_backend_ops, as in the UFS table.
const rpmb_backend_ops RPMB_VIRTUAL_OPS = {
    virtual_rpmb_open,      virtual_rpmb_program_key, virtual_rpmb_get_counter,
    virtual_rpmb_read_data, virtual_rpmb_write_data,
};
