// The standard commands of the main list and the storage, partition and slot variables.
#include "fastboot/commands.h"

#include <stdarg.h>

#include "fastboot/fastboot.h"
#include "fastboot/flash.h"
#include "fastboot/flash_targets.h"
#include "libvantorel/host_words.h"
#include "libvantorel/log.h"
#include "libvantorel/security.h"
#include "libvantorel/slot.h"
#include "libvantorel/storage.h"
#include "libvantorel/text.h"
#include "libvantorel/uefi_utils.h"

namespace {

constexpr UINTN TEXT_SIZE = FASTBOOT_VAR_TEXT_SIZE;

// The Linux file-system data partition type, 0FC63DAF-8483-4772-8E79-3D69D8477DE4.
const EFI_GUID LINUX_DATA_TYPE = {
    0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};

// Partition type texts by type GUID; other types read "none".
struct type_name {
  const EFI_GUID* guid;
  const char* text;
};
const type_name PARTITION_TYPES[] = {
    {&LINUX_DATA_TYPE, "ext4"},
    {&ESP_TYPE_GUID, "vfat"},
};

// The texts the dynamic variables answer with: each outlives the call that made it.
struct dynamic_texts {
  char voltage[30];
  char erase_block[TEXT_SIZE];
  char logical_block[TEXT_SIZE];
  char boot_device[TEXT_SIZE];
};
dynamic_texts texts;

// ---- formatting ----

// Formats into out (size bytes). Returns the length written; a result of size - 1 may
// mean the text was cut.
UINTN format_text(char* out, UINTN size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SetMem(out, size, 0);
  UINTN n = fastboot_vformat(out, size, format, args);
  va_end(args);
  return n;
}

// out = prefix ':' suffix. EFI_BUFFER_TOO_SMALL (logged) when it needs 64 characters or
// more.
EFI_STATUS build_name(char* out, const char* prefix, const char* suffix) {
  UINTN p = stra_len(prefix);
  UINTN s = stra_len(suffix);
  if (p + 1 + s >= TEXT_SIZE) {
    log_error(W("name or value too long for variable '%a'\n"), prefix);
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(out, prefix, p);
  out[p] = ':';
  CopyMem(out + p + 1, suffix, s);
  out[p + 1 + s] = 0;
  return EFI_SUCCESS;
}

// Publishes prefix ':' suffix = value. Publishing failures other than a too long name or
// value surface as EFI_INVALID_PARAMETER.
EFI_STATUS publish_pair(const char* prefix, const char* suffix, const char* value) {
  char name[TEXT_SIZE];
  EFI_STATUS status = build_name(name, prefix, suffix);
  if (EFI_ERROR(status)) return status;
  status = fastboot_publish(name, value);
  if (EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL) return EFI_INVALID_PARAMETER;
  return status;
}

// ---- dynamic variables ----

// The platform's battery voltage in millivolts; this build has no battery source.
EFI_STATUS get_battery_voltage(INT32* millivolts) {
  if (!millivolts) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

const char* battery_voltage() {
  INT32 millivolts = 0;
  EFI_STATUS status = get_battery_voltage(&millivolts);
  if (status == EFI_UNSUPPORTED)
    millivolts = 0;
  else if (EFI_ERROR(status))
    return nullptr;
  if (format_text(texts.voltage, sizeof(texts.voltage), "%dmV", millivolts) == 0) {
    log_error(W("Failed to format voltage string\n"));
    return nullptr;
  }
  return texts.voltage;
}

const char* battery_soc_ok() {
  INT32 millivolts = 0;
  return EFI_ERROR(get_battery_voltage(&millivolts)) ? "no" : "yes";
}

const char* erase_block_size() {
  UINTN blocks = 0;
  if (EFI_ERROR(storage_erase_block_size(&blocks))) {
    log_error(W("Failed to get erase block size\n"));
    return nullptr;
  }
  if (format_text(texts.erase_block, sizeof(texts.erase_block), "0x%lX",
                  static_cast<UINT64>(blocks)) >= TEXT_SIZE - 1)
    return nullptr;
  return texts.erase_block;
}

const char* logical_block_size() {
  UINTN size = 0;
  if (EFI_ERROR(storage_logical_block_size(&size))) {
    log_error(W("Failed to get logical block size\n"));
    return nullptr;
  }
  if (format_text(texts.logical_block, sizeof(texts.logical_block), "0x%lX",
                  static_cast<UINT64>(size)) >= TEXT_SIZE - 1)
    return nullptr;
  return texts.logical_block;
}

const char* boot_device() {
  const CHAR16* text = storage_boot_pci_text();
  if (!text) return nullptr;
  UINTN n = StrLen(text);
  if (n >= sizeof(texts.boot_device)) return nullptr;
  if (EFI_ERROR(str_to_stra(texts.boot_device, text, n + 1))) return nullptr;
  return texts.boot_device;
}

const char* current_slot() {
  const char* slot = get_active_slot();
  if (!slot) return nullptr;
  return slot[0] == '_' ? slot + 1 : slot;
}

const char* partition_type_text(const gpt_entry* entry) {
  for (const type_name& t : PARTITION_TYPES)
    if (CompareMem(&entry->type_guid, t.guid, sizeof(EFI_GUID)) == 0) return t.text;
  return "none";
}

// The label of a copied entry with a terminator (a full GPT name has none).
void entry_label(const gpt_entry& entry, CHAR16* out) {
  UINTN n = 0;
  while (n < GPT_NAME_CHARS && entry.name[n]) {
    out[n] = entry.name[n];
    n++;
  }
  out[n] = 0;
}

// ---- handlers' helpers ----

// The ASCII label as a new CHAR16 string, or null after answering the host.
CHAR16* label_or_fail(const char* label) {
  CHAR16* wide = stra_to_str_dup(label);
  if (!wide) {
    log_error(W("Failed to get label %a\n"), label);
    fastboot_fail("Allocation error");
  }
  return wide;
}

const fastboot_cmd STANDARD_COMMANDS[] = {
    {"download", LOCKED, cmd_download},
    {"flash", LOCKED, cmd_flash},
    {"erase", UNLOCKED, cmd_erase},
    {"getvar", LOCKED, cmd_getvar},
    {"boot", UNLOCKED, cmd_boot},
    {"continue", LOCKED, cmd_continue},
    {"reboot", LOCKED, cmd_reboot},
    {"reboot-bootloader", LOCKED, cmd_reboot_bootloader},
    {"set_active", UNLOCKED, cmd_set_active},
    // What the stock client sends for "reboot recovery" and "reboot fastboot".
    {"reboot-recovery", LOCKED, cmd_reboot_recovery},
    {"reboot-fastboot", LOCKED, cmd_reboot_fastboot},
};

// The per-partition variables the stock client asks for with the bare name of a slotted
// partition ("partition-size:boot"): they answer for the current slot's partition.
const char* const SLOTTED_VAR_PREFIXES[] = {"partition-size:", "partition-type:"};

// The variable name with the current slot's suffix behind it, for a name that starts with
// one of SLOTTED_VAR_PREFIXES; null otherwise or when the name would not fit.
const fastboot_var* find_current_slot_var(const char* name) {
  if (!use_slot()) return nullptr;
  const char* suffix = get_active_slot();
  if (!suffix) return nullptr;
  for (const char* prefix : SLOTTED_VAR_PREFIXES) {
    UINTN p = stra_len(prefix);
    if (stra_ncmp(name, prefix, p) != 0) continue;
    char slotted[TEXT_SIZE];
    UINTN n = stra_len(name);
    UINTN s = stra_len(suffix);
    if (n + s >= sizeof(slotted)) return nullptr;
    CopyMem(slotted, name, n);
    CopyMem(slotted + n, suffix, s + 1);
    return fastboot_find_var(slotted);
  }
  return nullptr;
}

}  // namespace

// ---- registration and publishing ----

EFI_STATUS register_standard_commands() {
  for (const fastboot_cmd& cmd : STANDARD_COMMANDS) {
    EFI_STATUS status = fastboot_register_command(fastboot_main_cmdlist(), &cmd);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS publish_battery_vars() {
  EFI_STATUS status = fastboot_publish_dynamic("battery-voltage", battery_voltage);
  if (EFI_ERROR(status)) return status;
  return fastboot_publish_dynamic("battery-soc-ok", battery_soc_ok);
}

EFI_STATUS publish_storage_vars() {
  EFI_STATUS status = fastboot_publish_dynamic("erase-block-size", erase_block_size);
  if (EFI_ERROR(status)) return status;
  status = fastboot_publish_dynamic("logical-block-size", logical_block_size);
  if (EFI_ERROR(status)) return status;
  return fastboot_publish_dynamic("boot-device", boot_device);
}

EFI_STATUS publish_partition_var_set(const CHAR16* label, UINT64 size, const gpt_entry* entry) {
  if (!label || !entry) return EFI_INVALID_PARAMETER;
  char ascii_label[GPT_NAME_CHARS + 1];
  UINTN n = StrLen(label);
  if (n > GPT_NAME_CHARS) {
    log_error(W("name or value too long for variable '%a'\n"), "partition-size");
    return EFI_BUFFER_TOO_SMALL;
  }
  if (EFI_ERROR(str_to_stra(ascii_label, label, n + 1))) return EFI_INVALID_PARAMETER;

  char size_text[TEXT_SIZE];
  format_text(size_text, sizeof(size_text), "0x%lX", size);
  const char* type = partition_type_text(entry);

  const CHAR16* base = slot_base(label);
  if (base) {
    char ascii_base[GPT_NAME_CHARS + 1];
    UINTN b = StrLen(base);
    if (b > GPT_NAME_CHARS || EFI_ERROR(str_to_stra(ascii_base, base, b + 1)))
      return EFI_INVALID_PARAMETER;
    EFI_STATUS status = publish_pair("has-slot", ascii_base, "yes");
    if (EFI_ERROR(status)) return status;
  }
  EFI_STATUS status = publish_pair("partition-size", ascii_label, size_text);
  if (EFI_ERROR(status)) return status;
  status = publish_pair("partition-type", ascii_label, type);
  if (EFI_ERROR(status)) return status;
  return publish_pair("has-slot", ascii_label, "no");
}

EFI_STATUS publish_partition_vars() {
  gpt_part_ref* parts = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(gpt_enumerate_partitions(&parts, &count, LU_USER)) || !parts) return EFI_SUCCESS;
  pool_ptr<gpt_part_ref> owner(parts);

  EFI_STATUS status = EFI_SUCCESS;
  for (UINTN i = 0; i < count && !EFI_ERROR(status); i++) {
    const gpt_part_ref& part = parts[i];
    UINT64 size = 0;
    UINT64 blocks;
    if (part.part.ending_lba >= part.part.starting_lba &&
        size_add(part.part.ending_lba - part.part.starting_lba, 1, &blocks) && part.bio &&
        part.bio->Media)
      if (!size_mul(blocks, part.bio->Media->BlockSize, &size)) size = 0;

    CHAR16 label[GPT_NAME_CHARS + 1];
    entry_label(part.part, label);
    status = publish_partition_var_set(label, size, &part.part);
    // The data partition answers under both of its names.
    if (!EFI_ERROR(status) && StrCmp(label, W("data")) == 0)
      status = publish_partition_var_set(W("userdata"), size, &part.part);
    else if (!EFI_ERROR(status) && StrCmp(label, W("userdata")) == 0)
      status = publish_partition_var_set(W("data"), size, &part.part);
  }
  return status;
}

EFI_STATUS publish_slot_vars() {
  const char* const* suffixes = nullptr;
  UINTN count = slot_get_suffixes(&suffixes);
  if (count == 0 || !suffixes) return EFI_SUCCESS;

  char text[TEXT_SIZE];
  format_text(text, sizeof(text), "%d", static_cast<UINT32>(count));
  EFI_STATUS status = fastboot_publish("slot-count", text);
  if (EFI_ERROR(status)) return status;
  status = fastboot_publish_dynamic("current-slot", current_slot);
  if (EFI_ERROR(status)) return status;

  UINTN n = 0;
  text[0] = 0;
  for (UINTN i = 0; i < count; i++) {
    const char* s = suffixes[i][0] == '_' ? suffixes[i] + 1 : suffixes[i];
    UINTN need = stra_len(s) + (i > 0 ? 1 : 0);
    if (n + need >= sizeof(text)) return EFI_INVALID_PARAMETER;
    if (i > 0) text[n++] = ',';
    n += stra_copy(text + n, s, sizeof(text) - n);
  }
  status = fastboot_publish("slot-suffixes", text);
  if (EFI_ERROR(status)) return status;

  struct slot_query {
    const char* prefix;
    const char* (*answer)(const char* suffix);
  };
  static const slot_query queries[] = {
      {"slot-successful", slot_is_successful},
      {"slot-unbootable", slot_is_unbootable},
      {"slot-retry-count", slot_retry_count},
  };
  for (UINTN i = 0; i < count; i++) {
    const char* full = suffixes[i];
    const char* s = full[0] == '_' ? full + 1 : full;
    for (const slot_query& q : queries) {
      char name[TEXT_SIZE];
      if (EFI_ERROR(build_name(name, q.prefix, s))) return EFI_INVALID_PARAMETER;
      const char* value = q.answer(full);
      if (!value) return EFI_INVALID_PARAMETER;
      status = fastboot_publish(name, value);
      if (EFI_ERROR(status)) return status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS refresh_partition_vars() {
  fastboot_unpublish_prefix("partition-");
  fastboot_unpublish_prefix("has-slot");
  fastboot_unpublish_prefix("slot-");
  fastboot_unpublish_prefix("current-slot");
  EFI_STATUS status = slot_reset();
  if (EFI_ERROR(status)) {
    log_error(W("Failed to reset A/B slot management: %r\n"), status);
    return status;
  }
  status = publish_slot_vars();
  if (EFI_ERROR(status)) return status;
  return publish_partition_vars();
}

// ---- handlers ----

void cmd_download(INTN argc, char** argv) {
  if (argc != 2) {
    fastboot_fail("Invalid parameter");
    return;
  }
  // A refused size leaves no download behind: flash and boot must not take the old
  // buffer for an image of the new size.
  fastboot_set_download_size(0);
  const char* end = nullptr;
  UINT64 size = stra_to_uint(argv[1], 16, ~static_cast<UINT64>(0), &end);
  if (size == 0 || !end || *end) {
    fastboot_fail("Failed to parse the download size");
    return;
  }
  if (size > fastboot_max_download_size()) {
    fastboot_fail("data too large");
    return;
  }
  fastboot_set_download_size(size);
  log_line(W("Receiving %ld bytes ..."), size);
  fastboot_begin_download();
}

void cmd_flash(INTN argc, char** argv) {
  if (argc != 2) {
    fastboot_fail("Invalid parameter");
    return;
  }
  if (get_current_state() == LOCKED) {
    log_error(W("Flash %a is prohibited in %a state.\n"), argv[1], get_current_state_string());
    fastboot_fail("Prohibited command in %a state.", get_current_state_string());
    return;
  }
  // No download yet, a refused one or an interrupted one all leave the size at 0: there
  // is nothing to write, and flashing nothing must not pass for a flash.
  void* data = nullptr;
  UINTN size = 0;
  fastboot_download(&data, &size);
  if (!data || size == 0) {
    fastboot_fail("No data downloaded");
    return;
  }
  pool_ptr<CHAR16> label(label_or_fail(argv[1]));
  if (!label) return;
  log_line(W("Flashing %s ..."), label.get());
  EFI_STATUS status = flash_partition(data, size, label.get());
  label.reset();
  if (EFI_ERROR(status)) {
    // A refused partition table says why; other targets answer with their status.
    const CHAR16* reason = flash_target_refusal();
    if (reason)
      fastboot_fail("%s", reason);
    else
      fastboot_fail("Flash failure: %r", status);
    return;
  }
  gpt_flush_disk();
  if (status == FLASH_REFRESH_PARTITION_VARS) {
    status = refresh_partition_vars();
    if (EFI_ERROR(status)) {
      fastboot_fail("Failed to publish partition variables, %r", status);
      return;
    }
  }
  log_line(W("Flash done."));
  fastboot_okay("");
}

void cmd_erase(INTN argc, char** argv) {
  if (argc != 2) {
    fastboot_fail("Invalid parameter");
    return;
  }
  pool_ptr<CHAR16> owner(label_or_fail(argv[1]));
  if (!owner) return;
  const CHAR16* label = owner.get();
  log_line(W("Erasing %s ..."), label);
  EFI_STATUS status = erase_partition_by_label(label);
  if (EFI_ERROR(status)) {
    fastboot_fail("Erase failure: %r", status);
    return;
  }
  if (StrCmp(label, W("misc")) == 0) {
    status = publish_slot_vars();
    if (EFI_ERROR(status)) {
      fastboot_fail("Failed to refresh slot variables from misc, %r", status);
      return;
    }
  }
  log_line(W("Erase done."));
  fastboot_okay("");
}

void cmd_getvar(INTN argc, char** argv) {
  if (argc != 2) {
    fastboot_fail("Invalid parameter");
    return;
  }
  if (stra_cmp(argv[1], "all") == 0) {
    for (const fastboot_var* var = fastboot_first_var(); var; var = var->next)
      fastboot_info("%a: %a", var->name, fastboot_var_value(var));
    fastboot_okay("");
    return;
  }
  const fastboot_var* var = fastboot_find_var(argv[1]);
  if (!var) var = find_current_slot_var(argv[1]);
  if (!var) {
    fastboot_fail("Unknown variable");
    return;
  }
  fastboot_okay("%a", fastboot_var_value(var));
}

void cmd_boot(INTN, char**) {
  void* data = nullptr;
  UINTN size = 0;
  fastboot_download(&data, &size);
  if (!data) size = 0;
  // Everything that can refuse the image is checked, and what its start needs is put in
  // place, before the host is told OKAY: a refused image leaves the run going.
  android_boot* boot = nullptr;
  char reason[ANDROID_REASON_SIZE];
  EFI_STATUS status =
      android_image_prepare(data, size, NORMAL_BOOT, host_words(), &boot, reason, sizeof(reason));
  if (EFI_ERROR(status)) {
    if (reason[0])
      fastboot_fail("%a", reason);
    else
      fastboot_fail("Failed to prepare the boot image: %r", status);
    return;
  }
  fastboot_set_boot(boot);
  log_line(W("Booting received image ..."));
  fastboot_okay("");
}

void cmd_continue(INTN, char**) { fastboot_reboot(NORMAL_BOOT, W("Continuing ...")); }

void cmd_reboot(INTN, char**) { fastboot_reboot(NORMAL_BOOT, W("Rebooting ...")); }

void cmd_reboot_bootloader(INTN, char**) {
  fastboot_reboot(FASTBOOT, W("Rebooting to bootloader ..."));
}

void cmd_reboot_recovery(INTN, char**) {
  fastboot_reboot(RECOVERY, W("Rebooting to recovery ..."));
}

void cmd_reboot_fastboot(INTN, char**) {
  fastboot_reboot(FASTBOOT, W("Rebooting to fastboot ..."));
}

void cmd_set_active(INTN argc, char** argv) {
  if (!use_slot()) {
    fastboot_fail("This device does not have slots");
    return;
  }
  if (argc != 2) {
    fastboot_fail("Invalid parameter");
    return;
  }
  EFI_STATUS set_status = slot_set_active(argv[1]);
  EFI_STATUS publish_status = publish_slot_vars();
  if (EFI_ERROR(set_status)) {
    fastboot_fail("Failed to set %a slot as active: %r", argv[1], set_status);
    return;
  }
  if (EFI_ERROR(publish_status)) {
    fastboot_fail("Failed to publish slot variables, %r", publish_status);
    return;
  }
  fastboot_okay("");
}
