// ACPI tables in the hosted build: the environment layer's lookup by signature.
#include "adb/services.h"
#include "tessaro/tessaro.h"

EFI_STATUS adb_acpi_table(const char* signature, void** table) {
  return tessaro::acpi_get_table(signature, table);
}
