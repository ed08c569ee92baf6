// Settings kept in EFI variables, the variable helpers, and the identity strings derived
// from SMBIOS.
#include "libvantorel/vars.h"

#include "efi/protocols.h"

#include "libvantorel/guid.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"

EFI_GUID fastboot_guid = VANTOREL_FASTBOOT_GUID;
EFI_GUID loader_guid = VANTOREL_LOADER_GUID;

namespace {

constexpr UINTN ATTRIBUTE_PROBE_SIZE = 1024;
constexpr UINTN REBOOT_REASON_CHARS = 64;
constexpr UINTN VERSION_CHARS = 91;
constexpr UINTN SERIAL_CHARS = 20;

// One-byte caches of the boolean settings: bit 0 value known, bit 1 value.
constexpr UINT8 CACHE_KNOWN = 1;
constexpr UINT8 CACHE_VALUE = 2;

// The module's state: what has been read once and is kept, zero at load and after
// vars_exit.
struct vars_state {
  UINT8 off_mode_charge_cache;
  UINT8 disable_watchdog_cache;
  CHAR16 reboot_reason[REBOOT_REASON_CHARS];
  char bootloader_version[VERSION_CHARS + 1];
  bool bootloader_version_done;
  char serial_raw[SERIAL_CHARS + 1];
  char serial_number[SERIAL_CHARS + 1];
  bool serial_number_done;
};
vars_state state;

CHAR16* name16(const CHAR16* name) { return const_cast<CHAR16*>(name); }

UINT32 wanted_attributes(BOOLEAN non_volatile, BOOLEAN runtime) {
  UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (non_volatile) attributes |= EFI_VARIABLE_NON_VOLATILE;
  if (runtime) attributes |= EFI_VARIABLE_RUNTIME_ACCESS;
  return attributes;
}

// Deletes without a data pointer: a size of 0 with data is not a deletion everywhere.
EFI_STATUS delete_variable(EFI_GUID* guid, const CHAR16* name) {
  EFI_STATUS status = RT->SetVariable(name16(name), guid, 0, 0, nullptr);
  return status == EFI_NOT_FOUND ? EFI_SUCCESS : status;
}

// Reads the current attributes of a variable: EFI_SUCCESS with *attributes,
// EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES or the service's error.
EFI_STATUS read_attributes(EFI_GUID* guid, const CHAR16* name, UINT32* attributes) {
  UINTN size = ATTRIBUTE_PROBE_SIZE;
  pool_ptr<UINT8> buffer(static_cast<UINT8*>(AllocatePool(size)));
  if (!buffer) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = RT->GetVariable(name16(name), guid, attributes, &size, buffer.get());
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  // One retry with the size the service asked for.
  buffer.reset(static_cast<UINT8*>(AllocatePool(size ? size : 1)));
  if (!buffer) return EFI_OUT_OF_RESOURCES;
  return RT->GetVariable(name16(name), guid, attributes, &size, buffer.get());
}

}  // namespace

EFI_STATUS set_efi_variable(EFI_GUID* guid, const CHAR16* name, UINTN size, const void* data,
                            BOOLEAN non_volatile, BOOLEAN runtime) {
  if (!guid || !name || (size && !data)) return EFI_INVALID_PARAMETER;
  UINT32 attributes = wanted_attributes(non_volatile, runtime);

  UINT32 current = 0;
  EFI_STATUS status = read_attributes(guid, name, &current);
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) return status;
  bool exists = status == EFI_SUCCESS;

  if (exists && current != attributes) {
    status = delete_variable(guid, name);
    if (EFI_ERROR(status)) {
      log_error(W("Couldn't clear EFI variable: %r\n"), status);
      return status;
    }
    // Nothing is left to write when the caller asked for a deletion.
    if (!size) return EFI_SUCCESS;
  }

  // A size of 0 deletes: the data pointer is dropped so that the service sees a deletion.
  return RT->SetVariable(name16(name), guid, attributes, size,
                         size ? const_cast<void*>(data) : nullptr);
}

EFI_STATUS set_efi_variable_str(EFI_GUID* guid, const CHAR16* name, BOOLEAN non_volatile,
                                BOOLEAN runtime, const CHAR16* text) {
  UINTN size = text ? (StrLen(text) + 1) * sizeof(CHAR16) : 0;
  return set_efi_variable(guid, name, size, text, non_volatile, runtime);
}

EFI_STATUS get_efi_variable(EFI_GUID* guid, const CHAR16* name, UINTN* size, void** data,
                            UINT32* attributes) {
  if (!guid || !name || !size || !data) return EFI_INVALID_PARAMETER;
  UINT32 attr = 0;
  // A probe of size 0 learns the size; some services insist on a data pointer.
  UINT8 probe;
  UINTN needed = 0;
  EFI_STATUS status = RT->GetVariable(name16(name), guid, &attr, &needed, &probe);
  if (EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL) return status;

  // An empty value still comes back as a block the caller can release.
  pool_ptr<UINT8> buffer(static_cast<UINT8*>(AllocateZeroPool(needed ? needed : 1)));
  if (!buffer) return EFI_OUT_OF_RESOURCES;
  if (status == EFI_BUFFER_TOO_SMALL) {
    status = RT->GetVariable(name16(name), guid, &attr, &needed, buffer.get());
    if (EFI_ERROR(status)) return status;
  }
  *size = needed;
  *data = buffer.release();
  if (attributes) *attributes = attr;
  return EFI_SUCCESS;
}

CHAR16* get_efi_variable_str(EFI_GUID* guid, const CHAR16* name) {
  UINTN size = 0;
  void* data = nullptr;
  if (EFI_ERROR(get_efi_variable(guid, name, &size, &data, nullptr))) return nullptr;
  pool_ptr<char> text(static_cast<char*>(data));
  if (!size || text[size - 1] != '\0') return nullptr;
  auto wide = pool_ptr<CHAR16>::allocate(size);
  if (!wide) return nullptr;
  stra_to_str(wide.get(), text.get(), size);
  return wide.release();
}

CHAR16* get_efi_variable_str16(EFI_GUID* guid, const CHAR16* name) {
  UINTN size = 0;
  void* data = nullptr;
  if (EFI_ERROR(get_efi_variable(guid, name, &size, &data, nullptr))) return nullptr;
  pool_ptr<CHAR16> text(static_cast<CHAR16*>(data));
  if (!size || size % sizeof(CHAR16)) return nullptr;
  if (text[size / sizeof(CHAR16) - 1] != 0) return nullptr;
  return text.release();
}

EFI_STATUS get_efi_variable_byte(EFI_GUID* guid, const CHAR16* name, UINT8* byte) {
  if (!byte) return EFI_INVALID_PARAMETER;
  UINTN size = 0;
  void* data = nullptr;
  EFI_STATUS status = get_efi_variable(guid, name, &size, &data, nullptr);
  if (EFI_ERROR(status)) return status;
  pool_ptr<UINT8> value(static_cast<UINT8*>(data));
  if (!size) return EFI_NOT_FOUND;
  *byte = value[0];
  return EFI_SUCCESS;
}

EFI_STATUS del_efi_variable(EFI_GUID* guid, const CHAR16* name) {
  if (!guid || !name) return EFI_INVALID_PARAMETER;
  return delete_variable(guid, name);
}

// ---- boolean settings ----

namespace {

BOOLEAN read_bool_setting(EFI_GUID* guid, const CHAR16* name, UINT8* cache, BOOLEAN fallback) {
  if (*cache & CACHE_KNOWN) return (*cache & CACHE_VALUE) != 0;
  *cache = CACHE_KNOWN | (fallback ? CACHE_VALUE : 0);

  UINTN size = 0;
  void* data = nullptr;
  if (EFI_ERROR(get_efi_variable(guid, name, &size, &data, nullptr))) return fallback;
  pool_ptr<char> value(static_cast<char*>(data));
  // Only "0" or "1" with its NUL, two bytes exactly, changes the default.
  if (size != 2 || value[1] != '\0' || (value[0] != '0' && value[0] != '1')) return fallback;
  BOOLEAN flag = value[0] == '1';
  *cache = CACHE_KNOWN | (flag ? CACHE_VALUE : 0);
  return flag;
}

EFI_STATUS write_bool_setting(const CHAR16* name, BOOLEAN flag, UINT8* cache) {
  const char text[2] = {flag ? '1' : '0', '\0'};
  EFI_STATUS status = set_efi_variable(&fastboot_guid, name, sizeof(text), text, TRUE, FALSE);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to set %s variable: %r\n"), name, status);
    return status;
  }
  if (cache) *cache = CACHE_KNOWN | (flag ? CACHE_VALUE : 0);
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN get_off_mode_charge() {
  return read_bool_setting(&fastboot_guid, W("off-mode-charge"), &state.off_mode_charge_cache,
                           TRUE);
}

EFI_STATUS set_off_mode_charge(BOOLEAN flag) {
  return write_bool_setting(W("off-mode-charge"), flag, &state.off_mode_charge_cache);
}

EFI_STATUS set_crash_event_menu(BOOLEAN flag) {
  return write_bool_setting(W("CrashEventMenu"), flag, nullptr);
}

EFI_STATUS set_slot_fallback(BOOLEAN flag) {
  return write_bool_setting(W("SlotFallback"), flag, nullptr);
}

EFI_STATUS set_watchdog_counter_max(UINT8 value) {
  return set_efi_variable(&fastboot_guid, W("WatchdogCounterMax"), sizeof(value), &value, TRUE,
                          FALSE);
}

BOOLEAN get_disable_watchdog() {
  return read_bool_setting(&loader_guid, W("DisableWatchdog"), &state.disable_watchdog_cache,
                           FALSE);
}

// ---- reboot reason ----

const CHAR16* get_reboot_reason() {
  if (state.reboot_reason[0]) return state.reboot_reason;
  pool_ptr<CHAR16> value(get_efi_variable_str16(&loader_guid, W("LoaderEntryRebootReason")));
  if (!value) return nullptr;
  UINTN length = StrLen(value.get());
  if (length >= REBOOT_REASON_CHARS) {
    log_error(W("Reboot reason string is too long, truncating\n"));
    length = REBOOT_REASON_CHARS - 1;
  }
  memcpy(state.reboot_reason, value.get(), length * sizeof(CHAR16));
  state.reboot_reason[length] = 0;
  return state.reboot_reason;
}

EFI_STATUS set_reboot_reason(const CHAR16* text) {
  return set_efi_variable_str(&loader_guid, W("LoaderEntryRebootReason"), FALSE, FALSE, text);
}

// ---- erasing the loader's variables ----

namespace {

bool is_kept_variable(const CHAR16* name, const EFI_GUID* guid) {
  if (guid_equal(guid, &fastboot_guid)) return StrCmp(name, W("OEMLock")) == 0;
  if (guid_equal(guid, &loader_guid)) return StrCmp(name, W("VantorelLogs")) == 0;
  return true;  // other vendors are never touched
}

}  // namespace

EFI_STATUS erase_loader_variables() {
  UINTN capacity = 64;
  auto* name = static_cast<CHAR16*>(AllocateZeroPool(capacity));
  if (!name) {
    log_error(W("Failed to allocate variable name buffer\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_GUID guid = {};
  EFI_STATUS result = EFI_SUCCESS;
  for (;;) {
    // The service rewrites the size with the name's own; pass the buffer's each time.
    UINTN size = capacity;
    EFI_STATUS status = RT->GetNextVariableName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) break;
    if (status == EFI_BUFFER_TOO_SMALL && size > capacity) {
      // Grown by hand: the library's reallocation releases the old block on failure too.
      auto* bigger = static_cast<CHAR16*>(AllocateZeroPool(size));
      if (!bigger) {
        log_error(W("Failed to re-allocate variable name buffer\n"));
        result = EFI_OUT_OF_RESOURCES;
        break;
      }
      CopyMem(bigger, name, capacity);
      FreePool(name);
      name = bigger;
      capacity = size;
      continue;
    }
    // A too-small answer that asks for no more room would repeat for ever.
    if (EFI_ERROR(status)) {
      log_error(W("GetNextVariableName failed: %r\n"), status);
      result = status;
      break;
    }
    if (is_kept_variable(name, &guid)) continue;

    status = delete_variable(&guid, name);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to delete %s:%g EFI variable: %r\n"), name, &guid, status);
      continue;
    }
    // The enumeration position is gone with the variable: start again from the first.
    ZeroMem(name, capacity);
  }
  FreePool(name);
  return result;
}

// ---- SMBIOS ----

namespace {

constexpr UINT8 SMBIOS_END_OF_TABLE = 127;

// The entry point's structure table length field is taken as the structure count (the
// environment layer publishes its count there); the walk also stops at an end-of-table
// structure and at a structure too short to be one, so a table that counts bytes there
// is not walked past its end.
const SMBIOS_HEADER* smbios_find(UINT8 type) {
  void* table = nullptr;
  if (EFI_ERROR(LibGetSystemConfigurationTable(&SMBIOSTableGuid, &table)) || !table) return nullptr;
  auto* entry = static_cast<const SMBIOS_STRUCTURE_TABLE*>(table);
  auto* p = reinterpret_cast<const UINT8*>(static_cast<uintptr_t>(entry->TableAddress));
  if (!p) return nullptr;
  for (UINT16 i = 0; i < entry->TableLength; i++) {
    auto* header = reinterpret_cast<const SMBIOS_HEADER*>(p);
    if (header->Length < sizeof(SMBIOS_HEADER)) return nullptr;
    if (header->Type == type) return header;
    if (header->Type == SMBIOS_END_OF_TABLE) return nullptr;
    // Skip the formatted area and the string set, which ends with two NULs.
    p += header->Length;
    while (p[0] || p[1]) p++;
    p += 2;
  }
  return nullptr;
}

}  // namespace

const char* smbios_get_string(UINT8 type, UINT8 field_offset) {
  static const char not_available[] = "N/A";
  const SMBIOS_HEADER* header = smbios_find(type);
  if (!header || field_offset >= header->Length) return not_available;
  auto* base = reinterpret_cast<const UINT8*>(header);
  UINT8 number = base[field_offset];
  if (!number) return not_available;
  auto* s = reinterpret_cast<const char*>(base + header->Length);
  for (UINT8 k = 1; *s; k++) {
    if (k == number) return s;
    s += stra_len(s) + 1;
  }
  return not_available;
}

// ---- identity strings ----

namespace {

constexpr char SERIAL_FALLBACK[] = "00badbios00badbios00";

bool usable_smbios_text(const char* s) { return s && s[0] && stra_cmp(s, "N/A") != 0; }

}  // namespace

const char* get_bootloader_version() {
  if (state.bootloader_version_done) return state.bootloader_version;

  char bios[VERSION_CHARS + 1] = {};
  const char* smbios = smbios_get_string(0, 5);
  if (usable_smbios_text(smbios)) stra_copy(bios, smbios, sizeof(bios));

  // "<bios>_<build version>", at most 91 characters.
  UINTN n = stra_copy(state.bootloader_version, bios, sizeof(state.bootloader_version));
  if (n < VERSION_CHARS) {
    state.bootloader_version[n++] = '_';
    state.bootloader_version[n] = '\0';
    stra_copy(state.bootloader_version + n, VANTOREL_BOOTLOADER_VERSION,
              sizeof(state.bootloader_version) - n);
  }

  for (char* c = state.bootloader_version; *c; c++) {
    if (!ascii_is_alnum(*c) && *c != ',' && *c != '-' && *c != '_') *c = '_';
    *c = ascii_to_lower(*c);
  }
  for (UINTN len = stra_len(state.bootloader_version);
       len &&
       (state.bootloader_version[len - 1] == '_' || state.bootloader_version[len - 1] == '.');
       len--)
    state.bootloader_version[len - 1] = '\0';

  state.bootloader_version_done = true;
  return state.bootloader_version;
}

namespace {

// Derives the published serial number from the raw SMBIOS text; null means the fallback.
const char* clean_serial_number() {
  if (!state.serial_raw[0]) {
    static const struct {
      UINT8 type;
      UINT8 offset;
    } SOURCES[] = {{1, 7}, {3, 7}, {2, 7}, {3, 8}};
    for (const auto& source : SOURCES) {
      const char* s = smbios_get_string(source.type, source.offset);
      if (usable_smbios_text(s)) {
        stra_copy(state.serial_raw, s, sizeof(state.serial_raw));
        break;
      }
    }
    if (!state.serial_raw[0]) {
      log_error(W("couldn't read serial number from SMBIOS\n"));
      return nullptr;
    }
  }

  if (stra_casestr(state.serial_raw, "serial") || stra_casestr(state.serial_raw, "filled") ||
      stra_casestr(state.serial_raw, "12345678")) {
    log_error(W("SMBIOS has a bad serial number\n"));
    return nullptr;
  }

  // At most 19 characters, letters and digits only.
  stra_copy(state.serial_number, state.serial_raw, SERIAL_CHARS);
  bool all_zero = true;
  for (char* c = state.serial_number; *c; c++) {
    if (!ascii_is_alnum(*c)) *c = '0';
    if (*c != '0') all_zero = false;
  }
  if (stra_len(state.serial_number) <= 5) {
    log_error(W("SMBIOS serial number too short\n"));
    return nullptr;
  }
  if (all_zero) {
    log_error(W("SMBIOS serial number is all zeroes\n"));
    return nullptr;
  }
  return state.serial_number;
}

}  // namespace

const char* get_serial_number() {
  if (state.serial_number_done) return state.serial_number;
  if (!clean_serial_number())
    stra_copy(state.serial_number, SERIAL_FALLBACK, sizeof(state.serial_number));
  state.serial_number_done = true;
  return state.serial_number;
}

void vars_exit() { ZeroMem(&state, sizeof(state)); }
