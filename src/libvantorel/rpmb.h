// Secure storage: the RPMB (or its simulation in "teedata") holding the device state byte
// and the rollback indexes, and the candidate keys from which the loader's RPMB key is
// chosen.
#pragma once

#include "efi/efi.h"

// Chooses and opens the backing store (physical RPMB or simulated) for the boot storage.
// Returns the opening status; start-up ignores it.
EFI_STATUS secure_store_select();

// Chooses the loader's RPMB key among the candidate keys (programming it on a blank
// device). Not run in crash mode.
EFI_STATUS secure_store_key_setup();

// The device state byte (bit 0: unlocked). EFI_NOT_FOUND when no state was ever recorded.
EFI_STATUS secure_store_get_state(UINT8* state);
EFI_STATUS secure_store_put_state(UINT8 state);

// Rollback index i of verified boot.
EFI_STATUS secure_store_get_rollback(UINTN index, UINT64* value);
EFI_STATUS secure_store_put_rollback(UINTN index, UINT64 value);

// Keeps a copy of count 32-byte candidate keys from list (length bytes), freeing an
// earlier list. EFI_INVALID_PARAMETER for a null list, a count above 10 or a length below
// count x 32; EFI_OUT_OF_RESOURCES when the copy cannot be allocated.
EFI_STATUS rpmb_derived_keys_store(const void* list, UINTN length, UINT8 count);
// The candidate keys (count x 32 bytes, owned by the store); EFI_NOT_FOUND when none.
EFI_STATUS get_rpmb_derived_key(UINT8** keys, UINT8* count);
// Zeroes and frees the candidate list and zeroes the current key.
void rpmb_keys_wipe();
