// ACPI table lookup through the configuration table: the ACPI 2.0 root pointer leads to
// the XSDT, whose entries are searched by signature; the DSDT is reached through the fixed
// description table (FACP) of a known platform. Reports go to the loader's log.
#include "libvantorel/log.h"
#include "tessaro/core.h"

namespace tessaro {
namespace {

constexpr UINTN header_length_offset = 4;
constexpr UINTN sdt_header_size = 36;
constexpr UINTN rsdp_xsdt_offset = 24;
constexpr UINTN facp_revision_offset = 8;
constexpr UINTN facp_oem_id_offset = 10;
constexpr UINTN facp_oem_table_id_offset = 16;
constexpr UINTN facp_dsdt_offset = 40;
constexpr UINT8 facp_max_revision = 5;

// The fixed description table found by an earlier DSDT lookup.
const UINT8* remembered_facp;

UINT32 read32(const UINT8* p) {
  UINT32 value;
  memcpy(&value, p, sizeof(value));
  return value;
}

UINT64 read64(const UINT8* p) {
  UINT64 value;
  memcpy(&value, p, sizeof(value));
  return value;
}

bool signature_is(const UINT8* table, const char* signature) {
  return memcmp(table, signature, 4) == 0;
}

bool sums_to_zero(const UINT8* table, UINT32 length) {
  UINT8 sum = 0;
  for (UINT32 i = 0; i < length; ++i) sum = static_cast<UINT8>(sum + table[i]);
  return sum == 0;
}

EFI_STATUS find_config_table(const EFI_GUID& guid, void** table) {
  EFI_SYSTEM_TABLE* st = system_table();
  for (UINTN i = 0; st->ConfigurationTable && i < st->NumberOfTableEntries; ++i) {
    if (guid_equal(&st->ConfigurationTable[i].VendorGuid, &guid)) {
      *table = st->ConfigurationTable[i].VendorTable;
      return *table ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
  }
  return EFI_NOT_FOUND;
}

// The table with this signature listed in the XSDT (or the XSDT itself).
EFI_STATUS find_in_xsdt(const char* signature, const UINT8** table) {
  void* root = nullptr;
  EFI_STATUS status = find_config_table(acpi_20_table_guid, &root);
  if (EFI_ERROR(status)) return status;
  const auto* rsdp = static_cast<const UINT8*>(root);
  if (memcmp(rsdp, "RSD PTR ", 8) != 0) return EFI_COMPROMISED_DATA;
  const auto* xsdt = reinterpret_cast<const UINT8*>(
      static_cast<uintptr_t>(read64(rsdp + rsdp_xsdt_offset)));
  if (!xsdt || !signature_is(xsdt, "XSDT")) return EFI_COMPROMISED_DATA;
  UINT32 length = read32(xsdt + header_length_offset);
  // A root table too short for its own header has no entries to walk.
  if (length < sdt_header_size) return EFI_COMPROMISED_DATA;
  if (!sums_to_zero(xsdt, length)) {
    log_error(W("Invalid checksum for XSDT table\n"));
    return EFI_CRC_ERROR;
  }
  if (signature_is(reinterpret_cast<const UINT8*>(signature), "XSDT")) {
    *table = xsdt;
    return EFI_SUCCESS;
  }
  UINT32 entries = (length - sdt_header_size) / 8;
  for (UINT32 i = 0; i < entries; ++i) {
    const auto* entry = reinterpret_cast<const UINT8*>(
        static_cast<uintptr_t>(read64(xsdt + sdt_header_size + 8 * i)));
    if (entry && signature_is(entry, signature)) {
      *table = entry;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

bool facp_is_known(const UINT8* facp) {
  UINT32 length = read32(facp + header_length_offset);
  return memcmp(facp + facp_oem_id_offset, "ZEPRA ", 6) == 0 &&
         memcmp(facp + facp_oem_table_id_offset, "EDK2    ", 8) == 0 &&
         facp[facp_revision_offset] <= facp_max_revision && facp_dsdt_offset + 4 <= length;
}

EFI_STATUS find_dsdt(const UINT8** table) {
  if (!remembered_facp) {
    const UINT8* facp = nullptr;
    EFI_STATUS status = find_in_xsdt("FACP", &facp);
    if (EFI_ERROR(status)) return status;
    remembered_facp = facp;
  }
  const UINT8* dsdt = nullptr;
  if (facp_is_known(remembered_facp)) {
    dsdt = reinterpret_cast<const UINT8*>(
        static_cast<uintptr_t>(read32(remembered_facp + facp_dsdt_offset)));
  }
  if (!dsdt) {
    log_error(W("Failed to match a supported ACPI table entry\n"));
    return EFI_NOT_FOUND;
  }
  *table = dsdt;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS acpi_get_table(const char* signature, void** table) {
  if (!signature || !table) return EFI_INVALID_PARAMETER;
  UINTN length = 0;
  while (length < 5 && signature[length]) ++length;
  if (length != 4) return EFI_INVALID_PARAMETER;

  const UINT8* found = nullptr;
  EFI_STATUS status = signature_is(reinterpret_cast<const UINT8*>(signature), "DSDT")
                          ? find_dsdt(&found)
                          : find_in_xsdt(signature, &found);
  if (EFI_ERROR(status)) return status;

  // The table is handed out even when its checksum turns out wrong.
  *table = const_cast<UINT8*>(found);
  UINT32 table_length = read32(found + header_length_offset);
  if (table_length != 0 && !sums_to_zero(found, table_length)) {
    log_error(W("Invalid checksum for %c%c%c%c table\n"), static_cast<UINTN>(signature[0]),
              static_cast<UINTN>(signature[1]), static_cast<UINTN>(signature[2]),
              static_cast<UINTN>(signature[3]));
    return EFI_CRC_ERROR;
  }
  return EFI_SUCCESS;
}

void acpi_forget() { remembered_facp = nullptr; }

}  // namespace tessaro
