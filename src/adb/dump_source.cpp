// Dump sources, common part: the path split into a source name and argument words, the
// table of sources, and the clamped reads.
#include "adb/dump_source_path.h"
#include "adb/services.h"
#include "libvantorel/log.h"
#include "libvantorel/security.h"
#include "libvantorel/text.h"

namespace {

const dump_source_entry* const SOURCES[] = {
    &DUMP_SOURCE_RAM,
    &DUMP_SOURCE_VMCORE,
    &DUMP_SOURCE_ACPI,
    &DUMP_SOURCE_PART,
    &DUMP_SOURCE_FACTORY_PART,
    &DUMP_SOURCE_EFIVAR,
    &DUMP_SOURCE_MBR,
    &DUMP_SOURCE_GPT_HEADER,
    &DUMP_SOURCE_GPT_PARTS,
    &DUMP_SOURCE_GPT_FACTORY_HEADER,
    &DUMP_SOURCE_GPT_FACTORY_PARTS,
    &DUMP_SOURCE_BERT_REGION,
};

// The path being opened, split into words: they live only during the source's open.
dump_path opening;

bool entry_named(const dump_source_entry* entry, byte_view name) {
  UINTN length = stra_len(entry->name);
  return name.size() == length && name.starts_with(entry->name, length);
}

}  // namespace

bool dump_parse_hex(const char* word, UINT64* value) {
  if (!word || !value || !word[0]) return false;
  const char* end = nullptr;
  UINT64 v = stra_to_uint(word, 16, ~0ULL, &end);
  // Saturated values are refused: "all digits read" must also mean "read exactly".
  const char* digits = word;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits += 2;
  if (!end || *end || end == digits) return false;
  UINTN significant = 0;
  for (const char* p = digits; p < end; ++p) {
    if (significant || *p != '0') ++significant;
  }
  if (significant > 16) return false;
  *value = v;
  return true;
}

bool dump_source_known(const char* path) {
  if (!path) return false;
  byte_view name = dump_path_name(byte_view(path, stra_len(path)));
  if (name.empty()) return false;
  for (const dump_source_entry* e : SOURCES) {
    if (entry_named(e, name)) return true;
  }
  return false;
}

EFI_STATUS dump_source_open(dump_source* record, const char* path) {
  if (!record || !path) return EFI_INVALID_PARAMETER;
  *record = dump_source{};
  if (!device_is_unlocked()) {
    log_error(W("Dump sources are not available on a locked device\n"));
    return EFI_ACCESS_DENIED;
  }
  // One byte past the longest path is enough to tell that a path is too long.
  UINTN length = stra_nlen(path, DUMP_MAX_PATH + 1);
  EFI_STATUS status = dump_path_split(byte_view(path, length), &opening);
  if (EFI_ERROR(status)) return status;

  const dump_source_entry* entry = nullptr;
  for (const dump_source_entry* e : SOURCES) {
    if (stra_cmp(e->name, opening.words[0]) == 0) entry = e;
  }
  if (!entry) return EFI_UNSUPPORTED;
  record->entry = entry;
  status = entry->open(record, opening.count - 1, opening.words + 1);
  if (EFI_ERROR(status)) *record = dump_source{};
  return status;
}

EFI_STATUS dump_source_read(dump_source* record, void** data, UINTN* length) {
  if (!record || !data || !length || *length == 0 || !record->entry) return EFI_INVALID_PARAMETER;
  UINT64 left = record->position < record->total ? record->total - record->position : 0;
  if (*length > left) *length = static_cast<UINTN>(left);
  if (*length == 0) return EFI_SUCCESS;
  EFI_STATUS status = record->entry->read(record, data, length);
  if (EFI_ERROR(status)) return status;
  record->position += *length;
  return EFI_SUCCESS;
}

void dump_source_close(dump_source* record) {
  if (!record || !record->entry) return;
  if (record->entry->close) record->entry->close(record);
  *record = dump_source{};
}

EFI_STATUS dump_buffer_read(dump_source* record, void** data, UINTN* length) {
  if (!record->context) return EFI_INVALID_PARAMETER;
  *data = static_cast<UINT8*>(record->context) + record->position;
  (void)length;
  return EFI_SUCCESS;
}

void dump_buffer_close(dump_source* record) {
  if (record->context) FreePool(record->context);
  record->context = nullptr;
}
