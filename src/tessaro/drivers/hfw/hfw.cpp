// The host-firmware driver. The host firmware reads a reboot target from a checksummed
// record in CMOS bytes 0x10-0x1D after the next reset, and takes firmware-update requests
// through the security engine's HECI interface.
#include "tessaro/drivers/hfw/hfw.h"

#include "efi/bytes.h"
#include "runtime/runtime.h"
#include "tessaro/drivers/drivers.h"
#include "tessaro/heap_ptr.h"

namespace tessaro {
namespace {

// At init the driver registers a hook with the variable store and then copies host parameters into
// SMBIOS strings; later variable writes reach it through that hook. hfw_variable_set_hook makes a
// terminated copy of the value and passes it on according to the variable's name. A boot target is
// looked up in a table and its record goes out byte by byte through two I/O ports, while an update
// request is nested in a record, a message and a HECI request before it is sent. No mutable state
// is kept between calls.
constexpr UINT16 CMOS_INDEX_PORT = 0x74;
constexpr UINT16 CMOS_DATA_PORT = 0x75;
constexpr UINT8 CMOS_RECORD_OFFSET = 0x10;

struct target_code {
  const CHAR16* name;
  int code;  // NO_RECORD: nothing is written
};
// Lies outside the UINT8 range, so it cannot collide with a code byte; set_reboot_target tests for
// it before narrowing the code.
constexpr int NO_RECORD = -1;
const target_code TARGET_CODES[] = {
    {W(""), NO_RECORD}, {W("boot"), NO_RECORD}, {W("bootloader"), 1},
    {W("fastboot"), 1}, {W("recovery"), 3},     {W("dnx"), 5},
};

// The loop stops at the end of a or at the first difference, so the last comparison is true only
// when both strings end together: "boot" against "bootloader" stops at 0 against 'l' and gives
// false.
bool char16_equal(const CHAR16* a, const CHAR16* b) {
  for (; *a != 0 && *a == *b; a++, b++) {
  }
  return *a == *b;
}

UINTN char16_length(const CHAR16* s) {
  UINTN n = 0;
  while (s[n] != 0) n++;
  return n;
}

// ---- SMBIOS strings from host parameters ----

struct smbios_param {
  const char* key;
  UINT8 type;
  UINT8 field_offset;
};
const smbios_param SMBIOS_PARAMS[] = {
    {"androidboot.serialno", 1, 7}, {"HFW.version", 0, 5},        {"androidboot.name", 1, 5},
    {"androidboot.brand", 2, 4},    {"androidboot.device", 2, 5},
};

// The system version text from "HFW.hwver": its first comma-separated item read as a
// hexadecimal number not above 0xFF, printed as lower-case hexadecimal; "N/A" otherwise.
void hwver_text(const char* value, char out[4]) {
  // The fallback is written first, so both early returns below leave a complete string in out.
  out[0] = 'N';
  out[1] = '/';
  out[2] = 'A';
  out[3] = '\0';
  UINTN length = 0;
  while (value[length] != '\0') length++;
  char* copy = static_cast<char*>(rt::malloc(length + 1));
  if (copy == nullptr) return;
  CopyMem(copy, const_cast<char*>(value), length + 1);
  // Leading commas are skipped and the next comma is overwritten with a NUL, which is why this
  // works on a copy: ",,1F,2" leaves "1F".
  char* item = copy;
  while (*item == ',') item++;
  char* item_end = item;
  while (*item_end != '\0' && *item_end != ',') item_end++;
  *item_end = '\0';
  const char* end = nullptr;
  UINT64 number = host_value_parse(item, 16, &end);
  // end points into copy, so this test has to come before the free. The upper bound keeps the
  // result to two digits and a NUL: "1F" gives "1f", "7" gives "7", and "100" (256) leaves "N/A".
  bool usable = *item != '\0' && end != item && *end == '\0' && number <= 0xFF;
  rt::free(copy);
  if (!usable) return;
  static constexpr char digits[] = "0123456789abcdef";
  UINTN n = 0;
  if (number >= 0x10) out[n++] = digits[number >> 4];
  out[n++] = digits[number & 0xF];
  out[n] = '\0';
}

// An absent parameter leaves its string alone. The first failure ends the run, and strings set
// before it are not undone here.
EFI_STATUS set_smbios_strings() {
  for (const smbios_param& p : SMBIOS_PARAMS) {
    const char* value = host_param_get(p.key);
    if (value == nullptr) continue;
    EFI_STATUS status = smbios_set_string(p.type, p.field_offset, value);
    if (EFI_ERROR(status)) return status;
  }
  const char* hwver = host_param_get("HFW.hwver");
  if (hwver == nullptr) return EFI_SUCCESS;
  char text[4];
  hwver_text(hwver, text);
  return smbios_set_string(1, 6, text);
}

const variable_store_hooks HFW_HOOKS = {nullptr, hfw_variable_set_hook, nullptr};

// ---- capsule request ----

constexpr UINTN CAPSULE_COMMAND_SIZE = 28;
constexpr UINTN CFGD_RECORD_SIZE = 52;
constexpr UINTN HECI_MESSAGE_SIZE = 128;
constexpr UINTN HECI_REQUEST_SIZE = 133;
constexpr UINTN LOCATION_MAX = 31;

using bytes::put_le32;

// Storage types 0 to 5 index the table; a larger one gives 0, which is also the result for types 3
// and 5.
UINT8 host_device_type(UINT32 storage_type) {
  static constexpr UINT8 reverse[] = {2, 3, 1, 0, 6, 0};
  return storage_type < sizeof(reverse) ? reverse[storage_type] : 0;
}

// Asks the security engine to take the CFGD record in message.
void heci_send_capsule(const UINT8* message) {
  EFI_SYSTEM_TABLE* st = system_table();
  EFI_GUID guid = HECI_PROTOCOL_GUID;
  EFI_HANDLE handle = nullptr;
  UINTN size = sizeof(handle);
  heci_interface* heci = nullptr;
  EFI_STATUS status = EFI_NOT_FOUND;
  if (st != nullptr && st->BootServices != nullptr) {
    // The first try offers room for one handle, so a single match needs no allocation. With more
    // matches the call puts the needed byte count in size, which then sizes the array for the
    // second try.
    status = st->BootServices->LocateHandle(ByProtocol, &guid, nullptr, &size, &handle);
    if (status == EFI_BUFFER_TOO_SMALL) {
      // Several handles carry it: the first one is used.
      EFI_HANDLE* handles = static_cast<EFI_HANDLE*>(rt::malloc(size));
      status = handles == nullptr
                   ? EFI_OUT_OF_RESOURCES
                   : st->BootServices->LocateHandle(ByProtocol, &guid, nullptr, &size, handles);
      if (!EFI_ERROR(status)) handle = handles[0];
      rt::free(handles);
    }
    if (!EFI_ERROR(status)) {
      status = st->BootServices->HandleProtocol(handle, &guid, reinterpret_cast<void**>(&heci));
    }
  }
  if (EFI_ERROR(status) || heci == nullptr) {
    rt::console_printf("tessaro: Failed to get heciprotocol\n");
    return;
  }
  UINT32 mode = 0;
  status = heci->heci_get_sec_mode(&mode);
  // Any mode other than 0 ends the attempt before a request is built.
  if (EFI_ERROR(status) || mode != 0) {
    rt::console_printf("tessaro: Failed to get hecisecmode\n");
    return;
  }
  UINT8 request[HECI_REQUEST_SIZE] = {};
  // The request is this little-endian word, one byte set to 1 and the message: 4 + 1 + 128 = 133
  // bytes. The copy reads 128 bytes whatever the record's length, so the caller must pass a
  // full-size message.
  put_le32(request, 0x00000720);
  request[4] = 1;
  CopyMem(request + 5, const_cast<UINT8*>(message), HECI_MESSAGE_SIZE);
  UINT32 reply_length = 4;
  status = heci->heci_send_with_ack(request, HECI_REQUEST_SIZE, &reply_length, 0, 7);
  if (EFI_ERROR(status)) {
    rt::console_printf("tessaro: Heci send fail: %llx\n", static_cast<unsigned long long>(status));
    return;
  }
  // The reply overwrites the start of request and has room for 4 bytes, so this is the last byte
  // of a full reply. A non-zero value is only printed, as the caller gets no status.
  UINT8 result = request[3];
  if (result != 0) rt::console_printf("tessaro: Send cmd fail: %x\n", result);
}

}  // namespace

UINT32 hfw_crc32c(const UINT8* bytes, UINTN size) {
  UINT32 crc = 0xFFFFFFFF;
  for (UINTN i = 0; i < size; i++) {
    crc ^= bytes[i];
    // The subtraction turns the low bit into a mask, all ones or all zeros, so the polynomial is
    // applied only when the bit shifted out is 1.
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0x82F63B78 & (0u - (crc & 1)));
  }
  return crc;
}

void hfw_build_reboot_record(UINT8 code, UINT8 record[HFW_REBOOT_RECORD_SIZE]) {
  static constexpr UINT8 header[] = {0x12, 0x0E, 0x08, 0x00, 0xD0, 0x04};
  CopyMem(record, const_cast<UINT8*>(header), sizeof(header));
  record[6] = 0xE1;
  record[7] = code;
  record[8] = 0;
  record[9] = 0;
  // The checksum covers bytes 0 to 9, so they must all be filled in before this call; it is stored
  // low byte first in bytes 10 to 13.
  put_le32(record + 10, hfw_crc32c(record, 10));
}

EFI_STATUS set_reboot_target(const CHAR16* name) {
  if (name == nullptr) return EFI_INVALID_PARAMETER;
  const target_code* found = nullptr;
  for (const target_code& t : TARGET_CODES) {
    if (char16_equal(name, t.name)) {
      found = &t;
      break;
    }
  }
  if (found == nullptr) {
    // The message takes 8-bit text, so each character is cut to its low byte. Without memory the
    // name prints as empty and the returned error stays the same.
    UINTN length = char16_length(name);
    char* text = static_cast<char*>(rt::malloc(length + 1));
    if (text != nullptr) {
      for (UINTN i = 0; i < length; i++) text[i] = static_cast<char>(name[i]);
      text[length] = '\0';
    }
    rt::console_printf("tessaro: Error in %s: '%s' is not a valid target\n", "set_reboot_target",
                       text != nullptr ? text : "");
    rt::free(text);
    return EFI_INVALID_PARAMETER;
  }
  // CMOS is left as it is, including a record written by an earlier call.
  if (found->code == NO_RECORD) return EFI_SUCCESS;
  UINT8 record[HFW_REBOOT_RECORD_SIZE];
  hfw_build_reboot_record(static_cast<UINT8>(found->code), record);
  for (UINTN k = 0; k < HFW_REBOOT_RECORD_SIZE; k++) {
    // The index port selects the byte that the data port then writes, so the two writes must stay
    // paired in this order. For "recovery", k = 7 puts code 3 into CMOS byte 0x17.
    rt::outb(CMOS_INDEX_PORT, static_cast<UINT8>(CMOS_RECORD_OFFSET + k));
    rt::outb(CMOS_DATA_PORT, record[k]);
  }
  return EFI_SUCCESS;
}

EFI_STATUS capsule_store(const char* value) {
  if (value == nullptr) return EFI_INVALID_PARAMETER;
  // The value is "<letter><digit>:<location>"; a shorter value has no location.
  UINTN length = 0;
  while (value[length] != '\0') length++;
  // At most 31 characters are copied into 32 zeroed bytes, so the text is always terminated:
  // "m1:@2048" gives "@2048". Finding '@' below also proves that value has at least four
  // characters, which makes value[0] and value[1] readable later.
  char location[LOCATION_MAX + 1] = {};
  for (UINTN i = 0; i < LOCATION_MAX && 3 + i < length; i++) location[i] = value[3 + i];
  if (location[0] != '@') {
    // Only block numbers can be carried; a file name has no agreed form.
    rt::console_printf("tessaro: Error in %s: create capsule command failed!\n", "capsule_store");
    return EFI_INVALID_PARAMETER;
  }
  heap_ptr<UINT8> command_block = heap_ptr<UINT8>::allocate_zeroed(CAPSULE_COMMAND_SIZE);
  UINT8* command = command_block.get();
  if (command == nullptr) {
    rt::console_printf("tessaro: Error in %s: create capsule command failed!\n", "capsule_store");
    return EFI_OUT_OF_RESOURCES;
  }
  boot_storage* storage = boot_storage_get();
  put_le32(command, storage->disk_bus);
  command[4] = host_device_type(storage->type);
  // For "m1:@2048" byte 6 becomes 1 and byte 7 becomes 3; a first letter other than 'm' gives 0 in
  // byte 7.
  command[6] = static_cast<UINT8>(value[1] - '0');
  command[7] = value[0] == 'm' ? 3 : 0;
  put_le32(command + 24, static_cast<UINT32>(host_value_parse(location + 1, 0, nullptr)));

  heap_ptr<UINT8> cfgd_block = heap_ptr<UINT8>::allocate_zeroed(CFGD_RECORD_SIZE);
  UINT8* cfgd = cfgd_block.get();
  if (cfgd == nullptr) {
    rt::console_printf("tessaro: Error in %s: create capsule message failed!\n", "capsule_store");
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(cfgd, const_cast<char*>("CFGD"), 4);
  cfgd[4] = 0x10;
  put_le32(cfgd + 8, CFGD_RECORD_SIZE);
  put_le32(cfgd + 12, 128);
  put_le32(cfgd + 16, 0x08010091);
  put_le32(cfgd + 20, 0xFFFFFFFF);
  // The command fills the rest of the record: 24 + 28 = 52 bytes, the size stored at offset 8.
  CopyMem(cfgd + 24, command, CAPSULE_COMMAND_SIZE);

  heap_ptr<UINT8> message = heap_ptr<UINT8>::allocate_zeroed(HECI_MESSAGE_SIZE);
  if (!message) {
    rt::console_printf("tessaro: Error in %s: write capsule message failed!\n", "capsule_store");
    return EFI_OUT_OF_RESOURCES;
  }
  // The bytes after the record stay zero up to the 128 that heci_send_capsule reads.
  CopyMem(message.get(), cfgd, CFGD_RECORD_SIZE);

  heci_send_capsule(message.get());
  return EFI_SUCCESS;
}

EFI_STATUS hfw_variable_set_hook(env_variable* variable) {
  if (variable == nullptr || variable->name == nullptr) return EFI_INVALID_PARAMETER;
  bool one_shot = char16_equal(variable->name, W("LoaderEntryOneShot"));
  bool capsule = !one_shot && char16_equal(variable->name, W("IfwiCapsuleUpdate"));
  if (!one_shot && !capsule) return EFI_SUCCESS;
  // Only the boot target is refused here for lack of data; an empty update request goes on as ""
  // and capsule_store turns it down for having no '@'.
  if (one_shot && (variable->data == nullptr || variable->data_size == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // The stored value need not end with a NUL: act on a terminated copy of it.
  UINTN size = variable->data == nullptr ? 0 : variable->data_size;
  // One extra CHAR16 of room gives two zero bytes, enough to end either an 8-bit or a 16-bit
  // string. Without the overflow check a size near the top of UINTN would wrap to a tiny
  // allocation.
  UINTN room;
  if (__builtin_add_overflow(size, sizeof(CHAR16), &room)) return EFI_OUT_OF_RESOURCES;
  UINT8* copy = static_cast<UINT8*>(rt::malloc(room));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  if (size != 0) CopyMem(copy, variable->data, size);
  copy[size] = 0;
  copy[size + 1] = 0;
  // An odd byte count leaves half a character, which ends the name as well.
  if (one_shot && size % 2 != 0) copy[size - 1] = 0;
  EFI_STATUS status = one_shot ? set_reboot_target(reinterpret_cast<const CHAR16*>(copy))
                               : capsule_store(reinterpret_cast<const char*>(copy));
  rt::free(copy);
  return status;
}

EFI_STATUS hfw_init(EFI_SYSTEM_TABLE* system_table) {
  if (system_table == nullptr) return EFI_INVALID_PARAMETER;
  // The strings are set only after the hooks are registered, so a failure here leaves nothing to
  // undo.
  EFI_STATUS status = register_variable_store(&HFW_HOOKS);
  if (EFI_ERROR(status)) return status;
  status = set_smbios_strings();
  // A failed init is not undone by an exit call: leave no hooks behind.
  if (EFI_ERROR(status)) unregister_variable_store();
  return status;
}

EFI_STATUS hfw_exit(EFI_SYSTEM_TABLE* system_table) {
  if (system_table == nullptr) return EFI_INVALID_PARAMETER;
  unregister_variable_store();
  return EFI_SUCCESS;
}

}  // namespace tessaro
