// GUID text in the canonical 8-4-4-4-12 form.
#include "libvantorel/guid.h"

#include "libvantorel/text.h"

namespace {

// Reads digits hexadecimal digits at text into *value; false at the first non-digit.
bool read_hex(const char* text, UINTN digits, UINT64* value) {
  UINT64 v = 0;
  for (UINTN i = 0; i < digits; i++) {
    int d = ascii_digit_value(text[i]);
    if (d < 0 || d > 15) return false;
    v = (v << 4) | static_cast<UINT64>(d);
  }
  *value = v;
  return true;
}

}  // namespace

EFI_STATUS stra_to_guid(const char* text, EFI_GUID* guid) {
  if (!text || !guid) return EFI_INVALID_PARAMETER;
  // The length check also keeps every read below inside the text.
  if (stra_nlen(text, GUID_TEXT_LENGTH + 1) != GUID_TEXT_LENGTH) return EFI_INVALID_PARAMETER;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return EFI_INVALID_PARAMETER;

  EFI_GUID g;
  UINT64 v;
  if (!read_hex(text, 8, &v)) return EFI_INVALID_PARAMETER;
  g.Data1 = static_cast<UINT32>(v);
  if (!read_hex(text + 9, 4, &v)) return EFI_INVALID_PARAMETER;
  g.Data2 = static_cast<UINT16>(v);
  if (!read_hex(text + 14, 4, &v)) return EFI_INVALID_PARAMETER;
  g.Data3 = static_cast<UINT16>(v);
  // The fourth group (2 bytes) and the fifth (6 bytes) are stored as written.
  for (UINTN i = 0; i < 2; i++) {
    if (!read_hex(text + 19 + 2 * i, 2, &v)) return EFI_INVALID_PARAMETER;
    g.Data4[i] = static_cast<UINT8>(v);
  }
  for (UINTN i = 0; i < 6; i++) {
    if (!read_hex(text + 24 + 2 * i, 2, &v)) return EFI_INVALID_PARAMETER;
    g.Data4[2 + i] = static_cast<UINT8>(v);
  }
  *guid = g;
  return EFI_SUCCESS;
}

EFI_STATUS guid_to_stra(const EFI_GUID* guid, char text[37]) {
  if (!guid || !text) return EFI_INVALID_PARAMETER;
  static const char digits[] = "0123456789abcdef";
  UINTN pos = 0;
  auto put = [&](UINT64 value, UINTN nibbles) {
    for (UINTN i = nibbles; i-- > 0;) text[pos++] = digits[(value >> (4 * i)) & 0xF];
  };
  put(guid->Data1, 8);
  text[pos++] = '-';
  put(guid->Data2, 4);
  text[pos++] = '-';
  put(guid->Data3, 4);
  text[pos++] = '-';
  put(guid->Data4[0], 2);
  put(guid->Data4[1], 2);
  text[pos++] = '-';
  for (UINTN i = 2; i < 8; i++) put(guid->Data4[i], 2);
  text[pos] = '\0';
  return EFI_SUCCESS;
}

bool guid_equal(const EFI_GUID* a, const EFI_GUID* b) {
  if (!a || !b) return false;
  return memcmp(a, b, sizeof(EFI_GUID)) == 0;
}
