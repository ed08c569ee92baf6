// The library's CRC-32 is the one of efi/crc32.h.
#include "avb/lib/avb_crc32.h"

#include "efi/crc32.h"

uint32_t avb_crc32(const uint8_t* buf, size_t buf_size) {
  return bytes::crc32(byte_view(buf, buf_size));
}
