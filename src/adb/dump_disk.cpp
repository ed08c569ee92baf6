// Disk dump sources: partitions of the user and factory units read in 10 MiB windows,
// the first 440 bytes of the user disk, and copies of the GPT headers and entry arrays.
#include "adb/services.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/slot.h"
#include "libvantorel/text.h"

namespace {

constexpr UINTN PART_WINDOW_BYTES = 10 * 1024 * 1024;
constexpr UINTN MBR_BOOT_CODE_BYTES = 440;

struct part_context {
  gpt_part_ref ref;
  UINT64 base;         // byte offset of the partition on the disk
  UINT64 window_fill;  // bytes read into the window (0: empty)
  UINT64 window_used;  // bytes of the window handed out
  UINT8 window[PART_WINDOW_BYTES];
};

// OFFSET and LENGTH: the stream runs from OFFSET for LENGTH bytes, at most to the end of
// the partition.
EFI_STATUS part_open(dump_source* record, UINTN count, char** words, UINT32 unit) {
  if (count < 1 || count > 3) return EFI_INVALID_PARAMETER;
  pool_ptr<part_context> context(static_cast<part_context*>(AllocatePool(sizeof(part_context))));
  if (!context) return EFI_OUT_OF_RESOURCES;

  pool_ptr<CHAR16> label(stra_to_str_dup(words[0]));
  if (!label) {
    log_error(W("Failed to convert partition name to CHAR16\n"));
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = gpt_lookup_partition(slot_label(label.get()), &context->ref, unit);
  if (EFI_ERROR(status)) {
    log_error(W("Cannot access partition '%a': %r\n"), words[0], status);
    return status;
  }
  const gpt_entry& e = context->ref.part;
  UINT32 block_size = context->ref.bio->Media->BlockSize;
  UINT64 size = 0;
  if (e.ending_lba < e.starting_lba ||
      !size_mul(e.ending_lba - e.starting_lba + 1, block_size, &size) ||
      !size_mul(e.starting_lba, block_size, &context->base))
    return EFI_COMPROMISED_DATA;

  record->position = 0;
  record->total = size;
  if (count >= 2) {
    UINT64 offset = 0;
    if (!dump_parse_hex(words[1], &offset) || offset >= size) return EFI_INVALID_PARAMETER;
    record->position = offset;
  }
  if (count == 3) {
    UINT64 length = 0;
    if (!dump_parse_hex(words[2], &length) || length == 0 || length > size - record->position)
      return EFI_INVALID_PARAMETER;
    record->total = record->position + length;
  }
  context->window_fill = 0;
  context->window_used = 0;
  record->context = context.release();
  return EFI_SUCCESS;
}

EFI_STATUS user_part_open(dump_source* record, UINTN count, char** words) {
  return part_open(record, count, words, LU_USER);
}
EFI_STATUS factory_part_open(dump_source* record, UINTN count, char** words) {
  return part_open(record, count, words, LU_FACTORY);
}

EFI_STATUS part_read(dump_source* record, void** data, UINTN* length) {
  auto* c = static_cast<part_context*>(record->context);
  if (!c) return EFI_INVALID_PARAMETER;
  if (c->window_fill == 0) {
    UINT64 n = record->total - record->position;
    if (n > PART_WINDOW_BYTES) n = PART_WINDOW_BYTES;
    EFI_STATUS status = c->ref.dio->ReadDisk(c->ref.dio, c->ref.bio->Media->MediaId,
                                             c->base + record->position, n, c->window);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to read partition: %r\n"), status);
      return status;
    }
    c->window_fill = n;
    c->window_used = 0;
  }
  UINT64 left = c->window_fill - c->window_used;
  if (*length > left) *length = static_cast<UINTN>(left);
  *data = c->window + c->window_used;
  c->window_used += *length;
  if (c->window_used == c->window_fill) c->window_fill = 0;
  return EFI_SUCCESS;
}

void part_close(dump_source* record) { dump_buffer_close(record); }

EFI_STATUS mbr_open(dump_source* record, UINTN count, char**) {
  if (count != 0) return EFI_INVALID_PARAMETER;
  gpt_part_ref disk;
  EFI_STATUS status = gpt_whole_disk(&disk, LU_USER);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get disk information: %r\n"), status);
    return status;
  }
  pool_ptr<UINT8> buffer(static_cast<UINT8*>(AllocatePool(MBR_BOOT_CODE_BYTES)));
  if (!buffer) {
    log_error(W("Failed to allocate MBR buffer\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  status =
      disk.dio->ReadDisk(disk.dio, disk.bio->Media->MediaId, 0, MBR_BOOT_CODE_BYTES, buffer.get());
  if (EFI_ERROR(status)) {
    log_error(W("Failed to read partition: %r\n"), status);
    return status;
  }
  record->total = MBR_BOOT_CODE_BYTES;
  record->context = buffer.release();
  return EFI_SUCCESS;
}

EFI_STATUS gpt_copy_open(dump_source* record, UINTN count, bool entries, UINT32 unit) {
  if (count != 0) return EFI_INVALID_PARAMETER;
  void* buffer = nullptr;
  UINTN size = 0;
  EFI_STATUS status =
      entries ? gpt_copy_entries(&buffer, &size, unit) : gpt_copy_header(&buffer, &size, unit);
  if (EFI_ERROR(status)) {
    if (entries)
      log_error(W("Failed to get GPT partition table: %r\n"), status);
    else
      log_error(W("Failed to get GPT header: %r\n"), status);
    return status;
  }
  record->total = size;
  record->context = buffer;
  return EFI_SUCCESS;
}

EFI_STATUS gpt_header_open(dump_source* r, UINTN count, char**) {
  return gpt_copy_open(r, count, false, LU_USER);
}
EFI_STATUS gpt_parts_open(dump_source* r, UINTN count, char**) {
  return gpt_copy_open(r, count, true, LU_USER);
}
EFI_STATUS gpt_factory_header_open(dump_source* r, UINTN count, char**) {
  return gpt_copy_open(r, count, false, LU_FACTORY);
}
EFI_STATUS gpt_factory_parts_open(dump_source* r, UINTN count, char**) {
  return gpt_copy_open(r, count, true, LU_FACTORY);
}

}  // namespace

const dump_source_entry DUMP_SOURCE_PART = {"part", user_part_open, part_read, part_close};
const dump_source_entry DUMP_SOURCE_FACTORY_PART = {"factory-part", factory_part_open, part_read,
                                                    part_close};
const dump_source_entry DUMP_SOURCE_MBR = {"mbr", mbr_open, dump_buffer_read, dump_buffer_close};
const dump_source_entry DUMP_SOURCE_GPT_HEADER = {"gpt-header", gpt_header_open, dump_buffer_read,
                                                  dump_buffer_close};
const dump_source_entry DUMP_SOURCE_GPT_PARTS = {"gpt-parts", gpt_parts_open, dump_buffer_read,
                                                 dump_buffer_close};
const dump_source_entry DUMP_SOURCE_GPT_FACTORY_HEADER = {
    "gpt-factory-header", gpt_factory_header_open, dump_buffer_read, dump_buffer_close};
const dump_source_entry DUMP_SOURCE_GPT_FACTORY_PARTS = {
    "gpt-factory-parts", gpt_factory_parts_open, dump_buffer_read, dump_buffer_close};
