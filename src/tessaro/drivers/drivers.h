// The drivers of the environment layer's driver list, one folder each. Every init and
// exit takes the system table; a null one gives EFI_INVALID_PARAMETER unless a driver
// says otherwise.
#pragma once

#include "efi/efi.h"

namespace tessaro {

EFI_STATUS s8250mem32_init(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS lprtc_init(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS lprtc_exit(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS lpmemmap_init(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS lpmemmap_exit(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS storage_virtual_media_init(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS storage_virtual_media_exit(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS dw3_init(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS dw3_exit(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS cf9_init(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS cf9_exit(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS hfw_init(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS hfw_exit(EFI_SYSTEM_TABLE* system_table);

}  // namespace tessaro
