// Device state: the lock state kept in secure storage, the verified-boot state names, the
// platform secure-boot flag, the end-of-manufacturing flag of the platform's life-cycle
// service, and the import of the host firmware's device-security-information block.
#pragma once

#include "efi/efi.h"
#include "efi/protocols.h"

// Lock states.
constexpr INT32 LOCK_STATE_UNKNOWN = -1;  // not read yet
constexpr INT32 LOCKED = 0;
constexpr INT32 UNLOCKED = 1;

// Boot states.
constexpr UINT8 BOOT_STATE_GREEN = 0;
constexpr UINT8 BOOT_STATE_YELLOW = 1;
constexpr UINT8 BOOT_STATE_ORANGE = 2;
constexpr UINT8 BOOT_STATE_RED = 3;

// The lock state, read from secure storage once and then cached. No record means
// unlocked and provisioning (unless the life-cycle service reports a real error, which
// means locked); an unreadable record means locked.
INT32 get_current_state();
// Records LOCKED or UNLOCKED in secure storage and caches it. EFI_INVALID_PARAMETER for
// any other value (the cache is left alone); otherwise the store's status.
EFI_STATUS set_current_state(INT32 state);
// Forgets the cached state and reads it again.
void refresh_current_state();
bool device_is_unlocked();
bool device_is_locked();
// True when no lock state was ever recorded (the device is being provisioned).
bool device_is_provisioning();
// "unknown", "locked" or "unlocked".
const char* get_current_state_string();

// Deletes "OEMLock" under fastboot_guid (absent counts as success).
EFI_STATUS delete_oem_lock_variable();

// "green", "yellow", "orange", "red", or "unknown" above 3.
const CHAR16* boot_state_to_string(UINT8 boot_state);

// Writes "SecureBoot" (one byte, volatile, boot services only).
EFI_STATUS set_platform_secure_boot(UINT8 value);
// True when "SecureBoot" reads 1.
bool is_platform_secure_boot_enabled();

// The platform's life-cycle service (efi/protocols.h).
extern EFI_GUID life_cycle_protocol_guid;

// *end_of_manufacturing = the life cycle is at end of manufacturing. The lookup's status
// when the platform has no life-cycle service, EFI_INCOMPATIBLE_VERSION for another
// revision, or the service's failure.
EFI_STATUS get_life_cycle_state(bool* end_of_manufacturing);
// True when the device is at end of manufacturing and secure boot is on.
bool is_eom_and_secureboot_enabled();

// The host firmware's device-security-information block: its layout is in efi/protocols.h.
// The fixed byte written over the first candidate key before it is handed to the RPMB
// layer: the build setting VANTOREL_RPMB_KEY_FILL.
#ifndef VANTOREL_RPMB_KEY_FILL
#error "VANTOREL_RPMB_KEY_FILL (the RPMB key fill byte) must come from the build"
#endif
static_assert(VANTOREL_RPMB_KEY_FILL >= 0 && VANTOREL_RPMB_KEY_FILL <= 0xFF,
              "VANTOREL_RPMB_KEY_FILL is one byte");
constexpr UINT8 DEVICE_SEC_INFO_KEY_FILL = VANTOREL_RPMB_KEY_FILL;

// Takes the candidate keys out of the block at address (clearing them there) and hands
// the RPMB layer its candidate list. EFI_INVALID_PARAMETER for no address or a block of
// the wrong size; otherwise the key store's status.
EFI_STATUS import_device_security_info(UINTN address);

// Where no host firmware handed over device security information (generic UEFI firmware
// starts the loader with nothing), the simulated store in "teedata" (store_is_teedata)
// gets the one key that an import gives: the key of a store that lives on the disk
// protects nothing beyond that disk. EFI_UNSUPPORTED for another store, EFI_ALREADY_STARTED
// when keys were handed over, otherwise the key store's status.
EFI_STATUS provide_simulated_store_key(bool store_is_teedata);

// Where the lock state is recorded: the secure store's state operations
// (lock_record.cpp). A program that keeps the state elsewhere links its own table.
struct lock_record_ops {
  EFI_STATUS (*get_state)(UINT8* state);
  EFI_STATUS (*put_state)(UINT8 state);
  // Whether a put could be written now, without writing anything.
  EFI_STATUS (*check_writable)();
};
extern const lock_record_ops LOCK_RECORD_STORE;

// Proves that the lock record can be written now (the store is there and its key is in
// use), writing nothing; the store's failure otherwise.
EFI_STATUS check_lock_state_writable();

// The module's exit: forgets the cached lock state and the provisioning flag, so that the
// next query reads the record again.
void security_exit();
