// libFuzzer target: the GPT reader and the "flash gpt" table builder over a stand-in disk.
//
// The first input byte chooses how the rest is used:
//   bit 0  recompute the CRCs of the header at LBA 1 (and of the entry array it names),
//          so that the checks behind the CRCs are reached;
//   bit 1  the same for the alternate header in the last block;
//   bit 2  a disk of at least 4 MiB (room for tables laid out from partition lists);
//   bit 3  UFS storage: 4096-byte blocks;
//   bit 4  swap the ranges of "boot_a" and "system_a" (writes both tables back).
// The rest is the disk's content (zero-padded to whole blocks). After the lookups the
// same bytes are handed to the "gpt" flash target, as a raw table image or as a list of
// partition descriptions, which writes its table onto that disk.
#include "fastboot/flash.h"
#include "fastboot/flash_targets.h"
#include "libvantorel/gpt.h"
#include "standins.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t LARGE_DISK = 4u << 20;

uint32_t crc32_of(const void* data, size_t size) {
  UINT32 crc = 0;
  if (size) BS->CalculateCrc32(const_cast<void*>(data), size, &crc);
  return crc;
}

// Makes the header at lba (and its entry array, when it lies on the disk) pass the CRC
// checks, whatever else it says.
void fix_crcs(uint8_t* disk, size_t size, uint32_t block, uint64_t lba) {
  if (lba > size / block || size - lba * block < GPT_HEADER_SIZE) return;
  gpt_header header;
  memcpy(&header, disk + lba * block, sizeof header);
  if (header.number_of_entries <= GPT_MAX_ENTRIES) {
    uint64_t bytes = uint64_t(header.number_of_entries) * GPT_ENTRY_SIZE;
    if (header.entries_lba <= size / block && bytes <= size - header.entries_lba * block)
      header.entries_crc32 = crc32_of(disk + header.entries_lba * block, bytes);
  }
  header.header_crc32 = 0;
  header.header_crc32 = crc32_of(&header, sizeof header);
  memcpy(disk + lba * block, &header, sizeof header);
}

void read_back(UINT32 unit) {
  static const CHAR16* const labels[] = {W("boot_a"),   W("system_a"),
                                         W("userdata"), W("android_misc"),
                                         W(""),         W("a_label_of_exactly_36_characters_xyz")};
  for (const CHAR16* label : labels) {
    gpt_part_ref ref;
    gpt_lookup_partition(label, &ref, unit);
    EFI_GUID guid;
    gpt_partition_type(label, &guid, unit);
    gpt_partition_uuid(label, &guid, unit);
    EFI_HANDLE handle = nullptr;
    gpt_partition_block_handle(label, unit, &handle);
  }
  gpt_part_ref* parts = nullptr;
  UINTN count = 0;
  if (!EFI_ERROR(gpt_enumerate_partitions(&parts, &count, unit)) && parts) FreePool(parts);
  void* buffer = nullptr;
  UINTN size = 0;
  if (!EFI_ERROR(gpt_copy_header(&buffer, &size, unit)) && buffer) FreePool(buffer);
  buffer = nullptr;
  if (!EFI_ERROR(gpt_copy_entries(&buffer, &size, unit)) && buffer) FreePool(buffer);
  gpt_part_ref whole;
  gpt_whole_disk(&whole, unit);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_standins_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  // An exact-size copy of the rest, so that any read past it is caught.
  std::vector<uint8_t> image(data + 1, data + size);
  const uint32_t block = flags & 8 ? 4096 : 512;
  fuzz_storage_ufs = flags & 8;

  std::vector<uint8_t> content = image;
  size_t disk_size =
      content.size() > (flags & 4 ? LARGE_DISK : 0) ? content.size() : (flags & 4 ? LARGE_DISK : 0);
  disk_size = (disk_size + block - 1) / block * block;
  content.resize(disk_size, 0);
  if (flags & 1) fix_crcs(content.data(), content.size(), block, 1);
  if (flags & 2 && disk_size >= block)
    fix_crcs(content.data(), content.size(), block, disk_size / block - 1);
  fuzz_disk_set(content.data(), content.size(), block, 0);

  gpt_forget_disk();
  read_back(LU_USER);
  read_back(LU_FACTORY);
  if (flags & 16) gpt_exchange_ranges(W("boot_a"), W("system_a"), LU_USER);

  gpt_forget_disk();
  if (flash_target_gpt(image.data(), image.size()) == FLASH_REFRESH_PARTITION_VARS)
    read_back(LU_USER);
  flash_target_gpt_gpp1(image.data(), image.size());
  gpt_forget_disk();
  return 0;
}
