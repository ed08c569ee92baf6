// Writing the cached GPT: the primary copy, flushed, then the alternate copy and the
// protective MBR record; the disk is refreshed afterwards. Also the exchange of two
// partitions' ranges, which writes the changed table.
#include "libvantorel/gpt.h"

#include "efi/bytes.h"
#include "efi/crc32.h"
#include "libvantorel/gpt_private.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"

namespace {

constexpr UINTN MBR_OFFSET = 440;
constexpr UINTN MBR_TAIL_SIZE = 72;

EFI_STATUS write_disk(UINT64 offset, UINTN size, void* data) {
  return gpt_cache.dio->WriteDisk(gpt_cache.dio, gpt_cache.bio->Media->MediaId, offset, size, data);
}

// Writes a header and the entry array behind it at their LBAs.
EFI_STATUS write_table(gpt_header* header) {
  UINT64 block_size = gpt_cache.bio->Media->BlockSize;
  EFI_STATUS status = write_disk(header->my_lba * block_size, sizeof(*header), header);
  if (EFI_ERROR(status)) {
    log_error(W("Couldn't write GPT header\n"));
    return status;
  }
  status = write_disk(header->entries_lba * block_size,
                      header->number_of_entries * header->size_of_entry, gpt_cache.entries);
  if (EFI_ERROR(status)) log_error(W("Couldn't write GPT entries array\n"));
  return status;
}

// Fills in the header's CRC, over its 92 bytes with the field as zero.
void seal_header(gpt_header* header) {
  header->header_crc32 = 0;
  header->header_crc32 = bytes::crc32(byte_view(header, sizeof(*header)));
}

}  // namespace

void gpt_stage_table(const gpt_header& header, const gpt_entry* entries) {
  CopyMem(&gpt_cache.header, const_cast<gpt_header*>(&header), sizeof(gpt_cache.header));
  CopyMem(gpt_cache.entries, const_cast<gpt_entry*>(entries), sizeof(gpt_cache.entries));
}

EFI_STATUS gpt_commit_table() {
  const gpt_geometry disk = gpt_cached_geometry();
  const UINT64 last = disk.last_block;
  gpt_header& header = gpt_cache.header;
  if (!gpt_table_fits(header, disk)) return EFI_INVALID_PARAMETER;
  UINT64 array_bytes = static_cast<UINT64>(header.number_of_entries) * header.size_of_entry;
  UINT64 array_blocks = gpt_array_blocks(header.number_of_entries, disk.block_size);

  header.my_lba = 1;
  header.alternate_lba = last;
  header.entries_lba = 2;
  header.entries_crc32 = bytes::crc32(byte_view(gpt_cache.entries, array_bytes));
  seal_header(&header);
  EFI_STATUS status = write_table(&header);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to write primary GPT header: %r\n"), status);
    return status;
  }
  // The primary copy is on the medium before the alternate one is touched. A commit cut
  // short then leaves the old table (a primary copy that fails its checks, read from the
  // old alternate one) or the new one (a complete primary copy), never parts of both.
  status = gpt_flush_disk();
  if (EFI_ERROR(status)) return status;

  pool_ptr<gpt_header> alternate = pool_ptr<gpt_header>::allocate(1);
  if (!alternate) {
    log_error(W("Cannot allocate alternate GPT header\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(alternate.get(), &header, sizeof(gpt_header));
  alternate->my_lba = last;
  alternate->alternate_lba = 1;
  alternate->entries_lba = last - array_blocks;
  seal_header(alternate.get());
  status = write_table(alternate.get());
  if (EFI_ERROR(status)) {
    log_error(W("Failed to write alternate GPT header: %r\n"), status);
    return status;
  }

  // Protective MBR: disk signature and the two bytes after it zero, one record of type
  // 0xEE from LBA 1 over the disk, three empty records, boot signature.
  UINT8 mbr[MBR_TAIL_SIZE] = {};
  UINT8* record = mbr + 6;
  record[4] = 0xEE;
  bytes::put_le32(record + 8, 1);
  bytes::put_le32(record + 12, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UINT32>(last));
  mbr[MBR_TAIL_SIZE - 2] = 0x55;
  mbr[MBR_TAIL_SIZE - 1] = 0xAA;
  status = write_disk(MBR_OFFSET, sizeof(mbr), mbr);
  if (EFI_ERROR(status)) {
    log_error(W("Couldn't write MBR\n"));
    return status;
  }
  return gpt_refresh_disk();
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

EFI_STATUS gpt_flush_disk() {
  if (!gpt_cache.bio) return EFI_SUCCESS;
  EFI_STATUS status = gpt_cache.bio->FlushBlocks(gpt_cache.bio);
  if (EFI_ERROR(status)) log_error(W("Failed to flush block io interface: %r\n"), status);
  return status;
}

EFI_STATUS gpt_refresh_disk() {
  if (!gpt_cache.dio) return EFI_SUCCESS;
  EFI_STATUS status = gpt_flush_disk();
  EFI_STATUS reinstall = BS->ReinstallProtocolInterface(gpt_cache.handle, &BlockIoProtocol,
                                                        gpt_cache.bio, gpt_cache.bio);
  if (EFI_ERROR(reinstall))
    log_error(W("Failed to Reinstall block io interface on System disk: %r\n"), reinstall);
  gpt_forget_disk();
  return EFI_ERROR(status) ? status : reinstall;
}
