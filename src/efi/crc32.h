// CRC-32 as the GPT and the A/B record use it (IEEE 802.3: reflected polynomial
// 0xEDB88320, initial value 0xFFFFFFFF, final inversion), over byte views. Header only and
// free of the C++ runtime; the table is computed at compile time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/bytes.h"

namespace bytes {

namespace crc32_detail {

struct table {
  uint32_t entries[256];
};

constexpr table make_table() {
  table t{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t.entries[n] = c;
  }
  return t;
}

inline constexpr table TABLE = make_table();

}  // namespace crc32_detail

// A CRC computed piece by piece: update with each range in order, then value().
class crc32_stream {
 public:
  constexpr void update(byte_view data) {
    for (size_t i = 0; i < data.size(); i++)
      state_ = crc32_detail::TABLE.entries[(state_ ^ data[i]) & 0xFF] ^ (state_ >> 8);
  }
  // count zero bytes, as for a checksum field that is taken as zero.
  constexpr void update_zeros(size_t count) {
    for (size_t i = 0; i < count; i++)
      state_ = crc32_detail::TABLE.entries[state_ & 0xFF] ^ (state_ >> 8);
  }
  constexpr uint32_t value() const { return state_ ^ 0xFFFFFFFFu; }

 private:
  uint32_t state_ = 0xFFFFFFFFu;
};

// The CRC of the bytes of data (0 for an empty view).
constexpr uint32_t crc32(byte_view data) {
  crc32_stream stream;
  stream.update(data);
  return stream.value();
}

// The CRC of data with the 4 bytes at field_offset taken as zero (a record that carries
// its own CRC there); the field must lie inside data.
constexpr uint32_t crc32_without_field(byte_view data, size_t field_offset) {
  crc32_stream stream;
  stream.update(data.first(field_offset));
  stream.update_zeros(4);
  stream.update(data.from(field_offset + 4));
  return stream.value();
}

}  // namespace bytes
