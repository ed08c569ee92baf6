// The lock-record table of the programs that link this seam: it forwards to the table a
// test chose with use_lock_record, or to the secure store.
#include "unit/seams/lock_record.h"

#include "libvantorel/rpmb.h"

namespace {

const lock_record_ops* chosen;

EFI_STATUS get_state(UINT8* state) {
  return chosen ? chosen->get_state(state) : secure_store_get_state(state);
}
EFI_STATUS put_state(UINT8 state) {
  return chosen ? chosen->put_state(state) : secure_store_put_state(state);
}
EFI_STATUS check_writable() {
  return chosen ? chosen->check_writable() : secure_store_check_writable();
}

}  // namespace

const lock_record_ops LOCK_RECORD_STORE = {get_state, put_state, check_writable};

void use_lock_record(const lock_record_ops* ops) {
  chosen = ops;
  security_exit();
}
