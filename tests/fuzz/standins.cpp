// Stand-ins of the fuzz targets (see standins.h).
#include "standins.h"

#include "efi/protocols.h"
#include "efi/storage_protocols.h"
#include "libvantorel/log.h"
#include "libvantorel/slot.h"
#include "libvantorel/storage.h"
#include "libvantorel/targets.h"

#include <cstdlib>
#include <cstring>
#include <vector>

// Models a machine with one disk held in a byte vector, plus the pool, CRC, protocol and variable
// services reached through BS and RT. fuzz_standins_init fills the tables once, and fuzz_disk_set
// then replaces the disk's bytes and media description together. Protocol lookups lead to a single
// handle whose interfaces work on that shared state. Disk writes stay visible to later reads until
// the next fuzz_disk_set, while variable writes are read through and dropped.
EFI_GUID fastboot_guid = VANTOREL_FASTBOOT_GUID;
EFI_GUID loader_guid = VANTOREL_LOADER_GUID;

namespace {

// Where read bytes go, so that the reads are not optimised away.
volatile uint8_t touched;

// Folding the bytes into one volatile store forces each of them to be read, so a sanitizer sees a
// range that runs too far. A null pointer is fine with size 0.
void touch(const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint8_t sink = 0;
  for (size_t i = 0; i < size; i++) sink ^= bytes[i];
  touched = sink;
}

// ---- the disk ----

std::vector<uint8_t> disk;
EFI_BLOCK_IO_MEDIA media;
EFI_BLOCK_IO block_io;
EFI_DISK_IO disk_io;
int disk_handle_tag;
EFI_HANDLE disk_handle = &disk_handle_tag;
// A device path that is only its end node.
EFI_DEVICE_PATH end_path = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};

// Subtracting after the first test avoids the wrap that offset + size could suffer. On a 1024-byte
// disk, offset 512 takes 512 bytes but not 513, and offset 1024 takes only size 0.
bool disk_range(UINT64 offset, UINTN size) {
  return offset <= disk.size() && size <= disk.size() - offset;
}

EFI_STATUS EFIAPI read_disk(EFI_DISK_IO*, UINT32 media_id, UINT64 offset, UINTN size,
                            VOID* buffer) {
  if (media_id != media.MediaId) return EFI_MEDIA_CHANGED;
  if (size && !buffer) return EFI_INVALID_PARAMETER;
  if (!disk_range(offset, size)) return EFI_INVALID_PARAMETER;
  if (size) memcpy(buffer, disk.data() + offset, size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI write_disk(EFI_DISK_IO*, UINT32 media_id, UINT64 offset, UINTN size,
                             VOID* buffer) {
  if (media_id != media.MediaId) return EFI_MEDIA_CHANGED;
  if (size && !buffer) return EFI_INVALID_PARAMETER;
  if (!disk_range(offset, size)) return EFI_INVALID_PARAMETER;
  // A write never grows the disk, because disk_range has already refused anything past its end.
  if (size) memcpy(disk.data() + offset, buffer, size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI flush_blocks(EFI_BLOCK_IO*) { return EFI_SUCCESS; }

// ---- boot services ----

EFI_BOOT_SERVICES boot_services;
EFI_RUNTIME_SERVICES runtime_services;

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  if (!buffer) return EFI_INVALID_PARAMETER;
  *buffer = std::malloc(size ? size : 1);
  // malloc(0) may return null, which would look like exhaustion here, so a zero-size request asks
  // for one byte.
  return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI free_pool(VOID* buffer) {
  std::free(buffer);
  return EFI_SUCCESS;
}

VOID EFIAPI copy_mem(VOID* dst, VOID* src, UINTN size) { memmove(dst, src, size); }
VOID EFIAPI set_mem(VOID* dst, UINTN size, UINT8 value) { memset(dst, value, size); }

EFI_STATUS EFIAPI calculate_crc32(VOID* data, UINTN size, UINT32* crc) {
  // Empty input is refused and leaves *crc as it was, so callers must handle size 0 themselves.
  if (!data || !size || !crc) return EFI_INVALID_PARAMETER;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t value = 0xFFFFFFFFu;
  for (UINTN i = 0; i < size; i++) {
    value ^= bytes[i];
    // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only when a 1 is shifted out: 2 becomes 1, while 1 becomes 0xEDB88320.
    for (int bit = 0; bit < 8; bit++) value = (value >> 1) ^ (0xEDB88320u & (0u - (value & 1)));
  }
  *crc = ~value;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE, EFI_GUID* protocol, VOID*,
                                       UINTN* count, EFI_HANDLE** handles) {
  if (!count || !handles) return EFI_INVALID_PARAMETER;
  // An empty disk has no handle at all, so callers find no device rather than one without blocks.
  // The search type is ignored.
  if (!protocol || memcmp(protocol, &BlockIoProtocol, sizeof(EFI_GUID)) != 0 || disk.empty())
    return EFI_NOT_FOUND;
  *handles = static_cast<EFI_HANDLE*>(std::malloc(sizeof(EFI_HANDLE)));
  // The array comes from malloc so that the caller can release it with FreePool, which ends in
  // std::free.
  if (!*handles) return EFI_OUT_OF_RESOURCES;
  (*handles)[0] = disk_handle;
  *count = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface) {
  if (!protocol || !interface) return EFI_INVALID_PARAMETER;
  if (handle != disk_handle) return EFI_UNSUPPORTED;
  if (memcmp(protocol, &BlockIoProtocol, sizeof(EFI_GUID)) == 0) {
    *interface = &block_io;
    return EFI_SUCCESS;
  }
  if (memcmp(protocol, &DiskIoProtocol, sizeof(EFI_GUID)) == 0) {
    *interface = &disk_io;
    return EFI_SUCCESS;
  }
  if (memcmp(protocol, &DevicePathProtocol, sizeof(EFI_GUID)) == 0) {
    *interface = &end_path;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI connect_controller(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH*, BOOLEAN) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI reinstall_protocol(EFI_HANDLE handle, EFI_GUID*, VOID*, VOID*) {
  return handle == disk_handle ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI set_variable(CHAR16* name, EFI_GUID* guid, UINT32, UINTN size, VOID* data) {
  if (!name || !guid || (size && !data)) return EFI_INVALID_PARAMETER;
  // Read the whole name and value, as a variable store would.
  UINTN chars = 0;
  while (name[chars]) chars++;
  touch(name, chars * sizeof(CHAR16));
  touch(data, size);
  if (!chars) return EFI_INVALID_PARAMETER;
  // Size 0 asks for a deletion, and since nothing is ever stored, there is nothing to delete.
  return size ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Consistent with set_variable, which keeps nothing: a name just written is still not found.
EFI_STATUS EFIAPI get_variable(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_NOT_FOUND; }

}  // namespace

void fuzz_standins_init() {
  boot_services.AllocatePool = allocate_pool;
  boot_services.FreePool = free_pool;
  boot_services.CopyMem = copy_mem;
  boot_services.SetMem = set_mem;
  boot_services.CalculateCrc32 = calculate_crc32;
  boot_services.LocateHandleBuffer = locate_handle_buffer;
  boot_services.HandleProtocol = handle_protocol;
  boot_services.ConnectController = connect_controller;
  boot_services.ReinstallProtocolInterface = reinstall_protocol;
  runtime_services.SetVariable = set_variable;
  runtime_services.GetVariable = get_variable;
  BS = &boot_services;
  RT = &runtime_services;
  // The address is stored once and stays right, because fuzz_disk_set assigns into media in place.
  block_io.Media = &media;
  block_io.FlushBlocks = flush_blocks;
  disk_io.ReadDisk = read_disk;
  disk_io.WriteDisk = write_disk;
}

void fuzz_disk_set(const uint8_t* data, size_t size, uint32_t block_size, size_t min_size) {
  size_t bytes = size > min_size ? size : min_size;
  // Rounds up to whole blocks, so block_size must not be zero: 1000 bytes in 512-byte blocks
  // become 1024, and LastBlock is then 1.
  bytes = (bytes + block_size - 1) / block_size * block_size;
  // Zeroing the whole vector first leaves no bytes of the previous disk behind. The data is
  // copied, so the caller's buffer need not outlive the call.
  disk.assign(bytes, 0);
  if (size) memcpy(disk.data(), data, size);
  media = {};
  // The id is the same for each disk, so the MediaId checks do not notice a replacement. A caller
  // that caches disk contents has to drop them itself, as the harness does with gpt_forget_disk.
  media.MediaId = 1;
  media.MediaPresent = TRUE;
  media.BlockSize = block_size;
  media.IoAlign = 0;
  // This is the index of the last block, not a count. An empty disk also gets 0, the same as a
  // one-block disk, so emptiness has to be judged from the vector.
  media.LastBlock = bytes ? bytes / block_size - 1 : 0;
}

// ---- the loader's pieces ----

void log_printf(const CHAR16*, ...) {}
EFI_STATUS log_flush_to_var(BOOLEAN) { return EFI_SUCCESS; }
void log_note_error() {}
void log_set_error_observer(log_error_observer) {}

bool fuzz_storage_ufs = false;
// The flag is read on each call, so a harness can switch the storage kind between inputs.
BOOLEAN storage_is_ufs() { return fuzz_storage_ufs ? TRUE : FALSE; }
EFI_STATUS storage_check_logical_unit(EFI_DEVICE_PATH* path, UINT32 unit) {
  if (!path) return EFI_INVALID_PARAMETER;
  // Only unit 0 exists, and the path is not examined beyond the null test.
  return unit == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

const CHAR16* slot_label(const CHAR16* label) { return label; }

// The host command line's idle-timeout word reaches the TCP transport, which the
// command-line target does not link.
__attribute__((weak)) void tcp_set_idle_timeout(UINT32) {}
