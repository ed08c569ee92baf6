// Sparse image decoding: an image in the sparse format is written onto the current
// partition of the flash writer (flash.h) chunk by chunk through flash_write, flash_fill
// and flash_skip.
#pragma once

#include "efi/efi.h"

// Whether the data starts with a valid sparse file header.
bool sparse_is_valid(const void* data, UINTN size);

// Decodes onto the current partition, whose offset has been set to the partition start.
EFI_STATUS sparse_flash(void* data, UINTN size);
