// ACPI tables for the dumps, in both builds: the walk of efi/acpi.h over the system
// table's configuration table. The DSDT is the one the fixed description table (FACP)
// points at, through its 64-bit field when the table has one that is set.
#include "adb/services.h"
#include "efi/acpi.h"

EFI_STATUS adb_acpi_table(const char* signature, void** table) {
  if (!acpi::is_signature(signature) || !table) return EFI_INVALID_PARAMETER;

  const UINT8* found = nullptr;
  if (acpi::has_signature(reinterpret_cast<const UINT8*>(signature), "DSDT")) {
    const UINT8* facp = nullptr;
    EFI_STATUS status = acpi::find_table(ST, "FACP", &facp);
    if (EFI_ERROR(status)) return status;
    UINT64 address = acpi::facp_x_dsdt(facp);
    if (!address) address = acpi::facp_dsdt(facp);
    if (!address) return EFI_NOT_FOUND;
    found = acpi::at(address);
  } else {
    EFI_STATUS status = acpi::find_table(ST, signature, &found);
    if (EFI_ERROR(status)) return status;
  }
  *table = const_cast<UINT8*>(found);
  return acpi::checksum_ok(found) ? EFI_SUCCESS : EFI_CRC_ERROR;
}
