// Flashing lock and unlock: "flashing" in the main command list dispatches into the
// flashing list ("lock", "unlock", "get_unlock_ability").
#pragma once

#include "efi/efi.h"

// What get_unlock_ability answers.
constexpr UINT8 UNLOCK_ABILITY_ALLOWED = 0;        // the device can be unlocked
constexpr UINT8 UNLOCK_ABILITY_DISABLED = 1;       // the user setting forbids it, or is unreadable
constexpr UINT8 UNLOCK_ABILITY_CLASS_REFUSES = 2;  // the device class does not permit it

// The build setting VANTOREL_UNLOCK_IGNORES_ABILITY: when set, "flashing unlock" on a
// device whose unlock ability refuses only warns and unlocks anyway; by default it is
// refused.
#ifndef VANTOREL_UNLOCK_IGNORES_ABILITY
#define VANTOREL_UNLOCK_IGNORES_ABILITY 0
#endif
constexpr bool FLASHING_UNLOCK_IGNORES_ABILITY = VANTOREL_UNLOCK_IGNORES_ABILITY != 0;

// Publishes the lock variables and registers the flashing sub-commands, then "flashing"
// in the main list. The first failure is returned.
EFI_STATUS fastboot_flashing_init();
// Frees the flashing list.
void fastboot_flashing_free();
// Publishes "secure" and "unlocked" from the lock state, then the device-information
// variables. The first failure is returned.
EFI_STATUS publish_lock_vars();

// Changes the lock state to new_state (LOCKED or UNLOCKED): wipes the user data unless
// the device is provisioning, records the state, republishes the lock variables and drops
// the saved log. When interactive it answers the host itself. Returns the wipe's failure
// (the state is left as it was), the state write's or the publishing's failure, or
// EFI_SUCCESS.
EFI_STATUS change_device_state(INT32 new_state, bool interactive);

// The unlock ability: UNLOCK_ABILITY_ALLOWED on a provisioning device, or when the last
// byte of "persistent" is 1 or there is no such partition; UNLOCK_ABILITY_CLASS_REFUSES
// when the device class forbids unlocking; UNLOCK_ABILITY_DISABLED otherwise (another
// byte, or the byte cannot be read).
UINT8 get_unlock_ability();
