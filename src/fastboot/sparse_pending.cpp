// FIXME: stand-in until the sparse decoder lands; every image is taken as raw data.
#include "fastboot/sparse.h"

bool sparse_is_valid(const void*, UINTN) { return false; }

EFI_STATUS sparse_flash(void*, UINTN) { return EFI_UNSUPPORTED; }
