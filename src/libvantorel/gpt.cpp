// The GPT of the boot storage: one cached disk table, lookups by label, new tables.
#include "libvantorel/gpt.h"

#include "efi/bytes.h"
#include <stdarg.h>
#include <stddef.h>

#include "efi/storage_protocols.h"
#include "libvantorel/log.h"
#include "libvantorel/storage.h"
#include "libvantorel/text.h"

namespace {

constexpr UINT8 gpt_signature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr UINT32 gpt_revision = 0x00010000;
constexpr UINTN prefix_chars = 8;
constexpr UINTN mbr_offset = 440;
constexpr UINTN mbr_size = 72;
constexpr UINT64 mib = 1048576;
constexpr UINT64 max_header_handles = 1024;

constexpr char16_t android_prefix[] = u"android_";

// The one cached disk: valid while dio is set. An all-zero header means the disk holds no
// usable table.
struct gpt_disk_cache {
  EFI_BLOCK_IO* bio;
  EFI_DISK_IO* dio;
  EFI_HANDLE handle;
  UINT32 unit;
  gpt_header header;
  gpt_entry entries[GPT_MAX_ENTRIES];
};
gpt_disk_cache cache;

// "android_" + label, for labels of up to 27 characters.
CHAR16 prefixed_label[GPT_NAME_CHARS];

void clear_header() { SetMem(&cache.header, sizeof(cache.header), 0); }

BOOLEAN guid_is_zero(const EFI_GUID& guid) {
  const UINT8* bytes = reinterpret_cast<const UINT8*>(&guid);
  for (UINTN i = 0; i < sizeof(guid); i++)
    if (bytes[i]) return FALSE;
  return TRUE;
}

EFI_STATUS crc32(const void* data, UINTN size, UINT32* crc) {
  if (size == 0) {
    *crc = 0;
    return EFI_SUCCESS;
  }
  EFI_STATUS status = BS->CalculateCrc32(const_cast<void*>(data), size, crc);
  if (EFI_ERROR(status)) log_error(W("CalculateCrc32 failed: %r\n"), status);
  return status;
}

// CRC32 of a header with its CRC field taken as zero.
EFI_STATUS header_crc(const gpt_header& header, UINT32* crc) {
  gpt_header copy;
  CopyMem(&copy, const_cast<gpt_header*>(&header), sizeof(copy));
  copy.header_crc32 = 0;
  return crc32(&copy, sizeof(copy), crc);
}

// Reads the 92-byte header at lba into the cache. *good tells whether its CRC matches.
EFI_STATUS read_header(UINT64 lba, BOOLEAN* good) {
  *good = FALSE;
  UINT64 offset;
  if (__builtin_mul_overflow(lba, static_cast<UINT64>(cache.bio->Media->BlockSize), &offset))
    return EFI_INVALID_PARAMETER;
  EFI_STATUS status = cache.dio->ReadDisk(cache.dio, cache.bio->Media->MediaId, offset,
                                          sizeof(cache.header), &cache.header);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to read disk for GPT header at %lld: %r\n"), offset, status);
    return status;
  }
  UINT32 crc = 0;
  status = header_crc(cache.header, &crc);
  if (EFI_ERROR(status)) return status;
  *good = crc == cache.header.header_crc32;
  return EFI_SUCCESS;
}

// Reads and checks the entry array that the cached header names.
// EFI_UNSUPPORTED for more than 128 entries, EFI_COMPROMISED_DATA for a table that fails
// its checks (entry size other than 128, array outside the disk, CRC mismatch).
EFI_STATUS read_entries() {
  SetMem(cache.entries, sizeof(cache.entries), 0);
  UINT32 count = cache.header.number_of_entries;
  if (count > GPT_MAX_ENTRIES) {
    log_error(W("Maximum number of partition supported is %d\n"), (UINT32)GPT_MAX_ENTRIES);
    return EFI_UNSUPPORTED;
  }
  if (cache.header.size_of_entry != GPT_ENTRY_SIZE) return EFI_COMPROMISED_DATA;
  UINTN bytes = count * GPT_ENTRY_SIZE;
  UINT64 offset;
  if (__builtin_mul_overflow(cache.header.entries_lba,
                             static_cast<UINT64>(cache.bio->Media->BlockSize), &offset))
    return EFI_COMPROMISED_DATA;
  if (bytes) {
    EFI_STATUS status =
        cache.dio->ReadDisk(cache.dio, cache.bio->Media->MediaId, offset, bytes, cache.entries);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to read GPT partitions: %r\n"), status);
      return status;
    }
  }
  UINT32 crc = 0;
  EFI_STATUS status = crc32(cache.entries, bytes, &crc);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to compute partition entries CRC32: %r\n"), status);
    return status;
  }
  return crc == cache.header.entries_crc32 ? EFI_SUCCESS : EFI_COMPROMISED_DATA;
}

BOOLEAN signature_ok() {
  return CompareMem(cache.header.signature, const_cast<UINT8*>(gpt_signature), sizeof(gpt_signature)) == 0;
}

// Examines one Block I/O handle: TRUE when it is the unit's disk, with the header (primary,
// or alternate when the primary's CRC fails) in the cache.
BOOLEAN take_handle(EFI_HANDLE handle, UINT32 unit, BOOLEAN* header_good) {
  EFI_DEVICE_PATH* path = nullptr;
  if (EFI_ERROR(BS->HandleProtocol(handle, &DevicePathProtocol, reinterpret_cast<void**>(&path))) ||
      !path)
    return FALSE;
  if (EFI_ERROR(storage_check_logical_unit(path, unit))) return FALSE;

  SetMem(&cache, sizeof(cache), 0);
  BS->ConnectController(handle, nullptr, nullptr, TRUE);
  EFI_STATUS status = BS->HandleProtocol(handle, &BlockIoProtocol, reinterpret_cast<void**>(&cache.bio));
  if (EFI_ERROR(status) || !cache.bio || !cache.bio->Media) {
    log_error(W("Failed to get block io protocol: %r\n"), status);
    return FALSE;
  }
  EFI_BLOCK_IO_MEDIA* media = cache.bio->Media;
  if (media->LogicalPartition || media->ReadOnly || media->RemovableMedia || media->BlockSize == 0)
    return FALSE;
  status = BS->HandleProtocol(handle, &DiskIoProtocol, reinterpret_cast<void**>(&cache.dio));
  if (EFI_ERROR(status) || !cache.dio) {
    log_error(W("Failed to get disk io protocol: %r\n"), status);
    cache.dio = nullptr;
    return FALSE;
  }
  if (EFI_ERROR(read_header(1, header_good))) return FALSE;
  if (*header_good) return TRUE;
  return !EFI_ERROR(read_header(media->LastBlock, header_good));
}

// Whether an entry's name is text (of length characters), compared within the
// 36-character field: a name filling the whole field has no terminating NUL.
BOOLEAN name_equals(const gpt_entry& entry, const CHAR16* text, UINTN length) {
  if (length > GPT_NAME_CHARS) return FALSE;
  for (UINTN i = 0; i < length; i++)
    if (entry.name[i] != text[i]) return FALSE;
  return length == GPT_NAME_CHARS || entry.name[length] == 0;
}

// The first used entry named label or "android_" + label, or null. For each entry the
// plain label is tried first.
gpt_entry* gpt_find_entry(const CHAR16* label) {
  UINTN length = StrLen(const_cast<CHAR16*>(label));
  BOOLEAN with_prefix = prefix_chars + length + 1 <= GPT_NAME_CHARS;
  if (with_prefix) {
    for (UINTN i = 0; i < prefix_chars; i++) prefixed_label[i] = android_prefix[i];
    for (UINTN i = 0; i <= length; i++) prefixed_label[prefix_chars + i] = label[i];
  }
  UINT32 count = cache.header.number_of_entries;
  if (count > GPT_MAX_ENTRIES) count = 0;
  for (UINT32 i = 0; i < count; i++) {
    gpt_entry& entry = cache.entries[i];
    if (guid_is_zero(entry.type_guid)) continue;
    if (name_equals(entry, label, length)) return &entry;
    if (with_prefix && name_equals(entry, prefixed_label, prefix_chars + length)) return &entry;
  }
  return nullptr;
}

void fill_ref(const gpt_entry& entry, gpt_part_ref* ref) {
  CopyMem(&ref->part, const_cast<gpt_entry*>(&entry), sizeof(ref->part));
  BOOLEAN prefixed = TRUE;
  for (UINTN i = 0; i < prefix_chars; i++)
    if (ref->part.name[i] != android_prefix[i]) prefixed = FALSE;
  if (prefixed) {
    for (UINTN i = 0; i < GPT_NAME_CHARS - prefix_chars; i++)
      ref->part.name[i] = ref->part.name[i + prefix_chars];
    for (UINTN i = GPT_NAME_CHARS - prefix_chars; i < GPT_NAME_CHARS; i++) ref->part.name[i] = 0;
  }
  ref->bio = cache.bio;
  ref->dio = cache.dio;
  ref->handle = cache.handle;
}

EFI_STATUS write_disk(UINT64 offset, UINTN size, void* data) {
  return cache.dio->WriteDisk(cache.dio, cache.bio->Media->MediaId, offset, size, data);
}

// Writes a header and the entry array behind it at their LBAs.
EFI_STATUS write_table(gpt_header* header) {
  UINT64 block_size = cache.bio->Media->BlockSize;
  EFI_STATUS status = write_disk(header->my_lba * block_size, sizeof(*header), header);
  if (EFI_ERROR(status)) {
    log_error(W("Couldn't write GPT header\n"));
    return status;
  }
  status = write_disk(header->entries_lba * block_size,
                      header->number_of_entries * header->size_of_entry, cache.entries);
  if (EFI_ERROR(status)) log_error(W("Couldn't write GPT entries array\n"));
  return status;
}

// Blocks of an entry array of count entries, rounded up so that the alternate array never
// overlaps the alternate header in the last block.
UINT64 array_blocks_of(UINT32 count) {
  UINT64 block_size = cache.bio->Media->BlockSize;
  return (static_cast<UINT64>(count) * GPT_ENTRY_SIZE + block_size - 1) / block_size;
}

// Whether a table of this shape can be written on the cached disk: MBR, header and array
// at the start, array and header at the end.
BOOLEAN table_fits_disk(const gpt_header& header) {
  if (header.number_of_entries > GPT_MAX_ENTRIES || header.size_of_entry != GPT_ENTRY_SIZE)
    return FALSE;
  return cache.bio->Media->LastBlock >= 3 + 2 * array_blocks_of(header.number_of_entries);
}

// Makes a checked table the cached one: nothing of it is cached before this point, so a
// refused table leaves the old one in place.
void stage_table(const gpt_header& header, const gpt_entry* entries) {
  CopyMem(&cache.header, const_cast<gpt_header*>(&header), sizeof(cache.header));
  CopyMem(cache.entries, const_cast<gpt_entry*>(entries), sizeof(cache.entries));
}

// Writes the cached table as primary and alternate copy, then the protective MBR record.
EFI_STATUS gpt_commit_table() {
  UINT64 last = cache.bio->Media->LastBlock;
  gpt_header& header = cache.header;
  if (!table_fits_disk(header)) return EFI_INVALID_PARAMETER;
  UINT64 array_bytes = static_cast<UINT64>(header.number_of_entries) * header.size_of_entry;
  UINT64 array_blocks = array_blocks_of(header.number_of_entries);

  header.my_lba = 1;
  header.alternate_lba = last;
  header.entries_lba = 2;
  EFI_STATUS status = crc32(cache.entries, array_bytes, &header.entries_crc32);
  if (EFI_ERROR(status)) return status;
  header.header_crc32 = 0;
  status = header_crc(header, &header.header_crc32);
  if (EFI_ERROR(status)) return status;
  status = write_table(&header);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to write primary GPT header: %r\n"), status);
    return status;
  }
  // The primary copy is on the medium before the alternate one is touched. A commit cut
  // short then leaves the old table (a primary copy that fails its checks, read from the
  // old alternate one) or the new one (a complete primary copy), never parts of both.
  status = gpt_flush_disk();
  if (EFI_ERROR(status)) return status;

  gpt_header* alternate = static_cast<gpt_header*>(AllocatePool(sizeof(gpt_header)));
  if (!alternate) {
    log_error(W("Cannot allocate alternate GPT header\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(alternate, &header, sizeof(*alternate));
  alternate->my_lba = last;
  alternate->alternate_lba = 1;
  alternate->entries_lba = last - array_blocks;
  alternate->header_crc32 = 0;
  status = header_crc(*alternate, &alternate->header_crc32);
  if (!EFI_ERROR(status)) status = write_table(alternate);
  FreePool(alternate);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to write alternate GPT header: %r\n"), status);
    return status;
  }

  // Protective MBR: disk signature and the two bytes after it zero, one record of type
  // 0xEE from LBA 1 over the disk, three empty records, boot signature.
  UINT8 mbr[mbr_size] = {};
  UINT8* record = mbr + 6;
  record[4] = 0xEE;
  bytes::put_le32(record + 8, 1);
  bytes::put_le32(record + 12, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UINT32>(last));
  mbr[mbr_size - 2] = 0x55;
  mbr[mbr_size - 1] = 0xAA;
  status = write_disk(mbr_offset, sizeof(mbr), mbr);
  if (EFI_ERROR(status)) {
    log_error(W("Couldn't write MBR\n"));
    return status;
  }
  return gpt_refresh_disk();
}

// ---- checks of a new table ----

// Formats a refusal reason into why (when given), always terminated.
void tell_v(gpt_refusal* why, const CHAR16* format, va_list args) {
  if (!why) return;
  UnicodeVSPrint(why->text, sizeof(why->text), format, args);
  why->text[GPT_REFUSAL_CHARS - 1] = 0;
}

// Hands the caller a reason whose log message was another one.
void tell(gpt_refusal* why, const CHAR16* format, ...) {
  va_list args;
  va_start(args, format);
  tell_v(why, format, args);
  va_end(args);
}

// Refuses a table: the reason is logged once and handed to the caller.
EFI_STATUS refuse(gpt_refusal* why, const CHAR16* format, ...) {
  gpt_refusal reason;
  va_list args;
  va_start(args, format);
  tell_v(&reason, format, args);
  va_end(args);
  log_error(W("%s\n"), reason.text);
  if (why) CopyMem(why, &reason, sizeof(reason));
  return EFI_INVALID_PARAMETER;
}

BOOLEAN has_signature(const UINT8* bytes) {
  return CompareMem(const_cast<UINT8*>(bytes), const_cast<UINT8*>(gpt_signature),
                    sizeof(gpt_signature)) == 0;
}

BOOLEAN name_terminated(const CHAR16* name) {
  for (UINTN i = 0; i < GPT_NAME_CHARS; i++)
    if (name[i] == 0) return TRUE;
  return FALSE;
}

// Where the entry array of a raw image starts, in bytes from its header block. sgdisk's
// backup files carry a second header block (with the same array CRC) before the array;
// a disk's own blocks have the array where the header's entry LBA puts it.
EFI_STATUS locate_entries(const UINT8* raw, UINTN size, const gpt_header& header, UINT64 block,
                          UINT64* offset, gpt_refusal* why) {
  gpt_header second;
  if (range_fits(block, sizeof(second), size)) {
    CopyMem(&second, const_cast<UINT8*>(raw + block), sizeof(second));
    if (has_signature(second.signature) && second.entries_crc32 == header.entries_crc32) {
      *offset = 2 * block;
      return EFI_SUCCESS;
    }
  }
  // LBA 0 and 1 hold the protective MBR and this header.
  if (header.entries_lba < 2 || !size_mul(header.entries_lba - 1, block, offset))
    return refuse(why, W("Invalid GPT: entry array at LBA %ld"), header.entries_lba);
  return EFI_SUCCESS;
}

// Reads and checks the header of a raw image and its entry array, for the cached disk,
// into header and entries (128 entries; those past the header's count are zero).
EFI_STATUS check_raw_table(const UINT8* raw, UINTN size, gpt_header* header, gpt_entry* entries,
                           gpt_refusal* why) {
  const UINT64 block = cache.bio->Media->BlockSize;
  const UINT64 last = cache.bio->Media->LastBlock;
  if (size < sizeof(*header)) return refuse(why, W("Invalid GPT: image too short for a header"));
  CopyMem(header, const_cast<UINT8*>(raw), sizeof(*header));
  if (!has_signature(header->signature))
    return refuse(why, W("Invalid GPT: no \"EFI PART\" signature"));
  if (header->header_size < GPT_HEADER_SIZE || header->header_size > block)
    return refuse(why, W("Invalid GPT: header size %d, not 92 to %ld"), header->header_size, block);
  if (header->header_size > size)
    return refuse(why, W("Invalid GPT: image too short for a header"));

  // The header CRC covers header size bytes with the CRC field as zero.
  pool_ptr<UINT8> copy = pool_ptr<UINT8>::allocate(header->header_size);
  if (!copy) return EFI_OUT_OF_RESOURCES;
  CopyMem(copy.get(), const_cast<UINT8*>(raw), header->header_size);
  SetMem(copy.get() + offsetof(gpt_header, header_crc32), sizeof(UINT32), 0);
  UINT32 crc = 0;
  EFI_STATUS status = crc32(copy.get(), header->header_size, &crc);
  if (EFI_ERROR(status)) return status;
  if (crc != header->header_crc32) return refuse(why, W("Invalid GPT: header CRC mismatch"));

  if (header->size_of_entry != GPT_ENTRY_SIZE)
    return refuse(why, W("Invalid GPT: entry size %d, not 128"), header->size_of_entry);
  const UINT32 count = header->number_of_entries;
  if (count > GPT_MAX_ENTRIES) return refuse(why, W("Invalid GPT: %d entries, at most 128"), count);
  const UINTN array_bytes = count * GPT_ENTRY_SIZE;
  UINT64 offset = 0;
  status = locate_entries(raw, size, *header, block, &offset, why);
  if (EFI_ERROR(status)) return status;
  if (!range_fits(offset, array_bytes, size))
    return refuse(why, W("Invalid GPT: image too short for the entry array"));
  SetMem(entries, GPT_ENTRIES_BYTES, 0);
  CopyMem(entries, const_cast<UINT8*>(raw + offset), array_bytes);
  status = crc32(entries, array_bytes, &crc);
  if (EFI_ERROR(status)) return status;
  if (crc != header->entries_crc32) return refuse(why, W("Invalid GPT: entry array CRC mismatch"));

  // The commit puts the primary array at LBA 2 and the alternate one right before the
  // alternate header in the last block; the usable area lies between them.
  const UINT64 array_blocks = array_blocks_of(count);
  const UINT64 lowest = 2 + array_blocks;
  const UINT64 highest = last > array_blocks ? last - array_blocks - 1 : 0;
  const UINT64 first = header->first_usable_lba;
  const UINT64 final_lba = header->last_usable_lba;
  if (first < lowest)
    return refuse(why, W("Invalid GPT: first usable LBA %ld inside the entry array"), first);
  if (final_lba > highest)
    return refuse(why, W("Invalid GPT: last usable LBA %ld beyond this disk"), final_lba);
  if (first > final_lba)
    return refuse(why, W("Invalid GPT: first usable LBA %ld > last %ld"), first, final_lba);

  for (UINT32 i = 0; i < count; i++) {
    const gpt_entry& entry = entries[i];
    if (guid_is_zero(entry.type_guid)) continue;
    if (entry.starting_lba > entry.ending_lba)
      return refuse(why, W("Invalid GPT: entry %d ends before it starts"), i + 1);
    if (entry.starting_lba < first || entry.ending_lba > final_lba)
      return refuse(why, W("Invalid GPT: entry %d outside usable LBAs %ld-%ld"), i + 1, first,
                    final_lba);
    if (!name_terminated(entry.name))
      return refuse(why, W("Invalid GPT: entry %d name not terminated"), i + 1);
    for (UINT32 j = 0; j < i; j++) {
      const gpt_entry& other = entries[j];
      if (guid_is_zero(other.type_guid)) continue;
      if (entry.starting_lba <= other.ending_lba && other.starting_lba <= entry.ending_lba)
        return refuse(why, W("Invalid GPT: entry %d overlaps entry %d"), i + 1, j + 1);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS build_from_raw(const UINT8* raw, UINTN size, gpt_refusal* why) {
  pool_ptr<gpt_entry> entries = pool_ptr<gpt_entry>::allocate(GPT_MAX_ENTRIES);
  if (!entries) return EFI_OUT_OF_RESOURCES;
  gpt_header header;
  EFI_STATUS status = check_raw_table(raw, size, &header, entries.get(), why);
  if (EFI_ERROR(status)) return status;
  // Only the 92 bytes are written, and their CRC: the header says so.
  header.header_size = GPT_HEADER_SIZE;
  stage_table(header, entries.get());
  return gpt_commit_table();
}

EFI_STATUS build_from_list(UINT64 start_lba, UINTN count, const gpt_part_desc* descs,
                           gpt_refusal* why) {
  UINT64 block_size = cache.bio->Media->BlockSize;
  UINT64 last = cache.bio->Media->LastBlock;
  UINT64 entry_blocks = GPT_ENTRIES_BYTES / block_size;
  UINT64 mib_blocks = mib / block_size;
  if (entry_blocks == 0 || mib_blocks == 0 || last < 2 + entry_blocks)
    return refuse(why, W("Invalid GPT list: the disk is too small"));

  gpt_header header;
  SetMem(&header, sizeof(header), 0);
  CopyMem(header.signature, const_cast<UINT8*>(gpt_signature), sizeof(gpt_signature));
  header.revision = gpt_revision;
  header.header_size = GPT_HEADER_SIZE;
  header.number_of_entries = GPT_MAX_ENTRIES;
  header.size_of_entry = GPT_ENTRY_SIZE;
  header.first_usable_lba = start_lba > entry_blocks + 3 ? start_lba : mib_blocks;
  UINT64 top = last - 1 - entry_blocks;
  UINT64 usable_end = top - top % mib_blocks;  // first block past the usable area
  header.last_usable_lba = usable_end - 1;

  INT64 sum = 0;
  BOOLEAN has_rest = FALSE;
  UINTN rest_index = 0;
  for (UINTN i = 0; i < count; i++) {
    INT32 length = descs[i].length_mib;
    if (length == 0 || length < -1) {
      log_error(W("Wrong length for partition %d\n"), (UINT32)i);
      tell(why, W("Wrong length for partition %d"), (UINT32)i);
      return EFI_INVALID_PARAMETER;
    }
    if (length == -1) {
      if (has_rest) {
        log_error(W("More than 1 partition has -1 length %d\n"), (UINT32)i);
        tell(why, W("More than 1 partition has -1 length %d"), (UINT32)i);
        return EFI_INVALID_PARAMETER;
      }
      has_rest = TRUE;
      rest_index = i;
      continue;
    }
    sum += length;
  }
  INT64 disk_mib = usable_end > header.first_usable_lba
                       ? static_cast<INT64>((usable_end - header.first_usable_lba) * block_size / mib)
                       : 0;
  // A partition taking "all space left" needs at least one MiB of it.
  if (disk_mib < sum || (has_rest && disk_mib == sum)) {
    log_error(W("partitions are bigger than the disk, partitions %lld MiB disk %lld MiB\n"), sum,
              disk_mib);
    tell(why, W("partitions are bigger than the disk: %ld MiB, disk %ld MiB"), sum, disk_mib);
    return EFI_INVALID_PARAMETER;
  }
  if (count > GPT_MAX_ENTRIES) {
    log_error(W("Maximum number of partition supported is %d\n"), (UINT32)GPT_MAX_ENTRIES);
    tell(why, W("Maximum number of partition supported is %d"), (UINT32)GPT_MAX_ENTRIES);
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN i = 0; i < count; i++)
    if (!name_terminated(descs[i].label))
      return refuse(why, W("Invalid GPT list: label of partition %d not terminated"), (UINT32)i);
  if (!table_fits_disk(header)) return refuse(why, W("Invalid GPT list: the disk is too small"));

  pool_ptr<gpt_entry> entries = pool_ptr<gpt_entry>::allocate(GPT_MAX_ENTRIES, true);
  if (!entries) return EFI_OUT_OF_RESOURCES;
  UINT64 current = header.first_usable_lba;
  for (UINTN i = 0; i < count; i++) {
    UINT64 length = has_rest && i == rest_index ? static_cast<UINT64>(disk_mib - sum)
                                                : static_cast<UINT64>(descs[i].length_mib);
    gpt_entry& entry = entries[i];
    CopyMem(&entry.type_guid, const_cast<EFI_GUID*>(&descs[i].type_guid), sizeof(EFI_GUID));
    CopyMem(&entry.unique_guid, const_cast<EFI_GUID*>(&descs[i].unique_guid), sizeof(EFI_GUID));
    CopyMem(entry.name, const_cast<CHAR16*>(descs[i].label), sizeof(entry.name));
    entry.starting_lba = current;
    entry.ending_lba = current + mib_blocks * length - 1;
    entry.attributes = 0;
    current += mib_blocks * length;
  }
  stage_table(header, entries.get());
  return gpt_commit_table();
}

}  // namespace

EFI_STATUS gpt_load_disk(UINT32 unit) {
  if (cache.dio && cache.unit == unit) return EFI_SUCCESS;

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = BS->LocateHandleBuffer(ByProtocol, &BlockIoProtocol, nullptr, &count, &handles);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to locate Block IO Protocol: %r\n"), status);
    return status;
  }
  EFI_HANDLE taken = nullptr;
  BOOLEAN header_good = FALSE;
  for (UINTN i = 0; i < count && i < max_header_handles; i++) {
    if (take_handle(handles[i], unit, &header_good)) {
      taken = handles[i];
      break;
    }
    SetMem(&cache, sizeof(cache), 0);
  }
  FreePool(handles);
  if (!taken) {
    SetMem(&cache, sizeof(cache), 0);
    log_error(W("No disk found for logical unit %d\n"), unit);
    return EFI_NOT_FOUND;
  }

  cache.handle = taken;
  cache.unit = unit;
  // Neither header passed its CRC check: the disk has no usable table.
  if (!header_good || !signature_ok()) {
    clear_header();
    return EFI_SUCCESS;
  }
  status = read_entries();
  if (status == EFI_COMPROMISED_DATA) {
    BOOLEAN good = FALSE;
    status = read_header(cache.bio->Media->LastBlock, &good);
    if (!EFI_ERROR(status)) status = good && signature_ok() ? read_entries() : EFI_COMPROMISED_DATA;
  }
  if (EFI_ERROR(status)) clear_header();
  return EFI_SUCCESS;
}

EFI_STATUS gpt_lookup_partition(const CHAR16* label, gpt_part_ref* out, UINT32 unit) {
  if (!label || !out) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = gpt_load_disk(unit);
  if (EFI_ERROR(status)) return status;
  gpt_entry* entry = gpt_find_entry(label);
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
  UINT32 entries = cache.header.number_of_entries;
  UINTN used = 0;
  for (UINT32 i = 0; i < entries; i++)
    if (!guid_is_zero(cache.entries[i].type_guid) && cache.entries[i].name[0]) used++;
  if (used == 0) return EFI_SUCCESS;
  gpt_part_ref* array = static_cast<gpt_part_ref*>(AllocatePool(used * sizeof(gpt_part_ref)));
  if (!array) return EFI_OUT_OF_RESOURCES;
  UINTN n = 0;
  for (UINT32 i = 0; i < entries; i++)
    if (!guid_is_zero(cache.entries[i].type_guid) && cache.entries[i].name[0])
      fill_ref(cache.entries[i], &array[n++]);
  *parts = array;
  *count = used;
  return EFI_SUCCESS;
}

EFI_STATUS gpt_whole_disk(gpt_part_ref* out, UINT32 unit) {
  if (!out) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = gpt_load_disk(unit);
  if (EFI_ERROR(status)) return status;
  SetMem(out, sizeof(*out), 0);
  out->part.starting_lba = 0;
  out->part.ending_lba = cache.bio->Media->LastBlock;
  out->bio = cache.bio;
  out->dio = cache.dio;
  out->handle = cache.handle;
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
    if (EFI_ERROR(BS->HandleProtocol(handles[i], &DevicePathProtocol, reinterpret_cast<void**>(&path))) ||
        !path)
      continue;
    if (EFI_ERROR(storage_check_logical_unit(path, unit))) continue;
    EFI_DEVICE_PATH* node = path;
    for (UINTN n = 0; n < 64 && !IsDevicePathEnd(node); n++) {
      UINTN length = DevicePathNodeLength(node);
      if (length < sizeof(EFI_DEVICE_PATH)) break;
      if (DevicePathType(node) == MEDIA_DEVICE_PATH && DevicePathSubType(node) == DP_SUBTYPE_HARDDRIVE) {
        UINT64 start = 0;
        if (length >= 16) CopyMem(&start, reinterpret_cast<UINT8*>(node) + 8, sizeof(start));
        if (length >= 16 && start == ref.part.starting_lba) {
          *handle = handles[i];
          status = EFI_SUCCESS;
        }
        break;
      }
      node = NextDevicePathNode(node);
    }
    if (!EFI_ERROR(status)) break;
  }
  FreePool(handles);
  return status;
}

EFI_STATUS gpt_build_table(const void* raw, UINTN raw_size, UINT64 start_lba, UINTN desc_count,
                           const gpt_part_desc* descs, UINT32 unit, gpt_refusal* why) {
  if (why) SetMem(why, sizeof(*why), 0);
  if ((raw == nullptr) == (descs == nullptr)) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = gpt_load_disk(unit);
  if (EFI_ERROR(status)) return status;
  if (raw) return build_from_raw(static_cast<const UINT8*>(raw), raw_size, why);
  return build_from_list(start_lba, desc_count, descs, why);
}

EFI_STATUS gpt_exchange_ranges(const CHAR16* label_a, const CHAR16* label_b, UINT32 unit) {
  if (!label_a || !label_b) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = gpt_load_disk(unit);
  if (EFI_ERROR(status)) return status;
  gpt_entry* a = gpt_find_entry(label_a);
  if (!a) {
    log_error(W("Failed to find '%s' partition\n"), label_a);
    return EFI_NOT_FOUND;
  }
  gpt_entry* b = gpt_find_entry(label_b);
  if (!b) {
    log_error(W("Failed to find '%s' partition\n"), label_b);
    return EFI_NOT_FOUND;
  }
  UINT64 start = a->starting_lba, end = a->ending_lba;
  a->starting_lba = b->starting_lba;
  a->ending_lba = b->ending_lba;
  b->starting_lba = start;
  b->ending_lba = end;
  return gpt_commit_table();
}

EFI_STATUS gpt_copy_header(void** buffer, UINTN* size, UINT32 unit) {
  if (!buffer || !size) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = gpt_load_disk(unit);
  if (EFI_ERROR(status)) return status;
  void* copy = AllocatePool(sizeof(cache.header));
  if (!copy) return EFI_OUT_OF_RESOURCES;
  CopyMem(copy, &cache.header, sizeof(cache.header));
  *buffer = copy;
  *size = sizeof(cache.header);
  return EFI_SUCCESS;
}

EFI_STATUS gpt_copy_entries(void** buffer, UINTN* size, UINT32 unit) {
  if (!buffer || !size) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  *size = 0;
  EFI_STATUS status = gpt_load_disk(unit);
  if (EFI_ERROR(status)) return status;
  UINTN bytes = cache.header.number_of_entries * GPT_ENTRY_SIZE;
  if (bytes == 0) return EFI_SUCCESS;
  void* copy = AllocatePool(bytes);
  if (!copy) return EFI_OUT_OF_RESOURCES;
  CopyMem(copy, cache.entries, bytes);
  *buffer = copy;
  *size = bytes;
  return EFI_SUCCESS;
}

EFI_STATUS gpt_flush_disk() {
  if (!cache.bio) return EFI_SUCCESS;
  EFI_STATUS status = cache.bio->FlushBlocks(cache.bio);
  if (EFI_ERROR(status)) log_error(W("Failed to flush block io interface: %r\n"), status);
  return status;
}

EFI_STATUS gpt_refresh_disk() {
  if (!cache.dio) return EFI_SUCCESS;
  EFI_STATUS status = gpt_flush_disk();
  EFI_STATUS reinstall =
      BS->ReinstallProtocolInterface(cache.handle, &BlockIoProtocol, cache.bio, cache.bio);
  if (EFI_ERROR(reinstall))
    log_error(W("Failed to Reinstall block io interface on System disk: %r\n"), reinstall);
  gpt_forget_disk();
  return EFI_ERROR(status) ? status : reinstall;
}

void gpt_forget_disk() { SetMem(&cache, sizeof(cache), 0); }
