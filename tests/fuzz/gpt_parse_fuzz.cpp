// libFuzzer target: the GPT parsers alone (gpt_parse.cpp), over views of the input with
// no disk and no stand-ins. The input is a disk's start from LBA 0, behind a flags byte:
//   bit 0  recompute the CRCs of the header at LBA 1 and of the entry array it names, so
//          that the checks behind the CRCs are reached;
//   bit 2  the disk is at least 4 MiB (else the input's size);
//   bit 3  4096-byte blocks (else 512).
// The header at LBA 1 is parsed and its entry array located and checked as the disk
// reader does; the bytes from LBA 1 on are checked as a raw table image as "flash gpt"
// does. Whatever the bytes, the parsers read only inside their views (exact-size copies,
// so AddressSanitizer sees any read past them), a taken table lies inside the disk's
// usable area, and a refusal says why.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi/crc32.h"
#include "libvantorel/gpt.h"

#define CHECK(x)       \
  do {                 \
    if (!(x)) abort(); \
  } while (0)

namespace {

constexpr size_t LARGE_DISK = 4u << 20;

// Makes the header at LBA 1 (and its entry array, when it lies in the input) pass the
// CRC checks, whatever else it says.
void fix_crcs(std::vector<uint8_t>& disk, uint64_t block) {
  if (disk.size() < block + GPT_HEADER_SIZE) return;
  gpt_header header;
  memcpy(&header, disk.data() + block, sizeof header);
  if (header.number_of_entries <= GPT_MAX_ENTRIES && header.entries_lba <= disk.size() / block) {
    uint64_t bytes = uint64_t(header.number_of_entries) * GPT_ENTRY_SIZE;
    uint64_t at = header.entries_lba * block;
    if (bytes <= disk.size() - at)
      header.entries_crc32 = bytes::crc32(byte_view(disk.data() + at, bytes));
  }
  header.header_crc32 = 0;
  header.header_crc32 = bytes::crc32(byte_view(&header, sizeof header));
  memcpy(disk.data() + block, &header, sizeof header);
}

bool terminated(const CHAR16* text, size_t chars) {
  for (size_t i = 0; i < chars; i++)
    if (text[i] == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const uint64_t block = flags & 8 ? 4096 : 512;
  std::vector<uint8_t> disk(data + 1, data + size);
  if (flags & 1) fix_crcs(disk, block);
  size_t disk_bytes = disk.size();
  if (flags & 4 && disk_bytes < LARGE_DISK) disk_bytes = LARGE_DISK;
  const gpt_geometry geometry = {block, disk_bytes / block ? disk_bytes / block - 1 : 0};

  // As the disk reader: the header at LBA 1, then its entry array.
  byte_view whole(disk.data(), disk.size());
  gpt_header header;
  bool crc_good = false;
  if (gpt_header_parse(whole.from(block), &header, &crc_good) && crc_good &&
      gpt_header_signed(header)) {
    uint64_t offset = 0;
    UINTN bytes = 0;
    EFI_STATUS status = gpt_entries_locate(header, block, &offset, &bytes);
    if (!EFI_ERROR(status)) {
      CHECK(bytes == header.number_of_entries * GPT_ENTRY_SIZE && bytes <= GPT_ENTRIES_BYTES);
      byte_view array;
      if (offset <= SIZE_MAX && whole.sub(size_t(offset), bytes, &array)) {
        // An exact-size copy, so that a read past the array is caught.
        std::vector<uint8_t> copy(array.data(), array.data() + array.size());
        gpt_entries_match(header, byte_view(copy.data(), copy.size()));
      }
    } else {
      CHECK(status == EFI_UNSUPPORTED || status == EFI_COMPROMISED_DATA);
    }
    gpt_table_fits(header, geometry);
  }

  // As "flash gpt": the bytes from LBA 1 on as a raw table image.
  std::vector<uint8_t> raw(disk.size() > block ? disk.begin() + block : disk.end(), disk.end());
  gpt_header taken;
  std::vector<gpt_entry> entries(GPT_MAX_ENTRIES);
  gpt_refusal why;
  memset(&why, 0xFF, sizeof why);
  EFI_STATUS status = gpt_raw_table_parse(byte_view(raw.data(), raw.size()), geometry, &taken,
                                          entries.data(), &why);
  if (EFI_ERROR(status)) {
    CHECK(status == EFI_INVALID_PARAMETER);
    CHECK(terminated(why.text, GPT_REFUSAL_CHARS) && why.text[0] != 0);
    return 0;
  }
  CHECK(taken.number_of_entries <= GPT_MAX_ENTRIES && taken.size_of_entry == GPT_ENTRY_SIZE);
  CHECK(taken.first_usable_lba <= taken.last_usable_lba);
  CHECK(taken.last_usable_lba <= geometry.last_block);
  for (uint32_t i = 0; i < GPT_MAX_ENTRIES; i++) {
    const gpt_entry& e = entries[i];
    static const EFI_GUID unused = {};
    if (memcmp(&e.type_guid, &unused, sizeof unused) == 0) continue;
    CHECK(i < taken.number_of_entries);
    CHECK(e.starting_lba >= taken.first_usable_lba && e.ending_lba <= taken.last_usable_lba);
    CHECK(e.starting_lba <= e.ending_lba);
    CHECK(terminated(e.name, GPT_NAME_CHARS));
  }
  return 0;
}
