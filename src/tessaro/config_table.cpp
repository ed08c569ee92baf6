// The system table's configuration table: an array of (GUID, table pointer) entries on the
// heap, grown and shrunk by one entry at a time, with the count kept in step.
#include "runtime/runtime.h"
#include "tessaro/core.h"

namespace tessaro {
namespace {

// Both functions build the new array in a separate allocation and store it in the table only when
// it is complete, so a failed allocation leaves the system table as it was. They share one
// precondition, checked first: the count is zero exactly when the array pointer is null. After a
// change the header checksum is recomputed, because the count and the pointer lie in the table it
// covers. A change also moves the array, so entry pointers handed out earlier no longer hold.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

bool table_consistent(const EFI_SYSTEM_TABLE* table) {
  return (table->NumberOfTableEntries == 0) == (table->ConfigurationTable == nullptr);
}

}  // namespace

EFI_STATUS config_table_add(EFI_SYSTEM_TABLE* table, EFI_GUID* guid,
                            EFI_CONFIGURATION_TABLE** entry) {
  if (!table || !guid || !entry) return EFI_INVALID_PARAMETER;
  if (!table_consistent(table)) return EFI_INVALID_PARAMETER;
  UINTN count = table->NumberOfTableEntries;
  UINTN bytes = 0;
  // With 2 entries this gives 3 * 24 = 72 bytes; a product too large for UINTN ends here with
  // nothing changed.
  if (__builtin_mul_overflow(count + 1, sizeof(EFI_CONFIGURATION_TABLE), &bytes)) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* grown = static_cast<EFI_CONFIGURATION_TABLE*>(rt::malloc(bytes));
  if (!grown) return EFI_OUT_OF_RESOURCES;
  if (count) memcpy(grown, table->ConfigurationTable, count * sizeof(EFI_CONFIGURATION_TABLE));
  grown[count].VendorGuid = *guid;
  grown[count].VendorTable = nullptr;
  rt::free(table->ConfigurationTable);
  table->ConfigurationTable = grown;
  table->NumberOfTableEntries = count + 1;
  table_header_update_crc(&table->Hdr);
  *entry = &grown[count];
  return EFI_SUCCESS;
}

EFI_STATUS config_table_remove(EFI_SYSTEM_TABLE* table, EFI_GUID* guid) {
  if (!table || !guid) return EFI_INVALID_PARAMETER;
  if (!table_consistent(table) || table->NumberOfTableEntries == 0) return EFI_INVALID_PARAMETER;
  UINTN count = table->NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* entries = table->ConfigurationTable;
  UINTN index = 0;
  while (index < count && !guid_equal(&entries[index].VendorGuid, guid)) ++index;
  if (index == count) return EFI_NOT_FOUND;

  // Stays null when the last entry goes, which keeps the rule table_consistent checks.
  EFI_CONFIGURATION_TABLE* shrunk = nullptr;
  if (count > 1) {
    shrunk = static_cast<EFI_CONFIGURATION_TABLE*>(
        rt::malloc((count - 1) * sizeof(EFI_CONFIGURATION_TABLE)));
    if (!shrunk) return EFI_OUT_OF_RESOURCES;
    memcpy(shrunk, entries, index * sizeof(EFI_CONFIGURATION_TABLE));
    // Closes the gap: removing index 1 of 4 copies entry 0 above, then entries 2 and 3 to slots 1
    // and 2.
    memcpy(shrunk + index, entries + index + 1,
           (count - index - 1) * sizeof(EFI_CONFIGURATION_TABLE));
  }
  rt::free(entries);
  table->ConfigurationTable = shrunk;
  table->NumberOfTableEntries = count - 1;
  table_header_update_crc(&table->Hdr);
  return EFI_SUCCESS;
}

}  // namespace tessaro
