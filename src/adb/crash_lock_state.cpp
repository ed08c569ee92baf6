// The lock state in crash mode. Crash mode does not set the loader's RPMB key up (that
// may program the key or clear flags on the store), so the record would read as
// unreadable, that is locked, on every device. Here the key is only looked for: each
// candidate is tried with an authenticated counter read, which writes nothing; the state
// is then read once (and stays cached) and every key leaves memory.
#include "adb/services.h"
#include "libvantorel/rpmb/rpmb_private.h"
#include "libvantorel/security.h"

// The store the loader chose (records.cpp).
const secure_store_ops* secure_store_chosen();

void adb_read_lock_state_and_wipe_keys() {
  const secure_store_ops* store = secure_store_chosen();
  UINT8* keys = nullptr;
  UINT8 count = 0;
  if (store && !EFI_ERROR(get_rpmb_derived_key(&keys, &count))) {
    for (UINT8 i = 0; i < count; ++i) {
      INT32 result = RPMB_RES_OK;
      if (EFI_ERROR(store->read_counter(keys + i * RPMB_KEY_SIZE, &result))) continue;
      CopyMem(rpmb_current_key(), keys + i * RPMB_KEY_SIZE, RPMB_KEY_SIZE);
      break;
    }
  }
  refresh_current_state();
  rpmb_keys_wipe();
}
