// The special flash targets: partition tables ("gpt", "gpt-gpp1"), the MBR boot code,
// an EFI image handed back to the loader ("efirun"), files on the EFI system partition
// ("/ESP/...", "sfu", "ifwi"), EFI variables ("oemvars"), the kernel and ramdisk of the
// active slot's boot image, the I/O controller's firmware ("ioc") and the boot-loader
// partition ("bootloader"). Also the text parser that "oemvars" and other line-oriented
// files use.
#include "fastboot/flash_targets.h"

#include <stdarg.h>

#include "fastboot/bootloader_update.h"
#include "fastboot/fastboot.h"
#include "fastboot/flash.h"
#include "libvantorel/gpt.h"
#include "libvantorel/guid.h"
#include "libvantorel/log.h"
#include "libvantorel/slot.h"
#include "libvantorel/storage.h"
#include "libvantorel/targets.h"
#include "libvantorel/text.h"
#include "libvantorel/uefi_utils.h"
#include "libvantorel/vars.h"

namespace {

// Why the latest partition-table or ESP-file flash was refused, for the host; empty when
// it was not.
gpt_refusal table_refusal;

void tell_host(const CHAR16* format, ...) {
  va_list args;
  va_start(args, format);
  UnicodeVSPrint(table_refusal.text, sizeof(table_refusal.text), format, args);
  va_end(args);
  table_refusal.text[GPT_REFUSAL_CHARS - 1] = 0;
}

// ---- files on the EFI system partition ----

// Writes a file in the ESP; a path refused before anything was touched tells the host
// why.
EFI_STATUS write_esp_file(const CHAR16* path, const void* data, UINTN size) {
  EFI_FILE_IO_INTERFACE* fs = nullptr;
  EFI_STATUS status = esp_get_file_system(&fs);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get partition ESP: %r\n"), status);
    return status;
  }
  const CHAR16* why = nullptr;
  status = uefi_write_file(fs, path, data, size, &why);
  if (why) tell_host(W("%s"), why);
  return status;
}

// ---- partition tables ----

constexpr UINT32 GPT_BINARY_MAGIC = 0x6A8B0DA1;
constexpr UINTN GPT_BINARY_HEADER = 12;
constexpr UINTN GPT_DESC_SIZE = sizeof(gpt_part_desc);

UINT32 read_le32(const UINT8* p) {
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}

bool has_gpt_signature(const UINT8* bytes, UINTN size, UINTN at) {
  return range_fits(at, 8, size) && memcmp(bytes + at, "EFI PART", 8) == 0;
}

// A raw GPT image (the disk's first blocks: protective MBR, header, entry array, all of
// the disk's block size) or a "gpt binary" partition list, written as the table of unit.
EFI_STATUS flash_gpt(const void* data, UINTN size, UINT32 unit) {
  SetMem(&table_refusal, sizeof(table_refusal), 0);
  if (!data && size) return EFI_INVALID_PARAMETER;
  gpt_part_ref disk;
  EFI_STATUS status = gpt_whole_disk(&disk, unit);
  if (EFI_ERROR(status)) return status;
  const UINT8* bytes = static_cast<const UINT8*>(data);
  const UINTN block = disk.bio->Media->BlockSize;
  // The header is the disk's LBA 1, behind the protective-MBR block.
  if (data && has_gpt_signature(bytes, size, block))
    return gpt_build_table(bytes + block, size - block, 0, 0, nullptr, unit, &table_refusal);

  if (data && size >= GPT_BINARY_HEADER && read_le32(bytes) == GPT_BINARY_MAGIC) {
    UINT32 start_lba = read_le32(bytes + 4);
    UINT32 count = read_le32(bytes + 8);
    // 108 x a 32-bit count fits in 64 bits.
    if (size - GPT_BINARY_HEADER == UINT64(count) * GPT_DESC_SIZE) {
      // The records follow a 12-byte header: copy them to aligned memory.
      pool_ptr<gpt_part_desc> descs = pool_ptr<gpt_part_desc>::allocate(count ? count : 1);
      if (!descs) return EFI_OUT_OF_RESOURCES;
      if (count) memcpy(descs.get(), bytes + GPT_BINARY_HEADER, UINTN(count) * GPT_DESC_SIZE);
      return gpt_build_table(nullptr, 0, start_lba, count, descs.get(), unit, &table_refusal);
    }
    log_error(W("Unsupport gpt binary format\n"));
    tell_host(W("Invalid gpt binary: %ld bytes for %ld partitions"), UINT64(size), UINT64(count));
    return EFI_INVALID_PARAMETER;
  }
  // A table made for the other block size would land in the wrong places.
  for (UINTN other : {UINTN(512), UINTN(4096)}) {
    if (other == block || !has_gpt_signature(bytes, size, other)) continue;
    tell_host(W("Invalid GPT: image has %ld-byte blocks, disk %ld"), UINT64(other), UINT64(block));
    log_error(W("%s\n"), table_refusal.text);
    return EFI_INVALID_PARAMETER;
  }
  log_error(W("Unsupport gpt binary format\n"));
  tell_host(W("Unsupported GPT image format"));
  return EFI_INVALID_PARAMETER;
}

// ---- boot image ----

constexpr UINTN BOOT_HEADER_BLOCK = 1632;
constexpr UINTN BOOT_KERNEL_SIZE = 8;
constexpr UINTN BOOT_RAMDISK_SIZE = 16;
constexpr UINTN BOOT_SECOND_SIZE = 24;
constexpr UINTN BOOT_PAGE_SIZE = 36;

void write_le32(UINT8* p, UINT32 v) {
  for (int i = 0; i < 4; i++) p[i] = UINT8(v >> (8 * i));
}

// n rounded up to a multiple of page, in 64 bits so that no size wraps.
UINT64 page_align(UINT64 n, UINT64 page) { return (n + page - 1) / page * page; }

struct boot_layout {
  UINT64 page, kernel, ramdisk, second;
  UINT64 image_size() const {
    return page + page_align(kernel, page) + page_align(ramdisk, page) + page_align(second, page);
  }
};

// ---- oemvars ----

constexpr UINT32 OEMVAR_DEFAULT_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE |
                                             EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                             EFI_VARIABLE_RUNTIME_ACCESS;

struct oemvars_context {
  EFI_GUID current;
  const EFI_GUID* filter;
  bool ignore_errors;
};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
char* skip_blanks(char* p) {
  while (is_blank(*p)) p++;
  return p;
}

// A line "GUID = <guid>": sets the current GUID and is true. Any other text (a GUID that
// does not parse included) is false and leaves the GUID as it was.
bool guid_line(char* p, EFI_GUID* current) {
  if (stra_ncmp(p, "GUID", 4) != 0) return false;
  p = skip_blanks(p + 4);
  if (*p != '=') return false;
  char* text = skip_blanks(p + 1);
  char* end = text;
  while (*end && !is_blank(*end)) end++;
  if (*skip_blanks(end)) return false;  // more than the GUID on the line
  char saved = *end;
  *end = '\0';
  EFI_STATUS status = stra_to_guid(text, current);
  *end = saved;
  return !EFI_ERROR(status);
}

// Reads the letters of an attribute block whose '[' is at *p; *p moves behind ']'.
EFI_STATUS read_attributes(char** p, UINT32* attributes, bool* raw_data) {
  char* close = *p + 1;
  while (*close && *close != ']') close++;
  if (!*close) {
    log_error(W("Unclosed attributes specification\n"));
    log_error(W("Invalid attribute specification\n"));
    return EFI_INVALID_PARAMETER;
  }
  for (char* c = *p + 1; c < close; c++) {
    switch (*c) {
      case 'a':
        *attributes |= EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
        break;
      case 'b':
        *attributes &= ~UINT32(EFI_VARIABLE_RUNTIME_ACCESS);
        break;
      case 'd':
        if (*raw_data) {
          log_error(W("multiple oem var types specified\n"));
          log_error(W("Invalid attribute specification\n"));
          return EFI_INVALID_PARAMETER;
        }
        *raw_data = true;
        break;
      default:
        log_error(W("Unknown attribute code '%c'\n"), UINT32(UINT8(*c)));
        log_error(W("Invalid attribute specification\n"));
        return EFI_INVALID_PARAMETER;
    }
  }
  *p = close + 1;
  return EFI_SUCCESS;
}

// Replaces every '%' followed by two hexadecimal digits by that byte, in place; other
// characters (a lone '%' included) stay. Returns the decoded length.
UINTN decode_value(char* value) {
  char* out = value;
  for (char* in = value; *in;) {
    int high = in[0] == '%' ? ascii_digit_value(in[1]) : -1;
    int low = high >= 0 && high < 16 ? ascii_digit_value(in[2]) : -1;
    if (high >= 0 && high < 16 && low >= 0 && low < 16) {
      *out++ = char(high << 4 | low);
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
  return UINTN(out - value);
}

// One line of an "oemvars" file.
EFI_STATUS oemvars_line(char* line, void* opaque) {
  oemvars_context* context = static_cast<oemvars_context*>(opaque);
  for (char* c = line; *c; c++) {
    if (*c == '#') {
      *c = '\0';
      break;
    }
  }
  char* p = skip_blanks(line);
  if (guid_line(p, &context->current)) return EFI_SUCCESS;
  if (context->filter && !guid_equal(&context->current, context->filter)) return EFI_SUCCESS;

  UINT32 attributes = OEMVAR_DEFAULT_ATTRIBUTES;
  bool raw_data = false;
  if (*p == '[') {
    EFI_STATUS status = read_attributes(&p, &attributes, &raw_data);
    if (EFI_ERROR(status)) return status;
  }
  p = skip_blanks(p);
  if (!*p) return EFI_SUCCESS;

  char* name = p;
  while (*p && !is_blank(*p)) p++;
  char* value = nullptr;
  if (*p) {
    *p = '\0';
    value = skip_blanks(p + 1);
    if (!*value) value = nullptr;
  }
  UINTN size = 0;
  if (value) size = decode_value(value) + (raw_data ? 0 : 1);

  pool_ptr<CHAR16> wide(stra_to_str_dup(name));
  if (!wide) {
    log_error(W("Failed to convert varname string.\n"));
    return EFI_INVALID_PARAMETER;
  }
  if (guid_equal(&context->current, &fastboot_guid)) {
    log_error(W("fastboot GUID is reserved for Vantorel use\n"));
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS status = RT->SetVariable(wide.get(), &context->current,
                                        attributes, size, value);
  if (!EFI_ERROR(status)) return EFI_SUCCESS;
  if (!value && status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (context->ignore_errors) return EFI_SUCCESS;
  log_error(W("EFI variable setting failed: %r\n"), status);
  return status;
}

}  // namespace

// ---- text parser ----

EFI_STATUS parse_text_buffer(const void* data, UINTN size, text_line_callback callback,
                             void* context) {
  if (!callback || (!data && size)) return EFI_INVALID_PARAMETER;
  if (size == ~UINTN(0)) return EFI_INVALID_PARAMETER;
  pool_ptr<char> copy(static_cast<char*>(AllocatePool(size + 1)));
  if (!copy) {
    log_error(W("Failed to allocate text copy buffer\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  if (size) memcpy(copy.get(), data, size);
  copy[size] = '\0';

  EFI_STATUS status = EFI_SUCCESS;
  char* const end = copy.get() + size;
  INT32 line_number = 0;
  for (char* line = copy.get(); line < end;) {
    char* stop = line;
    while (stop < end && *stop != '\n') stop++;
    char* next = stop + 1;
    *stop = '\0';
    // A NUL inside the line ends it as well.
    char* last = line + stra_len(line);
    while (last > line && is_blank(last[-1])) *--last = '\0';
    line_number++;
    line = skip_blanks(line);
    if (*line) {
      status = callback(line, context);
      if (EFI_ERROR(status)) {
        log_error(W("Failed at line %d: %r\n"), line_number, status);
        break;
      }
    }
    line = next;
  }
  return status;
}

EFI_STATUS flash_oemvars(const void* data, UINTN size) {
  oemvars_context context = {loader_guid, nullptr, false};
  return parse_text_buffer(data, size, oemvars_line, &context);
}

EFI_STATUS flash_oemvars_filtered(const void* data, UINTN size, const EFI_GUID* guid) {
  if (!guid) return EFI_INVALID_PARAMETER;
  oemvars_context context = {loader_guid, guid, true};
  return parse_text_buffer(data, size, oemvars_line, &context);
}

// ---- kernel and ramdisk replacement ----

EFI_STATUS flash_boot_image_parts(const void* kernel, UINTN kernel_size, const void* ramdisk,
                                  UINTN ramdisk_size) {
  if ((kernel && kernel_size > 0xFFFFFFFF) || (ramdisk && ramdisk_size > 0xFFFFFFFF))
    return EFI_INVALID_PARAMETER;
  const CHAR16* label = slot_label(W("boot"));
  gpt_part_ref boot{};
  EFI_STATUS status = label ? gpt_lookup_partition(label, &boot, LU_USER) : EFI_NOT_FOUND;
  if (EFI_ERROR(status)) {
    log_error(W("Unable to get information on the boot partition\n"));
    return status;
  }
  UINT64 block_size = boot.bio->Media->BlockSize;
  UINT64 blocks = boot.part.ending_lba - boot.part.starting_lba + 1;
  UINT64 start = 0, partition_size = 0;
  if (boot.part.ending_lba < boot.part.starting_lba ||
      !size_mul(boot.part.starting_lba, block_size, &start) ||
      !size_mul(blocks, block_size, &partition_size)) {
    log_error(W("Unable to get information on the boot partition\n"));
    return EFI_COMPROMISED_DATA;
  }
  UINT32 media = boot.bio->Media->MediaId;

  pool_ptr<UINT8> current(static_cast<UINT8*>(AllocatePool(BOOT_HEADER_BLOCK)));
  if (!current) {
    log_error(W("Unable to allocate bootimage buffer\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  if (partition_size < BOOT_HEADER_BLOCK) {
    log_error(W("Invalid boot image size\n"));
    return EFI_INVALID_PARAMETER;
  }
  status = boot.dio->ReadDisk(boot.dio, media, start, BOOT_HEADER_BLOCK,
                             current.get());
  if (EFI_ERROR(status)) {
    log_error(W("Failed to load the current bootimage: %r\n"), status);
    return status;
  }
  if (memcmp(current.get(), "ANDROID!", 8) != 0) {
    log_error(W("boot partition does not contain a valid bootimage\n"));
    return EFI_UNSUPPORTED;
  }
  boot_layout old = {read_le32(current.get() + BOOT_PAGE_SIZE),
                     read_le32(current.get() + BOOT_KERNEL_SIZE),
                     read_le32(current.get() + BOOT_RAMDISK_SIZE),
                     read_le32(current.get() + BOOT_SECOND_SIZE)};
  // The header occupies the first page; a smaller page could not hold the header block.
  if (old.page < BOOT_HEADER_BLOCK || partition_size < old.image_size()) {
    log_error(W("Invalid boot image size\n"));
    return EFI_INVALID_PARAMETER;
  }
  const UINTN old_size = UINTN(old.image_size());
  current.reset(static_cast<UINT8*>(AllocatePool(old_size)));
  if (!current) {
    log_error(W("Unable to increase the bootimage buffer size\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  status = boot.dio->ReadDisk(boot.dio, media, start, old_size, current.get());
  if (EFI_ERROR(status)) {
    log_error(W("Failed to load the current bootimage: %r\n"), status);
    return status;
  }

  const UINT8* old_kernel = current.get() + old.page;
  const UINT8* old_ramdisk = old_kernel + page_align(old.kernel, old.page);
  const UINT8* old_second = old_ramdisk + page_align(old.ramdisk, old.page);
  boot_layout next = old;
  const void* new_kernel = kernel ? kernel : old_kernel;
  const void* new_ramdisk = ramdisk ? ramdisk : old_ramdisk;
  if (kernel) next.kernel = kernel_size;
  if (ramdisk) next.ramdisk = ramdisk_size;
  const UINT64 new_size = next.image_size();
  if (partition_size < new_size) {
    log_error(W("Kernel image is too large to fit in the boot partition\n"));
    return EFI_INVALID_PARAMETER;
  }

  pool_ptr<UINT8> image(static_cast<UINT8*>(AllocateZeroPool(UINTN(new_size))));
  if (!image) return EFI_OUT_OF_RESOURCES;
  UINT8* out = image.get();
  memcpy(out, current.get(), BOOT_HEADER_BLOCK);
  write_le32(out + BOOT_KERNEL_SIZE, UINT32(next.kernel));
  write_le32(out + BOOT_RAMDISK_SIZE, UINT32(next.ramdisk));
  UINT8* at = out + next.page;
  if (next.kernel) memcpy(at, new_kernel, UINTN(next.kernel));
  at += page_align(next.kernel, next.page);
  if (next.ramdisk) memcpy(at, new_ramdisk, UINTN(next.ramdisk));
  at += page_align(next.ramdisk, next.page);
  if (next.second) memcpy(at, old_second, UINTN(next.second));

  // Make the partition the writer's current one, its offset at the start, then write the
  // image through the writer's bounds test.
  status = flash_into_partition(nullptr, 0, label);
  if (EFI_ERROR(status)) return status;
  return flash_write(out, UINTN(new_size));
}

// ---- the targets ----

EFI_STATUS flash_esp_file(const CHAR16* path, const void* data, UINTN size) {
  if (!path) return EFI_INVALID_PARAMETER;
  return write_esp_file(path, data, size);
}

EFI_STATUS flash_target_gpt(const void* data, UINTN size) {
  EFI_STATUS status = flash_gpt(data, size, LU_USER);
  return EFI_ERROR(status) ? status : FLASH_REFRESH_PARTITION_VARS;
}

EFI_STATUS flash_target_gpt_gpp1(const void* data, UINTN size) {
  return flash_gpt(data, size, LU_FACTORY);
}

const CHAR16* flash_target_refusal() {
  return table_refusal.text[0] ? table_refusal.text : nullptr;
}

void flash_target_forget_refusal() { SetMem(&table_refusal, sizeof(table_refusal), 0); }

EFI_STATUS flash_target_efirun(const void* data, UINTN size) {
  return fastboot_set_boot_images(nullptr, data, size, TARGET_NONE);
}

EFI_STATUS flash_target_mbr(const void* data, UINTN size) {
  constexpr UINTN MBR_BOOT_CODE = 440;
  if (size > MBR_BOOT_CODE || (!data && size)) {
    log_error(W("MBR image of %ld bytes is larger than the %d bytes of boot code\n"), UINT64(size),
              UINT32(MBR_BOOT_CODE));
    return EFI_INVALID_PARAMETER;
  }
  gpt_part_ref disk{};
  EFI_STATUS status = gpt_whole_disk(&disk, LU_USER);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get disk information: %r\n"), status);
    return status;
  }
  if (!size) return EFI_SUCCESS;
  status = disk.dio->WriteDisk(disk.dio, disk.bio->Media->MediaId, 0, size,
                             const_cast<void*>(data));
  if (EFI_ERROR(status)) {
    log_error(W("Failed to flash MBR: %r\n"), status);
    return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS flash_target_sfu(const void* data, UINTN size) {
  return write_esp_file(W("BIOSUPDATE.fv"), data, size);
}

EFI_STATUS flash_target_ifwi(const void* data, UINTN size) {
  return write_esp_file(W("ifwi.bin"), data, size);
}

EFI_STATUS flash_target_oemvars(const void* data, UINTN size) { return flash_oemvars(data, size); }

EFI_STATUS flash_target_kernel(const void* data, UINTN size) {
  if (!data) return EFI_INVALID_PARAMETER;
  return flash_boot_image_parts(data, size, nullptr, 0);
}

EFI_STATUS flash_target_ramdisk(const void* data, UINTN size) {
  if (!data) return EFI_INVALID_PARAMETER;
  return flash_boot_image_parts(nullptr, 0, data, size);
}

EFI_STATUS flash_target_bootloader(const void* data, UINTN size) {
  if (!data && size) return EFI_INVALID_PARAMETER;
  return flash_bootloader(data, size);
}

EFI_STATUS flash_target_ioc(const void* data, UINTN size) {
  if (!data && size) return EFI_INVALID_PARAMETER;
  void* interface = nullptr;
  EFI_STATUS status = LibLocateProtocol(&ioc_uefi_protocol_guid, &interface);
  if (EFI_ERROR(status) || !interface) {
    log_error(W("IOC UART Protocol is not supported\n"));
    return EFI_UNSUPPORTED;
  }
  if (size > 0xFFFFFFFF) {
    log_error(W("Failed to flash ioc firmware: %r\n"), EFI_BAD_BUFFER_SIZE);
    return EFI_BAD_BUFFER_SIZE;
  }
  ioc_uefi_interface* ioc = static_cast<ioc_uefi_interface*>(interface);
  status = ioc->FirmwareUpdate(ioc, const_cast<void*>(data), UINT32(size));
  if (EFI_ERROR(status)) {
    log_error(W("Failed to flash ioc firmware: %r\n"), status);
    return status;
  }
  return EFI_SUCCESS;
}
