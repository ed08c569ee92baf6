// The boot-loader partition update and the UEFI load options of its programs; the
// manifest that names them is read in bootloader_update_manifest.cpp.
#include "fastboot/bootloader_update.h"

#include "efi/bytes.h"
#include "fastboot/flash.h"
#include "fastboot/flash_targets.h"
#include "libvantorel/gpt.h"
#include "libvantorel/guid.h"
#include "libvantorel/log.h"
#include "libvantorel/slot.h"
#include "libvantorel/text.h"
#include "libvantorel/uefi_utils.h"
#include "libvantorel/vars.h"

namespace {

const CHAR16* const BOOTLOADER = W("bootloader");
const CHAR16* const SPARE = W("bootloader2");
const CHAR16* const MANIFEST = W("\\manifest.txt");
const CHAR16* const DEFAULT_PROGRAM = W("\\EFI\\BOOT\\bootx64.efi");
const CHAR16* const DEFAULT_DESCRIPTION = W("Android-QX");
const CHAR16* const BOOT_ORDER = W("BootOrder");

constexpr UINT32 LOAD_OPTION_ATTRIBUTES = 1;  // LOAD_OPTION_ACTIVE
// Attributes (4 bytes) and file-path-list length (2 bytes) come before the description.
constexpr UINTN DESCRIPTION_OFFSET = 6;
constexpr UINTN NODE_HEADER = 4;
constexpr UINTN END_NODE_BYTES = 4;
constexpr UINTN VARIABLE_NAME_START = 64;
constexpr UINTN OPTION_NAME_CHARS = 8;  // "Boot" and four hexadecimal digits

EFI_GUID* global_guid() { return &gEfiGlobalVariableGuid; }

// ---- the option list ----

struct option_list {
  load_option* options;
  UINTN count;
};

EFI_STATUS default_options(option_list* list) {
  pool_ptr<load_option> options = pool_ptr<load_option>::allocate(1, true);
  if (!options) return EFI_OUT_OF_RESOURCES;
  options[0].description = StrDuplicate(const_cast<CHAR16*>(DEFAULT_DESCRIPTION));
  options[0].path = StrDuplicate(const_cast<CHAR16*>(DEFAULT_PROGRAM));
  if (!options[0].description || !options[0].path) {
    free_load_options(options.release(), 1);
    return EFI_OUT_OF_RESOURCES;
  }
  list->options = options.release();
  list->count = 1;
  return EFI_SUCCESS;
}

// The options of the new image: its manifest, or the default option when it has none.
EFI_STATUS read_options(EFI_FILE_IO_INTERFACE* fs, option_list* list) {
  void* text = nullptr;
  UINTN size = 0;
  EFI_STATUS status = uefi_read_file(fs, MANIFEST, &text, &size);
  if (status == EFI_NOT_FOUND) {
    log_printf(W("'%s' file not found, using default load options\n"), MANIFEST);
    return default_options(list);
  }
  if (EFI_ERROR(status)) return status;
  pool_ptr<UINT8> manifest(static_cast<UINT8*>(text));
  status = parse_load_options(manifest.get(), size, &list->options, &list->count);
  manifest.reset();
  if (EFI_ERROR(status)) {
    log_error(W("Failed to parse '%s' file: %r\n"), MANIFEST, status);
    return status;
  }
  if (list->count == 0) {
    log_error(W("Did not find any load option in '%s' file\n"), MANIFEST);
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// ---- load option variables ----

bool is_upper_hex(CHAR16 c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// True for "Boot" followed by exactly four hexadecimal digits, as UEFI names load options.
bool is_option_name(const CHAR16* name) {
  static const CHAR16 boot[] = {'B', 'o', 'o', 't'};
  for (UINTN i = 0; i < 4; i++)
    if (name[i] != boot[i]) return false;
  for (UINTN i = 4; i < OPTION_NAME_CHARS; i++)
    if (!is_upper_hex(name[i])) return false;
  return name[OPTION_NAME_CHARS] == 0;
}

UINT16 option_number_of(const CHAR16* name) { return UINT16(str_to_uint(name + 4, 16, 0xFFFF)); }

EFI_STATUS format_option_name(UINT16 number, CHAR16 (&name)[OPTION_NAME_CHARS + 1]) {
  UINTN length =
      UnicodeSPrint(name, sizeof(name), const_cast<CHAR16*>(W("Boot%04x")), UINTN(number));
  if (length != OPTION_NAME_CHARS) {
    log_error(W("Failed to format load option variable name\n"));
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// The number of an existing load option whose description is description. *found tells
// whether there is one; a failure of the walk other than its end is returned.
EFI_STATUS find_option_by_description(const CHAR16* description, bool* found, UINT16* number) {
  *found = false;
  const UINTN description_bytes = StrSize(const_cast<CHAR16*>(description));
  UINTN capacity = VARIABLE_NAME_START;
  pool_ptr<CHAR16> name(static_cast<CHAR16*>(AllocateZeroPool(capacity)));
  if (!name) return EFI_OUT_OF_RESOURCES;
  EFI_GUID guid{};
  for (;;) {
    UINTN size = capacity;
    EFI_STATUS status = RT->GetNextVariableName(&size, name.get(), &guid);
    if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (status == EFI_BUFFER_TOO_SMALL && size > capacity) {
      pool_ptr<CHAR16> bigger(static_cast<CHAR16*>(AllocateZeroPool(size)));
      if (!bigger) {
        log_error(W("Failed to re-allocate variable name buffer\n"));
        return EFI_OUT_OF_RESOURCES;
      }
      CopyMem(bigger.get(), name.get(), capacity);
      name = std::move(bigger);
      capacity = size;
      continue;
    }
    if (EFI_ERROR(status)) {
      log_error(W("GetNextVariableName failed: %r\n"), status);
      return status;
    }
    // The name must end inside the buffer before it is looked at.
    bool terminated = false;
    for (UINTN i = 0; i < capacity / sizeof(CHAR16) && !terminated; i++) terminated = name[i] == 0;
    if (!terminated || !guid_equal(&guid, global_guid()) || !is_option_name(name.get())) continue;

    void* data = nullptr;
    UINTN data_size = 0;
    status = get_efi_variable(global_guid(), name.get(), &data_size, &data, nullptr);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to read '%s' variable: %r\n"), name.get(), status);
      continue;
    }
    bool same = data_size >= description_bytes + 12 &&
                CompareMem(static_cast<UINT8*>(data) + DESCRIPTION_OFFSET,
                           const_cast<CHAR16*>(description), description_bytes) == 0;
    if (data) FreePool(data);
    if (same) {
      *found = true;
      *number = option_number_of(name.get());
      return EFI_SUCCESS;
    }
  }
}

// The lowest option number whose variable does not exist.
EFI_STATUS find_free_option(UINT16* number) {
  for (UINT32 n = 0; n <= 0xFFFF; n++) {
    CHAR16 name[OPTION_NAME_CHARS + 1];
    EFI_STATUS status = format_option_name(UINT16(n), name);
    if (EFI_ERROR(status)) return status;
    void* data = nullptr;
    UINTN size = 0;
    status = get_efi_variable(global_guid(), name, &size, &data, nullptr);
    if (data) FreePool(data);
    if (status == EFI_NOT_FOUND) {
      *number = UINT16(n);
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(status)) return status;
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS choose_option_number(const load_option& option, UINT16* number) {
  bool found = false;
  EFI_STATUS status = find_option_by_description(option.description, &found, number);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to Look up for the existent load option: %r\n"), status);
    return status;
  }
  if (found) return EFI_SUCCESS;
  status = find_free_option(number);
  if (EFI_ERROR(status)) log_error(W("Failed to find a new free load option entry: %r\n"), status);
  return status;
}

// The bytes of path's nodes in front of its first end node; false for a path whose nodes
// are malformed or longer than a load option can hold.
bool device_path_prefix(const EFI_DEVICE_PATH* path, UINTN* bytes) {
  UINTN total = 0;
  const UINT8* at = reinterpret_cast<const UINT8*>(path);
  for (;;) {
    const EFI_DEVICE_PATH* node = reinterpret_cast<const EFI_DEVICE_PATH*>(at + total);
    if (DevicePathType(node) == END_DEVICE_PATH_TYPE) break;
    UINTN length = DevicePathNodeLength(node);
    if (length < NODE_HEADER || total + length > 0xFFFF) return false;
    total += length;
  }
  *bytes = total;
  return true;
}

// Builds the option as UEFI lays it out and writes it as name.
EFI_STATUS write_option(const CHAR16* label, const CHAR16* name, const load_option& option) {
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = gpt_partition_block_handle(label, LU_USER, &handle);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get handle for '%s' partition: %r\n"), label, status);
    return status;
  }
  EFI_DEVICE_PATH* partition = nullptr;
  status = BS->HandleProtocol(handle, &DevicePathProtocol, reinterpret_cast<void**>(&partition));
  if (!EFI_ERROR(status) && !partition) status = EFI_NOT_FOUND;
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get device path: %r\n"), status);
    return status;
  }
  UINTN prefix = 0;
  if (!device_path_prefix(partition, &prefix)) {
    log_error(W("Failed to get device path: %r\n"), EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  const UINTN description_bytes = StrSize(option.description);
  const UINTN path_bytes = StrSize(option.path);
  const UINTN arguments_bytes = option.arguments ? StrSize(option.arguments) : 0;
  const UINTN file_node = NODE_HEADER + path_bytes;
  const UINTN list_bytes = prefix + file_node + END_NODE_BYTES;
  if (file_node > 0xFFFF || list_bytes > 0xFFFF) {
    log_error(W("Failed to set device path: %r\n"), EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  const UINTN total = DESCRIPTION_OFFSET + description_bytes + list_bytes + arguments_bytes;
  pool_ptr<UINT8> buffer(static_cast<UINT8*>(AllocateZeroPool(total)));
  if (!buffer) {
    log_error(W("Failed to create load option buffer: %r\n"), EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8* out = buffer.get();
  bytes::put_le32(out, LOAD_OPTION_ATTRIBUTES);
  bytes::put_le16(out + 4, UINT16(list_bytes));
  out += DESCRIPTION_OFFSET;
  CopyMem(out, option.description, description_bytes);
  out += description_bytes;
  CopyMem(out, partition, prefix);
  out += prefix;
  *out++ = MEDIA_DEVICE_PATH;
  *out++ = MEDIA_FILEPATH_DP;
  bytes::put_le16(out, UINT16(file_node));
  out += 2;
  CopyMem(out, option.path, path_bytes);
  out += path_bytes;
  *out++ = END_DEVICE_PATH_TYPE;
  *out++ = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  *out++ = END_NODE_BYTES;
  *out++ = 0;
  if (arguments_bytes) CopyMem(out, option.arguments, arguments_bytes);

  status = set_efi_variable(global_guid(), name, total, buffer.get(), TRUE, TRUE);
  if (EFI_ERROR(status)) log_error(W("Failed to write '%s' variable: %r\n"), name, status);
  return status;
}

bool contains(const UINT16* numbers, UINTN count, UINT16 number) {
  for (UINTN i = 0; i < count; i++)
    if (numbers[i] == number) return true;
  return false;
}

// Puts the chosen numbers (count of them, no repeats) in front of "BootOrder".
EFI_STATUS update_boot_order(const UINT16* chosen, UINTN count) {
  void* data = nullptr;
  UINTN size = 0;
  EFI_STATUS status = get_efi_variable(global_guid(), BOOT_ORDER, &size, &data, nullptr);
  if (status == EFI_NOT_FOUND) {
    size = 0;
  } else if (EFI_ERROR(status)) {
    log_error(W("Failed to read '%s' variable: %r\n"), BOOT_ORDER, status);
    return status;
  }
  pool_ptr<UINT8> old(static_cast<UINT8*>(data));
  const UINTN old_count = size / sizeof(UINT16);
  auto old_entry = [&](UINTN i) { return bytes::le16(old.get() + i * sizeof(UINT16)); };
  bool in_front = old_count >= count;
  for (UINTN i = 0; in_front && i < count; i++) in_front = old_entry(i) == chosen[i];
  if (in_front) return EFI_SUCCESS;

  pool_ptr<UINT16> order = pool_ptr<UINT16>::allocate(count + old_count);
  if (!order) {
    log_error(W("Failed to allocate new entries for '%s'\n"), BOOT_ORDER);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN n = 0;
  for (UINTN i = 0; i < count; i++) order[n++] = chosen[i];
  for (UINTN i = 0; i < old_count; i++) {
    UINT16 entry = old_entry(i);
    if (!contains(chosen, count, entry)) order[n++] = entry;
  }
  status = set_efi_variable(global_guid(), BOOT_ORDER, n * sizeof(UINT16), order.get(), TRUE, TRUE);
  if (EFI_ERROR(status)) log_error(W("Failed to set '%s' variable: %r\n"), BOOT_ORDER, status);
  return status;
}

// Keeps the first failure.
void keep_first(EFI_STATUS* result, EFI_STATUS status) {
  if (!EFI_ERROR(*result)) *result = status;
}

// Steps from finding the written spare's file system to installing the options. The
// first failure is returned; a failed swap is logged and the update goes on.
EFI_STATUS check_and_switch(option_list* list) {
  partition_file_system spare{};
  EFI_STATUS status = find_partition_file_system(SPARE, &spare);
  if (!spare.handle_found) {
    log_error(W("Failed to get handle for '%s' partition: %r\n"), SPARE, status);
    return EFI_NOT_FOUND;
  }
  if (!EFI_ERROR(status) && !spare.fs) status = EFI_UNSUPPORTED;
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get FileSystemProtocol: %r\n"), status);
    return status;
  }
  EFI_HANDLE handle = spare.handle;
  status = read_options(spare.fs, list);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get load options: %r\n"), status);
    return status;
  }
  status = uefi_check_image(handle, DEFAULT_PROGRAM);
  for (UINTN i = 0; i < list->count && !EFI_ERROR(status); i++)
    status = uefi_check_image(handle, list->options[i].path);
  if (EFI_ERROR(status)) return status;

  EFI_STATUS result = EFI_SUCCESS;
  status = gpt_exchange_ranges(SPARE, BOOTLOADER, LU_USER);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to swap partitions: %r\n"), status);
    result = status;
  }
  status = install_load_options(BOOTLOADER, list->options, list->count);
  if (EFI_ERROR(status)) log_error(W("Failed to install the load options: %r\n"), status);
  keep_first(&result, status);
  return result;
}

}  // namespace

EFI_STATUS install_load_options(const CHAR16* label, const load_option* options, UINTN count) {
  if (count == 0) {
    log_error(W("Cannot register 0 load options\n"));
    return EFI_INVALID_PARAMETER;
  }
  if (!label || !options) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < count; i++)
    if (!options[i].description || !options[i].path) return EFI_INVALID_PARAMETER;

  pool_ptr<UINT16> chosen = pool_ptr<UINT16>::allocate(count);
  if (!chosen) return EFI_OUT_OF_RESOURCES;
  UINTN chosen_count = 0;
  for (UINTN i = 0; i < count; i++) {
    UINT16 number = 0;
    EFI_STATUS status = choose_option_number(options[i], &number);
    if (EFI_ERROR(status)) return status;
    CHAR16 name[OPTION_NAME_CHARS + 1];
    status = format_option_name(number, name);
    if (!EFI_ERROR(status)) status = write_option(label, name, options[i]);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to create/update the load option: %r\n"), status);
      return status;
    }
    // Two options of one description share their variable: the number goes once.
    if (!contains(chosen.get(), chosen_count, number)) chosen[chosen_count++] = number;
  }
  EFI_STATUS status = update_boot_order(chosen.get(), chosen_count);
  if (EFI_ERROR(status)) log_error(W("Failed to set the boot order: %r\n"), status);
  return status;
}

EFI_STATUS flash_bootloader(const void* data, UINTN size) {
  if (!data && size) return EFI_INVALID_PARAMETER;
  const CHAR16* label = slot_label(BOOTLOADER);
  if (!label || !label[0]) return EFI_NOT_FOUND;
  EFI_GUID type{};
  EFI_STATUS status = gpt_partition_type(label, &type, LU_USER);
  if (EFI_ERROR(status)) return status;
  if (!guid_equal(&type, &ESP_TYPE_GUID)) return flash_into_partition(data, size, label);
  if (StrCmp(const_cast<CHAR16*>(label), const_cast<CHAR16*>(BOOTLOADER)) != 0) {
    log_error(W("bootloader slot partition is not supported.\n"));
    return EFI_UNSUPPORTED;
  }

  option_list list{nullptr, 0};
  EFI_STATUS result = flash_into_partition(data, size, SPARE);
  if (!EFI_ERROR(result)) result = gpt_refresh_disk();
  if (!EFI_ERROR(result)) result = check_and_switch(&list);

  // Whatever happened after the spare was written, it holds no boot loader afterwards:
  // the old image once the swap is done, the refused or partly written new one if not.
  EFI_STATUS erased = erase_partition_by_label(SPARE);
  if (EFI_ERROR(erased)) log_error(W("Failed to erase '%s' partition: %r\n"), SPARE, erased);
  free_load_options(list.options, list.count);
  return EFI_ERROR(result) ? result : erased;
}
