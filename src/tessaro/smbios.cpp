// The SMBIOS tables the layer publishes in its configuration table: an SMBIOS 2.2 entry
// point and three structures (BIOS, system, baseboard information) whose strings sit in
// fixed 34-byte slots, so that a text can be replaced in place without moving anything.
#include "tessaro/tessaro.h"

namespace tessaro {
namespace {

constexpr UINTN ENTRY_POINT_SIZE = 31;
constexpr UINTN AREA_SIZE = 4096;
constexpr UINTN STRUCTURE_COUNT = 3;

// A slot: a 32-byte text area (text, NUL, spaces), one space, one NUL. It reads as two
// strings, the text and a run of spaces, so slot k holds string number 2k - 1.
constexpr UINTN SLOT_TEXT = 32;
constexpr UINTN SLOT_SIZE = 34;

// The published tables: built by smbios_init, cleared by smbios_exit.
struct smbios_tables {
  alignas(16) UINT8 entry_point[ENTRY_POINT_SIZE];
  alignas(16) UINT8 area[AREA_SIZE];
};

smbios_tables tables;

struct structure_layout {
  UINT8 type;
  UINT8 length;
  UINT8 slots;
  // Formatted bytes from offset 4 on (handle 0 at 2-3); the rest of the area is zero.
  UINT8 fields[4];
};

// The string numbers stored in each formatted area: type 0 vendor 1 (byte 4), version 3
// (byte 5); type 1 serial 1 (byte 7), product 3 (byte 5), version 5 (byte 6); type 2
// manufacturer 1 (byte 4), product 3 (byte 5), version 5 (byte 6).
constexpr structure_layout LAYOUTS[STRUCTURE_COUNT] = {
    {0, 18, 2, {1, 3, 0, 0}},
    {1, 25, 3, {0, 3, 5, 1}},
    {2, 8, 3, {1, 3, 5, 0}},
};

struct default_text {
  UINT8 type;
  UINT8 field_offset;
  const char* text;
};
constexpr default_text DEFAULTS[] = {
    {0, 4, "zepra"},        {0, 5, "tessaro-02.02-userdebug"},
    {1, 7, "N/A"},          {1, 5, "quilvane_ref"},
    {1, 6, "N/A"},          {2, 4, "zepra"},
    {2, 5, "quilvane_ref"}, {2, 6, "N/A"},
};

UINTN text_length(const char* text) {
  UINTN n = 0;
  while (text[n] != '\0') n++;
  return n;
}

// Writes the structures with empty slots (text area all spaces after a leading NUL).
void build_structures() {
  SetMem(tables.area, sizeof(tables.area), 0);
  UINTN offset = 0;
  for (const structure_layout& layout : LAYOUTS) {
    UINT8* s = tables.area + offset;
    s[0] = layout.type;
    s[1] = layout.length;
    for (UINTN i = 0; i < sizeof(layout.fields) && 4 + i < layout.length; i++) {
      s[4 + i] = layout.fields[i];
    }
    UINT8* slot = s + layout.length;
    for (UINT8 k = 0; k < layout.slots; k++, slot += SLOT_SIZE) {
      slot[0] = ' ';
      SetMem(slot + 1, SLOT_TEXT, ' ');
      slot[1] = '\0';
      slot[SLOT_TEXT] = ' ';
      slot[SLOT_TEXT + 1] = '\0';
    }
    *slot = '\0';  // ends the string set
    offset += layout.length + layout.slots * SLOT_SIZE + 1;
  }
}

// Offset of the end (exclusive) of the string set that starts at `strings`: the byte after
// its double NUL, or AREA_SIZE when the area ends first.
UINTN string_set_end(UINTN strings) {
  for (UINTN p = strings; p + 1 < AREA_SIZE; p++) {
    if (tables.area[p] == 0 && tables.area[p + 1] == 0) return p + 2;
  }
  return AREA_SIZE;
}

UINT8 checksum(const UINT8* bytes, UINTN size) {
  UINT8 sum = 0;
  for (UINTN i = 0; i < size; i++) sum = static_cast<UINT8>(sum + bytes[i]);
  return static_cast<UINT8>(0x100 - sum);
}

void build_entry_point() {
  SetMem(tables.entry_point, sizeof(tables.entry_point), 0);
  CopyMem(tables.entry_point, const_cast<char*>("_SM_"), 4);
  tables.entry_point[5] = ENTRY_POINT_SIZE;
  tables.entry_point[6] = 2;
  tables.entry_point[7] = 2;
  CopyMem(tables.entry_point + 16, const_cast<char*>("_DMI_"), 5);
  // The loader's SMBIOS reader takes the table-length field as the structure count.
  tables.entry_point[22] = STRUCTURE_COUNT;
  tables.entry_point[23] = 0;
  UINT32 address = static_cast<UINT32>(reinterpret_cast<uintptr_t>(tables.area));
  CopyMem(tables.entry_point + 24, &address, sizeof(address));
  tables.entry_point[21] = checksum(tables.entry_point + 16, ENTRY_POINT_SIZE - 16);
  tables.entry_point[4] = checksum(tables.entry_point, ENTRY_POINT_SIZE);
}

EFI_GUID smbios_guid = SMBIOS_TABLE_GUID;

}  // namespace

EFI_STATUS smbios_set_string(UINT8 type, UINT8 field_offset, const char* text) {
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  // 1. Find the structure.
  UINTN offset = 0;
  for (;;) {
    if (offset + 2 > AREA_SIZE) return EFI_NOT_FOUND;
    UINTN length = tables.area[offset + 1];
    if (tables.area[offset] == type) {
      if (offset + length > AREA_SIZE) return EFI_NOT_FOUND;
      break;
    }
    // Skip the formatted area and the string set; both together always move on by at
    // least two bytes, so the walk ends.
    if (offset + length > AREA_SIZE) return EFI_NOT_FOUND;
    offset = string_set_end(offset + length);
  }
  // 2. Find the string the field refers to.
  UINTN length = tables.area[offset + 1];
  if (field_offset >= length) return EFI_NOT_FOUND;
  UINT8 number = tables.area[offset + field_offset];
  if (number == 0) return EFI_NOT_FOUND;
  UINTN p = offset + length;
  for (UINT8 n = 1;; n++) {
    if (p >= AREA_SIZE || tables.area[p] == 0) return EFI_NOT_FOUND;  // the set ended first
    if (n == number) break;
    while (p < AREA_SIZE && tables.area[p] != 0) p++;
    p++;
  }
  // Only the first string of a slot owns a 32-byte text tables.area; anything else would be
  // overwritten across its neighbours.
  if (p + SLOT_SIZE > AREA_SIZE || tables.area[p + SLOT_TEXT] != ' ' ||
      tables.area[p + SLOT_TEXT + 1] != 0) {
    return EFI_NOT_FOUND;
  }
  // 3. Check the text, 4. write it in place.
  UINTN n = text_length(text);
  if (n == 0) return EFI_INVALID_PARAMETER;
  if (n >= SLOT_TEXT) return EFI_BUFFER_TOO_SMALL;
  CopyMem(tables.area + p, const_cast<char*>(text), n + 1);
  SetMem(tables.area + p + n + 1, SLOT_TEXT - n - 1, ' ');
  return EFI_SUCCESS;
}

EFI_STATUS smbios_init(EFI_SYSTEM_TABLE* system_table) {
  if (system_table == nullptr) return EFI_INVALID_PARAMETER;
  EFI_CONFIGURATION_TABLE* entry = nullptr;
  EFI_STATUS status = config_table_add(system_table, &smbios_guid, &entry);
  if (EFI_ERROR(status)) return status;
  build_structures();
  for (const default_text& d : DEFAULTS) {
    status = smbios_set_string(d.type, d.field_offset, d.text);
    if (EFI_ERROR(status)) {
      config_table_remove(system_table, &smbios_guid);
      return status;
    }
  }
  entry->VendorTable = tables.entry_point;
  build_entry_point();
  return EFI_SUCCESS;
}

EFI_STATUS smbios_exit(EFI_SYSTEM_TABLE* system_table) {
  if (system_table == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = config_table_remove(system_table, &smbios_guid);
  if (EFI_ERROR(status)) return status;
  __builtin_memset(&tables, 0, sizeof(tables));
  return EFI_SUCCESS;
}

}  // namespace tessaro
