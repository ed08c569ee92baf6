// The platform operations of the verification library on this system: partitions are
// found by GPT label on the user area of the boot storage and reached through Disk I/O.
// Every operation looks its partition up again, so a table rewritten by fastboot is seen
// at once.
#include "avb/lib/uefi_avb_ops.h"

#include "avb/lib/avb_oem_key.h"
#include "avb/lib/avb_sysdeps.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/rpmb.h"
#include "libvantorel/security.h"
#include "libvantorel/text.h"

namespace {

// Where a partition lies on the disk and how to reach it.
struct partition_span {
  gpt_part_ref ref;
  UINT64 start;  // first byte on the disk
  UINT64 size;   // bytes
};

// The common start of the partition operations: the ASCII name as a CHAR16 label, the
// lookup on the user area and the partition's byte range. missing is the answer for a
// partition that is not there.
AvbIOResult find_partition(const char* name, partition_span* span, AvbIOResult missing) {
  if (!name || !span) return IO_ERROR_IO;
  pool_ptr<CHAR16> label(stra_to_str_dup(name));
  if (!label) {
    log_error(W("out of memory\n"));
    return IO_ERROR_OOM;
  }
  EFI_STATUS status = gpt_lookup_partition(label.get(), &span->ref, LU_USER);
  if (EFI_ERROR(status)) {
    log_error(W("Partition %s not found\n"), label.get());
    return missing;
  }
  const gpt_entry& entry = span->ref.part;
  if (!span->ref.bio || !span->ref.bio->Media || !span->ref.dio) return IO_ERROR_IO;
  UINT64 block_size = span->ref.bio->Media->BlockSize;
  UINT64 blocks = 0;
  UINT64 end = 0;
  // A table entry whose range is reversed or does not fit in 64-bit bytes is unusable.
  if (entry.ending_lba < entry.starting_lba ||
      !size_add(entry.ending_lba - entry.starting_lba, 1, &blocks) ||
      !size_mul(blocks, block_size, &span->size) ||
      !size_mul(entry.starting_lba, block_size, &span->start) ||
      !size_add(span->start, span->size, &end)) {
    log_error(W("Partition %s has an invalid range\n"), label.get());
    return IO_ERROR_IO;
  }
  return IO_OK;
}

// A signed offset within a partition of size bytes as a byte position from its start;
// false when a negative offset reaches back before the start.
bool resolve_offset(int64_t offset, UINT64 size, UINT64* position) {
  if (offset >= 0) {
    *position = static_cast<UINT64>(offset);
    return true;
  }
  UINT64 magnitude = 0 - static_cast<UINT64>(offset);
  if (magnitude > size) return false;
  *position = size - magnitude;
  return true;
}

AvbIOResult read_partition(AvbOps*, const char* partition, int64_t offset, size_t count,
                           void* buffer, size_t* count_read) {
  if (!buffer || !count_read) return IO_ERROR_IO;
  *count_read = 0;
  partition_span span{};
  AvbIOResult result = find_partition(partition, &span, IO_ERROR_NO_SUCH_PARTITION);
  if (result != IO_OK) return result;
  UINT64 position = 0;
  if (!resolve_offset(offset, span.size, &position) || position > span.size) {
    log_error(W("Offset outside range.\n"));
    return IO_ERROR_RANGE_OUTSIDE_PARTITION;
  }
  // A request running past the end is shortened.
  UINT64 available = span.size - position;
  UINTN length = count < available ? count : static_cast<UINTN>(available);
  EFI_STATUS status = span.ref.dio->ReadDisk(span.ref.dio, span.ref.bio->Media->MediaId,
                                             span.start + position, length, buffer);
  if (EFI_ERROR(status)) {
    log_error(W("Could not read from Disk.\n"));
    return IO_ERROR_IO;
  }
  *count_read = length;
  return IO_OK;
}

AvbIOResult write_partition(AvbOps*, const char* partition, int64_t offset, size_t count,
                            const void* buffer) {
  if (!buffer) return IO_ERROR_IO;
  partition_span span{};
  AvbIOResult result = find_partition(partition, &span, IO_ERROR_NO_SUCH_PARTITION);
  if (result != IO_OK) return result;
  UINT64 position = 0;
  if (!resolve_offset(offset, span.size, &position)) {
    log_error(W("Offset outside range.\n"));
    return IO_ERROR_RANGE_OUTSIDE_PARTITION;
  }
  // Writes are never shortened: the whole write must fit.
  if (!range_fits(position, count, span.size)) {
    log_error(W("Cannot write beyond partition boundary.\n"));
    return IO_ERROR_RANGE_OUTSIDE_PARTITION;
  }
  EFI_STATUS status =
      span.ref.dio->WriteDisk(span.ref.dio, span.ref.bio->Media->MediaId, span.start + position,
                              count, const_cast<void*>(buffer));
  if (EFI_ERROR(status)) {
    log_error(W("Could not write to Disk.\n"));
    return IO_ERROR_IO;
  }
  return IO_OK;
}

AvbIOResult get_size_of_partition(AvbOps*, const char* partition, uint64_t* size) {
  partition_span span{};
  AvbIOResult result = find_partition(partition, &span, IO_ERROR_NO_SUCH_PARTITION);
  if (result != IO_OK) return result;
  if (size) *size = span.size;
  return IO_OK;
}

// Lower-case hex of value, digits characters, into text.
void put_hex(char* text, UINT64 value, int digits) {
  static const char hex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; i--) {
    text[i] = hex[value & 0xF];
    value >>= 4;
  }
}

AvbIOResult get_unique_guid(AvbOps*, const char* partition, char* text, size_t text_size) {
  partition_span span{};
  AvbIOResult result = find_partition(partition, &span, IO_ERROR_IO);
  if (result != IO_OK) return result;
  constexpr size_t guid_text_size = 37;
  if (!text || text_size < guid_text_size) {
    avb_error("GUID buffer size too small.\n");
    return IO_ERROR_IO;
  }
  const EFI_GUID& g = span.ref.part.unique_guid;
  put_hex(text, g.Data1, 8);
  text[8] = '-';
  put_hex(text + 9, g.Data2, 4);
  text[13] = '-';
  put_hex(text + 14, g.Data3, 4);
  text[18] = '-';
  put_hex(text + 19, g.Data4[0], 2);
  put_hex(text + 21, g.Data4[1], 2);
  text[23] = '-';
  for (int i = 0; i < 6; i++) put_hex(text + 24 + 2 * i, g.Data4[2 + i], 2);
  text[36] = 0;
  return IO_OK;
}

// The key has already proven the image's signature; whether it is the built-in one is
// the whole trust decision. The metadata is not looked at. The comparison runs over the
// whole key whatever its content, so its time says nothing about where a difference lies.
AvbIOResult check_vbmeta_public_key(AvbOps*, const uint8_t* key, size_t key_length, const uint8_t*,
                                    size_t, bool* trusted) {
  if (!trusted) return IO_ERROR_IO;
  *trusted = false;
  if (!key || key_length == 0) return IO_ERROR_IO;
  if (key_length > sizeof(avb_oem_key_area.bytes)) return IO_OK;
  uint8_t difference = 0;
  for (size_t i = 0; i < key_length; i++) difference |= key[i] ^ avb_oem_key_area.bytes[i];
  *trusted = difference == 0;
  return IO_OK;
}

// Rollback indexes live in secure storage; a location never written reads as 0.
AvbIOResult read_rollback_index(AvbOps*, size_t location, uint64_t* value) {
  if (!value) return IO_OK;
  UINT64 stored = 0;
  EFI_STATUS status = secure_store_get_rollback(location, &stored);
  if (status == EFI_NOT_FOUND) {
    *value = 0;
    return IO_OK;
  }
  if (EFI_ERROR(status)) {
    log_error(W("Couldn't read rollback index: %r\n"), status);
    return IO_ERROR_IO;
  }
  *value = stored;
  return IO_OK;
}

AvbIOResult write_rollback_index(AvbOps*, size_t location, uint64_t value) {
  if (value == 0) return IO_OK;
  EFI_STATUS status = secure_store_put_rollback(location, value);
  if (EFI_ERROR(status)) {
    log_error(W("Couldn't write rollback index: %r\n"), status);
    return IO_ERROR_IO;
  }
  return IO_OK;
}

// The lock state of the device; it always has an answer (an unreadable record reads as
// locked), so only a missing out pointer fails.
AvbIOResult read_is_unlocked(AvbOps*, bool* unlocked) {
  if (!unlocked) return IO_ERROR_IO;
  *unlocked = device_is_unlocked();
  return IO_OK;
}

}  // namespace

AvbOps* uefi_avb_ops_create() {
  gpt_part_ref disk{};
  if (EFI_ERROR(gpt_whole_disk(&disk, LU_USER))) {
    avb_error("Failed to get disk information.\n");
    return nullptr;
  }
  AvbOps* ops = static_cast<AvbOps*>(avb_alloc_zero(sizeof(AvbOps)));
  if (!ops) return nullptr;
  ops->context = ops;
  ops->block_io = disk.bio;
  ops->disk_io = disk.dio;
  ops->read_partition = read_partition;
  ops->write_partition = write_partition;
  ops->check_vbmeta_public_key = check_vbmeta_public_key;
  ops->read_rollback_index = read_rollback_index;
  ops->write_rollback_index = write_rollback_index;
  ops->read_is_unlocked = read_is_unlocked;
  ops->get_unique_guid = get_unique_guid;
  ops->get_size_of_partition = get_size_of_partition;
  return ops;
}
