// FIXME: stand-in until the RPMB frames, keys and secure-storage records arrive; that
// work replaces this file. Until then there is no secure store: every record operation
// answers EFI_NOT_FOUND (so the lock state reads as unlocked and provisioning). The
// candidate key list is kept as the real layer keeps it, because the device-security
// import hands its key over at start-up.
#include "libvantorel/log.h"
#include "libvantorel/rpmb.h"

namespace {

constexpr UINTN rpmb_key_size = 32;
constexpr UINT8 rpmb_max_derived_keys = 10;

UINT8* derived_keys;
UINT8 derived_key_count;

}  // namespace

EFI_STATUS secure_store_select() { return EFI_NOT_FOUND; }
EFI_STATUS secure_store_key_setup() { return EFI_NOT_FOUND; }
EFI_STATUS secure_store_get_state(UINT8*) { return EFI_NOT_FOUND; }
EFI_STATUS secure_store_put_state(UINT8) { return EFI_NOT_FOUND; }
EFI_STATUS secure_store_get_rollback(UINTN, UINT64*) { return EFI_NOT_FOUND; }
EFI_STATUS secure_store_put_rollback(UINTN, UINT64) { return EFI_NOT_FOUND; }

EFI_STATUS rpmb_derived_keys_store(const void* list, UINTN length, UINT8 count) {
  if (!list || count > rpmb_max_derived_keys || length < count * rpmb_key_size)
    return EFI_INVALID_PARAMETER;
  rpmb_keys_wipe();
  UINTN bytes = count * rpmb_key_size;
  UINT8* copy = static_cast<UINT8*>(AllocatePool(bytes ? bytes : 1));
  if (!copy) {
    log_error(W("Allocate pool error: %r\n"), EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(copy, list, bytes);
  derived_keys = copy;
  derived_key_count = count;
  return EFI_SUCCESS;
}

EFI_STATUS get_rpmb_derived_key(UINT8** keys, UINT8* count) {
  if (!keys || !count) return EFI_INVALID_PARAMETER;
  if (!derived_keys) return EFI_NOT_FOUND;
  *keys = derived_keys;
  *count = derived_key_count;
  return EFI_SUCCESS;
}

void rpmb_keys_wipe() {
  if (derived_keys) {
    SetMem(derived_keys, derived_key_count * rpmb_key_size, 0);
    FreePool(derived_keys);
  }
  derived_keys = nullptr;
  derived_key_count = 0;
}
