// ACPI table lookup through the configuration table (the walk of efi/acpi.h): the XSDT's
// entries are searched by signature; the DSDT is reached through the fixed description
// table (FACP) of a known platform. Reports go to the runtime console: the layer lies
// beneath the loader and does not write into the loader's log.
#include "efi/acpi.h"
#include "runtime/runtime.h"
#include "tessaro/core.h"

namespace tessaro {
namespace {

constexpr UINTN FACP_REVISION_OFFSET = 8;
constexpr UINTN FACP_OEM_ID_OFFSET = 10;
constexpr UINTN FACP_OEM_TABLE_ID_OFFSET = 16;
constexpr UINT8 FACP_MAX_REVISION = 5;

// The fixed description table found by an earlier DSDT lookup.
const UINT8* remembered_facp;

// A table listed in the XSDT (or the XSDT itself).
EFI_STATUS find_listed(const char* signature, const UINT8** table) {
  EFI_STATUS status = acpi::find_table(system_table(), signature, table);
  if (status == EFI_CRC_ERROR) rt::console_printf("Invalid checksum for XSDT table\n");
  return status;
}

bool facp_is_known(const UINT8* facp) {
  byte_view view = acpi::table_view(facp);
  return memcmp(facp + FACP_OEM_ID_OFFSET, "ZEPRA ", 6) == 0 &&
         memcmp(facp + FACP_OEM_TABLE_ID_OFFSET, "EDK2    ", 8) == 0 &&
         facp[FACP_REVISION_OFFSET] <= FACP_MAX_REVISION && view.holds(acpi::FACP_DSDT_OFFSET, 4);
}

EFI_STATUS find_dsdt(const UINT8** table) {
  if (!remembered_facp) {
    const UINT8* facp = nullptr;
    EFI_STATUS status = find_listed("FACP", &facp);
    if (EFI_ERROR(status)) return status;
    remembered_facp = facp;
  }
  const UINT8* dsdt = nullptr;
  if (facp_is_known(remembered_facp)) dsdt = acpi::at(acpi::facp_dsdt(remembered_facp));
  if (!dsdt) {
    rt::console_printf("Failed to match a supported ACPI table entry\n");
    return EFI_NOT_FOUND;
  }
  *table = dsdt;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS acpi_get_table(const char* signature, void** table) {
  if (!acpi::is_signature(signature) || !table) return EFI_INVALID_PARAMETER;

  const UINT8* found = nullptr;
  EFI_STATUS status = acpi::has_signature(reinterpret_cast<const UINT8*>(signature), "DSDT")
                          ? find_dsdt(&found)
                          : find_listed(signature, &found);
  if (EFI_ERROR(status)) return status;

  // The table is handed out even when its checksum turns out wrong.
  *table = const_cast<UINT8*>(found);
  if (!acpi::checksum_ok(found)) {
    rt::console_printf("Invalid checksum for %c%c%c%c table\n", signature[0], signature[1],
                       signature[2], signature[3]);
    return EFI_CRC_ERROR;
  }
  return EFI_SUCCESS;
}

void acpi_forget() { remembered_facp = nullptr; }

}  // namespace tessaro
