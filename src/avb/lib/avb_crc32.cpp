// Table-driven CRC-32; the table is computed at compile time.
#include "avb/lib/avb_crc32.h"

namespace {

struct crc_table {
  uint32_t entries[256];
};

constexpr crc_table make_table() {
  crc_table table{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table.entries[n] = c;
  }
  return table;
}

constexpr crc_table table = make_table();

}  // namespace

uint32_t avb_crc32(const uint8_t* buf, size_t buf_size) {
  uint32_t crc = 0xFFFFFFFFu;
  if (buf)
    for (size_t i = 0; i < buf_size; i++) crc = table.entries[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}
