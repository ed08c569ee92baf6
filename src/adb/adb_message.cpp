// ADB messages as bytes (see adb_message.h).
#include "adb/adb_message.h"

UINT32 adb_byte_sum(byte_view data) {
  // Every payload sent passes through here, so the bytes are added eight at a time: each
  // 64-bit word is split into four 16-bit lanes of byte pairs (at most 510 each), and the
  // lanes are folded into the sum before they could overflow (after 128 words).
  constexpr UINT64 even_bytes = 0x00FF00FF00FF00FFull;
  constexpr UINT64 lane = 0xFFFF;
  constexpr UINTN words_per_fold = 128;
  const UINT8* p = data.data();
  UINTN length = data.size();
  UINT32 sum = 0;
  while (length >= 8) {
    UINTN words = length / 8 < words_per_fold ? length / 8 : words_per_fold;
    UINT64 lanes = 0;
    for (UINTN i = 0; i < words; ++i) {
      UINT64 w;
      __builtin_memcpy(&w, p + i * 8, 8);
      lanes += (w & even_bytes) + ((w >> 8) & even_bytes);
    }
    sum += static_cast<UINT32>((lanes & lane) + ((lanes >> 16) & lane) + ((lanes >> 32) & lane) +
                               (lanes >> 48));
    p += words * 8;
    length -= words * 8;
  }
  for (UINTN i = 0; i < length; ++i) sum += p[i];
  return sum;
}

bool adb_read_header(byte_view bytes, adb_msg_header* header) {
  if (!header || !bytes.holds(0, sizeof(adb_msg_header))) return false;
  bytes.le32(0, &header->command);
  bytes.le32(4, &header->arg0);
  bytes.le32(8, &header->arg1);
  bytes.le32(12, &header->data_length);
  bytes.le32(16, &header->data_check);
  bytes.le32(20, &header->magic);
  return true;
}

adb_header_check adb_check_header(const adb_msg_header& header) {
  if (header.magic != ~header.command) return adb_header_check::bad_magic;
  if (header.data_length > ADB_RX_BUFFER_SIZE) return adb_header_check::too_long;
  return adb_header_check::ok;
}

adb_payload_check adb_check_payload(const adb_msg_header& header, byte_view payload) {
  if (payload.size() != header.data_length) return adb_payload_check::wrong_length;
  if (adb_byte_sum(payload) != header.data_check) return adb_payload_check::corrupted;
  return adb_payload_check::ok;
}

bool adb_parse_open(byte_view payload, adb_open_request* request) {
  if (!request || payload.empty()) return false;
  UINTN text = 0;
  while (text < payload.size() && payload[text] != 0) ++text;
  UINTN colon = 0;
  while (colon < text && payload[colon] != ':') ++colon;
  request->name = payload.first(colon);
  request->has_arguments = colon < text;
  request->arguments = request->has_arguments ? payload.first(text).from(colon + 1) : byte_view();
  return true;
}

bool adb_view_equals(byte_view view, const char* text) {
  if (!text) return false;
  UINTN i = 0;
  for (; text[i]; ++i) {
    if (i >= view.size() || view[i] != static_cast<UINT8>(text[i])) return false;
  }
  return i == view.size();
}
