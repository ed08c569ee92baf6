// The machine's ACPI tables: a root pointer (RSDP, revision 2), an XSDT listing the fixed
// description table (FACP) and a boot error record table (BERT), a DSDT reached through
// the FACP, and the boot error region the BERT describes (one generic error status block
// with one fatal error entry). The FACP carries the OEM identity "ZEPRA " / "EDK2    " of
// the platform the loader knows. Everything lies in guest memory below 4 GiB with correct
// checksums; installed as the ACPI 2.0 entry of the configuration table.
#pragma once

#include <cstdint>

#include "efi/efi.h"

namespace machine {

void acpi_install(EFI_SYSTEM_TABLE* system_table);
void acpi_uninstall(EFI_SYSTEM_TABLE* system_table);

// The root pointer of the tables, built on first use and kept for the life of the program
// (null when guest memory for them cannot be had). Tests read the layout through it.
const uint8_t* acpi_root_pointer();

// The boot error region's bytes (what follows "BERR" in a dump) and their count.
constexpr uint32_t BOOT_ERROR_REGION_LENGTH = 140;

}  // namespace machine
