// Media registration: one handle per medium with the media protocol, a device path,
// Block I/O and Disk I/O over the medium's block operations, and Erase Block over its
// erase operation where it has one.
#include "tessaro/media.h"

#include "runtime/runtime.h"
#include "tessaro/tessaro.h"

namespace tessaro {

namespace {

EFI_GUID media_guid_value = MEDIA_PROTOCOL_GUID;
EFI_GUID device_path_guid_value = EFI_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID block_io_guid_value = EFI_BLOCK_IO_PROTOCOL_GUID;
EFI_GUID disk_io_guid_value = EFI_DISK_IO_PROTOCOL_GUID;
EFI_GUID erase_block_guid_value = EFI_ERASE_BLOCK_PROTOCOL_GUID;

// Media ids: every registered medium gets the next one, starting at 1.
UINT32 next_media_id = 1;

// The media record behind a Block I/O interface: its Media pointer leads to the record's
// first member.
media_record* block_io_record(EFI_BLOCK_IO_PROTOCOL* self) {
  media_record* record = reinterpret_cast<media_record*>(self->Media);
  return record && record->ops ? record : nullptr;
}

// Bytes on the medium, or false when the count does not fit 64 bits.
bool medium_bytes(const EFI_BLOCK_IO_MEDIA& media, UINT64* bytes) {
  UINT64 blocks = media.LastBlock + 1;
  if (blocks == 0) return false;
  return !__builtin_mul_overflow(blocks, static_cast<UINT64>(media.BlockSize), bytes);
}

// The Block I/O checks shared by reads and writes; on success *count is the block count.
EFI_STATUS block_io_check(EFI_BLOCK_IO_PROTOCOL* self, UINT32 media_id, EFI_LBA lba, UINTN size,
                          void* buffer, media_record** out, UINTN* count) {
  if (!self) return EFI_INVALID_PARAMETER;
  media_record* record = block_io_record(self);
  if (!record) return EFI_NO_MEDIA;
  if (record->media.MediaId != media_id) return EFI_MEDIA_CHANGED;
  UINT32 block_size = record->media.BlockSize;
  if (block_size == 0) return EFI_INVALID_PARAMETER;
  if (size % block_size != 0) return EFI_BAD_BUFFER_SIZE;
  *count = size / block_size;
  // As Block I/O promises its callers: no buffer, or a range past the last block, is an
  // invalid parameter rather than a device error.
  if (*count != 0 && !buffer) return EFI_INVALID_PARAMETER;
  if (*count != 0 && (lba > record->media.LastBlock || *count - 1 > record->media.LastBlock - lba))
    return EFI_INVALID_PARAMETER;
  *out = record;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI block_reset(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI block_flush(EFI_BLOCK_IO_PROTOCOL*) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI block_read(EFI_BLOCK_IO_PROTOCOL* self, UINT32 media_id, EFI_LBA lba, UINTN size,
                             VOID* buffer) {
  media_record* record = nullptr;
  UINTN count = 0;
  EFI_STATUS status = block_io_check(self, media_id, lba, size, buffer, &record, &count);
  if (EFI_ERROR(status)) return status;
  if (count == 0) return EFI_SUCCESS;
  media_ops* ops = record->ops;
  if (ops->read_blocks(ops, lba, count, buffer) < count) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI block_write(EFI_BLOCK_IO_PROTOCOL* self, UINT32 media_id, EFI_LBA lba, UINTN size,
                              VOID* buffer) {
  media_record* record = nullptr;
  UINTN count = 0;
  EFI_STATUS status = block_io_check(self, media_id, lba, size, buffer, &record, &count);
  if (EFI_ERROR(status)) return status;
  if (count == 0) return EFI_SUCCESS;
  media_ops* ops = record->ops;
  if (ops->write_blocks(ops, lba, count, buffer) < count) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

// Disk I/O: the range is split at block boundaries; an unaligned head and a short tail
// go through a one-block buffer, the aligned middle straight to the medium.
EFI_STATUS disk_transfer(EFI_DISK_IO_PROTOCOL* self, UINT32 media_id, UINT64 offset, UINTN size,
                         UINT8* buffer, bool write) {
  if (!self || !buffer) return EFI_INVALID_PARAMETER;
  media_record* record = reinterpret_cast<media_disk_io*>(self)->record;
  if (!record || !record->ops) return EFI_INVALID_PARAMETER;
  if (record->media.MediaId != media_id) return EFI_INVALID_PARAMETER;
  UINT32 block_size = record->media.BlockSize;
  if (block_size == 0) return EFI_INVALID_PARAMETER;
  if (size == 0) return EFI_SUCCESS;
  // As Disk I/O promises its callers: a range outside the medium is an invalid parameter.
  UINT64 total = 0;
  if (!medium_bytes(record->media, &total) || offset > total || size > total - offset)
    return EFI_INVALID_PARAMETER;

  media_ops* ops = record->ops;
  EFI_LBA lba = offset / block_size;
  UINTN skip = offset % block_size;
  UINT8* block = nullptr;
  if (skip != 0 || size % block_size != 0) {
    block = static_cast<UINT8*>(rt::malloc(block_size));
    if (!block) return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status = EFI_SUCCESS;

  // One partial block: read it, copy, and for a write merge and write it back.
  auto partial = [&](UINTN at, UINTN length) {
    if (ops->read_blocks(ops, lba, 1, block) != 1) return false;
    if (write) {
      __builtin_memcpy(block + at, buffer, length);
      if (ops->write_blocks(ops, lba, 1, block) != 1) return false;
    } else {
      __builtin_memcpy(buffer, block + at, length);
    }
    buffer += length;
    size -= length;
    ++lba;
    return true;
  };

  if (skip != 0) {
    UINTN length = block_size - skip < size ? block_size - skip : size;
    if (!partial(skip, length)) status = EFI_DEVICE_ERROR;
  }
  if (!EFI_ERROR(status) && size >= block_size) {
    UINTN count = size / block_size;
    UINTN done = write ? ops->write_blocks(ops, lba, count, buffer)
                       : ops->read_blocks(ops, lba, count, buffer);
    if (done != count) {
      status = EFI_DEVICE_ERROR;
    } else {
      buffer += count * block_size;
      size -= count * block_size;
      lba += count;
    }
  }
  if (!EFI_ERROR(status) && size != 0 && !partial(0, size)) status = EFI_DEVICE_ERROR;
  rt::free(block);
  return status;
}

EFI_STATUS EFIAPI disk_read(EFI_DISK_IO_PROTOCOL* self, UINT32 media_id, UINT64 offset, UINTN size,
                            VOID* buffer) {
  return disk_transfer(self, media_id, offset, size, static_cast<UINT8*>(buffer), false);
}

EFI_STATUS EFIAPI disk_write(EFI_DISK_IO_PROTOCOL* self, UINT32 media_id, UINT64 offset, UINTN size,
                             VOID* buffer) {
  return disk_transfer(self, media_id, offset, size, static_cast<UINT8*>(buffer), true);
}

// Erase Block: whole blocks inside the medium, done before the call returns (a token's
// event is signalled at once with the result).
EFI_STATUS EFIAPI erase_blocks(EFI_ERASE_BLOCK_PROTOCOL* self, UINT32 media_id, EFI_LBA lba,
                               EFI_ERASE_BLOCK_TOKEN* token, UINTN size) {
  if (!self) return EFI_INVALID_PARAMETER;
  media_record* record = reinterpret_cast<media_erase_block*>(self)->record;
  if (!record || !record->ops || !record->ops->erase_blocks) return EFI_NO_MEDIA;
  if (record->media.MediaId != media_id) return EFI_MEDIA_CHANGED;
  UINT32 block_size = record->media.BlockSize;
  if (block_size == 0) return EFI_INVALID_PARAMETER;
  if (size % block_size != 0) return EFI_BAD_BUFFER_SIZE;
  UINT64 count = size / block_size;
  if (count != 0 && (lba > record->media.LastBlock || count - 1 > record->media.LastBlock - lba))
    return EFI_INVALID_PARAMETER;
  EFI_STATUS status = count == 0 ? EFI_SUCCESS : record->ops->erase_blocks(record->ops, lba, count);
  if (token && token->Event) {
    token->TransactionStatus = status;
    EFI_SYSTEM_TABLE* st = system_table();
    if (st && st->BootServices) st->BootServices->SignalEvent(token->Event);
    return EFI_SUCCESS;
  }
  return status;
}

const media_block_io BLOCK_IO_TEMPLATE = {
    {MEDIA_BLOCK_IO_REVISION, nullptr, block_reset, block_read, block_write, block_flush},
    {},
};

const media_disk_io DISK_IO_TEMPLATE = {
    {MEDIA_DISK_IO_REVISION, disk_read, disk_write},
    nullptr,
};

const media_erase_block ERASE_BLOCK_TEMPLATE = {
    {MEDIA_ERASE_BLOCK_REVISION, 1, erase_blocks},
    nullptr,
};

// The medium's device path: PCI node, hardware-controller node 0, the messaging node of
// the storage type, end node.
void build_device_path(UINT8 (&path)[MEDIA_DEVICE_PATH_SIZE], const media_ops* ops) {
  const UINT8 bytes[MEDIA_DEVICE_PATH_SIZE] = {
      1,
      1,
      6,
      0,
      ops->pci_function,
      ops->pci_device,
      1,
      5,
      8,
      0,
      0,
      0,
      0,
      0,
      3,
      media_messaging_subtype(boot_storage_get()->type),
      8,
      0,
      0,
      0,
      0,
      0,
      0x7F,
      0xFF,
      4,
      0,
  };
  __builtin_memcpy(path, bytes, sizeof bytes);
}

EFI_STATUS uninstall_media(EFI_SYSTEM_TABLE* system_table, EFI_HANDLE handle) {
  void* interface = nullptr;
  EFI_BOOT_SERVICES* bs = system_table->BootServices;
  EFI_STATUS status = bs->HandleProtocol(handle, &media_guid_value, &interface);
  if (EFI_ERROR(status)) return status;
  return bs->UninstallProtocolInterface(handle, &media_guid_value, interface);
}

struct step {
  const char* name;
  EFI_GUID* guid;
};
// Registration order; removal after a failure goes backwards.
const step STEPS[] = {
    {"media", &media_guid_value},
    {"device path", &device_path_guid_value},
    {"blockio", &block_io_guid_value},
    {"diskio", &disk_io_guid_value},
    {"eraseblock", &erase_block_guid_value},  // only for a medium that can erase
};
constexpr unsigned ERASE_BLOCK_STEP = 4;

EFI_STATUS remove_step(EFI_SYSTEM_TABLE* system_table, const step& s, EFI_HANDLE handle) {
  EFI_STATUS status = s.guid == &media_guid_value ? uninstall_media(system_table, handle)
                                                  : interface_remove(system_table, s.guid, handle);
  if (EFI_ERROR(status)) rt::console_printf("tessaro: Failed to unregister %s interface\n", s.name);
  return status;
}

}  // namespace

UINT8 media_messaging_subtype(UINT32 storage_type) {
  switch (storage_type) {
    case 1:
      return 0x19;
    case 4:
      return 0x17;
    case 5:
      return 0x20;
    default:
      return 0x1D;
  }
}

EFI_STATUS media_register(EFI_SYSTEM_TABLE* system_table, media_ops* ops, EFI_HANDLE* handle) {
  if (!system_table || !system_table->BootServices || !ops || !ops->init || !handle)
    return EFI_INVALID_PARAMETER;
  EFI_STATUS status = ops->init(ops);
  if (EFI_ERROR(status)) return status;

  EFI_HANDLE new_handle = nullptr;
  unsigned installed = 0;
  media_block_io* block_io = nullptr;
  unsigned wanted = ops->erase_blocks ? ERASE_BLOCK_STEP + 1 : ERASE_BLOCK_STEP;
  for (; installed < wanted; ++installed) {
    const step& s = STEPS[installed];
    void* interface = nullptr;
    if (installed == 0) {
      status = system_table->BootServices->InstallProtocolInterface(&new_handle, s.guid,
                                                                    EFI_NATIVE_INTERFACE, ops);
    } else if (installed == 1) {
      UINT8 path[MEDIA_DEVICE_PATH_SIZE];
      build_device_path(path, ops);
      status = interface_install(system_table, s.guid, &new_handle, path, sizeof path, &interface);
    } else if (installed == 2) {
      status = interface_install(system_table, s.guid, &new_handle, &BLOCK_IO_TEMPLATE,
                                 sizeof BLOCK_IO_TEMPLATE, &interface);
      if (!EFI_ERROR(status)) {
        block_io = static_cast<media_block_io*>(interface);
        EFI_BLOCK_IO_MEDIA& media = block_io->record.media;
        media.MediaId = next_media_id;
        media.MediaPresent = 1;
        media.BlockSize = ops->block_size;
        media.LastBlock = ops->block_count - 1;
        block_io->record.ops = ops;
        block_io->block_io.Media = &media;
      }
    } else if (installed == 3) {
      status = interface_install(system_table, s.guid, &new_handle, &DISK_IO_TEMPLATE,
                                 sizeof DISK_IO_TEMPLATE, &interface);
      if (!EFI_ERROR(status)) static_cast<media_disk_io*>(interface)->record = &block_io->record;
    } else {
      status = interface_install(system_table, s.guid, &new_handle, &ERASE_BLOCK_TEMPLATE,
                                 sizeof ERASE_BLOCK_TEMPLATE, &interface);
      if (!EFI_ERROR(status))
        static_cast<media_erase_block*>(interface)->record = &block_io->record;
    }
    if (EFI_ERROR(status)) {
      rt::console_printf("tessaro: Failed to register %s interface\n", s.name);
      break;
    }
  }
  if (EFI_ERROR(status)) {
    while (installed-- > 0) remove_step(system_table, STEPS[installed], new_handle);
    return status;
  }
  ++next_media_id;
  *handle = new_handle;
  return EFI_SUCCESS;
}

EFI_STATUS media_unregister(EFI_SYSTEM_TABLE* system_table, EFI_HANDLE handle) {
  if (!system_table || !system_table->BootServices || !handle) return EFI_INVALID_PARAMETER;
  EFI_STATUS first = EFI_SUCCESS;
  static const unsigned order[] = {1, 0, 2, 3};  // device path, media, Block I/O, Disk I/O
  // Erase Block first: it was installed last, and only on a medium that can erase.
  void* erase = nullptr;
  if (!EFI_ERROR(
          system_table->BootServices->HandleProtocol(handle, &erase_block_guid_value, &erase)))
    first = remove_step(system_table, STEPS[ERASE_BLOCK_STEP], handle);
  for (unsigned i : order) {
    EFI_STATUS status = remove_step(system_table, STEPS[i], handle);
    if (EFI_ERROR(status) && !EFI_ERROR(first)) first = status;
  }
  return first;
}

}  // namespace tessaro
