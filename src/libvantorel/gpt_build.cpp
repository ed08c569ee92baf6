// New GPTs: a raw table image checked by the parser (gpt_raw_table_parse), or a table
// laid out from a list of partition descriptions; either is staged in the cache and
// committed. A refused table is logged once and handed to the caller in words.
#include "libvantorel/gpt.h"

#include <stdarg.h>

#include "libvantorel/gpt_private.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"

namespace {

constexpr UINT32 GPT_REVISION = 0x00010000;
constexpr UINT64 MIB = 1048576;

// The scan stops at 36 characters because a full name may carry no NUL; such a label gives FALSE,
// and the list path refuses it.
BOOLEAN name_terminated(const CHAR16* name) {
  for (UINTN i = 0; i < GPT_NAME_CHARS; i++)
    if (name[i] == 0) return TRUE;
  return FALSE;
}

// Formats a refusal reason into why (when given), always terminated.
void tell_v(gpt_refusal* why, const CHAR16* format, va_list args) {
  if (!why) return;
  // UnicodeVSPrint takes the buffer size in bytes, so this passes 120 for the 60 characters; a
  // longer reason is cut off.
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
  // The reason is formatted into a local buffer first, so it can be logged even when the caller
  // passed no why.
  gpt_refusal reason;
  va_list args;
  va_start(args, format);
  tell_v(&reason, format, args);
  va_end(args);
  log_error(W("%s\n"), reason.text);
  if (why) CopyMem(why, &reason, sizeof(reason));
  return EFI_INVALID_PARAMETER;
}

// Needs the target disk in the cache, since the image is checked against that disk's geometry.
// Header and entries are parsed into local storage, so a refused image never touches the cached
// table.
EFI_STATUS build_from_raw(byte_view raw, gpt_refusal* why) {
  pool_ptr<gpt_entry> entries = pool_ptr<gpt_entry>::allocate(GPT_MAX_ENTRIES);
  if (!entries) return EFI_OUT_OF_RESOURCES;
  gpt_header header;
  gpt_refusal reason;
  EFI_STATUS status =
      gpt_raw_table_parse(raw, gpt_cached_geometry(), &header, entries.get(), &reason);
  if (EFI_ERROR(status)) {
    // The parser logs nothing itself, so its reason is logged here.
    log_error(W("%s\n"), reason.text);
    if (why) CopyMem(why, &reason, sizeof(reason));
    return status;
  }
  // Only the 92 bytes are written, and their CRC: the header says so.
  header.header_size = GPT_HEADER_SIZE;
  gpt_stage_table(header, entries.get());
  return gpt_commit_table();
}

// Checks the whole list first, then lays the partitions out back to back in list order, in whole
// MiB. Nothing is staged until every check and the allocation have succeeded.
EFI_STATUS build_from_list(UINT64 start_lba, UINTN count, const gpt_part_desc* descs,
                           gpt_refusal* why) {
  UINT64 block_size = gpt_cache.bio->Media->BlockSize;
  UINT64 last = gpt_cache.bio->Media->LastBlock;
  // With 4096-byte blocks this gives 4 blocks for the array and 256 per MiB. Blocks too large for
  // either division give 0 and are refused below, before mib_blocks serves as a divisor; the test
  // on last keeps the subtraction for top from wrapping.
  UINT64 entry_blocks = GPT_ENTRIES_BYTES / block_size;
  UINT64 mib_blocks = MIB / block_size;
  if (entry_blocks == 0 || mib_blocks == 0 || last < 2 + entry_blocks)
    return refuse(why, W("Invalid GPT list: the disk is too small"));

  gpt_header header;
  // The header's own LBA, the alternate and entry array LBAs and both CRCs stay zero here;
  // gpt_commit_table fills them in for each copy.
  SetMem(&header, sizeof(header), 0);
  CopyMem(header.signature, const_cast<UINT8*>(GPT_SIGNATURE), sizeof(GPT_SIGNATURE));
  header.revision = GPT_REVISION;
  header.header_size = GPT_HEADER_SIZE;
  header.number_of_entries = GPT_MAX_ENTRIES;
  header.size_of_entry = GPT_ENTRY_SIZE;
  // A start too close to the primary array is replaced by the 1 MiB mark: with 4096-byte blocks, 7
  // or less becomes LBA 256, while 8 or more is taken as given.
  header.first_usable_lba = start_lba > entry_blocks + 3 ? start_lba : mib_blocks;
  UINT64 top = last - 1 - entry_blocks;
  // Rounded down to a MiB boundary: with 4096-byte blocks and last = 1,000,000, top is 999,995 and
  // usable_end 999,936.
  UINT64 usable_end = top - top % mib_blocks;  // first block past the usable area
  header.last_usable_lba = usable_end - 1;

  INT64 sum = 0;
  BOOLEAN has_rest = FALSE;
  UINTN rest_index = 0;
  for (UINTN i = 0; i < count; i++) {
    INT32 length = descs[i].length_mib;
    // Past this check a length is either positive or -1, so the later casts to UINT64 can't turn a
    // negative size into a huge one.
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
  // Whole MiB only, rounded down; the comparison keeps the unsigned subtraction from wrapping.
  // LBAs 256 to 999,935 of 4096 bytes give 3905 MiB.
  INT64 disk_mib =
      usable_end > header.first_usable_lba
          ? static_cast<INT64>((usable_end - header.first_usable_lba) * block_size / MIB)
          : 0;
  // A partition taking "all space left" needs at least one MiB of it.
  if (disk_mib < sum || (has_rest && disk_mib == sum)) {
    log_error(W("partitions are bigger than the disk, partitions %lld MiB disk %lld MiB\n"), sum,
              disk_mib);
    tell(why, W("partitions are bigger than the disk: %ld MiB, disk %ld MiB"), sum, disk_mib);
    return EFI_INVALID_PARAMETER;
  }
  // Must come before the fill loop, which writes one of the 128 slots per description.
  if (count > GPT_MAX_ENTRIES) {
    log_error(W("Maximum number of partition supported is %d\n"), (UINT32)GPT_MAX_ENTRIES);
    tell(why, W("Maximum number of partition supported is %d"), (UINT32)GPT_MAX_ENTRIES);
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN i = 0; i < count; i++)
    if (!name_terminated(descs[i].label))
      return refuse(why, W("Invalid GPT list: label of partition %d not terminated"), (UINT32)i);
  if (!gpt_table_fits(header, gpt_cached_geometry()))
    return refuse(why, W("Invalid GPT list: the disk is too small"));

  // The header announces 128 entries however short the list is, so the slots past count are
  // written and covered by the CRC too; they must be zero to read as unused.
  pool_ptr<gpt_entry> entries = pool_ptr<gpt_entry>::allocate(GPT_MAX_ENTRIES, true);
  if (!entries) return EFI_OUT_OF_RESOURCES;
  UINT64 current = header.first_usable_lba;
  for (UINTN i = 0; i < count; i++) {
    // The -1 partition gets what the fixed ones leave: 3905 MiB with a sum of 905 gives it 3000.
    UINT64 length = has_rest && i == rest_index ? static_cast<UINT64>(disk_mib - sum)
                                                : static_cast<UINT64>(descs[i].length_mib);
    gpt_entry& entry = entries[i];
    CopyMem(&entry.type_guid, const_cast<EFI_GUID*>(&descs[i].type_guid), sizeof(EFI_GUID));
    CopyMem(&entry.unique_guid, const_cast<EFI_GUID*>(&descs[i].unique_guid), sizeof(EFI_GUID));
    CopyMem(entry.name, const_cast<CHAR16*>(descs[i].label), sizeof(entry.name));
    entry.starting_lba = current;
    // The end is inclusive: 64 MiB from LBA 256 at 256 blocks per MiB ends at 16,639, and the next
    // partition starts at 16,640.
    entry.ending_lba = current + mib_blocks * length - 1;
    entry.attributes = 0;
    current += mib_blocks * length;
  }
  gpt_stage_table(header, entries.get());
  return gpt_commit_table();
}

}  // namespace

EFI_STATUS gpt_build_table(const void* raw, UINTN raw_size, UINT64 start_lba, UINTN desc_count,
                           const gpt_part_desc* descs, UINT32 unit, gpt_refusal* why) {
  // Cleared up front, so a failure that gives no reason, such as a load or write error, leaves an
  // empty text.
  if (why) SetMem(why, sizeof(*why), 0);
  if ((raw == nullptr) == (descs == nullptr)) return EFI_INVALID_PARAMETER;
  // Both builders read block size and last block from the cache, so the disk must be loaded first.
  EFI_STATUS status = gpt_load_disk(unit);
  if (EFI_ERROR(status)) return status;
  if (raw) return build_from_raw(byte_view(raw, raw_size), why);
  return build_from_list(start_lba, desc_count, descs, why);
}
