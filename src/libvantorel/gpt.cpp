// The GPT of the boot storage: the one cached disk table, read from the disk through the
// parsers of gpt_parse.cpp, and the lookups by label.
#include "libvantorel/gpt.h"

#include "efi/storage_protocols.h"
#include "libvantorel/gpt_private.h"
#include "libvantorel/log.h"
#include "libvantorel/storage.h"
#include "libvantorel/text.h"

// Finds the disk of a logical unit, checks its partition table and answers lookups from this
// single cache. gpt_load_disk tries Block I/O handles through take_handle, then reads the entries,
// falling back to the alternate header when the first array fails its checks. The public lookups
// load the unit first, so asking for another unit replaces what is cached. A disk with an unusable
// table still loads, with an empty header and a reason in problem. Results are copied out, except
// for gpt_find_entry, which points into the cache.
gpt_disk_cache gpt_cache;

namespace {

// The length of "android_" without its NUL; the two must change together.
constexpr UINTN PREFIX_CHARS = 8;
constexpr UINT64 MAX_HEADER_HANDLES = 1024;

constexpr char16_t ANDROID_PREFIX[] = u"android_";

// A zeroed header has an entry count of 0, so lookups find an empty table while bio and dio stay
// usable for the whole disk.
void clear_header() { SetMem(&gpt_cache.header, sizeof(gpt_cache.header), 0); }

// An all-zero type GUID marks an unused GPT entry.
BOOLEAN guid_is_zero(const EFI_GUID& guid) {
  const UINT8* bytes = reinterpret_cast<const UINT8*>(&guid);
  for (UINTN i = 0; i < sizeof(guid); i++)
    if (bytes[i]) return FALSE;
  return TRUE;
}

// Reads the 92-byte header at lba into the cache. *good tells whether its CRC matches.
EFI_STATUS read_header(UINT64 lba, BOOLEAN* good) {
  *good = FALSE;
  UINT64 offset;
  // ReadDisk takes a byte offset: LBA 1 with 4096-byte blocks is offset 4096. A product that does
  // not fit in 64 bits is rejected rather than wrapped to a wrong place.
  if (__builtin_mul_overflow(lba, static_cast<UINT64>(gpt_cache.bio->Media->BlockSize), &offset))
    return EFI_INVALID_PARAMETER;
  UINT8 block[GPT_HEADER_SIZE];
  EFI_STATUS status = gpt_cache.dio->ReadDisk(gpt_cache.dio, gpt_cache.bio->Media->MediaId, offset,
                                              sizeof(block), block);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to read disk for GPT header at %lld: %r\n"), offset, status);
    return status;
  }
  bool crc_good = false;
  gpt_header_parse(byte_view(block), &gpt_cache.header, &crc_good);
  *good = crc_good ? TRUE : FALSE;
  return EFI_SUCCESS;
}

// Reads and checks the entry array that the cached header names.
// EFI_UNSUPPORTED for more than 128 entries, EFI_COMPROMISED_DATA for a table that fails
// its checks (entry size other than 128, array outside the disk, CRC mismatch).
EFI_STATUS read_entries() {
  // Cleared so that a second read, through the alternate header, leaves nothing behind from the
  // first array.
  SetMem(gpt_cache.entries, sizeof(gpt_cache.entries), 0);
  UINT64 offset = 0;
  UINTN bytes = 0;
  EFI_STATUS status =
      gpt_entries_locate(gpt_cache.header, gpt_cache.bio->Media->BlockSize, &offset, &bytes);
  if (status == EFI_UNSUPPORTED)
    log_error(W("Maximum number of partition supported is %d\n"), (UINT32)GPT_MAX_ENTRIES);
  if (EFI_ERROR(status)) return status;
  if (bytes) {
    status = gpt_cache.dio->ReadDisk(gpt_cache.dio, gpt_cache.bio->Media->MediaId, offset, bytes,
                                     gpt_cache.entries);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to read GPT partitions: %r\n"), status);
      return status;
    }
  }
  return gpt_entries_match(gpt_cache.header, byte_view(gpt_cache.entries, bytes))
             ? EFI_SUCCESS
             : EFI_COMPROMISED_DATA;
}

// Examines one Block I/O handle: TRUE when it is the unit's disk, with the header (primary,
// or alternate when the primary's CRC fails) in the cache.
BOOLEAN take_handle(EFI_HANDLE handle, UINT32 unit, BOOLEAN* header_good) {
  EFI_DEVICE_PATH* path = nullptr;
  if (EFI_ERROR(BS->HandleProtocol(handle, &DevicePathProtocol, reinterpret_cast<void**>(&path))) ||
      !path)
    return FALSE;
  // The unit is checked before the cache is touched or drivers are connected, so handles of other
  // units cost little.
  if (EFI_ERROR(storage_check_logical_unit(path, unit))) return FALSE;

  SetMem(&gpt_cache, sizeof(gpt_cache), 0);
  // Connects drivers to the handle so that Disk I/O can be present when it is asked for below. The
  // result is ignored because the protocol lookups decide.
  BS->ConnectController(handle, nullptr, nullptr, TRUE);
  EFI_STATUS status =
      BS->HandleProtocol(handle, &BlockIoProtocol, reinterpret_cast<void**>(&gpt_cache.bio));
  if (EFI_ERROR(status) || !gpt_cache.bio || !gpt_cache.bio->Media) {
    log_error(W("Failed to get block io protocol: %r\n"), status);
    return FALSE;
  }
  EFI_BLOCK_IO_MEDIA* media = gpt_cache.bio->Media;
  // Partitions carry Block I/O handles too; this keeps fixed, writable whole disks and rules out a
  // zero block size before offsets are computed.
  if (media->LogicalPartition || media->ReadOnly || media->RemovableMedia || media->BlockSize == 0)
    return FALSE;
  status = BS->HandleProtocol(handle, &DiskIoProtocol, reinterpret_cast<void**>(&gpt_cache.dio));
  if (EFI_ERROR(status) || !gpt_cache.dio) {
    log_error(W("Failed to get disk io protocol: %r\n"), status);
    gpt_cache.dio = nullptr;
    return FALSE;
  }
  // The primary header is at LBA 1 and the alternate at the last block. A read error rejects the
  // handle, while a bad CRC moves on to the alternate.
  if (EFI_ERROR(read_header(1, header_good))) return FALSE;
  if (*header_good) return TRUE;
  // TRUE even if the alternate's CRC is bad: the disk is the right one, and header_good tells the
  // caller that its table is not usable.
  return !EFI_ERROR(read_header(media->LastBlock, header_good));
}

// Whether an entry's name is text (of length characters), compared within the
// 36-character field: a name filling the whole field has no terminating NUL.
BOOLEAN name_equals(const gpt_entry& entry, const CHAR16* text, UINTN length) {
  if (length > GPT_NAME_CHARS) return FALSE;
  for (UINTN i = 0; i < length; i++)
    if (entry.name[i] != text[i]) return FALSE;
  // The name must end where the text does, so "data" does not match "data_a".
  return length == GPT_NAME_CHARS || entry.name[length] == 0;
}

}  // namespace

// Needs a loaded disk, since bio is null until gpt_load_disk has found one.
gpt_geometry gpt_cached_geometry() {
  return {gpt_cache.bio->Media->BlockSize, gpt_cache.bio->Media->LastBlock};
}

// Searches the table already in the cache. The entry returned belongs to the cache and is
// overwritten when another unit is loaded or the disk is forgotten.
gpt_entry* gpt_find_entry(const CHAR16* label) {
  // "android_" + label, for labels of up to 27 characters.
  CHAR16 prefixed_label[GPT_NAME_CHARS];
  UINTN length = StrLen(const_cast<CHAR16*>(label));
  BOOLEAN with_prefix = PREFIX_CHARS + length + 1 <= GPT_NAME_CHARS;
  if (with_prefix) {
    for (UINTN i = 0; i < PREFIX_CHARS; i++) prefixed_label[i] = ANDROID_PREFIX[i];
    for (UINTN i = 0; i <= length; i++) prefixed_label[PREFIX_CHARS + i] = label[i];
  }
  UINT32 count = gpt_cache.header.number_of_entries;
  if (count > GPT_MAX_ENTRIES) count = 0;
  // Table order decides, not the form of the name: for "boot", an "android_boot" entry ahead of a
  // "boot" entry is the one returned.
  for (UINT32 i = 0; i < count; i++) {
    gpt_entry& entry = gpt_cache.entries[i];
    if (guid_is_zero(entry.type_guid)) continue;
    if (name_equals(entry, label, length)) return &entry;
    if (with_prefix && name_equals(entry, prefixed_label, PREFIX_CHARS + length)) return &entry;
  }
  return nullptr;
}

namespace {

void fill_ref(const gpt_entry& entry, gpt_part_ref* ref) {
  // Works on a copy, so removing the prefix below leaves the cached entry as it is on disk.
  CopyMem(&ref->part, const_cast<gpt_entry*>(&entry), sizeof(ref->part));
  BOOLEAN prefixed = TRUE;
  for (UINTN i = 0; i < PREFIX_CHARS; i++)
    if (ref->part.name[i] != ANDROID_PREFIX[i]) prefixed = FALSE;
  if (prefixed) {
    // Moves the last 28 characters to the front, in ascending order because the ranges overlap,
    // then zeroes the 8 left over: "android_boot" becomes "boot".
    for (UINTN i = 0; i < GPT_NAME_CHARS - PREFIX_CHARS; i++)
      ref->part.name[i] = ref->part.name[i + PREFIX_CHARS];
    for (UINTN i = GPT_NAME_CHARS - PREFIX_CHARS; i < GPT_NAME_CHARS; i++) ref->part.name[i] = 0;
  }
  // The interfaces and handle are borrowed from the cache, not owned by the reference.
  ref->bio = gpt_cache.bio;
  ref->dio = gpt_cache.dio;
  ref->handle = gpt_cache.handle;
}

}  // namespace

EFI_STATUS gpt_load_disk(UINT32 unit) {
  // A set dio marks a loaded cache. This also holds for a disk whose table was bad, so its problem
  // is kept without reading the disk again.
  if (gpt_cache.dio && gpt_cache.unit == unit) return EFI_SUCCESS;

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      BS->LocateHandleBuffer(ByProtocol, &BlockIoProtocol, nullptr, &count, &handles);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to locate Block IO Protocol: %r\n"), status);
    return status;
  }
  EFI_HANDLE taken = nullptr;
  BOOLEAN header_good = FALSE;
  for (UINTN i = 0; i < count && i < MAX_HEADER_HANDLES; i++) {
    if (take_handle(handles[i], unit, &header_good)) {
      taken = handles[i];
      break;
    }
    // A rejected handle may have left its interfaces in the cache; a dio left there would pass for
    // a loaded disk.
    SetMem(&gpt_cache, sizeof(gpt_cache), 0);
  }
  FreePool(handles);
  if (!taken) {
    SetMem(&gpt_cache, sizeof(gpt_cache), 0);
    log_error(W("No disk found for logical unit %d\n"), unit);
    return EFI_NOT_FOUND;
  }

  // Set after the search because take_handle zeroes the whole cache.
  gpt_cache.handle = taken;
  gpt_cache.unit = unit;
  // Neither header passed its CRC check: the disk has no usable table.
  if (!header_good || !gpt_header_signed(gpt_cache.header)) {
    clear_header();
    gpt_cache.problem = W("neither GPT header passes its checks");
    // Success means that the disk was found, not that it has a table; gpt_table_problem gives the
    // reason for an empty one.
    return EFI_SUCCESS;
  }
  status = read_entries();
  // A table that fails its checks gets a second try through the alternate header, which names its
  // own entry array. Read errors and too many entries are not retried.
  if (status == EFI_COMPROMISED_DATA) {
    BOOLEAN good = FALSE;
    status = read_header(gpt_cache.bio->Media->LastBlock, &good);
    if (!EFI_ERROR(status))
      status = good && gpt_header_signed(gpt_cache.header) ? read_entries() : EFI_COMPROMISED_DATA;
  }
  if (EFI_ERROR(status)) {
    clear_header();
    gpt_cache.problem = status == EFI_UNSUPPORTED ? W("more GPT entries than are supported")
                                                  : W("no GPT entry array passes its checks");
  }
  return EFI_SUCCESS;
}

const CHAR16* gpt_table_problem() { return gpt_cache.problem; }

EFI_STATUS gpt_lookup_partition(const CHAR16* label, gpt_part_ref* out, UINT32 unit) {
  if (!label || !out) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = gpt_load_disk(unit);
  if (EFI_ERROR(status)) return status;
  gpt_entry* entry = gpt_find_entry(label);
  // A disk without "userdata" may call it "data"; the search also accepts "android_data".
  if (!entry && StrCmp(const_cast<CHAR16*>(label), const_cast<CHAR16*>(W("userdata"))) == 0) {
    status = gpt_load_disk(unit);
    if (EFI_ERROR(status)) return status;
    entry = gpt_find_entry(W("data"));
  }
  if (!entry) return EFI_NOT_FOUND;
  fill_ref(*entry, out);
  return EFI_SUCCESS;
}

EFI_STATUS gpt_enumerate_partitions(gpt_part_ref** parts, UINTN* count, UINT32 unit) {
  if (!parts || !count) return EFI_INVALID_PARAMETER;
  *parts = nullptr;
  *count = 0;
  EFI_STATUS status = gpt_load_disk(unit);
  if (EFI_ERROR(status)) return status;
  UINT32 entries = gpt_cache.header.number_of_entries;
  UINTN used = 0;
  // Counts named entries in use. The filling loop below must apply the same test, or it would
  // write past the array or leave part of it unset.
  for (UINT32 i = 0; i < entries; i++)
    if (!guid_is_zero(gpt_cache.entries[i].type_guid) && gpt_cache.entries[i].name[0]) used++;
  // An empty table is a success with a null array and a count of 0.
  if (used == 0) return EFI_SUCCESS;
  // The caller owns the array and releases it with FreePool.
  gpt_part_ref* array = static_cast<gpt_part_ref*>(AllocatePool(used * sizeof(gpt_part_ref)));
  if (!array) return EFI_OUT_OF_RESOURCES;
  UINTN n = 0;
  for (UINT32 i = 0; i < entries; i++)
    if (!guid_is_zero(gpt_cache.entries[i].type_guid) && gpt_cache.entries[i].name[0])
      fill_ref(gpt_cache.entries[i], &array[n++]);
  *parts = array;
  *count = used;
  return EFI_SUCCESS;
}

EFI_STATUS gpt_whole_disk(gpt_part_ref* out, UINT32 unit) {
  if (!out) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = gpt_load_disk(unit);
  if (EFI_ERROR(status)) return status;
  // Name and GUIDs stay zero; the range runs from block 0 to the last block inclusive. This works
  // even when the table is unusable.
  SetMem(out, sizeof(*out), 0);
  out->part.starting_lba = 0;
  out->part.ending_lba = gpt_cache.bio->Media->LastBlock;
  out->bio = gpt_cache.bio;
  out->dio = gpt_cache.dio;
  out->handle = gpt_cache.handle;
  return EFI_SUCCESS;
}

static EFI_STATUS partition_guid(const CHAR16* label, EFI_GUID* out, UINT32 unit, BOOLEAN type) {
  if (!label || !out) return EFI_INVALID_PARAMETER;
  gpt_part_ref ref;
  EFI_STATUS status = gpt_lookup_partition(label, &ref, unit);
  if (status == EFI_NOT_FOUND) log_error(W("Failed to find '%s' partition\n"), label);
  if (EFI_ERROR(status)) return status;
  CopyMem(out, type ? &ref.part.type_guid : &ref.part.unique_guid, sizeof(*out));
  return EFI_SUCCESS;
}

EFI_STATUS gpt_partition_type(const CHAR16* label, EFI_GUID* type, UINT32 unit) {
  return partition_guid(label, type, unit, TRUE);
}

EFI_STATUS gpt_partition_uuid(const CHAR16* label, EFI_GUID* uuid, UINT32 unit) {
  return partition_guid(label, uuid, unit, FALSE);
}

// Finds the firmware's own handle for a partition by comparing the start block in its device path
// with the start in the cached table.
EFI_STATUS gpt_partition_block_handle(const CHAR16* label, UINT32 unit, EFI_HANDLE* handle) {
  if (!label || !handle) return EFI_INVALID_PARAMETER;
  gpt_part_ref ref;
  EFI_STATUS status = gpt_lookup_partition(label, &ref, unit);
  if (EFI_ERROR(status)) {
    log_error(W("Partition '%s' not found\n"), label);
    return status;
  }
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  status = BS->LocateHandleBuffer(ByProtocol, &BlockIoProtocol, nullptr, &count, &handles);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to locate Block IO Protocol: %r\n"), status);
    return status;
  }
  status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; i++) {
    EFI_DEVICE_PATH* path = nullptr;
    if (EFI_ERROR(
            BS->HandleProtocol(handles[i], &DevicePathProtocol, reinterpret_cast<void**>(&path))) ||
        !path)
      continue;
    // Needed because partitions on different units can start at the same block.
    if (EFI_ERROR(storage_check_logical_unit(path, unit))) continue;
    EFI_DEVICE_PATH* node = path;
    // The node limit and the length check below end the walk on a malformed path; a node of length
    // 0 would otherwise never advance.
    for (UINTN n = 0; n < 64 && !IsDevicePathEnd(node); n++) {
      UINTN length = DevicePathNodeLength(node);
      if (length < sizeof(EFI_DEVICE_PATH)) break;
      if (DevicePathType(node) == MEDIA_DEVICE_PATH &&
          DevicePathSubType(node) == DP_SUBTYPE_HARDDRIVE) {
        UINT64 start = 0;
        // In a hard drive node the start block is the 8 bytes at offset 8, after the 4-byte header
        // and the partition number, so 16 bytes must be present. It is copied because the node may
        // be unaligned.
        if (length >= 16) CopyMem(&start, reinterpret_cast<UINT8*>(node) + 8, sizeof(start));
        if (length >= 16 && start == ref.part.starting_lba) {
          *handle = handles[i];
          status = EFI_SUCCESS;
        }
        // The first hard drive node settles this handle, whether or not it matched.
        break;
      }
      node = NextDevicePathNode(node);
    }
    if (!EFI_ERROR(status)) break;
  }
  FreePool(handles);
  return status;
}

EFI_STATUS gpt_copy_header(void** buffer, UINTN* size, UINT32 unit) {
  if (!buffer || !size) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = gpt_load_disk(unit);
  if (EFI_ERROR(status)) return status;
  // The caller frees this copy. For a disk with an unusable table it is all zeros.
  void* copy = AllocatePool(sizeof(gpt_cache.header));
  if (!copy) return EFI_OUT_OF_RESOURCES;
  CopyMem(copy, &gpt_cache.header, sizeof(gpt_cache.header));
  *buffer = copy;
  *size = sizeof(gpt_cache.header);
  return EFI_SUCCESS;
}

EFI_STATUS gpt_copy_entries(void** buffer, UINTN* size, UINT32 unit) {
  if (!buffer || !size) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  *size = 0;
  EFI_STATUS status = gpt_load_disk(unit);
  if (EFI_ERROR(status)) return status;
  // Covers unused entries too: 128 entries of 128 bytes give 16384.
  UINTN bytes = gpt_cache.header.number_of_entries * GPT_ENTRY_SIZE;
  if (bytes == 0) return EFI_SUCCESS;
  void* copy = AllocatePool(bytes);
  if (!copy) return EFI_OUT_OF_RESOURCES;
  CopyMem(copy, gpt_cache.entries, bytes);
  *buffer = copy;
  *size = bytes;
  return EFI_SUCCESS;
}

// Clearing dio makes the next gpt_load_disk search and read again. Copied references keep their
// values, but pointers from gpt_find_entry then see zeroed entries.
void gpt_forget_disk() { SetMem(&gpt_cache, sizeof(gpt_cache), 0); }
