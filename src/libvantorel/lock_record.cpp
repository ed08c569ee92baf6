// Where the lock state is kept: the secure store's state record. Alone in its file, so
// that a program that keeps the state elsewhere can link its own table instead.
#include "libvantorel/rpmb.h"
#include "libvantorel/security.h"

const lock_record_ops LOCK_RECORD_STORE = {secure_store_get_state, secure_store_put_state,
                                           secure_store_check_writable};
