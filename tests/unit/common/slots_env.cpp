// The slot tests' set-up of slots/slots_env.h.
#include "unit/slots/slots_env.h"

namespace slots_test {

// Bit-by-bit reflected CRC-32, with no table: the register starts as all ones and is inverted at
// the end. "123456789" gives 0xCBF43926, and empty input gives 0.
uint32_t reference_crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return ~crc;
}

std::vector<uint8_t> ab_record(slot_state a, slot_state b, uint8_t major, uint8_t minor) {
  std::vector<uint8_t> r = {0x00,       'A',     'B',          '0',       major,        minor,
                            0,          0,       a.priority,   a.tries,   a.successful, a.reserved,
                            b.priority, b.tries, b.successful, b.reserved};
  // The 16 bytes above are padded to 28 before the checksum is taken, so the CRC covers the zeros
  // too; with its 4 bytes the record is 32 long.
  r.resize(28, 0);
  uint32_t crc = reference_crc32(r.data(), r.size());
  // The CRC goes in most significant byte first: 0x12345678 is appended as 12 34 56 78.
  for (int shift = 24; shift >= 0; shift -= 8) r.push_back(uint8_t(crc >> shift));
  return r;
}

std::vector<uint8_t> default_record() { return ab_record({15, 7, 0, 0}, {14, 7, 0, 0}); }

// The returned reference stays good for the whole program, since a std::map does not move its
// entries when others are added.
const gpt_copy& table_made_by_sgdisk(const std::string& args, UINT64 size) {
  static std::map<std::string, gpt_copy> made;
  std::string key = std::to_string(size) + " " + args;
  auto found = made.find(key);
  if (found != made.end()) return found->second;
  const test_support::sgdisk_table& table = test_support::sgdisk_on_blank_disk(args, size);
  EXPECT_NE(table.output.find("operation has completed successfully"), std::string::npos)
      << table.output;
  return made.emplace(key, gpt_copy{table.head(34 * SECTOR), table.tail(33 * SECTOR)})
      .first->second;
}

storage_test::disk_double* slots_env::disk_with(const std::vector<std::string>& labels,
                                                UINT64 size) {
  std::string args = "-o";
  for (size_t i = 0; i < labels.size(); i++) {
    std::string n = std::to_string(i + 1);
    // Partition 1 starts at sector 2048, partition 2 at 4096, and so on; 1 MiB is 2048 sectors of
    // 512 bytes, so they lie back to back.
    args += " -n " + n + ":" + std::to_string(2048 * (i + 1)) + ":+1M -c " + n + ":" + labels[i];
  }
  return disk_by_sgdisk(args, size);
}

storage_test::disk_double* slots_env::disk_by_sgdisk(const std::string& args, UINT64 size) {
  storage_test::disk_double* d = replace_disk("disk.img", size / SECTOR);
  add_disk(d, storage_test::virtual_path());
  const gpt_copy& table = table_made_by_sgdisk(args, size);
  d->write(0, table.head);
  d->write(size - table.tail.size(), table.tail);
  // The table was written after the disk was installed, so whatever is remembered of the disk is
  // dropped.
  gpt_forget_disk();
  return d;
}

std::string slots_env::log_text() {
  EFI_STATUS status = log_flush_to_var(TRUE);
  if (EFI_ERROR(status)) return "<log not saved: " + std::to_string(status) + ">";
  std::string text;
  for (char c : saved_log())
    if (c != '\r') text.push_back(c);
  return text;
}

}  // namespace slots_test
