// The virtio RPMB device: set-up on the legacy transport, one sequence command per request,
// and the pass-through interface that carries the loader's requests to it.
#include "tessaro/drivers/virtual_media/VirtioRpmb.h"

#include "efi/storage_protocols.h"
#include "tessaro/tessaro.h"

namespace tessaro {

namespace {

constexpr UINT8 VSTAT_FEATURES_OK = 8;
// Both feature bits lie above the 32 that the legacy feature register can carry.
constexpr UINT64 VIRTIO_F_VERSION_1_BIT = 1ull << 32;
constexpr UINT64 VIRTIO_F_IOMMU_PLATFORM_BIT = 1ull << 33;

// The header, the command table and the descriptors of one request: two fixed
// descriptors and one per command.
constexpr UINT16 descriptors_needed(UINTN commands) { return static_cast<UINT16>(2 + commands); }

// The single RPMB device and its published interface. dev.transport points at the transport member
// next to it, so the record must stay where it is. A non-null handle means that the interface is
// installed.
struct rpmb_layer_state {
  virtio_device transport;
  virtio_rpmb_dev dev;
  bool up;
  EFI_HANDLE handle;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* interface;
};
// Static storage starts zeroed, so the device begins as not up and not installed.
rpmb_layer_state rpmb_state;

// The device record behind the layer's state, checked by its signature.
virtio_rpmb_dev* rpmb_from_state() {
  if (!rpmb_state.up || rpmb_state.dev.signature != VIRTIO_RPMB_SIGNATURE) return nullptr;
  return &rpmb_state.dev;
}

// Only prints the reason; the caller still has to return the error.
void refuse(const char* why) { rt::console_printf("tessaro: VirtioRpmb: %s\n", why); }

// Copies byte by byte because the caller's buffer need not be aligned for a UINT32.
UINT32 load32(const UINT8* p) {
  UINT32 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
UINT64 load64(const UINT8* p) {
  UINT64 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
// Writes in the machine's byte order, without needing p to be aligned.
void store64(UINT8* p, UINT64 v) { __builtin_memcpy(p, &v, sizeof v); }

// One command of a checked buffer: where its frames are and how large they are.
struct rpmb_command {
  UINT32 flags;
  UINTN offset;  // of its frames in the caller's buffer
  UINT32 bytes;
};

// Checks the sequence-command buffer and lays its commands out. Everything read from it
// is the caller's data: every size is checked against length without overflow.
EFI_STATUS parse_sequence(const UINT8* buffer, UINT32 length, rpmb_command* commands,
                          UINTN* count) {
  // The command count takes the first 8 bytes, so they must exist before it is read.
  if (length < 8) {
    refuse("sequence buffer too short for its command count");
    return EFI_INVALID_PARAMETER;
  }
  UINT64 n = load64(buffer);
  // Bounding n here keeps the writes to commands inside its VIRTIO_RPMB_MAX_COMMANDS entries and
  // the table size small.
  if (n == 0 || n > VIRTIO_RPMB_MAX_COMMANDS) {
    refuse("sequence buffer names no command or more than 4");
    return EFI_INVALID_PARAMETER;
  }
  UINTN offset = virtio_rpmb_frame_area(n);
  // From here on offset never exceeds length, so the subtraction length - offset in the loop
  // cannot wrap.
  if (offset > length) {
    refuse("sequence buffer too short for its command table");
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN k = 0; k < n; ++k) {
    // Entries are 16 bytes and follow the count: flags at byte 0, frame count at 4 and the frames'
    // address at 8. Entry 1 starts at byte 24. The address is not read here, because the frames
    // are taken from the buffer itself.
    const UINT8* entry = buffer + 8 + 16 * k;
    UINT32 flags = load32(entry);
    UINT32 frames = load32(entry + 4);
    // A frame count of 0 stands for one frame.
    if (frames == 0) frames = 1;
    bool last = k + 1 == n;
    bool to_device =
        flags == VIRTIO_RPMB_FLAG_TO_DEVICE || flags == VIRTIO_RPMB_FLAG_RELIABLE_WRITE;
    if (flags != VIRTIO_RPMB_FLAG_FROM_DEVICE && !to_device) {
      refuse("sequence command with unknown flags");
      return EFI_INVALID_PARAMETER;
    }
    // The descriptors hand every command but the last to the device and give the last
    // one back; other orders cannot be carried.
    if (last == to_device) {
      // The test is true in two cases: a last command that sends frames, and an earlier one that
      // takes them back. A sequence of one command must therefore be a read from the device.
      refuse(last ? "last sequence command does not take frames back"
                  : "sequence command before the last takes frames back");
      return EFI_INVALID_PARAMETER;
    }
    // Multiplying in 64 bits keeps a huge frame count from wrapping to a small size that would
    // pass the check below.
    UINT64 bytes = static_cast<UINT64>(frames) * VIRTIO_RPMB_FRAME_SIZE;
    if (bytes > length - offset) {
      refuse("sequence command frames run past the end of the buffer");
      return EFI_INVALID_PARAMETER;
    }
    commands[k].flags = flags;
    commands[k].offset = offset;
    // Fits in 32 bits, since bytes is at most length.
    commands[k].bytes = static_cast<UINT32>(bytes);
    // The frames of successive commands lie directly one after another.
    offset += static_cast<UINTN>(bytes);
  }
  *count = static_cast<UINTN>(n);
  return EFI_SUCCESS;
}

// Hands the packet's In buffer to VirtioRpmbAddVirtqueue, which uses it for both directions: it
// holds the sequence going out and receives the answer frames. The target, LUN and event are
// ignored, and the call returns only when the request has ended.
EFI_STATUS EFIAPI rpmb_pass_thru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* self, UINT8*, UINT64,
                                 EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* packet, EFI_EVENT) {
  virtio_rpmb_dev* dev = rpmb_from_state();
  if (!dev || !self || !packet) return EFI_INVALID_PARAMETER;
  // An empty transfer succeeds without reaching the device.
  if (packet->InTransferLength == 0) return EFI_SUCCESS;
  if (!packet->InDataBuffer || packet->InTransferLength > VIRTIO_RPMB_MAX_TRANSFER)
    return EFI_INVALID_PARAMETER;
  return VirtioRpmbAddVirtqueue(dev, packet->InDataBuffer, packet->InTransferLength);
}

// Only the pass-through entry is filled in; the other members are null.
constexpr EFI_EXT_SCSI_PASS_THRU_PROTOCOL PASS_THRU_TEMPLATE = {
    nullptr, rpmb_pass_thru, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
// Eight members of 8 bytes each.
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_PROTOCOL) == 64);

}  // namespace

// Brings the device up in the order virtio requires: reset, acknowledge, features, queue, driver
// OK. The state is marked up only at the very end, so after a failure the call can be made again.
EFI_STATUS VirtioRpmbInit(rt::pci_address address) {
  if (rpmb_state.up) return EFI_ALREADY_STARTED;
  __builtin_memset(static_cast<void*>(&rpmb_state.dev), 0, sizeof rpmb_state.dev);
  virtio_device* t = &rpmb_state.transport;
  EFI_STATUS status = VirtioPciInit(address, t);
  if (EFI_ERROR(status)) {
    rt::console_printf("tessaro: VirtioPciInit fail Error %x\n\n", static_cast<unsigned>(status));
    return status;
  }
  const virtio_transport* ops = t->ops;
  virtio_rpmb_dev* dev = &rpmb_state.dev;

  UINT8 next_status = 0;
  bool ring_built = false;
  bool ring_mapped = false;
  // Shared exit for failures after the transport is ready. The two flags tell which parts of the
  // ring exist, so it can be called from any step. It keeps the status bits reached so far, adds
  // VSTAT_FAILED and passes the error on.
  auto fail = [&](EFI_STATUS why) -> EFI_STATUS {
    if (ring_mapped) ops->unmap_shared_buffer(t, dev->ring_map);
    if (ring_built) VirtioRingUninit(t, &dev->ring);
    ops->set_device_status(t, static_cast<UINT8>(next_status | VSTAT_FAILED));
    __builtin_memset(static_cast<void*>(dev), 0, sizeof *dev);
    rt::console_printf("tessaro: VirtioRpmbInit fail Error %x\n\n", static_cast<unsigned>(why));
    return why;
  };

  // Step 2: reset, acknowledge, driver; features.
  status = ops->set_device_status(t, next_status);
  if (EFI_ERROR(status)) return fail(status);
  next_status = VSTAT_ACK;
  status = ops->set_device_status(t, next_status);
  if (EFI_ERROR(status)) return fail(status);
  next_status |= VSTAT_DRIVER;
  status = ops->set_device_status(t, next_status);
  if (EFI_ERROR(status)) return fail(status);
  UINT64 features = 0;
  status = ops->get_device_features(t, &features);
  if (EFI_ERROR(status)) return fail(status);
  // VirtioPciInit sets revision 0x00090005, so a device it prepared takes the other branch.
  if (t->revision >= 0x01000000) {
    // A transport of 1.0 or later must see its features accepted (FEATURES_OK stays set).
    status = ops->set_guest_features(t, features);
    if (EFI_ERROR(status)) return fail(status);
    next_status |= VSTAT_FEATURES_OK;
    status = ops->set_device_status(t, next_status);
    if (EFI_ERROR(status)) return fail(status);
    UINT8 reached = 0;
    status = ops->get_device_status(t, &reached);
    if (EFI_ERROR(status)) return fail(status);
    // A device that cannot work with the chosen features leaves FEATURES_OK clear when the status
    // is read back.
    if (!(reached & VSTAT_FEATURES_OK)) return fail(EFI_UNSUPPORTED);
  } else {
    // set_guest_features refuses any bit above 31, so these two must be gone before the call.
    features &= ~(VIRTIO_F_VERSION_1_BIT | VIRTIO_F_IOMMU_PLATFORM_BIT);
    status = ops->set_guest_features(t, features);
    if (EFI_ERROR(status)) return fail(status);
  }

  // Step 3: queue 0.
  status = ops->select_queue(t, 0);
  if (EFI_ERROR(status)) return fail(status);
  UINT16 queue_size = 0;
  status = ops->get_queue_size(t, &queue_size);
  if (EFI_ERROR(status)) return fail(status);
  // Queue 0 does not exist on this device.
  if (queue_size == 0) return fail(EFI_UNSUPPORTED);
  status = VirtioRingInit(t, queue_size, &dev->ring);
  if (EFI_ERROR(status)) return fail(status);
  // Set only after success, so that fail does not release a ring that was never allocated.
  ring_built = true;
  UINT64 ring_address = 0;
  status = VirtioRingMap(t, &dev->ring, &ring_address, &dev->ring_map);
  if (EFI_ERROR(status)) return fail(status);
  ring_mapped = true;
  // Each step runs only if the one before it succeeded. The address goes last, as it hands the
  // ring to the device.
  status = ops->set_queue_size(t, queue_size);
  if (!EFI_ERROR(status)) status = ops->set_queue_alignment(t, VIRTIO_PAGE_SIZE);
  if (!EFI_ERROR(status)) status = ops->set_queue_address(t, &dev->ring, ring_address);
  if (EFI_ERROR(status)) return fail(status);

  // Step 4: driver OK.
  next_status |= VSTAT_DRIVER_OK;
  // The ring has to be in place by now, because the device may use its queues once it sees
  // VSTAT_DRIVER_OK.
  status = ops->set_device_status(t, next_status);
  if (EFI_ERROR(status)) return fail(status);
  dev->transport = t;
  // rpmb_from_state returns the device only when both this signature and the up flag are set.
  dev->signature = VIRTIO_RPMB_SIGNATURE;
  rpmb_state.up = true;
  return EFI_SUCCESS;
}

// Does nothing when the device is not up. Afterwards rpmb_pass_thru finds no device and returns
// EFI_INVALID_PARAMETER.
void VirtioRpmbUninit() {
  if (!rpmb_state.up) return;
  virtio_rpmb_dev* dev = &rpmb_state.dev;
  virtio_device* t = dev->transport;
  // A reset stops the device from touching the ring before it is freed.
  t->ops->set_device_status(t, 0);
  // The mapping is released while dev still holds it; the memset below clears the record.
  t->ops->unmap_shared_buffer(t, dev->ring_map);
  VirtioRingUninit(t, &dev->ring);
  __builtin_memset(static_cast<void*>(dev), 0, sizeof *dev);
  rpmb_state.up = false;
}

virtio_rpmb_dev* virtio_rpmb_device() { return rpmb_from_state(); }

// Checks the caller's sequence, copies its command table to a shared page, puts the mapped frame
// addresses into the copy and sends everything as one chain. The frames are not copied: the device
// reads them from the caller's buffer and writes the answer back into it.
EFI_STATUS VirtioRpmbAddVirtqueue(virtio_rpmb_dev* dev, void* buffer, UINT32 length) {
  if (!dev || dev->signature != VIRTIO_RPMB_SIGNATURE || !dev->transport || !buffer)
    return EFI_INVALID_PARAMETER;
  if (length > VIRTIO_RPMB_MAX_TRANSFER) return EFI_INVALID_PARAMETER;
  UINT8* caller = static_cast<UINT8*>(buffer);
  rpmb_command commands[VIRTIO_RPMB_MAX_COMMANDS] = {};
  UINTN count = 0;
  EFI_STATUS status = parse_sequence(caller, length, commands, &count);
  if (EFI_ERROR(status)) return status;
  // Three commands need 2 + 3 = 5 descriptors. On a smaller queue VirtioAppendDesc would fail its
  // assertion and halt the machine.
  if (dev->ring.queue_size < descriptors_needed(count)) {
    refuse("queue too small for the sequence");
    return EFI_UNSUPPORTED;
  }

  virtio_device* t = dev->transport;
  const virtio_transport* ops = t->ops;
  // Header and the copy of the command table share one shared page.
  void* page = nullptr;
  status = ops->allocate_shared_pages(t, 1, &page);
  if (EFI_ERROR(status)) return status;
  auto* header = static_cast<virtio_rpmb_request_header*>(page);
  UINT8* table = static_cast<UINT8*>(page) + sizeof(virtio_rpmb_request_header);
  // The device is given the whole table whatever the count, so unused entries must read as zero.
  __builtin_memset(page, 0, sizeof(virtio_rpmb_request_header) + VIRTIO_RPMB_COMMAND_TABLE_SIZE);
  UINTN table_bytes = virtio_rpmb_frame_area(count) - 16;  // count and the used entries
  __builtin_memcpy(table, caller, table_bytes);

  // Map header, table and every command's frames (in the caller's buffer).
  void* maps[2 + VIRTIO_RPMB_MAX_COMMANDS] = {};
  // Slot 0 is the header, slot 1 the table and slot 2 + k the frames of command k, the same order
  // as the descriptors.
  UINT64 addresses[2 + VIRTIO_RPMB_MAX_COMMANDS] = {};
  UINTN mapped = 0;
  auto map = [&](virtio_map_operation op, void* host, UINTN bytes) -> EFI_STATUS {
    UINTN done = bytes;
    EFI_STATUS s = ops->map_shared_buffer(t, op, host, &done, &addresses[mapped], &maps[mapped]);
    if (EFI_ERROR(s)) return s;
    // Counted before the length check, so that a mapping that came out too short is also released
    // by the loop at the end.
    ++mapped;
    if (done != bytes) return EFI_OUT_OF_RESOURCES;
    return EFI_SUCCESS;
  };
  status = map(VIRTIO_MAP_BUS_MASTER_READ, header, sizeof *header);
  if (!EFI_ERROR(status))
    status = map(VIRTIO_MAP_BUS_MASTER_READ, table, VIRTIO_RPMB_COMMAND_TABLE_SIZE);
  // The mapped address replaces the one in the entry's address field. For k = 1 the entry starts
  // at byte 24 of the table and the field at byte 32.
  for (UINTN k = 0; k < count && !EFI_ERROR(status); ++k) {
    bool last = k + 1 == count;
    status = map(last ? VIRTIO_MAP_BUS_MASTER_WRITE : VIRTIO_MAP_BUS_MASTER_READ,
                 caller + commands[k].offset, commands[k].bytes);
    // The copy's table names the frames where the device finds them.
    if (!EFI_ERROR(status)) store64(table + 16 + 16 * k, addresses[2 + k]);
  }

  if (!EFI_ERROR(status)) {
    header->command = VIRTIO_RPMB_COMMAND_CODE;
    header->result = 0;
    header->reserved = 0;
    // Restarts the descriptor table, so nothing from the previous request remains in the chain.
    UINT16 head = VirtioPrepare(&dev->ring);
    // With three commands the chain has descriptors 0 to 4. The first four carry
    // VRING_DESC_F_NEXT; the last is writable by the device and ends the chain.
    VirtioAppendDesc(&dev->ring, addresses[0], sizeof *header, VRING_DESC_F_NEXT);
    VirtioAppendDesc(&dev->ring, addresses[1], VIRTIO_RPMB_COMMAND_TABLE_SIZE, VRING_DESC_F_NEXT);
    for (UINTN k = 0; k < count; ++k) {
      bool last = k + 1 == count;
      VirtioAppendDesc(&dev->ring, addresses[2 + k], commands[k].bytes,
                       last ? VRING_DESC_F_WRITE : VRING_DESC_F_NEXT);
    }
    // The number of bytes written is not needed, so no used_length is passed.
    status = VirtioFlush(t, 0, &dev->ring, head, nullptr);
    if (!EFI_ERROR(status) && *static_cast<volatile UINT32*>(&header->result) != 0)
      status = EFI_DEVICE_ERROR;
    // Other errors, such as EFI_TIMEOUT, are returned without this message.
    if (status == EFI_DEVICE_ERROR) {
      rt::console_printf("VIRTUAL MEDIA Debug: ");
      rt::console_printf("%s:VirtioFlush fail !!!!!!!!!!!!\n", "VirtioRpmbAddVirtqueue");
    }
  }

  while (mapped > 0) ops->unmap_shared_buffer(t, maps[--mapped]);
  // Reached after success and after failed mappings or requests alike; the page goes only once the
  // header and table in it are unmapped.
  ops->free_shared_pages(t, 1, page);
  return status;
}

// Publishes the pass-through interface on a new handle. The device must be up first, and a second
// install is refused while a handle is recorded.
EFI_STATUS virtio_rpmb_install(EFI_SYSTEM_TABLE* system_table) {
  if (!system_table) return EFI_INVALID_PARAMETER;
  if (!rpmb_from_state()) return EFI_NOT_READY;
  if (rpmb_state.handle) return EFI_ALREADY_STARTED;
  EFI_GUID guid = EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID;
  EFI_HANDLE handle = nullptr;
  void* interface = nullptr;
  EFI_STATUS status = interface_install(system_table, &guid, &handle, &PASS_THRU_TEMPLATE,
                                        sizeof PASS_THRU_TEMPLATE, &interface);
  if (EFI_ERROR(status)) return status;
  // Recorded only after success, since a non-null handle counts as installed.
  rpmb_state.handle = handle;
  rpmb_state.interface = static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(interface);
  return EFI_SUCCESS;
}

// Succeeds when nothing is installed. If the removal fails, the handle is kept so that the call
// can be repeated.
EFI_STATUS virtio_rpmb_uninstall(EFI_SYSTEM_TABLE* system_table) {
  if (!system_table) return EFI_INVALID_PARAMETER;
  if (!rpmb_state.handle) return EFI_SUCCESS;
  EFI_GUID guid = EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID;
  EFI_STATUS status = interface_remove(system_table, &guid, rpmb_state.handle);
  if (EFI_ERROR(status)) return status;
  rpmb_state.handle = nullptr;
  rpmb_state.interface = nullptr;
  return EFI_SUCCESS;
}

// Null while the interface is not installed.
EFI_HANDLE virtio_rpmb_handle() { return rpmb_state.handle; }

}  // namespace tessaro
