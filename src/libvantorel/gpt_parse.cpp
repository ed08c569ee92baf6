// The GPT's parts over byte views: the header, the entry array and a raw table image
// checked for a disk. No I/O, no cache and no log: the callers read the bytes, keep the
// table and tell what failed.
#include "libvantorel/gpt.h"

#include <stdarg.h>
#include <stddef.h>

#include "efi/crc32.h"
#include "libvantorel/text.h"

namespace {

bool guid_is_zero(const EFI_GUID& guid) {
  const UINT8* bytes = reinterpret_cast<const UINT8*>(&guid);
  for (UINTN i = 0; i < sizeof(guid); i++)
    if (bytes[i]) return false;
  return true;
}

bool name_terminated(const CHAR16* name) {
  for (UINTN i = 0; i < GPT_NAME_CHARS; i++)
    if (name[i] == 0) return true;
  return false;
}

// Refuses a table: the reason, always terminated, goes to why.
EFI_STATUS refuse(gpt_refusal* why, const CHAR16* format, ...) {
  va_list args;
  va_start(args, format);
  UnicodeVSPrint(why->text, sizeof(why->text), format, args);
  va_end(args);
  why->text[GPT_REFUSAL_CHARS - 1] = 0;
  return EFI_INVALID_PARAMETER;
}

// Where the entry array of a raw image starts, in bytes from its header block. sgdisk's
// backup files carry a second header block (with the same array CRC) before the array;
// a disk's own blocks have the array where the header's entry LBA puts it.
EFI_STATUS locate_raw_entries(byte_view raw, const gpt_header& header, UINT64 block, UINT64* offset,
                              gpt_refusal* why) {
  gpt_header second;
  if (block <= SIZE_MAX && raw.copy(static_cast<size_t>(block), &second) &&
      gpt_header_signed(second) && second.entries_crc32 == header.entries_crc32) {
    *offset = 2 * block;
    return EFI_SUCCESS;
  }
  // LBA 0 and 1 hold the protective MBR and this header.
  if (header.entries_lba < 2 || !size_mul(header.entries_lba - 1, block, offset))
    return refuse(why, W("Invalid GPT: entry array at LBA %ld"), header.entries_lba);
  return EFI_SUCCESS;
}

}  // namespace

bool gpt_header_parse(byte_view bytes, gpt_header* out, bool* crc_good) {
  gpt_header header;
  if (!bytes.copy(0, &header)) return false;
  *out = header;
  *crc_good = bytes::crc32_without_field(bytes.first(sizeof(header)),
                                         offsetof(gpt_header, header_crc32)) == header.header_crc32;
  return true;
}

bool gpt_header_signed(const gpt_header& header) {
  return __builtin_memcmp(header.signature, GPT_SIGNATURE, sizeof(GPT_SIGNATURE)) == 0;
}

EFI_STATUS gpt_entries_locate(const gpt_header& header, UINT64 block_size, UINT64* offset,
                              UINTN* size) {
  if (header.number_of_entries > GPT_MAX_ENTRIES) return EFI_UNSUPPORTED;
  if (header.size_of_entry != GPT_ENTRY_SIZE) return EFI_COMPROMISED_DATA;
  if (!size_mul(header.entries_lba, block_size, offset)) return EFI_COMPROMISED_DATA;
  *size = header.number_of_entries * GPT_ENTRY_SIZE;
  return EFI_SUCCESS;
}

bool gpt_entries_match(const gpt_header& header, byte_view entries) {
  return bytes::crc32(entries) == header.entries_crc32;
}

UINT64 gpt_array_blocks(UINT32 count, UINT64 block_size) {
  return (static_cast<UINT64>(count) * GPT_ENTRY_SIZE + block_size - 1) / block_size;
}

bool gpt_table_fits(const gpt_header& header, const gpt_geometry& disk) {
  if (header.number_of_entries > GPT_MAX_ENTRIES || header.size_of_entry != GPT_ENTRY_SIZE)
    return false;
  return disk.last_block >= 3 + 2 * gpt_array_blocks(header.number_of_entries, disk.block_size);
}

EFI_STATUS gpt_raw_table_parse(byte_view raw, const gpt_geometry& disk, gpt_header* header,
                               gpt_entry* entries, gpt_refusal* why) {
  const UINT64 block = disk.block_size;
  const UINT64 last = disk.last_block;
  if (!raw.copy(0, header)) return refuse(why, W("Invalid GPT: image too short for a header"));
  if (!gpt_header_signed(*header)) return refuse(why, W("Invalid GPT: no \"EFI PART\" signature"));
  if (header->header_size < GPT_HEADER_SIZE || header->header_size > block)
    return refuse(why, W("Invalid GPT: header size %d, not 92 to %ld"), header->header_size, block);
  if (header->header_size > raw.size())
    return refuse(why, W("Invalid GPT: image too short for a header"));

  // The header CRC covers header size bytes with the CRC field as zero.
  UINT32 crc = bytes::crc32_without_field(raw.first(header->header_size),
                                          offsetof(gpt_header, header_crc32));
  if (crc != header->header_crc32) return refuse(why, W("Invalid GPT: header CRC mismatch"));

  if (header->size_of_entry != GPT_ENTRY_SIZE)
    return refuse(why, W("Invalid GPT: entry size %d, not 128"), header->size_of_entry);
  const UINT32 count = header->number_of_entries;
  if (count > GPT_MAX_ENTRIES) return refuse(why, W("Invalid GPT: %d entries, at most 128"), count);
  const UINTN array_bytes = count * GPT_ENTRY_SIZE;
  UINT64 offset = 0;
  EFI_STATUS status = locate_raw_entries(raw, *header, block, &offset, why);
  if (EFI_ERROR(status)) return status;
  byte_view array;
  if (offset > SIZE_MAX || !raw.sub(static_cast<size_t>(offset), array_bytes, &array))
    return refuse(why, W("Invalid GPT: image too short for the entry array"));
  __builtin_memset(entries, 0, GPT_ENTRIES_BYTES);
  if (array.size()) __builtin_memcpy(entries, array.data(), array.size());
  if (!gpt_entries_match(*header, array))
    return refuse(why, W("Invalid GPT: entry array CRC mismatch"));

  // The commit puts the primary array at LBA 2 and the alternate one right before the
  // alternate header in the last block; the usable area lies between them.
  const UINT64 array_blocks = gpt_array_blocks(count, block);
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
