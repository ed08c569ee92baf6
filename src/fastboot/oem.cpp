// The OEM commands: "oem" of the main list dispatches the words after it into the OEM
// list, whose sub-commands reach the device's maintenance functions: settings kept in EFI
// variables, a generic EFI-variable setter, the whole-disk scrub, reboots, the firmware
// capsule request, the boot-storage choice, provisioning reset, file deletion on the ESP,
// partition hashes and the saved log.
#include "fastboot/oem.h"

#include "fastboot/commands.h"
#include "fastboot/fastboot.h"
#include "fastboot/flash.h"
#include "fastboot/flash_targets.h"
#include "fastboot/flashing.h"
#include "fastboot/hashes.h"
#include "fastboot/info.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/rpmb.h"
#include "libvantorel/security.h"
#include "libvantorel/slot.h"
#include "libvantorel/storage.h"
#include "libvantorel/targets.h"
#include "libvantorel/text.h"
#include "libvantorel/uefi_utils.h"
#include "libvantorel/vars.h"

namespace {

// The module's state: the OEM list, built by fastboot_oem_init and freed by
// fastboot_oem_free.
struct oem_state {
  cmdlist_t commands;
};
oem_state oem;

EFI_STATUS publish_oem_vars() {
  EFI_STATUS status = fastboot_publish("off-mode-charge", get_off_mode_charge() ? "1" : "0");
  if (EFI_ERROR(status)) return status;
  return publish_device_info_vars();
}

// ---- toggles ----

// "1" or "0" as the setting's value; false for anything else.
bool parse_toggle(const char* word, BOOLEAN* value) {
  if (stra_cmp(word, "1") == 0) {
    *value = TRUE;
    return true;
  }
  if (stra_cmp(word, "0") == 0) {
    *value = FALSE;
    return true;
  }
  return false;
}

void run_toggle(INTN argc, char** argv, EFI_STATUS (*setter)(BOOLEAN), bool republish) {
  if (argc != 2) {
    fastboot_fail("Invalid parameter");
    return;
  }
  BOOLEAN value = FALSE;
  if (!parse_toggle(argv[1], &value)) {
    fastboot_fail("Invalid value");
    log_error(W("Please specify 1 or 0 to enable/disable %a\n"), argv[0]);
    return;
  }
  if (EFI_ERROR(setter(value))) {
    fastboot_fail("Failed to set %a", argv[0]);
    return;
  }
  if (republish && EFI_ERROR(publish_oem_vars())) {
    fastboot_fail("Failed to publish OEM variables");
    return;
  }
  fastboot_okay("");
}

void cmd_off_mode_charge(INTN argc, char** argv) {
  run_toggle(argc, argv, set_off_mode_charge, true);
}
void cmd_crash_event_menu(INTN argc, char** argv) {
  run_toggle(argc, argv, set_crash_event_menu, true);
}
void cmd_slot_fallback(INTN argc, char** argv) { run_toggle(argc, argv, set_slot_fallback, false); }

// ---- EFI variables ----

void cmd_setvar(INTN argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fastboot_fail("Invalid parameter");
    return;
  }
  pool_ptr<CHAR16> name(stra_to_str_dup(argv[1]));
  if (!name) {
    fastboot_fail("Unable to convert string");
    return;
  }
  EFI_STATUS status;
  if (argc == 3)
    status = set_efi_variable(&loader_guid, name.get(), stra_len(argv[2]) + 1, argv[2], TRUE, TRUE);
  else
    status = del_efi_variable(&loader_guid, name.get());
  if (EFI_ERROR(status)) {
    fastboot_fail("Unable to %a '%s' variable", argc == 3 ? "set" : "clear", name.get());
    return;
  }
  fastboot_okay("");
}

void cmd_erase_efivars(INTN argc, char**) {
  if (argc != 1) {
    fastboot_fail("Invalid parameter");
    return;
  }
  EFI_STATUS status = erase_loader_variables();
  if (EFI_ERROR(status)) {
    fastboot_fail("Failed to erase all the EFI variables, %r", status);
    return;
  }
  fastboot_okay("");
}

constexpr UINTN CAPSULE_PATH_MAX = 33;

void cmd_fw_update(INTN argc, char** argv) {
  if (argc != 2) {
    fastboot_fail("Invalid parameter");
    return;
  }
  const char* path = argv[1];
  UINTN length = stra_len(path);
  // A device name such as m1, then ':' and the location. The second character is read
  // only when the first is not the end, the third only when the second is a digit.
  if (length > CAPSULE_PATH_MAX || !ascii_is_digit(path[1]) || path[2] != ':') {
    fastboot_fail("Illegal capsule buffer");
    return;
  }
  const CHAR16* variable = W("IfwiCapsuleUpdate");
  if (EFI_ERROR(set_efi_variable(&loader_guid, variable, length + 1, path, TRUE, TRUE))) {
    fastboot_fail("Unable to set %s", variable);
    return;
  }
  fastboot_okay("");
}

void cmd_set_watchdog_counter_max(INTN argc, char** argv) {
  if (argc != 2) {
    fastboot_fail("Invalid parameter");
    return;
  }
  const char* end = nullptr;
  UINT64 value = stra_to_uint(argv[1], 10, 256, &end);
  if (end == argv[1] || *end != '\0' || value > 255) {
    fastboot_fail("Invalid value");
    return;
  }
  EFI_STATUS status = set_watchdog_counter_max(static_cast<UINT8>(value));
  if (EFI_ERROR(status)) {
    fastboot_fail("Failed to set watchdog counter max, %r", status);
    return;
  }
  fastboot_okay("");
}

// ---- disk and secure storage ----

void cmd_garbage_disk(INTN, char**) {
  EFI_STATUS status = garbage_disk();
  if (status != EFI_SUCCESS) {
    fastboot_fail("Garbage disk failed, %r", status);
    return;
  }
  fastboot_okay("");
}

void cmd_clear_rpmb(INTN argc, char**) {
  if (argc != 1) {
    fastboot_fail("Invalid parameter");
    return;
  }
  const CHAR16* store = secure_store_name();
  EFI_STATUS status = secure_store_check_writable();
  if (EFI_ERROR(status)) {
    log_error(W("The secure records cannot be written to %s: %r\n"), store, status);
    fastboot_fail("Cannot write secure records to %s: %r", store, status);
    return;
  }
  // Only an unlocked device gets here. A device whose state was recorded keeps it: left
  // without a record it would fall back into provisioning, where lock and unlock no longer
  // wipe.
  bool recorded = !device_is_provisioning();
  status = secure_store_wipe();
  // The simulated store loses its key header with the records: the key is set up again
  // before the state is written back.
  EFI_STATUS restore = secure_store_key_setup();
  if (!EFI_ERROR(restore) && recorded) restore = set_current_state(UNLOCKED);
  if (EFI_ERROR(status)) {
    fastboot_fail("Failed to erase all rpmb data, %r", status);
    return;
  }
  if (EFI_ERROR(restore)) {
    fastboot_fail("Failed to record the unlocked state, %r", restore);
    return;
  }
  fastboot_okay("");
}

struct storage_word {
  const char* word;
  storage_type type;
};
const storage_word STORAGE_WORDS[] = {
    {"emmc", STORAGE_EMMC}, {"ufs", STORAGE_UFS},   {"sdcard", STORAGE_SDCARD},
    {"sata", STORAGE_SATA}, {"nvme", STORAGE_NVME},
};
constexpr UINTN MAX_STORAGE_TYPES = 7;

// The type a word names; false for words that name none.
bool storage_of_word(const char* word, storage_type* type) {
  for (const storage_word& w : STORAGE_WORDS) {
    if (stra_cmp(word, w.word) == 0) {
      *type = w.type;
      return true;
    }
  }
  return false;
}

void cmd_set_storage(INTN argc, char** argv) {
  if (argc < 2) {
    fastboot_info("Supported type: ufs emmc sata nvme sdcard");
    fastboot_info("Example: fastboot oem set-storage ufs emmc");
    fastboot_fail("Should add one or more type");
    return;
  }
  storage_type types[MAX_STORAGE_TYPES];
  UINTN count = 0;
  for (INTN i = 1; i < argc && count < MAX_STORAGE_TYPES; i++) {
    if (stra_cmp(argv[i], "usb") == 0) {
      fastboot_info("USB storage is unsupported");
      continue;
    }
    if (!storage_of_word(argv[i], &types[count])) {
      fastboot_fail("Unsupported storage");
      return;
    }
    count++;
  }
  if (count == 0) {
    fastboot_fail("All input types are skipped");
    return;
  }
  storage_type current;
  if (EFI_ERROR(storage_boot_type(&current))) {
    fastboot_fail("Failed to get current boot device type");
    return;
  }
  bool found = false;
  for (UINTN i = 0; i < count && !found; i++) {
    if (types[i] == current) {
      fastboot_info("Already use such type device");
      fastboot_okay("");
      return;
    }
    found = !EFI_ERROR(storage_find_boot_device(types[i]));
    // A search that finds nothing forgets the storage in use: choose it again, so the
    // device keeps its storage when the command ends without a new one.
    if (!found) storage_find_boot_device(current);
  }
  if (!found) {
    fastboot_fail("Failed to find valid storage");
    return;
  }
  // The secure store and its key follow the new storage; their results do not decide the
  // answer.
  secure_store_select();
  secure_store_key_setup();
  EFI_STATUS status = gpt_refresh_disk();
  if (EFI_ERROR(status)) {
    fastboot_fail("Failed to refresh partition table: %r", status);
    return;
  }
  refresh_current_state();
  publish_lock_vars();
  status = refresh_partition_vars();
  if (EFI_ERROR(status)) {
    fastboot_fail("Failed to refresh partition vars: %r", status);
    return;
  }
  fastboot_okay("");
}

// ---- leaving the run ----

void cmd_reboot(INTN argc, char** argv) {
  if (argc != 2) {
    fastboot_fail("Invalid parameter");
    return;
  }
  pool_ptr<CHAR16> name(stra_to_str_dup(argv[1]));
  if (!name) {
    fastboot_fail("Unable to convert string");
    return;
  }
  boot_target target = name_to_boot_target(name.get());
  if (target == TARGET_NONE) {
    fastboot_fail("Unknown %a boot target", argv[1]);
    return;
  }
  fastboot_reboot(target, W("Rebooting to requested target ..."));
}

void cmd_reprovision(INTN, char**) {
  if (EFI_ERROR(delete_oem_lock_variable())) {
    fastboot_fail("Unable to clear provisioning variables");
    return;
  }
  fastboot_reboot(DNX, W("Rebooting to dnx ..."));
}

// ---- files on the ESP ----

constexpr char ESP_PREFIX[] = "/ESP/";
constexpr UINTN ESP_PREFIX_LENGTH = sizeof(ESP_PREFIX) - 1;

void cmd_rm(INTN argc, char** argv) {
  if (argc != 2) {
    fastboot_fail("Invalid parameter");
    return;
  }
  if (stra_ncmp(argv[1], ESP_PREFIX, ESP_PREFIX_LENGTH) != 0) {
    fastboot_fail("File deletion is restricted to the ESP");
    return;
  }
  EFI_FILE_IO_INTERFACE* fs = nullptr;
  if (EFI_ERROR(esp_get_file_system(&fs))) {
    fastboot_fail("Failed to get partition ESP");
    return;
  }
  char* path = argv[1] + ESP_PREFIX_LENGTH;
  for (char* c = path; *c; c++)
    if (*c == '/') *c = '\\';
  pool_ptr<CHAR16> name(stra_to_str_dup(path));
  if (!name) {
    log_error(W("failed to allocate CHAR16 filename: %r\n"), EFI_OUT_OF_RESOURCES);
    fastboot_fail("failed to allocate CHAR16 filename");
    return;
  }
  // The delete warning means the file is still there: refused like an error.
  const CHAR16* why = nullptr;
  EFI_STATUS status = uefi_delete_file(fs, name.get(), &why);
  if (why) {
    fastboot_fail("%s", why);
    return;
  }
  if (status != EFI_SUCCESS) {
    fastboot_fail("Failed to delete file '%a', %r", path, status);
    return;
  }
  fastboot_okay("");
}

// ---- hashes and logs ----

struct hash_step {
  const CHAR16* label;
  EFI_STATUS (*hash)(const CHAR16* label);
  bool may_be_missing;
};

void cmd_get_hashes(INTN argc, char** argv) {
  if (argc == 2) {
    EFI_STATUS status = set_hash_algorithm(argv[1]);
    if (EFI_ERROR(status)) {
      fastboot_fail("Fail to set the algorithm, %r", status);
      return;
    }
  }
  const hash_step steps[] = {
      {W("boot"), hash_boot_image_partition, false},
      {W("recovery"), hash_boot_image_partition, true},
      {W("tos"), hash_boot_image_partition, false},
      {W("bootloader"), hash_bootloader_partition, true},
      {W("vbmeta"), hash_vbmeta_partition, true},
      {W("system"), hash_filesystem_partition, false},
      {W("vendor"), hash_filesystem_partition, true},
  };
  for (const hash_step& step : steps) {
    // slot_label's text lives in a buffer that later calls reuse.
    CHAR16 label[GPT_NAME_CHARS + 1] = {};
    const CHAR16* slotted = slot_label(step.label);
    if (slotted) StrnCpy(label, slotted, GPT_NAME_CHARS);
    EFI_STATUS status = slotted ? step.hash(label) : EFI_NOT_FOUND;
    if (EFI_ERROR(status) && !(step.may_be_missing && status == EFI_NOT_FOUND)) {
      fastboot_fail("Failed to get hash for %s, %r", step.label, status);
      return;
    }
  }
  fastboot_okay("");
}

EFI_STATUS send_log_line(char* line, void*) {
  fastboot_info_long_string(line);
  return EFI_SUCCESS;
}

void cmd_get_provisioning_logs(INTN argc, char**) {
  if (argc != 1) {
    fastboot_fail("Invalid parameter");
    return;
  }
  UINTN size = 0;
  void* data = nullptr;
  EFI_STATUS status = get_efi_variable(&loader_guid, W("VantorelLogs"), &size, &data, nullptr);
  if (EFI_ERROR(status)) {
    fastboot_fail("failed to get log buffer from variable, %r", status);
    return;
  }
  pool_ptr<UINT8> buffer(static_cast<UINT8*>(data));
  status = parse_text_buffer(buffer.get(), size, send_log_line, nullptr);
  if (EFI_ERROR(status)) {
    fastboot_fail("Failed to parse log buffer, %r", status);
    return;
  }
  fastboot_okay("");
}

// ---- the lists ----

void cmd_help(INTN argc, char** argv);

const fastboot_cmd OEM_COMMANDS[] = {
    {"off-mode-charge", 0, cmd_off_mode_charge},
    {"crash-event-menu", 0, cmd_crash_event_menu},
    {"setvar", 1, cmd_setvar},
    {"garbage-disk", 1, cmd_garbage_disk},
    {"reboot", 0, cmd_reboot},
    {"fw-update", 1, cmd_fw_update},
    {"set-storage", 0, cmd_set_storage},
    {"reprovision", 0, cmd_reprovision},
    {"rm", 1, cmd_rm},
    {"set-watchdog-counter-max", 0, cmd_set_watchdog_counter_max},
    {"slot-fallback", 0, cmd_slot_fallback},
    {"erase-efivars", 0, cmd_erase_efivars},
    {"clear-rpmb", 1, cmd_clear_rpmb},
    {"get-hashes", 0, cmd_get_hashes},
    {"get-provisioning-logs", 0, cmd_get_provisioning_logs},
    {"help", 0, cmd_help},
};

// One line per sub-command for "oem help", in the order of OEM_COMMANDS.
const char* const OEM_HELP[] = {
    "off-mode-charge 1|0: charge while powered off",
    "crash-event-menu 1|0: show the crash event menu",
    "setvar NAME [VALUE]: set or delete a loader variable",
    "garbage-disk: fill the user disk with random data",
    "reboot TARGET: reboot into recovery, dnx, crashmode...",
    "fw-update PATH: request a firmware capsule update",
    "set-storage TYPE...: boot from emmc, ufs, sata, nvme...",
    "reprovision: drop the lock state, reboot into dnx",
    "rm /ESP/PATH: delete a file on the ESP",
    "set-watchdog-counter-max N: watchdog reset limit, 0-255",
    "slot-fallback 1|0: fall back to the other slot",
    "erase-efivars: delete the loader's EFI variables",
    "clear-rpmb: erase all RPMB data",
    "get-hashes [sha1|md5]: hash the main partitions",
    "get-provisioning-logs: send the saved log",
    "help: list these sub-commands",
};
static_assert(sizeof(OEM_HELP) / sizeof(OEM_HELP[0]) ==
                  sizeof(OEM_COMMANDS) / sizeof(OEM_COMMANDS[0]),
              "one help line per OEM sub-command");

void cmd_help(INTN, char**) {
  for (const char* line : OEM_HELP) fastboot_info("%a", line);
  fastboot_okay("");
}

void cmd_oem(INTN argc, char** argv) {
  if (argc < 2) {
    fastboot_fail("Invalid parameter");
    return;
  }
  fastboot_run_command_list(oem.commands, argc - 1, argv + 1);
}

const fastboot_cmd OEM_COMMAND = {"oem", 0, cmd_oem};

}  // namespace

EFI_STATUS fastboot_oem_init() {
  EFI_STATUS status = publish_oem_vars();
  if (EFI_ERROR(status)) return status;
  for (const fastboot_cmd& cmd : OEM_COMMANDS) {
    status = fastboot_register_command(&oem.commands, &cmd);
    if (EFI_ERROR(status)) return status;
  }
  return fastboot_register_command(fastboot_main_cmdlist(), &OEM_COMMAND);
}

void fastboot_oem_free() { fastboot_free_command_list(&oem.commands); }
