// Flashing lock and unlock: the flashing command list, the lock-state change with its
// user-data wipe, and the unlock ability kept in the last byte of "persistent".
#include "fastboot/flashing.h"

#include "fastboot/fastboot.h"
#include "fastboot/flash.h"
#include "fastboot/info.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/rpmb.h"
#include "libvantorel/security.h"
#include "libvantorel/vars.h"

namespace {

// The module's state: the flashing list, built by fastboot_flashing_init and freed by
// fastboot_flashing_free.
struct flashing_state {
  cmdlist_t commands;
};
flashing_state flashing;

// The label of the user-data partition. The lookup falls back from "userdata" to "data",
// so a disk that names it either way is wiped.
const CHAR16* const USERDATA_LABEL = W("userdata");

// The last byte of "persistent" that allows unlocking.
constexpr UINT8 PERSISTENT_UNLOCK_ALLOWED = 1;

// Whether the device class permits unlocking: a platform hook; this build permits it.
bool device_class_permits_unlock() { return true; }

// The info lines that describe an unlock ability, the first of them the main text.
struct ability_text {
  const char* lines[3];
  UINTN count;
};
const ability_text ABILITY_TEXTS[] = {
    {{"The device can be unlocked.", nullptr, nullptr}, 1},
    {{"Unlock is disabled.", "To enable it, go in the Android Developer Options menu",
      "and activate 'Enable OEM Unlock'."},
     3},
    {{"The device class does not permit to unlock it.", nullptr, nullptr}, 1},
};

const ability_text& text_of_ability(UINT8 ability) {
  if (ability > UNLOCK_ABILITY_CLASS_REFUSES) ability = UNLOCK_ABILITY_DISABLED;
  return ABILITY_TEXTS[ability];
}

void answer_already_in_state() {
  log_error(W("Device is already in the required state.\n"));
  fastboot_okay("");
}

// Refuses an unlock that the ability forbids: the hints as info lines, then the ability's
// main text as the failure.
void refuse_unlock(UINT8 ability) {
  const ability_text& text = text_of_ability(ability);
  log_error(W("Unlocking refused: %a\n"), text.lines[0]);
  for (UINTN i = 1; i < text.count; i++) fastboot_info("%a", text.lines[i]);
  fastboot_fail("%a", text.lines[0]);
}

void cmd_lock(INTN, char**) {
  if (device_is_locked() && !device_is_provisioning()) {
    answer_already_in_state();
    return;
  }
  change_device_state(LOCKED, true);
}

void cmd_unlock(INTN, char**) {
  if (device_is_unlocked() && !device_is_provisioning()) {
    answer_already_in_state();
    return;
  }
  UINT8 ability = get_unlock_ability();
  if (ability != UNLOCK_ABILITY_ALLOWED) {
    // The ability is an access right: without the build setting that waives it, a
    // refusing ability stops the unlock.
    if (!FLASHING_UNLOCK_IGNORES_ABILITY) {
      refuse_unlock(ability);
      return;
    }
    fastboot_info("Unlock protection is set");
    fastboot_info("Unlocking anyway since this is not a User build");
  }
  change_device_state(UNLOCKED, true);
}

void cmd_get_unlock_ability(INTN, char**) {
  const ability_text& text = text_of_ability(get_unlock_ability());
  for (UINTN i = 0; i < text.count; i++) fastboot_info("%a", text.lines[i]);
  fastboot_okay("");
}

void cmd_flashing(INTN argc, char** argv) {
  if (argc < 2) {
    fastboot_fail("Invalid parameter");
    return;
  }
  fastboot_run_command_list(flashing.commands, argc - 1, argv + 1);
}

const fastboot_cmd FLASHING_COMMANDS[] = {
    {"lock", LOCKED, cmd_lock},
    {"unlock", LOCKED, cmd_unlock},
    {"get_unlock_ability", LOCKED, cmd_get_unlock_ability},
};
const fastboot_cmd FLASHING_COMMAND = {"flashing", LOCKED, cmd_flashing};

}  // namespace

EFI_STATUS publish_lock_vars() {
  EFI_STATUS status = fastboot_publish("secure", device_is_locked() ? "yes" : "no");
  if (EFI_ERROR(status)) return status;
  status = fastboot_publish("unlocked", device_is_unlocked() ? "yes" : "no");
  if (EFI_ERROR(status)) return status;
  return publish_device_info_vars();
}

EFI_STATUS fastboot_flashing_init() {
  EFI_STATUS status = publish_lock_vars();
  if (EFI_ERROR(status)) return status;
  for (const fastboot_cmd& cmd : FLASHING_COMMANDS) {
    status = fastboot_register_command(&flashing.commands, &cmd);
    if (EFI_ERROR(status)) return status;
  }
  return fastboot_register_command(fastboot_main_cmdlist(), &FLASHING_COMMAND);
}

void fastboot_flashing_free() { fastboot_free_command_list(&flashing.commands); }

EFI_STATUS change_device_state(INT32 new_state, bool interactive) {
  if (new_state != LOCKED && new_state != UNLOCKED) return EFI_INVALID_PARAMETER;

  // The new state must be recordable before any data goes: a wipe that the state change
  // cannot follow loses the data for nothing.
  EFI_STATUS ready = check_lock_state_writable();
  if (EFI_ERROR(ready)) {
    const CHAR16* store = secure_store_name();
    log_error(W("The lock state cannot be written to %s: %r\n"), store, ready);
    if (interactive) fastboot_fail("Cannot write lock state to %s: %r", store, ready);
    return ready;
  }

  if (!device_is_provisioning()) {
    log_line(W("Erasing userdata..."));
    EFI_STATUS status = erase_partition_by_label(USERDATA_LABEL);
    if (status == EFI_NOT_FOUND) {
      log_line(W("No userdata partition to erase."));
    } else if (EFI_ERROR(status)) {
      if (interactive) fastboot_fail("Failed to wipe data.");
      return status;
    } else {
      log_line(W("Erase done."));
    }
  }

  EFI_STATUS status = set_current_state(new_state);
  if (EFI_ERROR(status)) {
    if (interactive) fastboot_fail("Failed to change the device state");
    return status;
  }

  status = publish_lock_vars();
  if (EFI_ERROR(status)) {
    if (interactive) fastboot_fail("Failed to publish OEM variables");
    return status;
  }

  if (interactive) fastboot_okay("");
  // The saved log may tell of the data that was just wiped; it goes with it.
  del_efi_variable(&loader_guid, W("VantorelLogs"));
  return EFI_SUCCESS;
}

UINT8 get_unlock_ability() {
  if (device_is_provisioning()) return UNLOCK_ABILITY_ALLOWED;
  if (!device_class_permits_unlock()) return UNLOCK_ABILITY_CLASS_REFUSES;

  gpt_part_ref persistent{};
  // Without the partition there is no setting that could forbid unlocking.
  if (EFI_ERROR(gpt_lookup_partition(W("persistent"), &persistent, LU_USER)))
    return UNLOCK_ABILITY_ALLOWED;

  EFI_STATUS status = EFI_DEVICE_ERROR;
  UINT8 last = 0;
  if (persistent.dio && persistent.bio && persistent.bio->Media) {
    UINT64 block_size = persistent.bio->Media->BlockSize;
    UINT64 offset = (persistent.part.ending_lba + 1) * block_size - 1;
    status =
        persistent.dio->ReadDisk(persistent.dio, persistent.bio->Media->MediaId, offset, 1, &last);
  }
  if (EFI_ERROR(status)) {
    log_error(W("Couldn't read persistent partition: %r\n"), status);
    return UNLOCK_ABILITY_DISABLED;
  }
  return last == PERSISTENT_UNLOCK_ALLOWED ? UNLOCK_ABILITY_ALLOWED : UNLOCK_ABILITY_DISABLED;
}
