// Dump sources, common part: the path split into a source name and argument words, the
// table of sources, and the clamped reads.
#include "adb/services.h"
#include "libvantorel/log.h"
#include "libvantorel/security.h"
#include "libvantorel/text.h"

namespace {

const dump_source_entry* const sources[] = {
    &dump_source_ram,           &dump_source_vmcore,        &dump_source_acpi,
    &dump_source_part,          &dump_source_factory_part,  &dump_source_efivar,
    &dump_source_mbr,           &dump_source_gpt_header,    &dump_source_gpt_parts,
    &dump_source_gpt_factory_header, &dump_source_gpt_factory_parts, &dump_source_bert_region,
};

// The path being split; the words point into it.
char split_buffer[DUMP_MAX_PATH + 1];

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
  while (*path == ':') ++path;
  UINTN length = 0;
  while (length < DUMP_MAX_PATH && path[length] && path[length] != ':') ++length;
  if (length == 0) return false;
  for (const dump_source_entry* e : sources) {
    if (stra_ncmp(e->name, path, length) == 0 && e->name[length] == 0) return true;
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
  UINTN length = stra_nlen(path, DUMP_MAX_PATH + 1);
  if (length > DUMP_MAX_PATH) return EFI_INVALID_PARAMETER;
  memcpy(split_buffer, path, length + 1);

  // strtok-like: runs of ':' are one separator, empty words do not exist.
  char* words[DUMP_MAX_WORDS + 1];
  UINTN count = 0;
  char* p = split_buffer;
  for (;;) {
    while (*p == ':') ++p;
    if (!*p) break;
    if (count == DUMP_MAX_WORDS + 1) return EFI_INVALID_PARAMETER;
    words[count++] = p;
    while (*p && *p != ':') ++p;
    if (*p) *p++ = 0;
  }
  if (count == 0) return EFI_INVALID_PARAMETER;

  const dump_source_entry* entry = nullptr;
  for (const dump_source_entry* e : sources) {
    if (stra_cmp(e->name, words[0]) == 0) entry = e;
  }
  if (!entry) return EFI_UNSUPPORTED;
  record->entry = entry;
  EFI_STATUS status = entry->open(record, count - 1, words + 1);
  if (EFI_ERROR(status)) *record = dump_source{};
  return status;
}

EFI_STATUS dump_source_read(dump_source* record, void** data, UINTN* length) {
  if (!record || !data || !length || *length == 0 || !record->entry)
    return EFI_INVALID_PARAMETER;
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
