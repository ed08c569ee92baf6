// The partition-table targets ("gpt", "gpt-gpp1"): a raw table image or a "gpt binary"
// partition list written as the table of a unit, and the reason for the host when the
// latest table or ESP-file flash was refused.
#include "fastboot/flash_targets.h"

#include <stdarg.h>

#include "efi/bytes.h"
#include "fastboot/flash.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"

namespace {

// Why the latest partition-table or ESP-file flash was refused, for the host; empty when
// it was not.
gpt_refusal table_refusal;

void tell_host(const CHAR16* format, ...) {
  va_list args;
  va_start(args, format);
  UnicodeVSPrint(table_refusal.text, sizeof(table_refusal.text), format, args);
  va_end(args);
  table_refusal.text[GPT_REFUSAL_CHARS - 1] = 0;
}

constexpr UINT32 GPT_BINARY_MAGIC = 0x6A8B0DA1;
constexpr UINTN GPT_BINARY_HEADER = 12;
constexpr UINTN GPT_DESC_SIZE = sizeof(gpt_part_desc);

bool has_gpt_signature(const UINT8* bytes, UINTN size, UINTN at) {
  return range_fits(at, 8, size) && memcmp(bytes + at, "EFI PART", 8) == 0;
}

// A raw GPT image (the disk's first blocks: protective MBR, header, entry array, all of
// the disk's block size) or a "gpt binary" partition list, written as the table of unit.
EFI_STATUS flash_gpt(const void* data, UINTN size, UINT32 unit) {
  SetMem(&table_refusal, sizeof(table_refusal), 0);
  if (!data && size) return EFI_INVALID_PARAMETER;
  gpt_part_ref disk;
  EFI_STATUS status = gpt_whole_disk(&disk, unit);
  if (EFI_ERROR(status)) return status;
  const UINT8* bytes = static_cast<const UINT8*>(data);
  const UINTN block = disk.bio->Media->BlockSize;
  // The header is the disk's LBA 1, behind the protective-MBR block.
  if (data && has_gpt_signature(bytes, size, block))
    return gpt_build_table(bytes + block, size - block, 0, 0, nullptr, unit, &table_refusal);

  if (data && size >= GPT_BINARY_HEADER && bytes::le32(bytes) == GPT_BINARY_MAGIC) {
    UINT32 start_lba = bytes::le32(bytes + 4);
    UINT32 count = bytes::le32(bytes + 8);
    // 108 x a 32-bit count fits in 64 bits.
    if (size - GPT_BINARY_HEADER == UINT64(count) * GPT_DESC_SIZE) {
      // The records follow a 12-byte header: copy them to aligned memory.
      pool_ptr<gpt_part_desc> descs = pool_ptr<gpt_part_desc>::allocate(count ? count : 1);
      if (!descs) return EFI_OUT_OF_RESOURCES;
      if (count) memcpy(descs.get(), bytes + GPT_BINARY_HEADER, UINTN(count) * GPT_DESC_SIZE);
      return gpt_build_table(nullptr, 0, start_lba, count, descs.get(), unit, &table_refusal);
    }
    log_error(W("Unsupport gpt binary format\n"));
    tell_host(W("Invalid gpt binary: %ld bytes for %ld partitions"), UINT64(size), UINT64(count));
    return EFI_INVALID_PARAMETER;
  }
  // A table made for the other block size would land in the wrong places.
  for (UINTN other : {UINTN(512), UINTN(4096)}) {
    if (other == block || !has_gpt_signature(bytes, size, other)) continue;
    tell_host(W("Invalid GPT: image has %ld-byte blocks, disk %ld"), UINT64(other), UINT64(block));
    log_error(W("%s\n"), table_refusal.text);
    return EFI_INVALID_PARAMETER;
  }
  log_error(W("Unsupport gpt binary format\n"));
  tell_host(W("Unsupported GPT image format"));
  return EFI_INVALID_PARAMETER;
}

}  // namespace

EFI_STATUS flash_target_gpt(const void* data, UINTN size) {
  EFI_STATUS status = flash_gpt(data, size, LU_USER);
  return EFI_ERROR(status) ? status : FLASH_REFRESH_PARTITION_VARS;
}

EFI_STATUS flash_target_gpt_gpp1(const void* data, UINTN size) {
  return flash_gpt(data, size, LU_FACTORY);
}

const CHAR16* flash_target_refusal() {
  return table_refusal.text[0] ? table_refusal.text : nullptr;
}

void flash_target_refuse(const CHAR16* why) { tell_host(W("%s"), why); }

void flash_target_forget_refusal() { SetMem(&table_refusal, sizeof(table_refusal), 0); }
