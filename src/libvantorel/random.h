// Random bytes from the processor (RDRAND), for RPMB nonces and garbage fills.
#pragma once

#include "efi/efi.h"

// Fills size bytes at buffer, 4 bytes per RDRAND draw (the last draw may be cut).
// EFI_INVALID_PARAMETER for a null buffer with a non-zero size; EFI_UNSUPPORTED when the
// processor lacks RDRAND or a draw fails (the buffer may then be partly written).
EFI_STATUS generate_random_numbers(void* buffer, UINTN size);
