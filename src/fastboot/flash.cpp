// The flash layer: target dispatch, the bounded writer over the current partition, and
// partition erase and whole-disk garbage fill.
#include "fastboot/flash.h"

#include "fastboot/fastboot.h"
#include "fastboot/flash_targets.h"
#include "fastboot/sparse.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/progress.h"
#include "libvantorel/random.h"
#include "libvantorel/slot.h"
#include "libvantorel/storage.h"
#include "libvantorel/text.h"
#include "libvantorel/uefi_utils.h"

namespace {

// Fills, erases and the garbage chunk work in pieces of this many blocks.
constexpr UINTN CHUNK_BLOCKS = 4096;

// The current partition: the reference of the latest lookup and the byte offset on its
// disk. Zero-initialised plain data; valid is false until a lookup succeeds.
struct current_partition {
  gpt_part_ref ref;
  UINT64 offset;
  bool valid;
};
current_partition current;

struct flash_target {
  const CHAR16* label;
  EFI_STATUS (*action)(const void* data, UINTN size);
};

// Matched in this order with an exact comparison.
const flash_target SPECIAL_TARGETS[] = {
    {W("gpt"), flash_target_gpt},         {W("gpt-gpp1"), flash_target_gpt_gpp1},
    {W("efirun"), flash_target_efirun},   {W("mbr"), flash_target_mbr},
    {W("sfu"), flash_target_sfu},         {W("ifwi"), flash_target_ifwi},
    {W("oemvars"), flash_target_oemvars}, {W("kernel"), flash_target_kernel},
    {W("ramdisk"), flash_target_ramdisk}, {W("bootloader"), flash_target_bootloader},
    {W("ioc"), flash_target_ioc},
};

// Labels whose writes slot management is told of.
const CHAR16* const SLOT_DATA_LABELS[] = {W("system"), W("vendor"), W("oem")};

const CHAR16 ESP_LABEL_PREFIX[] = {'/', 'E', 'S', 'P', '/', 0};
constexpr UINTN ESP_PREFIX_CHARS = 5;

bool is_esp_type(const gpt_entry& entry) {
  return memcmp(&entry.type_guid, &ESP_TYPE_GUID, sizeof(EFI_GUID)) == 0;
}

UINT32 block_size_of(const gpt_part_ref& ref) { return ref.bio->Media->BlockSize; }
UINT32 media_id_of(const gpt_part_ref& ref) { return ref.bio->Media->MediaId; }

// The byte range [start, end) of the current partition. False when the entry's LBAs
// overflow 64-bit byte offsets or are inverted (a damaged table): nothing may be written.
bool partition_bounds(UINT64* start, UINT64* end) {
  const gpt_entry& e = current.ref.part;
  UINT64 bs = block_size_of(current.ref);
  UINT64 last_plus_one;
  if (e.ending_lba < e.starting_lba || !size_add(e.ending_lba, 1, &last_plus_one)) return false;
  return size_mul(e.starting_lba, bs, start) && size_mul(last_plus_one, bs, end);
}

// Flashes that write more than this show their progress to the host.
constexpr UINT64 PROGRESS_FLASH_MIN = 64ull * 1024 * 1024;
// A raw write with progress goes to the disk in pieces of this size.
constexpr UINTN PROGRESS_WRITE_PIECE = 16 * 1024 * 1024;

// The progress of the flash being written: its start on the disk and how many bytes it
// writes, skips and fills; total is 0 while no flash shows progress.
struct flash_progress {
  UINT64 start;
  UINT64 total;
};
flash_progress flashing;

void report_flash_progress() {
  if (flashing.total && current.offset >= flashing.start)
    progress_report(current.offset - flashing.start, flashing.total);
}

// Shows a flash's progress from construction to destruction, when asked to.
class progress_scope {
 public:
  template <typename... Args>
  progress_scope(bool show, UINT64 total, const char* format, Args... args) : show_(show) {
    if (!show_) return;
    flashing = {current.offset, total};
    fastboot_progress_begin(format, args...);
  }
  ~progress_scope() {
    if (!show_) return;
    fastboot_progress_end();
    flashing = {};
  }
  progress_scope(const progress_scope&) = delete;
  progress_scope& operator=(const progress_scope&) = delete;

 private:
  bool show_;
};

// Bytes of the current partition (0 for a damaged entry).
UINT64 partition_size() {
  UINT64 start = 0, end = 0;
  if (!current.valid || !partition_bounds(&start, &end)) return 0;
  return end - start;
}

// The bounds test of every write and skip: [offset, offset + length) inside the current
// partition. Logs message (start, end, offset, offset + length) when it is not.
EFI_STATUS check_range(UINTN length, const CHAR16* message) {
  if (!current.valid || !current.ref.bio || !current.ref.dio) return EFI_INVALID_PARAMETER;
  UINT64 start = 0, end = 0, stop = 0;
  bool sane = partition_bounds(&start, &end);
  bool no_overflow = size_add(current.offset, length, &stop);
  if (!sane || !no_overflow || current.offset < start || stop > end) {
    log_error(message, start, end, current.offset, no_overflow ? stop : ~UINT64(0));
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Tells the host why label was not found: the table the disk failed to give, or the
// label tried and, for a slotted partition named without its slot, the label the current
// slot has.
void explain_missing(const CHAR16* label) {
  const CHAR16* problem = gpt_table_problem();
  if (problem) {
    fastboot_set_reason(
        "No partition %s: the disk has no valid GPT (%s); flash one to the "
        "gpt target",
        label, problem);
    return;
  }
  const CHAR16* slotted = slot_label(label);
  gpt_part_ref ref;
  if (slotted && StrCmp(slotted, label) != 0 &&
      !EFI_ERROR(gpt_lookup_partition(slotted, &ref, LU_USER))) {
    fastboot_set_reason("No partition %s; the current slot's is %s", label, slotted);
    return;
  }
  fastboot_set_reason("No partition %s on the disk", label);
}

// Makes label's partition of the user logical unit current, its offset at the start.
// The current partition is forgotten when the lookup fails.
EFI_STATUS select_partition(const CHAR16* label) {
  current.valid = false;
  EFI_STATUS status = gpt_lookup_partition(label, &current.ref, LU_USER);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get partition %s: %r\n"), label, status);
    if (status == EFI_NOT_FOUND) explain_missing(label);
    return status;
  }
  UINT64 start = 0, end = 0;
  current.valid = true;
  if (!partition_bounds(&start, &end)) {
    current.valid = false;
    log_error(W("Failed to get partition %s: %r\n"), label, EFI_COMPROMISED_DATA);
    return EFI_COMPROMISED_DATA;
  }
  current.offset = start;
  return EFI_SUCCESS;
}

void fill_with_pattern(UINT8* buffer, UINTN length, UINT32 pattern) {
  UINTN at = 0;
  for (; at + sizeof pattern <= length; at += sizeof pattern)
    memcpy(buffer + at, &pattern, sizeof pattern);
  if (at < length) memcpy(buffer + at, &pattern, length - at);
}

}  // namespace

EFI_STATUS flash_write(const void* data, UINTN length) {
  if (!current.valid) return EFI_INVALID_PARAMETER;
  if (!data && length) return EFI_INVALID_PARAMETER;
  EFI_STATUS status =
      check_range(length, W("Attempt to write outside of partition [%ld %ld] [%ld %ld]\n"));
  if (EFI_ERROR(status)) return status;
  if (!length) return EFI_SUCCESS;
  // One write, or pieces of it while a flash shows its progress (the range was checked
  // as a whole).
  const UINT8* bytes = static_cast<const UINT8*>(data);
  for (UINTN left = length; left;) {
    UINTN piece = flashing.total && left > PROGRESS_WRITE_PIECE ? PROGRESS_WRITE_PIECE : left;
    status = current.ref.dio->WriteDisk(current.ref.dio, media_id_of(current.ref), current.offset,
                                        piece, const_cast<UINT8*>(bytes));
    if (EFI_ERROR(status)) {
      log_error(W("Failed to write bytes: %r\n"), status);
      return status;
    }
    current.offset += piece;
    bytes += piece;
    left -= piece;
    report_flash_progress();
  }
  return EFI_SUCCESS;
}

EFI_STATUS flash_skip(UINTN length) {
  if (!current.valid) return EFI_INVALID_PARAMETER;
  EFI_STATUS status =
      check_range(length, W("Attempt to skip outside of partition [%ld %ld] [%ld %ld]\n"));
  if (EFI_ERROR(status)) return status;
  current.offset += length;
  report_flash_progress();
  return EFI_SUCCESS;
}

EFI_STATUS flash_fill(UINT32 pattern, UINTN length) {
  if (!length || !current.valid) return EFI_INVALID_PARAMETER;
  UINTN block_size = block_size_of(current.ref);
  if (!block_size || length % block_size) return EFI_INVALID_PARAMETER;

  UINTN chunk = block_size * CHUNK_BLOCKS;
  if (chunk > length) chunk = length;
  void* owner = nullptr;
  void* buffer = nullptr;
  EFI_STATUS status = alloc_aligned(&owner, &buffer, chunk, current.ref.bio->Media->IoAlign);
  if (EFI_ERROR(status)) {
    log_error(W("Unable to allocate the pattern buf: %r\n"), status);
    return status;
  }
  pool_ptr<UINT8> block(static_cast<UINT8*>(owner));
  fill_with_pattern(static_cast<UINT8*>(buffer), chunk, pattern);
  for (UINTN left = length; left && !EFI_ERROR(status);) {
    UINTN piece = left < chunk ? left : chunk;
    status = flash_write(buffer, piece);
    left -= piece;
  }
  return status;
}

EFI_STATUS flash_into_partition(const void* data, UINTN size, const CHAR16* label) {
  if (!label || (!data && size)) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = select_partition(label);
  if (EFI_ERROR(status)) return status;

  bool sparse = sparse_is_valid(data, size);
  UINT64 output = size;
  sparse_header header;
  if (sparse && sparse_read_header(byte_view(data, size), &header))
    output = static_cast<UINT64>(header.total_blocks) * header.block_size;
  progress_scope progress(output > PROGRESS_FLASH_MIN, output, "flashing %s", label);
  if (sparse) {
    status = sparse_flash(data, size);
  } else {
    // flash_write checks the whole range first: a raw image larger than the partition
    // writes nothing at all.
    if (size > partition_size())
      fastboot_set_reason("Image of %ld bytes does not fit partition %s of %ld bytes",
                          static_cast<UINT64>(size), label, partition_size());
    status = flash_write(data, size);
  }
  if (EFI_ERROR(status)) return status;

  if (is_esp_type(current.ref.part)) {
    status = gpt_refresh_disk();
    if (EFI_ERROR(status)) return status;
  }
  for (const CHAR16* name : SLOT_DATA_LABELS) {
    if (StrCmp(label, name) == 0) return slot_partition_written(false);
  }
  return EFI_SUCCESS;
}

namespace {

const char* chunk_type_name(UINT16 type) {
  switch (type) {
    case SPARSE_CHUNK_RAW:
      return "raw";
    case SPARSE_CHUNK_FILL:
      return "fill";
    case SPARSE_CHUNK_DONT_CARE:
      return "don't-care";
    case SPARSE_CHUNK_CRC32:
      return "crc32";
    default:
      return "unreadable";
  }
}

}  // namespace

EFI_STATUS sparse_flash(const void* data, UINTN size) {
  if (!data) return EFI_INVALID_PARAMETER;
  static const sparse_output writer = {flash_write, flash_fill, flash_skip};
  sparse_failure failure;
  EFI_STATUS status = sparse_decode(byte_view(data, size), writer, &failure);
  if (!EFI_ERROR(status) || !failure.chunk) return status;
  // The chunk, with what its decoder or writer logged about it, and the sizes when the
  // image is larger than the partition.
  char detail[FASTBOOT_REASON_CHARS + 1];
  stra_copy(detail, fastboot_reason(), sizeof(detail));
  sparse_header header;
  UINT64 image = 0;
  if (sparse_read_header(byte_view(data, size), &header))
    image = static_cast<UINT64>(header.total_blocks) * header.block_size;
  if (image > partition_size())
    fastboot_set_reason("Sparse chunk %d of %d (%a) failed: image of %ld bytes, partition of %ld",
                        failure.chunk, failure.total_chunks, chunk_type_name(failure.type), image,
                        partition_size());
  else
    fastboot_set_reason("Sparse chunk %d of %d (%a) failed: %a", failure.chunk,
                        failure.total_chunks, chunk_type_name(failure.type),
                        detail[0] ? detail : "no reason logged");
  return status;
}

EFI_STATUS flash_partition(const void* data, UINTN size, const CHAR16* label) {
  flash_target_forget_refusal();
  if (!label || (!data && size)) return EFI_INVALID_PARAMETER;
  if (StrnCmp(label, ESP_LABEL_PREFIX, ESP_PREFIX_CHARS) == 0)
    return flash_esp_file(label + ESP_PREFIX_CHARS, data, size);
  for (const flash_target& target : SPECIAL_TARGETS) {
    if (StrCmp(label, target.label) == 0) return target.action(data, size);
  }
  return flash_into_partition(data, size, label);
}

EFI_STATUS erase_partition_by_label(const CHAR16* label) {
  if (!label) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = select_partition(label);
  if (EFI_ERROR(status)) return status;

  gpt_part_ref* part = &current.ref;
  UINT64 first = part->part.starting_lba;
  UINT64 last = part->part.ending_lba;
  fastboot_progress_begin("erasing %s", label);
  status = storage_erase_blocks(part->handle, part, first, last);
  if (EFI_ERROR(status)) {
    log_printf(W("Fallbacking to filling with zeros\n"));
    status = storage_fill_zeros(part, first, last);
  } else {
    // What an erased block reads back as depends on the device: zero the first 4 KiB,
    // where file systems and metadata keep their signatures.
    UINT64 head_last = first + 4096 / block_size_of(*part) + 1;
    status = storage_fill_zeros(part, first, head_last < last ? head_last : last);
  }
  fastboot_progress_end();
  if (EFI_ERROR(status)) {
    log_error(W("Failed to erase partition %s: %r\n"), label, status);
    return status;
  }
  if (is_esp_type(part->part)) return gpt_refresh_disk();
  return EFI_SUCCESS;
}

EFI_STATUS garbage_disk() {
  gpt_part_ref whole{};
  EFI_STATUS status = gpt_whole_disk(&whole, LU_USER);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get disk information: %r\n"), status);
    return status;
  }
  UINTN block_size = block_size_of(whole);
  void* owner = nullptr;
  void* chunk = nullptr;
  status = alloc_aligned(&owner, &chunk, block_size * CHUNK_BLOCKS, whole.bio->Media->IoAlign);
  if (EFI_ERROR(status)) {
    log_error(W("Unable to allocate the garbage chunk: %r\n"), status);
    return status;
  }
  pool_ptr<UINT8> block(static_cast<UINT8*>(owner));
  status = generate_random_numbers(chunk, block_size * CHUNK_BLOCKS);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to generate random numbers: %r\n"), status);
    return status;
  }
  // A disk that was only partly overwritten must not be reported as garbaged: the fill's
  // failure is the result, after the table has been forgotten all the same.
  fastboot_progress_begin("filling the disk with garbage");
  EFI_STATUS fill = storage_fill_pattern(&whole, 0, whole.part.ending_lba, chunk, CHUNK_BLOCKS);
  fastboot_progress_end();
  if (EFI_ERROR(fill)) log_error(W("Failed to fill the disk with garbage: %r\n"), fill);
  block.reset();
  status = gpt_refresh_disk();
  return EFI_ERROR(fill) ? fill : status;
}

void flash_exit() {
  flashing = {};
  current.valid = false;
  current.offset = 0;
  ZeroMem(&current.ref, sizeof current.ref);
  flash_target_forget_refusal();
}
