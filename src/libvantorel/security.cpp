// Lock state, boot-state names, secure boot, life cycle, device security information.
#include "libvantorel/security.h"

#include "libvantorel/log.h"
#include "libvantorel/rpmb.h"
#include "libvantorel/text.h"
#include "libvantorel/vars.h"

// Decides whether the device counts as locked, and answers related questions about secure boot,
// the life cycle and the key material passed in at boot. The lock state is read once from
// LOCK_RECORD_STORE into lock_cache; the query functions go through get_current_state, which fills
// the cache on first use. set_current_state writes the store first and the cache second, and
// refresh_current_state reads the store again without letting a locked device become unlocked. The
// last two functions feed keys to rpmb_derived_keys_store.
EFI_GUID life_cycle_protocol_guid = LIFE_CYCLE_PROTOCOL_GUID;

namespace {

EFI_GUID global_variable_guid = EFI_GLOBAL_VARIABLE;

// The module's state: the lock state as last read or set (LOCK_STATE_UNKNOWN until the
// record is read), and whether the device is provisioning (no record yet).
struct security_state {
  INT32 state;
  bool provisioning;
};
security_state lock_cache = {LOCK_STATE_UNKNOWN, false};

// Indexed by state + 1, so the order is tied to the values of the lock state constants.
const char* const STATE_STRINGS[] = {"unknown", "locked", "unlocked"};
const CHAR16* const BOOT_STATE_NAMES[] = {W("green"), W("yellow"), W("orange"), W("red")};

constexpr UINT8 STATE_UNLOCKED_BIT = 0x01;

// Reads the first byte of "SecureBoot".
EFI_STATUS read_secure_boot(UINT8* value) {
  UINTN size = 0;
  void* read = nullptr;
  EFI_STATUS status =
      get_efi_variable(&global_variable_guid, W("SecureBoot"), &size, &read, nullptr);
  if (EFI_ERROR(status)) return status;
  pool_ptr<UINT8> data(static_cast<UINT8*>(read));
  // An empty variable is reported like a missing one, so *value is set only from a byte that was
  // really read.
  if (!data || size == 0) return EFI_NOT_FOUND;
  *value = data[0];
  return EFI_SUCCESS;
}

}  // namespace

// Forgets the cached answer, so the next query reads the store again.
void security_exit() { lock_cache = {LOCK_STATE_UNKNOWN, false}; }

// Returns the cached state or settles it from the store: a record decides by its lowest bit, a
// read error means locked, and a missing record depends on the life-cycle service. Each path
// leaves the cache at LOCKED or UNLOCKED, so a failed read is not retried until the cache is
// reset.
INT32 get_current_state() {
  if (lock_cache.state != LOCK_STATE_UNKNOWN) return lock_cache.state;

  UINT8 stored = 0;
  EFI_STATUS status = LOCK_RECORD_STORE.get_state(&stored);
  if (status == EFI_NOT_FOUND) {
    // Nothing recorded: a device being provisioned, unless the platform's life-cycle
    // service fails for a reason other than being absent.
    lock_cache.state = LOCKED;
    lock_cache.provisioning = false;
    bool eom = false;
    status = get_life_cycle_state(&eom);
    // Only the status counts here, not eom: a working service and an absent one both lead to the
    // provisioning state.
    if (!EFI_ERROR(status) || status == EFI_NOT_FOUND) {
      lock_cache.state = UNLOCKED;
      lock_cache.provisioning = true;
    }
    return lock_cache.state;
  }
  if (EFI_ERROR(status)) {
    lock_cache.state = LOCKED;
    log_error(W("Couldn't read %s, assuming locked\n"), W("OEMLock"));
    return lock_cache.state;
  }
  // Just bit 0 is tested, so a stored 0x01 reads as unlocked and 0x00 as locked.
  lock_cache.state = (stored & STATE_UNLOCKED_BIT) ? UNLOCKED : LOCKED;
  return lock_cache.state;
}

EFI_STATUS set_current_state(INT32 state) {
  if (state != LOCKED && state != UNLOCKED) return EFI_INVALID_PARAMETER;
  // The store is written before the cache. If that fails, the cached state stays as it was and
  // does not claim a change that was not recorded.
  EFI_STATUS status = LOCK_RECORD_STORE.put_state(state == UNLOCKED ? 1 : 0);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to set %s variable: %r\n"), W("OEMLock"), status);
    return status;
  }
  lock_cache.state = state;
  return EFI_SUCCESS;
}

EFI_STATUS check_lock_state_writable() { return LOCK_RECORD_STORE.check_writable(); }

void refresh_current_state() {
  // The old state has to be saved before the cache is reset, because the reset is what forces
  // get_current_state to read the store. If nothing was cached before, the new reading stands as
  // it is.
  INT32 before = lock_cache.state;
  lock_cache.state = LOCK_STATE_UNKNOWN;
  get_current_state();
  // Re-reading (after a change of the boot storage, say) never opens a locked device: only
  // a state change, with its wipe, unlocks. A store that holds another state or none is
  // not a way around the lock.
  if (before == LOCKED && lock_cache.state != LOCKED) {
    log_error(W("The lock state now reads %a; the device stays locked\n"),
              lock_cache.provisioning ? "unrecorded" : "unlocked");
    lock_cache.state = LOCKED;
    lock_cache.provisioning = false;
  }
}

bool device_is_unlocked() { return get_current_state() == UNLOCKED; }

bool device_is_locked() { return get_current_state() == LOCKED; }

bool device_is_provisioning() {
  // Called for its side effect: provisioning is only meaningful once the state has been settled.
  get_current_state();
  return lock_cache.provisioning;
}

const char* get_current_state_string() {
  INT32 state = get_current_state();
  // Guards the table lookup below. The shift by one maps LOCK_STATE_UNKNOWN to entry 0, LOCKED to
  // entry 1 and UNLOCKED to entry 2.
  if (state < LOCK_STATE_UNKNOWN || state > UNLOCKED) return STATE_STRINGS[0];
  return STATE_STRINGS[state + 1];
}

EFI_STATUS delete_oem_lock_variable() { return del_efi_variable(&fastboot_guid, W("OEMLock")); }

const CHAR16* boot_state_to_string(UINT8 boot_state) {
  // BOOT_STATE_RED is the last index of the name table, so a larger value would read past its end.
  if (boot_state > BOOT_STATE_RED) return W("unknown");
  return BOOT_STATE_NAMES[boot_state];
}

EFI_STATUS set_platform_secure_boot(UINT8 value) {
  return set_efi_variable(&global_variable_guid, W("SecureBoot"), sizeof(value), &value, FALSE,
                          FALSE);
}

// True only for a stored value of exactly 1; a variable that cannot be read counts as disabled.
bool is_platform_secure_boot_enabled() {
  UINT8 value = 0;
  EFI_STATUS status = read_secure_boot(&value);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get secure boot var: %r\n"), status);
    return false;
  }
  return value == 1;
}

EFI_STATUS get_life_cycle_state(bool* end_of_manufacturing) {
  if (!end_of_manufacturing) return EFI_INVALID_PARAMETER;
  void* found = nullptr;
  EFI_STATUS status = LibLocateProtocol(&life_cycle_protocol_guid, &found);
  if (EFI_ERROR(status)) return status;
  // A lookup that succeeds without an interface means there is none.
  if (!found) return EFI_NOT_FOUND;
  auto* life_cycle = static_cast<life_cycle_interface*>(found);
  // The revision is compared before GetLifeCycleState is called, since another revision may lay
  // out the interface differently.
  if (life_cycle->Revision != LIFE_CYCLE_PROTOCOL_REVISION) return EFI_INCOMPATIBLE_VERSION;
  UINT32 state = 0;
  status = life_cycle->GetLifeCycleState(life_cycle, &state);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get life cycle state: %r\n"), status);
    return status;
  }
  *end_of_manufacturing = state == LIFE_CYCLE_END_OF_MANUFACTURING;
  return EFI_SUCCESS;
}

// Both conditions have to be confirmed. If either query fails the answer is false, so callers
// cannot tell a failure from a plain no.
bool is_eom_and_secureboot_enabled() {
  bool eom = false;
  EFI_STATUS status = get_life_cycle_state(&eom);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get eom var: %r\n"), status);
    return false;
  }
  UINT8 secure_boot = 0;
  status = read_secure_boot(&secure_boot);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get secure boot var: %r\n"), status);
    return false;
  }
  return eom && secure_boot == 1;
}

// address has to point to readable and writable memory of DEVICE_SEC_INFO_SIZE bytes, because key
// entries are cleared in place. The block starts with its own size, which must match exactly
// before any entry is touched.
EFI_STATUS import_device_security_info(UINTN address) {
  if (!address) return EFI_INVALID_PARAMETER;
  auto* block = reinterpret_cast<UINT8*>(address);
  UINT32 size = 0;
  CopyMem(&size, block, sizeof(size));
  if (size != DEVICE_SEC_INFO_SIZE) {
    log_error(W("size of device_sec_info_t is not matching : %r\n"), EFI_SUCCESS);
    return EFI_INVALID_PARAMETER;
  }

  // Proves at compile time that the last key entry ends inside the block, so the loop below needs
  // no bounds check of its own.
  static_assert(DEVICE_SEC_INFO_KEYS_OFFSET +
                    (DEVICE_SEC_INFO_MAX_KEYS - 1) * DEVICE_SEC_INFO_KEY_STRIDE +
                    DEVICE_SEC_INFO_KEY_SIZE <=
                DEVICE_SEC_INFO_SIZE);
  UINT8 keys[DEVICE_SEC_INFO_MAX_KEYS][DEVICE_SEC_INFO_KEY_SIZE];
  SetMem(keys, sizeof(keys), 0);
  for (UINTN i = 0; i < DEVICE_SEC_INFO_MAX_KEYS; i++) {
    UINT8* entry = block + DEVICE_SEC_INFO_KEYS_OFFSET + i * DEVICE_SEC_INFO_KEY_STRIDE;
    bool all_zero = true;
    for (UINTN b = 0; b < DEVICE_SEC_INFO_KEY_SIZE; b++) {
      if (entry[b]) {
        all_zero = false;
        break;
      }
    }
    // The first all-zero entry ends the list: if entry 2 is zero, entries 0 and 1 are taken and
    // the rest is not looked at.
    if (all_zero) break;
    CopyMem(keys[i], entry, DEVICE_SEC_INFO_KEY_SIZE);
    // The key is wiped from the block once copied, so it does not stay behind in the memory it was
    // handed over in.
    SetMem(entry, DEVICE_SEC_INFO_KEY_SIZE, 0);
  }

  SetMem(keys[0], DEVICE_SEC_INFO_KEY_SIZE, DEVICE_SEC_INFO_KEY_FILL);
  EFI_STATUS status = rpmb_derived_keys_store(keys, sizeof(keys), 1);
  // The keys are secrets: leave no copy on the stack.
  SetMem(keys, sizeof(keys), 0);
  if (EFI_ERROR(status)) log_error(W("Failed to generate the rpmb key: %r\n"), status);
  return status;
}

EFI_STATUS provide_simulated_store_key(bool store_is_teedata) {
  // Refused for a store other than the simulated one.
  if (!store_is_teedata) return EFI_UNSUPPORTED;
  UINT8* present = nullptr;
  UINT8 count = 0;
  // Goes on only when the lookup says there is no key. Any other status, an error included, ends
  // here, so an existing key is not replaced.
  if (get_rpmb_derived_key(&present, &count) != EFI_NOT_FOUND) return EFI_ALREADY_STARTED;
  UINT8 key[DEVICE_SEC_INFO_KEY_SIZE];
  SetMem(key, sizeof(key), DEVICE_SEC_INFO_KEY_FILL);
  EFI_STATUS status = rpmb_derived_keys_store(key, sizeof(key), 1);
  // The local copy is cleared before the status is examined, so it goes on failure as well.
  SetMem(key, sizeof(key), 0);
  if (EFI_ERROR(status)) log_error(W("Failed to generate the rpmb key: %r\n"), status);
  return status;
}
