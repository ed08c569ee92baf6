// The virtio RPMB device on the legacy transport, and the pass-through interface through
// which the loader's virtual-media RPMB backend reaches it.
//
// The loader's side (libvantorel/rpmb, the virtual-media backend) finds the interface with
// LibLocateProtocol under the extended SCSI pass-through GUID and calls only its PassThru
// (this, target, LUN, packet, event); target, LUN and event are ignored, and of the packet
// only InDataBuffer and InTransferLength are used: they name one sequence-command buffer,
// little-endian:
//
//   offset 0            8 bytes  number of commands N (1 to 4)
//   offset 8 + 16 k     4 bytes  command k flags: 1 frames go to the device, 3 frames go to
//                                the device as a reliable write, 0 frames come back
//   offset 12 + 16 k    4 bytes  command k frame count (0 is taken as 1)
//   offset 16 + 16 k    8 bytes  command k frame address (rewritten by the driver)
//   offset 8 + 16 (N+1)          frame area: the 512-byte RPMB frames of command 0, then
//                                of command 1, and so on
//
// So a buffer of N commands carrying F frames in all needs at least 8 + 16 (N + 1) + 512 F
// bytes. Every command but the last must send frames to the device (flags 1 or 3) and the
// last must take frames back (flags 0): the device writes its response frames straight into
// the caller's frame area of that last command. A program-key or data-write exchange is
// (request, flags 3), (result-read request, flags 1), (response, flags 0); a counter read or
// a data read is (request, flags 1), (n response frames, flags 0).
//
// The device model that answers these requests is the machine's (machine/devices/
// virtio_rpmb.h): it behaves as a JEDEC RPMB (key programming once, write counter, HMAC-
// SHA256 over bytes 228..511 of the frames, result codes 0 to 7).
#pragma once

#include "efi/efi.h"
#include "runtime/runtime.h"
#include "tessaro/drivers/virtual_media/VirtioLib.h"
#include "tessaro/drivers/virtual_media/VirtioPciDevice.h"

namespace tessaro {

// The platform setting by which the virtio RPMB PCI function is found: the device model of
// the virtual machine gives it these identifiers (the virtio vendor and an identifier of
// the transitional range that no standard virtio device uses).
inline constexpr UINT16 VIRTIO_RPMB_VENDOR_ID = 0x1AF4;
inline constexpr UINT16 VIRTIO_RPMB_DEVICE_ID = 0x1030;

inline constexpr UINT32 VIRTIO_RPMB_SIGNATURE = 0x424D5052;  // "RPMB"

// The request header that precedes the command table, and its command code.
inline constexpr UINT32 VIRTIO_RPMB_COMMAND_CODE = 0xC008B552;
struct virtio_rpmb_request_header {
  UINT32 command;  // VIRTIO_RPMB_COMMAND_CODE
  UINT32 result;   // 0 on success, set by the device
  UINT32 reserved;
};
static_assert(sizeof(virtio_rpmb_request_header) == 12);

// Layout of the sequence-command buffer.
inline constexpr UINTN VIRTIO_RPMB_MAX_COMMANDS = 4;
inline constexpr UINTN VIRTIO_RPMB_COMMAND_TABLE_SIZE = 8 + 16 * VIRTIO_RPMB_MAX_COMMANDS;  // 72
inline constexpr UINTN VIRTIO_RPMB_FRAME_SIZE = 512;
inline constexpr UINT32 VIRTIO_RPMB_MAX_TRANSFER = 4u << 20;
inline constexpr UINT32 VIRTIO_RPMB_FLAG_FROM_DEVICE = 0;
inline constexpr UINT32 VIRTIO_RPMB_FLAG_TO_DEVICE = 1;
inline constexpr UINT32 VIRTIO_RPMB_FLAG_RELIABLE_WRITE = 3;

// Offset of the frame area in a buffer of n commands.
constexpr UINTN virtio_rpmb_frame_area(UINT64 n) { return 8 + 16 * (static_cast<UINTN>(n) + 1); }

// The device record: transport, queue 0 and its shared mapping.
struct virtio_rpmb_dev {
  UINT32 signature;  // VIRTIO_RPMB_SIGNATURE once set up
  virtio_device* transport;
  virtio_ring ring;
  void* ring_map;
};

// Sets the RPMB device at address up (transport, features, queue 0, DRIVER_OK); on
// success it becomes the layer's RPMB device. Failures print "tessaro: VirtioPciInit fail
// Error %x" or "tessaro: VirtioRpmbInit fail Error %x", leave the device status FAILED and
// keep nothing: EFI_UNSUPPORTED for a queue of size 0, EFI_OUT_OF_RESOURCES without
// memory, EFI_ALREADY_STARTED when an RPMB device is already set up, other statuses from
// the transport.
EFI_STATUS VirtioRpmbInit(rt::pci_address address);
// Resets the layer's RPMB device and releases it (nothing when there is none).
void VirtioRpmbUninit();
// The layer's RPMB device, or null when none came up.
virtio_rpmb_dev* virtio_rpmb_device();

// Carries one sequence-command buffer of length bytes to the device (see above): the
// frames of the commands are handed to the device in place, so response frames land in
// buffer. EFI_INVALID_PARAMETER: a null device or buffer, a length above 4 MiB, or a
// malformed buffer (bad command count, frames past its end, flags that do not fit the
// order above; printed with "tessaro: VirtioRpmb: "); EFI_DEVICE_ERROR when the device
// fails the request or sets a non-zero result; EFI_TIMEOUT when it never answers;
// EFI_OUT_OF_RESOURCES without shared memory.
EFI_STATUS VirtioRpmbAddVirtqueue(virtio_rpmb_dev* dev, void* buffer, UINT32 length);

// Installs the 64-byte pass-through interface (only PassThru set) under the extended SCSI
// pass-through GUID on a new handle. EFI_NOT_READY without an RPMB device,
// EFI_ALREADY_STARTED when installed already, else the status of interface_install.
EFI_STATUS virtio_rpmb_install(EFI_SYSTEM_TABLE* system_table);
// Removes the interface again (success when it is not installed).
EFI_STATUS virtio_rpmb_uninstall(EFI_SYSTEM_TABLE* system_table);
// The handle carrying the pass-through interface, or null.
EFI_HANDLE virtio_rpmb_handle();

}  // namespace tessaro
