// RPMB keys: the candidate list handed over by the device-security import, the loader's
// current key, and choosing (or programming) the current key among the candidates.
#include "libvantorel/log.h"
#include "libvantorel/rpmb/rpmb_private.h"
#include "libvantorel/storage.h"

namespace {

// Where setup clears the simulated key: the "key_sim" marker and the key.
constexpr UINTN SIM_KEY_CLEAR_SIZE = SIM_KEY_MAGIC_SIZE + RPMB_KEY_SIZE;  // 39

}  // namespace

UINT8* rpmb_current_key() { return secure_store.current_key; }

EFI_STATUS rpmb_derived_keys_store(const void* list, UINTN length, UINT8 count) {
  if (!list || count > RPMB_MAX_DERIVED_KEYS || length < count * RPMB_KEY_SIZE)
    return EFI_INVALID_PARAMETER;
  if (secure_store.derived_keys) {
    SetMem(secure_store.derived_keys, secure_store.derived_key_count * RPMB_KEY_SIZE, 0);
    FreePool(secure_store.derived_keys);
    secure_store.derived_keys = nullptr;
    secure_store.derived_key_count = 0;
  }
  UINTN bytes = count * RPMB_KEY_SIZE;
  UINT8* copy = static_cast<UINT8*>(AllocatePool(bytes ? bytes : 1));
  if (!copy) {
    log_error(W("Allocate pool error: %r\n"), EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(copy, const_cast<void*>(list), bytes);
  secure_store.derived_keys = copy;
  secure_store.derived_key_count = count;
  return EFI_SUCCESS;
}

EFI_STATUS get_rpmb_derived_key(UINT8** keys, UINT8* count) {
  if (!keys || !count) return EFI_INVALID_PARAMETER;
  if (!secure_store.derived_keys) return EFI_NOT_FOUND;
  *keys = secure_store.derived_keys;
  *count = secure_store.derived_key_count;
  return EFI_SUCCESS;
}

void rpmb_keys_wipe() {
  if (secure_store.derived_keys) {
    SetMem(secure_store.derived_keys, secure_store.derived_key_count * RPMB_KEY_SIZE, 0);
    FreePool(secure_store.derived_keys);
  }
  secure_store.derived_keys = nullptr;
  secure_store.derived_key_count = 0;
  SetMem(secure_store.current_key, sizeof(secure_store.current_key), 0);
}

EFI_STATUS secure_store_key_setup() {
  const secure_store_ops* store = secure_store_chosen();
  if (!store) return EFI_NOT_READY;

  if (storage_is_virtual_media() || rpmb_production_state()) {
    UINT8 zeros[SIM_KEY_CLEAR_SIZE];
    SetMem(zeros, sizeof(zeros), 0);
    EFI_STATUS status = teedata_write(0, zeros, sizeof(zeros));
    // Without "teedata" (a wiped disk, a table without it) there is no simulated key to
    // clear; the physical key must still be found, or the lock record could not be read
    // and the device could never be repaired.
    if (status == EFI_NOT_FOUND) {
      log_printf(W("No teedata partition, no simulated key to clear\n"));
    } else if (EFI_ERROR(status)) {
      log_error(W("Clear teedata flag failed: %r\n"), status);
      return status;
    }
  }

  UINT8* keys = nullptr;
  UINT8 count = 0;
  EFI_STATUS status = get_rpmb_derived_key(&keys, &count);
  if (EFI_ERROR(status)) {
    log_error(W("get_rpmb_derived_key failed: %r\n"), status);
    return EFI_NOT_FOUND;
  }

  UINT8 candidate[RPMB_KEY_SIZE];
  // An empty list leaves the loader without a key: that is a failure, not a success.
  status = count ? EFI_SUCCESS : EFI_NOT_FOUND;
  for (UINT8 i = 0; i < count; i++) {
    CopyMem(candidate, keys + i * RPMB_KEY_SIZE, RPMB_KEY_SIZE);
    INT32 result = RPMB_RES_OK;
    status = store->read_counter(candidate, &result);
    if (EFI_ERROR(status) && result == RPMB_RES_AUTH_FAILURE) continue;
    if (EFI_ERROR(status) && result != RPMB_RES_NO_AUTH_KEY) {
      log_error(W("rpmb_read_counter unexpected error: %d.: %r\n"), result, status);
      SetMem(candidate, sizeof(candidate), 0);
      return status;
    }
    if (EFI_ERROR(status))
      log_printf(W("key is not programmed, use the first derived key.: %r\n"), status);
    if (store->key_programmed()) {
      CopyMem(secure_store.current_key, candidate, RPMB_KEY_SIZE);
    } else {
      status = store->program_key(candidate);
      if (EFI_ERROR(status)) {
        log_error(W("RPMB key program failed: %r\n"), status);
        SetMem(candidate, sizeof(candidate), 0);
        return status;
      }
    }
    SetMem(candidate, sizeof(candidate), 0);
    log_printf(W("Init RPMB key successfully\n"));
    return EFI_SUCCESS;
  }
  SetMem(candidate, sizeof(candidate), 0);
  log_error(W("All RPMB keys are not match!\n"));
  return status;
}
