// The lock record of the programs that choose it per test: a table of their own, or the
// secure store's (the default).
#pragma once

#include "libvantorel/security.h"

// Puts ops in place of the secure store's record (null: the secure store again) and
// forgets the cached lock state, so that the next query reads the chosen record.
void use_lock_record(const lock_record_ops* ops);
