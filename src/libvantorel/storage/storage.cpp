// Boot-storage discovery, logical-unit checks, erasing and filling block ranges.
#include "libvantorel/storage.h"

#include "libvantorel/log.h"
#include "libvantorel/progress.h"
#include "libvantorel/storage/storage_private.h"
#include "libvantorel/text.h"

// These are plain variables rather than constants because the boot services take a non-const
// EFI_GUID pointer.
EFI_GUID storage_erase_block_guid = EFI_ERASE_BLOCK_PROTOCOL_GUID;
EFI_GUID storage_ext_scsi_pass_thru_guid = EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID;
EFI_GUID storage_ata_pass_thru_guid = EFI_ATA_PASS_THRU_PROTOCOL_GUID;
EFI_GUID storage_nvme_pass_thru_guid = EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID;
EFI_GUID storage_sdio_guid = EFI_SDIO_PROTOCOL_GUID;
EFI_GUID storage_card_info_guid = EFI_CARD_INFO_PROTOCOL_GUID;

// The image handle kept by the gnu-efi library. choose_image_disk handles it being null by
// choosing nothing.
extern "C" EFI_HANDLE LibImageHandle;

namespace {

// The operations by type number, which is also the priority.
const storage_ops* const STORAGE_TABLE[] = {
    &STORAGE_EMMC_OPS, &STORAGE_UFS_OPS,  &STORAGE_SDCARD_OPS,
    &STORAGE_SATA_OPS, &STORAGE_NVME_OPS, &STORAGE_VIRTUAL_OPS,
};
// The count also serves as the "no type matched" value in storage_find_boot_device, one past the
// last valid index.
constexpr UINT32 STORAGE_TYPE_COUNT = sizeof(STORAGE_TABLE) / sizeof(STORAGE_TABLE[0]);

// A device path longer than this many nodes is taken as broken.
constexpr UINTN MAX_PATH_NODES = 64;
// The longest whole-disk path (end node excluded) kept for the disk of the loader's image.
constexpr UINTN MAX_DISK_PATH_BYTES = 256;
// Blocks written per Block I/O call by the fills.
constexpr UINT64 FILL_CHUNK_BLOCKS = 4096;

// The module's state: the chosen boot storage, whether discovery ran, and the text of
// the boot device's PCI node that storage_boot_pci_text hands out. Zero at load and after
// storage_exit.
struct boot_device_state {
  // Null means that nothing is chosen. Callers reach the operations through ensure_boot_device,
  // which turns null into EFI_UNSUPPORTED.
  const storage_ops* ops;
  UINT32 type;
  EFI_HANDLE handle;
  PCI_DEVICE_PATH pci;  // Header.Type is 0 while nothing is chosen
  // The whole-disk path without its end node when the storage is the disk of the loader's
  // image; disk_path_bytes is 0 when the storage is known by its PCI node alone.
  UINT8 disk_path[MAX_DISK_PATH_BYTES];
  // This selects how a path is matched in storage_check_logical_unit: nonzero compares the disk's
  // nodes, zero compares the PCI device and function.
  UINTN disk_path_bytes;
  BOOLEAN searched;
  CHAR16 pci_text[64];
};
boot_device_state boot_device;

// Clears the choice but leaves searched and pci_text alone. Keeping searched set means that a
// failed discovery is remembered and not run again on each query.
void forget_boot_device() {
  boot_device.ops = nullptr;
  boot_device.type = 0;
  boot_device.handle = nullptr;
  SetMem(&boot_device.pci, sizeof(boot_device.pci), 0);
  SetMem(boot_device.disk_path, sizeof(boot_device.disk_path), 0);
  boot_device.disk_path_bytes = 0;
}

// Runs the discovery on first use. EFI_UNSUPPORTED when there is no boot storage.
EFI_STATUS ensure_boot_device() {
  // A failed discovery returns its own error code the first time. Later calls skip the search,
  // find ops null and return EFI_UNSUPPORTED, until storage_find_boot_device is called again or
  // storage_exit resets the state.
  if (!boot_device.searched) {
    EFI_STATUS status = storage_find_boot_device(STORAGE_ANY);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to get boot device: %r\n"), status);
      return status;
    }
  }
  return boot_device.ops ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// The returned pointer points into path and is valid as long as that is. The length check keeps
// callers from reading PCI fields beyond a short node.
const PCI_DEVICE_PATH* pci_node_of(EFI_DEVICE_PATH* path) {
  EFI_DEVICE_PATH* node = storage_find_node(path, HARDWARE_DEVICE_PATH, DP_SUBTYPE_PCI);
  if (!node || static_cast<UINTN>(DevicePathNodeLength(node)) < sizeof(PCI_DEVICE_PATH))
    return nullptr;
  return reinterpret_cast<const PCI_DEVICE_PATH*>(node);
}

// The bytes of path in front of its first media node (or its end): the path of the whole
// disk a partition or file path lies on. 0 when there are none, the path is broken, or the
// part is longer than MAX_DISK_PATH_BYTES.
UINTN disk_part_bytes(EFI_DEVICE_PATH* path) {
  UINTN bytes = 0;
  EFI_DEVICE_PATH* node = path;
  for (UINTN i = 0; node && i < MAX_PATH_NODES; i++) {
    // For a partition path of ACPI (12 bytes), PCI (6), SATA (10) and hard-drive nodes, the walk
    // stops at the hard-drive node, which is a media node, and returns 28.
    if (IsDevicePathEndType(node) || DevicePathType(node) == MEDIA_DEVICE_PATH) return bytes;
    UINTN length = DevicePathNodeLength(node);
    // A length below the header size would stall the walk or leave it misaligned. The second test
    // subtracts from the limit, so the running sum cannot exceed the size of disk_path.
    if (length < sizeof(EFI_DEVICE_PATH) || length > MAX_DISK_PATH_BYTES - bytes) return 0;
    bytes += length;
    node = NextDevicePathNode(node);
  }
  return 0;
}

// Whether path starts with the boot disk's nodes, compared node by node; *rest receives the
// node after them.
BOOLEAN on_boot_disk(EFI_DEVICE_PATH* path, EFI_DEVICE_PATH** rest) {
  UINTN offset = 0;
  EFI_DEVICE_PATH* node = path;
  for (UINTN i = 0; node && i < MAX_PATH_NODES; i++) {
    // This comes before the end-node test so that a path naming exactly the whole disk matches
    // too, with rest at its end node. With disk_path_bytes at 0 the first pass would match
    // whatever path is given, so callers make sure that it is set.
    if (offset == boot_device.disk_path_bytes) {
      *rest = node;
      return TRUE;
    }
    if (IsDevicePathEndType(node)) return FALSE;
    UINTN length = DevicePathNodeLength(node);
    // A node longer than the stored bytes that remain cannot match, and comparing it would read
    // beyond the saved path.
    if (length < sizeof(EFI_DEVICE_PATH) || length > boot_device.disk_path_bytes - offset)
      return FALSE;
    if (CompareMem(node, boot_device.disk_path + offset, length) != 0) return FALSE;
    offset += length;
    node = NextDevicePathNode(node);
  }
  return FALSE;
}

// eMMC and UFS keep their logical units side by side under one controller: for them the
// boot storage is the controller even when the loader's image named one of its disks.
BOOLEAN units_under_controller(UINT32 type) { return type == STORAGE_EMMC || type == STORAGE_UFS; }

// The disk that holds the loader's own image, when the filter admits its type: the loaded
// image's device path cut before its media node, as a whole-disk Block I/O handle. FALSE
// (nothing chosen) when the image, its device or that disk is not known.
BOOLEAN choose_image_disk(storage_type filter) {
  if (!LibImageHandle) return FALSE;
  EFI_LOADED_IMAGE* image = nullptr;
  EFI_STATUS status =
      BS->HandleProtocol(LibImageHandle, &LoadedImageProtocol, reinterpret_cast<void**>(&image));
  if (EFI_ERROR(status) || !image || !image->DeviceHandle) return FALSE;
  EFI_DEVICE_PATH* device = storage_handle_path(image->DeviceHandle);
  UINTN bytes = device ? disk_part_bytes(device) : 0;
  const PCI_DEVICE_PATH* pci = bytes ? pci_node_of(device) : nullptr;
  if (!pci) return FALSE;

  // Unlike the general search, a disk that no probe recognises is still accepted here, as the
  // plain block type, if the filter admits it.
  UINT32 type = STORAGE_BLOCK;
  for (UINT32 t = 0; t < STORAGE_TYPE_COUNT; t++) {
    if (STORAGE_TABLE[t]->probe(device)) {
      type = t;
      break;
    }
  }
  // This is tested before the state is touched, so a refusal leaves nothing to undo.
  if (filter != STORAGE_ANY && type != static_cast<UINT32>(filter)) return FALSE;

  CopyMem(boot_device.disk_path, device, bytes);
  boot_device.disk_path_bytes = bytes;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  status = BS->LocateHandleBuffer(ByProtocol, &BlockIoProtocol, nullptr, &count, &handles);
  EFI_HANDLE disk = nullptr;
  for (UINTN i = 0; !EFI_ERROR(status) && i < count && !disk; i++) {
    EFI_DEVICE_PATH* path = storage_handle_path(handles[i]);
    EFI_DEVICE_PATH* rest = nullptr;
    // A rest that is not an end node belongs to something below the disk, such as a partition, and
    // is passed over.
    if (!path || !on_boot_disk(path, &rest) || !IsDevicePathEndType(rest)) continue;
    EFI_BLOCK_IO* bio = nullptr;
    // LogicalPartition is checked as well as the path, so that a partition handle is not taken for
    // the disk.
    if (EFI_ERROR(
            BS->HandleProtocol(handles[i], &BlockIoProtocol, reinterpret_cast<void**>(&bio))) ||
        !bio || !bio->Media || bio->Media->LogicalPartition)
      continue;
    disk = handles[i];
  }
  // The buffer exists only if LocateHandleBuffer succeeded; freeing it otherwise would pass a null
  // pointer.
  if (!EFI_ERROR(status)) FreePool(handles);
  if (!disk) {
    forget_boot_device();
    return FALSE;
  }
  CopyMem(&boot_device.pci, const_cast<PCI_DEVICE_PATH*>(pci), sizeof(boot_device.pci));
  boot_device.type = type;
  boot_device.ops = type == STORAGE_BLOCK ? &STORAGE_BLOCK_OPS : STORAGE_TABLE[type];
  boot_device.handle = disk;
  // Clearing the length switches storage_check_logical_unit to the PCI comparison, so sibling
  // logical units under the same controller are accepted. The bytes left in disk_path are then
  // unused.
  if (units_under_controller(type)) boot_device.disk_path_bytes = 0;
  return TRUE;
}

// Both bounds are inclusive. Because last may not exceed LastBlock, the later last - first
// arithmetic cannot go negative.
BOOLEAN block_range_valid(const gpt_part_ref* part, UINT64 first, UINT64 last) {
  return part && part->bio && part->bio->Media && part->bio->Media->BlockSize != 0 &&
         first <= last && last <= part->bio->Media->LastBlock;
}

// Writes blocks [first, last] from buffer, chunk_blocks blocks at a time.
EFI_STATUS write_repeated(gpt_part_ref* part, UINT64 first, UINT64 last, const void* buffer,
                          UINT64 chunk_blocks) {
  EFI_BLOCK_IO* bio = part->bio;
  UINT32 block_size = bio->Media->BlockSize;
  UINT64 lba = first;
  for (;;) {
    UINT64 left = last - lba;  // blocks after lba
    // Blocks 0 to 9999 with a chunk of 4096 are written as 4096, 4096 and 1808 blocks. In the last
    // round left is 1807, so left + 1 is written and exceeds left, which ends the loop. Comparing
    // against left avoids computing last + 1, which could overflow.
    UINT64 blocks = left >= chunk_blocks ? chunk_blocks : left + 1;
    // Each write starts again at the front of buffer, so the content repeats every chunk_blocks
    // blocks and the last write may use just its beginning.
    EFI_STATUS status = bio->WriteBlocks(bio, bio->Media->MediaId, lba, blocks * block_size,
                                         const_cast<void*>(buffer));
    if (EFI_ERROR(status)) {
      log_error(W("Failed to erase block %ld: %r\n"), lba, status);
      return status;
    }
    if (blocks > left) return EFI_SUCCESS;
    lba += blocks;
    // Progress is reported between chunks; a range that fits in one chunk reports none.
    progress_report(lba - first, last - first + 1);
  }
}

}  // namespace

// Returns null for a number that is neither the plain block type nor an index into the table, so
// callers must check.
const storage_ops* storage_type_ops(UINT32 type) {
  if (type == STORAGE_BLOCK) return &STORAGE_BLOCK_OPS;
  return type < STORAGE_TYPE_COUNT ? STORAGE_TABLE[type] : nullptr;
}

// Over-allocates by align - 1 bytes and rounds the address up. With size and align both 512, 1023
// bytes are allocated, and an address of 0x1008 is rounded up to 0x1200. The caller passes owner,
// not aligned, to FreePool, since the pool knows just the original address.
EFI_STATUS alloc_aligned(void** owner, void** aligned, UINTN size, UINTN align) {
  if (!owner || !aligned || size == 0) return EFI_INVALID_PARAMETER;
  if (align == 0) align = 1;
  // The rounding mask works for powers of two alone. An alignment of 0, which callers pass on when
  // there is no requirement, has already become 1.
  if (align & (align - 1)) return EFI_INVALID_PARAMETER;
  UINTN total;
  if (__builtin_add_overflow(size, align - 1, &total)) return EFI_INVALID_PARAMETER;
  void* memory = AllocatePool(total);
  if (!memory) return EFI_OUT_OF_RESOURCES;
  UINTN address = reinterpret_cast<UINTN>(memory);
  *owner = memory;
  *aligned = reinterpret_cast<void*>((address + align - 1) & ~(align - 1));
  return EFI_SUCCESS;
}

EFI_DEVICE_PATH* storage_find_node(EFI_DEVICE_PATH* path, UINT8 type, UINT8 subtype) {
  EFI_DEVICE_PATH* node = path;
  for (UINTN i = 0; node && i < MAX_PATH_NODES; i++) {
    if (IsDevicePathEnd(node)) return nullptr;
    // A match is returned before its length is examined, so callers that read beyond the node
    // header must check the length themselves, as pci_node_of does.
    if (DevicePathType(node) == type && DevicePathSubType(node) == subtype) return node;
    // A node shorter than its header could keep NextDevicePathNode on the same spot; such a path
    // is treated as having no match.
    if (static_cast<UINTN>(DevicePathNodeLength(node)) < sizeof(EFI_DEVICE_PATH)) return nullptr;
    node = NextDevicePathNode(node);
  }
  return nullptr;
}

// Folds a null handle and a handle without a device path into one null result. The path belongs to
// the firmware and is not to be freed.
EFI_DEVICE_PATH* storage_handle_path(EFI_HANDLE handle) {
  if (!handle) return nullptr;
  EFI_DEVICE_PATH* path = nullptr;
  EFI_STATUS status =
      BS->HandleProtocol(handle, &DevicePathProtocol, reinterpret_cast<void**>(&path));
  return EFI_ERROR(status) ? nullptr : path;
}

EFI_STATUS storage_protocol_on_path(EFI_DEVICE_PATH* path, EFI_GUID* guid, void** interface) {
  if (!path || !guid || !interface) return EFI_INVALID_PARAMETER;
  // The lookup moves this copy forward to the unmatched remainder of the path, leaving the
  // caller's pointer alone. It finds the nearest handle along the path that carries the protocol,
  // which may be a parent controller.
  EFI_DEVICE_PATH* walk = path;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = BS->LocateDevicePath(guid, &walk, &handle);
  if (EFI_ERROR(status)) return status;
  return BS->HandleProtocol(handle, guid, interface);
}

// Prefers the disk of the loader's own image. Failing that, it probes the Block I/O handles that
// have a PCI node and keeps the type with the lowest table index. An earlier choice is dropped
// first, so after a failure no boot storage is set, even if there was one before.
EFI_STATUS storage_find_boot_device(storage_type filter) {
  forget_boot_device();
  // Set before the search so that a failure counts as searched too.
  boot_device.searched = TRUE;
  if (filter > STORAGE_ANY) return EFI_INVALID_PARAMETER;
  if (choose_image_disk(filter)) return EFI_SUCCESS;

  UINTN count = 0;
  EFI_HANDLE* found = nullptr;
  EFI_STATUS status = BS->LocateHandleBuffer(ByProtocol, &BlockIoProtocol, nullptr, &count, &found);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to locate Block IO Protocol: %r\n"), status);
    return status;
  }
  // From here the handle buffer is released on the early returns as well.
  pool_ptr<EFI_HANDLE> handles(found);

  for (UINTN i = 0; i < count; i++) {
    EFI_DEVICE_PATH* path = storage_handle_path(handles[i]);
    const PCI_DEVICE_PATH* pci = path ? pci_node_of(path) : nullptr;
    if (!pci) continue;
    // Several handles of one controller (the disk and its partitions) count once.
    if (boot_device.ops && pci->Function == boot_device.pci.Function &&
        pci->Device == boot_device.pci.Device)
      continue;

    UINT32 type = STORAGE_TYPE_COUNT;
    for (UINT32 t = 0; t < STORAGE_TYPE_COUNT; t++) {
      if (filter != STORAGE_ANY && t != filter) continue;
      if (STORAGE_TABLE[t]->probe(path)) {
        type = t;
        break;
      }
    }
    if (type == STORAGE_TYPE_COUNT) continue;

    // A lower type number wins, so an eMMC found after a SATA disk replaces it.
    if (!boot_device.ops || type < boot_device.type) {
      CopyMem(&boot_device.pci, const_cast<PCI_DEVICE_PATH*>(pci), sizeof(boot_device.pci));
      boot_device.type = type;
      boot_device.ops = STORAGE_TABLE[type];
      // This is the first handle that matched on the controller, and it may be a partition, as
      // LogicalPartition is not tested here.
      boot_device.handle = handles[i];
      continue;
    }
    // Two controllers of the same type leave no ground for choosing, so the choice is dropped and
    // the search fails instead of guessing which one to erase.
    if (type == boot_device.type) {
      log_error(W("Multiple identifcal storage found! Can't make a decision\n"));
      forget_boot_device();
      return EFI_UNSUPPORTED;
    }
  }
  handles.reset();

  if (!boot_device.ops) {
    log_error(W("No PCI storage found\n"));
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// First checks that path lies on the boot storage, by disk nodes or by PCI location, then leaves
// the unit number to the type's own check.
EFI_STATUS storage_check_logical_unit(EFI_DEVICE_PATH* path, UINT32 unit) {
  if (!path) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = ensure_boot_device();
  if (EFI_ERROR(status)) return status;
  if (boot_device.disk_path_bytes) {
    EFI_DEVICE_PATH* rest = nullptr;
    if (!on_boot_disk(path, &rest)) return EFI_UNSUPPORTED;
    return boot_device.ops->check_logical_unit(path, unit);
  }
  const PCI_DEVICE_PATH* pci = pci_node_of(path);
  if (!pci || pci->Function != boot_device.pci.Function || pci->Device != boot_device.pci.Device)
    return EFI_UNSUPPORTED;
  return boot_device.ops->check_logical_unit(path, unit);
}

EFI_STATUS storage_zero_unaligned_ends(gpt_part_ref* part, UINT64 first, UINT64 last,
                                       UINT64 granule, UINT64* aligned_first, UINT64* aligned_last,
                                       BOOLEAN* has_middle) {
  *has_middle = FALSE;
  if (granule <= 1) {
    *aligned_first = first;
    *aligned_last = last;
    *has_middle = TRUE;
    return EFI_SUCCESS;
  }
  // Aligned middle: [round_up(first), round_down(last + 1) - 1].
  UINT64 head_end = first % granule ? first + (granule - first % granule) : first;
  UINT64 tail_start = last % granule == granule - 1 ? last + 1 : last - last % granule;
  // The test head_end < first catches rounding up that wrapped. A range reaching the top of the
  // 64-bit space wraps tail_start to 0 and so also ends up here, to be zeroed in full.
  BOOLEAN no_middle = last - first + 1 < granule || head_end < first || head_end >= tail_start;
  if (no_middle) {
    EFI_STATUS status = storage_fill_zeros(part, first, last);
    if (EFI_ERROR(status)) log_error(W("Failed to fill with zeros\n"));
    return status;
  }
  if (first < head_end) {
    EFI_STATUS status = storage_fill_zeros(part, first, head_end - 1);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to fill with zeros\n"));
      return status;
    }
  }
  // When last closes a granule, tail_start is last + 1 and there is no tail to write.
  if (tail_start <= last) {
    EFI_STATUS status = storage_fill_zeros(part, tail_start, last);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to fill with zeros\n"));
      return status;
    }
  }
  *aligned_first = head_end;
  *aligned_last = tail_start - 1;
  *has_middle = TRUE;
  return EFI_SUCCESS;
}

// Tries the firmware's erase-block protocol first and falls back to the storage type's own erase
// when the protocol is absent or answers EFI_UNSUPPORTED. Other errors are returned without a
// second attempt.
EFI_STATUS storage_erase_blocks(EFI_HANDLE handle, gpt_part_ref* part, UINT64 first, UINT64 last) {
  if (!block_range_valid(part, first, last)) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(ensure_boot_device())) return EFI_UNSUPPORTED;
  EFI_DEVICE_PATH* path = storage_handle_path(handle);
  if (!path) {
    log_error(W("Failed to get device path\n"));
    return EFI_DEVICE_ERROR;
  }

  EFI_ERASE_BLOCK_PROTOCOL* erase = nullptr;
  EFI_STATUS status =
      storage_protocol_on_path(path, &storage_erase_block_guid, reinterpret_cast<void**>(&erase));
  if (!EFI_ERROR(status) && erase) {
    UINT64 aligned_first = 0, aligned_last = 0;
    BOOLEAN has_middle = FALSE;
    // The granularity is in blocks. When the range has no aligned middle, the zeros written here
    // complete the erase and the status is returned below.
    status = storage_zero_unaligned_ends(part, first, last, erase->EraseLengthGranularity,
                                         &aligned_first, &aligned_last, &has_middle);
    if (!EFI_ERROR(status) && has_middle) {
      // EraseBlocks takes its start as a block number but its size in bytes.
      UINT64 bytes = (aligned_last - aligned_first + 1) * part->bio->Media->BlockSize;
      status = erase->EraseBlocks(erase, part->bio->Media->MediaId, aligned_first, nullptr, bytes);
      if (EFI_ERROR(status)) log_error(W("EFI_ERASE_BLOCK_PROTOCOL failed to erase block\n"));
    }
    if (status != EFI_UNSUPPORTED) return status;
  }
  // The fallback gets the original range, not the aligned one, and sees to alignment itself where
  // its type needs it.
  return boot_device.ops->erase(handle, part, first, last);
}

EFI_STATUS storage_fill_zeros(gpt_part_ref* part, UINT64 first, UINT64 last) {
  if (!block_range_valid(part, first, last)) return EFI_INVALID_PARAMETER;
  UINT64 blocks = last - first + 1;
  // The count wraps to 0 if the range spans the full 64-bit space, so 0 is treated as a large
  // range. A 10-block range allocates just 10 blocks; bigger ones reuse a buffer of 4096, which is
  // 2 MiB with 512-byte blocks.
  if (blocks > FILL_CHUNK_BLOCKS || blocks == 0) blocks = FILL_CHUNK_BLOCKS;
  UINTN bytes = blocks * part->bio->Media->BlockSize;
  void* owner = nullptr;
  void* buffer = nullptr;
  EFI_STATUS status = alloc_aligned(&owner, &buffer, bytes, part->bio->Media->IoAlign);
  if (EFI_ERROR(status)) return status;
  SetMem(buffer, bytes, 0);
  status = write_repeated(part, first, last, buffer, blocks);
  FreePool(owner);
  return status;
}

// The chunk must hold chunk_blocks full blocks and meet the device's IoAlign, as it is handed to
// the writes without a copy. The pattern restarts at first, not at block 0 of the disk.
EFI_STATUS storage_fill_pattern(gpt_part_ref* part, UINT64 first, UINT64 last, const void* chunk,
                                UINTN chunk_blocks) {
  if (!block_range_valid(part, first, last) || !chunk || chunk_blocks == 0)
    return EFI_INVALID_PARAMETER;
  return write_repeated(part, first, last, chunk, chunk_blocks);
}

// Points into the module's state, so a new discovery or storage_exit changes what the caller sees.
const PCI_DEVICE_PATH* storage_boot_pci_node() {
  if (EFI_ERROR(ensure_boot_device())) return nullptr;
  return &boot_device.pci;
}

// Device 4, function 0 gives "Pci(0x4,0x0)". The text lives in a shared buffer that the next call
// rewrites and storage_exit clears, so callers must not free it.
const CHAR16* storage_boot_pci_text() {
  const PCI_DEVICE_PATH* pci = storage_boot_pci_node();
  if (!pci) return nullptr;
  // "Pci(device,function)" as the device-path text form writes it.
  SPrint(boot_device.pci_text, sizeof(boot_device.pci_text), W("Pci(0x%x,0x%x)"),
         (UINT32)pci->Device, (UINT32)pci->Function);
  return boot_device.pci_text;
}

EFI_STATUS storage_boot_type(storage_type* type) {
  if (!type) return EFI_INVALID_PARAMETER;
  // Whatever the discovery error was, callers of this query get EFI_DEVICE_ERROR.
  if (EFI_ERROR(ensure_boot_device())) return EFI_DEVICE_ERROR;
  *type = static_cast<storage_type>(boot_device.type);
  return EFI_SUCCESS;
}

EFI_HANDLE storage_boot_handle() {
  if (EFI_ERROR(ensure_boot_device())) return nullptr;
  return boot_device.handle;
}

BOOLEAN storage_is_ufs() {
  storage_type type;
  // The short circuit matters: type is set only when storage_boot_type succeeds. A failed
  // discovery therefore answers FALSE.
  return !EFI_ERROR(storage_boot_type(&type)) && type == STORAGE_UFS;
}

BOOLEAN storage_is_virtual_media() {
  storage_type type;
  return !EFI_ERROR(storage_boot_type(&type)) && type == STORAGE_VIRTUAL;
}

EFI_STATUS storage_logical_block_size(UINTN* size) {
  if (!size) return EFI_INVALID_PARAMETER;
  gpt_part_ref disk;
  EFI_STATUS status = gpt_whole_disk(&disk, LU_USER);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get disk information: %r\n"), status);
    return status;
  }
  *size = disk.bio->Media->BlockSize;
  return EFI_SUCCESS;
}

EFI_STATUS storage_erase_block_size(UINTN* blocks) {
  if (!blocks) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = ensure_boot_device();
  if (EFI_ERROR(status)) return status;
  // The slot is optional and can be null, so it is tested before the call.
  if (boot_device.ops->get_erase_block_size)
    return boot_device.ops->get_erase_block_size(boot_device.handle, blocks);
  return storage_logical_block_size(blocks);
}

// Also resets searched, so the next query runs discovery afresh. Nothing is freed because the
// state owns no pool memory.
void storage_exit() { SetMem(&boot_device, sizeof(boot_device), 0); }
