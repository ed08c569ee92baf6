// Firmware dump sources: ACPI tables in place, the boot error region that the "BERT"
// table describes, and the data of an EFI variable.
#include "adb/services.h"
#include "efi/bytes.h"
#include "libvantorel/guid.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"
#include "libvantorel/vars.h"

namespace {

constexpr UINTN TABLE_LENGTH_OFFSET = 4;
constexpr UINTN BERT_REGION_LENGTH_OFFSET = 36;
constexpr UINTN BERT_REGION_ADDRESS_OFFSET = 40;
constexpr UINTN BERT_MIN_LENGTH = 48;
constexpr UINTN VARIABLE_NAME_START = 64;  // bytes
constexpr char BERT_MARKER[4] = {'B', 'E', 'R', 'R'};

using bytes::le32;
using bytes::le64;

EFI_STATUS acpi_open(dump_source* record, UINTN count, char** words) {
  if (count != 1) return EFI_INVALID_PARAMETER;
  void* table = nullptr;
  EFI_STATUS status = adb_acpi_table(words[0], &table);
  if (EFI_ERROR(status)) {
    log_error(W("Cannot access ACPI table %a: %r\n"), words[0], status);
    return status;
  }
  record->context = table;
  record->total = le32(static_cast<const UINT8*>(table) + TABLE_LENGTH_OFFSET);
  return EFI_SUCCESS;
}

EFI_STATUS bert_open(dump_source* record, UINTN count, char**) {
  if (count != 0) return EFI_INVALID_PARAMETER;
  void* table = nullptr;
  EFI_STATUS status = adb_acpi_table("BERT", &table);
  if (status == EFI_NOT_FOUND) {
    log_printf(W("BERT ACPI table not available\n"));
    return status;
  }
  // A table too short to hold the region's length and address describes no region.
  if (!EFI_ERROR(status) &&
      le32(static_cast<const UINT8*>(table) + TABLE_LENGTH_OFFSET) < BERT_MIN_LENGTH)
    status = EFI_COMPROMISED_DATA;
  if (EFI_ERROR(status)) {
    log_error(W("Cannot access ACPI table BERT: %r\n"), status);
    return status;
  }
  record->context = table;
  record->total =
      static_cast<UINT64>(le32(static_cast<const UINT8*>(table) + BERT_REGION_LENGTH_OFFSET)) +
      sizeof(BERT_MARKER);
  return EFI_SUCCESS;
}

EFI_STATUS bert_read(dump_source* record, void** data, UINTN* length) {
  const auto* table = static_cast<const UINT8*>(record->context);
  if (!table) return EFI_INVALID_PARAMETER;
  if (record->position < sizeof(BERT_MARKER)) {
    // The marker is handed out whole, first.
    if (record->position != 0 || *length < sizeof(BERT_MARKER)) return EFI_INVALID_PARAMETER;
    *data = const_cast<char*>(BERT_MARKER);
    *length = sizeof(BERT_MARKER);
    return EFI_SUCCESS;
  }
  UINT64 region = le64(table + BERT_REGION_ADDRESS_OFFSET);
  *data = reinterpret_cast<void*>(
      static_cast<uintptr_t>(region + record->position - sizeof(BERT_MARKER)));
  return EFI_SUCCESS;
}

// The GUID of the one variable called name; EFI_UNSUPPORTED when two carry that name.
EFI_STATUS find_variable_guid(const CHAR16* name, EFI_GUID* guid) {
  UINTN capacity = VARIABLE_NAME_START;
  pool_ptr<CHAR16> buffer(static_cast<CHAR16*>(AllocateZeroPool(capacity)));
  if (!buffer) return EFI_OUT_OF_RESOURCES;
  EFI_GUID walk = {};
  bool found = false;
  for (;;) {
    UINTN size = capacity;
    EFI_STATUS status = RT->GetNextVariableName(&size, buffer.get(), &walk);
    if (status == EFI_BUFFER_TOO_SMALL) {
      // The buffer still holds the previous name, which the next call continues from.
      CHAR16* grown = static_cast<CHAR16*>(ReallocatePool(buffer.get(), capacity, size));
      if (!grown) {
        log_error(W("Failed to re-allocate variable name buffer\n"));
        return EFI_OUT_OF_RESOURCES;
      }
      buffer.release();
      buffer.reset(grown);
      capacity = size;
      continue;
    }
    if (status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(status)) {
      log_error(W("GetNextVariableName failed: %r\n"), status);
      return status;
    }
    if (StrCmp(buffer.get(), name) != 0) continue;
    if (found) {
      log_error(W("Found 2 variables named %s\n"), name);
      return EFI_UNSUPPORTED;
    }
    found = true;
    *guid = walk;
  }
  return found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS efivar_open(dump_source* record, UINTN count, char** words) {
  if (count < 1 || count > 2) return EFI_INVALID_PARAMETER;
  EFI_GUID guid = {};
  if (count == 2) {
    EFI_STATUS status = stra_to_guid(words[1], &guid);
    if (EFI_ERROR(status)) return status;
  }
  pool_ptr<CHAR16> name(stra_to_str_dup(words[0]));
  if (!name) return EFI_OUT_OF_RESOURCES;
  if (count == 1) {
    EFI_STATUS status = find_variable_guid(name.get(), &guid);
    if (EFI_ERROR(status)) return status;
  }
  UINTN size = 0;
  void* data = nullptr;
  EFI_STATUS status = get_efi_variable(&guid, name.get(), &size, &data, nullptr);
  if (EFI_ERROR(status)) {
    log_error(W("Cannot access EFI variable %a %g: %r\n"), words[0], &guid, status);
    return status;
  }
  record->context = data;
  record->total = size;
  return EFI_SUCCESS;
}

}  // namespace

const dump_source_entry DUMP_SOURCE_ACPI = {"acpi", acpi_open, dump_buffer_read, nullptr};
const dump_source_entry DUMP_SOURCE_BERT_REGION = {"bert-region", bert_open, bert_read, nullptr};
const dump_source_entry DUMP_SOURCE_EFIVAR = {"efivar", efivar_open, dump_buffer_read,
                                              dump_buffer_close};
