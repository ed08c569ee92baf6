// ADB messages as bytes (see adb_message.h).
#include "adb/adb_message.h"

#include <emmintrin.h>

// Decodes ADB headers and open requests from bytes and decides whether a message is acceptable. On
// receipt a header is decoded, then checked for magic and length before its payload is read; the
// payload is then held against that header's length and byte sum. The same sum fills the headers
// of outgoing messages. Nothing here keeps state: results go to the caller, which chooses how to
// recover.
UINT32 adb_byte_sum(byte_view data) {
  // Every payload sent passes through here, so the bytes are added 64 at a time: PSADBW
  // against zero sums each 8-byte half of a 16-byte vector into a 64-bit lane, which
  // cannot overflow for any payload. The sum is taken modulo 2^32, as the header keeps it.
  const UINT8* p = data.data();
  UINTN length = data.size();
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, b = zero, c = zero, d = zero;
  UINTN i = 0;
  // For 150 bytes this loop takes 128, the next one 16 and the last the remaining 6.
  for (; i + 64 <= length; i += 64) {
    a = _mm_add_epi64(a,
                      _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
    b = _mm_add_epi64(
        b, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)), zero));
    c = _mm_add_epi64(
        c, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32)), zero));
    d = _mm_add_epi64(
        d, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48)), zero));
  }
  for (; i + 16 <= length; i += 16)
    a = _mm_add_epi64(a,
                      _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
  __m128i lanes = _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(c, d));
  // The unpack moves the high lane into the low position, the only one the conversion can extract.
  UINT64 sum = static_cast<UINT64>(_mm_cvtsi128_si64(lanes)) +
               static_cast<UINT64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
  for (; i < length; ++i) sum += p[i];
  return static_cast<UINT32>(sum);
}

bool adb_read_header(byte_view bytes, adb_msg_header* header) {
  // A short view is refused before any field is written, so the header stays as it was.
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
  // The magic comes first, since a too_long answer makes the engine skip data_length bytes. For
  // ADB_OKAY, 0x59414B4F, it must be 0xA6BEB4B0.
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
  // The text ends at the first zero byte or at the payload's end, so a terminator is optional.
  UINTN text = 0;
  while (text < payload.size() && payload[text] != 0) ++text;
  UINTN colon = 0;
  while (colon < text && payload[colon] != ':') ++colon;
  // Only the first colon splits: "reboot:x:y" gives colon 6 and text 10, so the arguments are
  // "x:y". Without a colon the whole text is the name.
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
  // Rejects a view that goes on after the text: "sync2" against "sync" stops at 4, not 5.
  return i == view.size();
}
