// The Android boot image and the kernel handover. The image lies in memory (the fastboot
// boot command downloaded it); its header, the kernel's x86 setup header and every size
// in them are outside data and are checked before use.
#include "libvantorel/android.h"

#include <stdarg.h>

#include "arch/kernel_jump.h"
#include "avb/lib/avb_sysdeps.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/rpmb.h"
#include "libvantorel/security.h"
#include "libvantorel/slot.h"
#include "libvantorel/storage.h"
#include "libvantorel/text.h"
#include "libvantorel/vars.h"
#include "loader/boottime.h"

namespace {

constexpr UINT64 PAGE = 4096;
constexpr UINT64 ONE_MIB = 0x100000;
constexpr UINT64 BELOW_4GIB = 0xFFFFFFFF;
constexpr UINTN MEMORY_MAP_INITIAL = 1280;
constexpr UINTN MEMORY_MAP_GROWTH = 40;

// The environment layer's version record on the loader's image. Where it is present the
// kernel gets no EFI memory map (efi_info stays zero).
EFI_GUID layer_version_protocol_guid = {
    0x59d0d866, 0x5637, 0x47a9, {0xb7, 0x50, 0x42, 0x60, 0x0a, 0x54, 0x5b, 0x63}};
// -1 not asked yet, else 0 or 1.
int layer_version_known = -1;

bool layer_version_present() {
  if (layer_version_known < 0) {
    void* interface = nullptr;
    layer_version_known = EFI_ERROR(LibLocateProtocol(&layer_version_protocol_guid, &interface)) ? 0 : 1;
  }
  return layer_version_known == 1;
}

// ---- little-endian fields ----

UINT8 get8(const UINT8* p, UINTN at) { return p[at]; }
UINT16 get16(const UINT8* p, UINTN at) { return UINT16(p[at] | (p[at + 1] << 8)); }
UINT32 get32(const UINT8* p, UINTN at) {
  return UINT32(p[at]) | UINT32(p[at + 1]) << 8 | UINT32(p[at + 2]) << 16 | UINT32(p[at + 3]) << 24;
}
UINT64 get64(const UINT8* p, UINTN at) { return UINT64(get32(p, at)) | UINT64(get32(p, at + 4)) << 32; }
void put8(UINT8* p, UINTN at, UINT8 v) { p[at] = v; }
void put16(UINT8* p, UINTN at, UINT16 v) {
  p[at] = UINT8(v);
  p[at + 1] = UINT8(v >> 8);
}
void put32(UINT8* p, UINTN at, UINT32 v) {
  for (int i = 0; i < 4; i++) p[at + i] = UINT8(v >> (8 * i));
}

// How many units of unit bytes hold bytes (unit > 0).
UINT64 units_of(UINT64 bytes, UINT64 unit) { return bytes / unit + (bytes % unit ? 1 : 0); }
UINT64 pages_of(UINT64 bytes) { return units_of(bytes, PAGE); }

// First occurrence of needle in haystack (ASCII, case-sensitive).
bool stra_contains(const char* haystack, const char* needle) {
  UINTN n = stra_len(needle);
  for (const char* p = haystack; *p; ++p) {
    if (stra_ncmp(p, needle, n) == 0) return true;
  }
  return false;
}

// ---- the boot image and the setup header ----

struct boot_pieces {
  const boot_img_hdr* header;
  UINT8* kernel;
  UINT32 kernel_size;
  const UINT8* ramdisk;
  UINT32 ramdisk_size;
  UINTN setup_size;      // (setup_sects + 1) * 512
  UINTN protected_size;  // kernel_size - setup_size
  UINTN header_length;   // setup header bytes from 0x1F1
};

EFI_STATUS check_boot_image(void* image, UINTN image_size, boot_pieces* out) {
  if (!image) return EFI_INVALID_PARAMETER;
  auto* bytes = static_cast<UINT8*>(image);
  if (image_size < sizeof(boot_img_hdr) || CompareMem(bytes, "ANDROID!", BOOT_MAGIC_SIZE) != 0) {
    log_error(W("buffer does not appear to contain an Android boot image\n"));
    return EFI_INVALID_PARAMETER;
  }
  const auto* header = static_cast<const boot_img_hdr*>(image);
  // The header occupies the first page; the kernel and the ramdisk start on page
  // boundaries behind it and must lie inside the downloaded data.
  UINT64 page = header->page_size;
  UINT64 kernel_pages = 0, ramdisk_offset = 0;
  bool laid_out = page >= sizeof(boot_img_hdr) && range_fits(page, header->kernel_size, image_size) &&
                  size_mul(units_of(header->kernel_size, page), page, &kernel_pages) &&
                  size_add(page, kernel_pages, &ramdisk_offset) &&
                  (header->ramdisk_size == 0 || range_fits(ramdisk_offset, header->ramdisk_size, image_size));
  if (!laid_out) {
    log_error(W("Boot image pieces lie outside the downloaded data\n"));
    return EFI_INVALID_PARAMETER;
  }
  UINT8* kernel = bytes + page;
  UINT32 kernel_size = header->kernel_size;
  if (kernel_size < SETUP_MIN_KERNEL_SIZE || get16(kernel, SETUP_BOOT_FLAG) != SETUP_BOOT_FLAG_VALUE) {
    log_error(W("bzImage kernel corrupt\n"));
    return EFI_INVALID_PARAMETER;
  }
  if (get32(kernel, SETUP_HEADER) != SETUP_HEADER_MAGIC) {
    log_error(W("Setup code version is invalid\n"));
    return EFI_INVALID_PARAMETER;
  }
  UINT16 version = get16(kernel, SETUP_VERSION);
  if (version < SETUP_MIN_VERSION) {
    log_error(W("Kernel header version %x too old\n"), version);
    return EFI_INVALID_PARAMETER;
  }
  if (get8(kernel, SETUP_RELOCATABLE_KERNEL) == 0) {
    log_error(W("Expected relocatable kernel\n\n"));
    return EFI_INVALID_PARAMETER;
  }
  // The setup header and the setup code must lie inside the kernel, protected-mode code
  // must follow them, and the memory the kernel asks for must hold that code.
  UINTN setup_size = (UINTN(get8(kernel, SETUP_SETUP_SECTS)) + 1) * 512;
  UINTN header_length = 0x11 + UINTN(get8(kernel, SETUP_JUMP_LENGTH));
  if (setup_size >= kernel_size || SETUP_SETUP_SECTS + header_length > kernel_size ||
      get32(kernel, SETUP_INIT_SIZE) < kernel_size - setup_size) {
    log_error(W("bzImage kernel corrupt\n"));
    return EFI_INVALID_PARAMETER;
  }
  out->header = header;
  out->kernel = kernel;
  out->kernel_size = kernel_size;
  out->ramdisk = bytes + ramdisk_offset;
  out->ramdisk_size = header->ramdisk_size;
  out->setup_size = setup_size;
  out->protected_size = kernel_size - setup_size;
  out->header_length = header_length;
  return EFI_SUCCESS;
}


// ---- memory ----

// A memory map in a pool buffer of capacity bytes.
struct memory_map {
  UINT8* data = nullptr;
  UINTN capacity = 0;
  UINTN size = 0;
  UINTN key = 0;
  UINTN descriptor_size = 0;
  UINT32 descriptor_version = 0;

  void release() {
    if (data) FreePool(data);
    data = nullptr;
    capacity = size = 0;
  }
};

// Fetches the map. A map that already has a buffer is fetched into it without a new
// allocation (the retry after a failed ExitBootServices may not allocate).
EFI_STATUS get_memory_map(memory_map* map) {
  bool reuse = map->data != nullptr;
  if (!reuse) map->capacity = MEMORY_MAP_INITIAL;
  for (;;) {
    if (!map->data) {
      map->data = static_cast<UINT8*>(AllocatePool(map->capacity));
      if (!map->data) {
        log_error(W("Failed to allocate pool for memory map\n"));
        return EFI_OUT_OF_RESOURCES;
      }
    }
    UINTN size = map->capacity;
    EFI_STATUS status = BS->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->data),
                                         &map->key, &map->descriptor_size, &map->descriptor_version);
    if (status == EFI_BUFFER_TOO_SMALL && !reuse) {
      // Grow by a step, or at once to what the firmware asked for.
      UINTN grown = map->capacity + MEMORY_MAP_GROWTH;
      map->capacity = size > grown ? size : grown;
      FreePool(map->data);
      map->data = nullptr;
      continue;
    }
    if (EFI_ERROR(status)) {
      log_error(W("Failed to get memory map\n"));
      if (!reuse) map->release();
      return status;
    }
    if (map->descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) {
      log_error(W("Failed to get memory map\n"));
      if (!reuse) map->release();
      return EFI_DEVICE_ERROR;
    }
    map->size = size;
    return EFI_SUCCESS;
  }
}

const EFI_MEMORY_DESCRIPTOR* descriptor_at(const UINT8* map, UINTN descriptor_size, UINTN index) {
  return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map + index * descriptor_size);
}

// Whole pages of loader data for size bytes at an address above 1 MiB aligned to
// alignment (a power of two): the first free range in map order that fits.
EFI_STATUS allocate_above_1mib(UINT64 size, UINT64 alignment, EFI_PHYSICAL_ADDRESS* out) {
  if (size == 0 || !out || alignment == 0 || (alignment & (alignment - 1)) != 0)
    return EFI_INVALID_PARAMETER;
  if (alignment < PAGE) alignment = PAGE;
  memory_map map;
  EFI_STATUS status = get_memory_map(&map);
  if (EFI_ERROR(status)) return status;
  UINT64 pages = pages_of(size);
  UINT64 bytes = pages * PAGE;
  status = EFI_OUT_OF_RESOURCES;
  UINTN count = map.size / map.descriptor_size;
  for (UINTN i = 0; i < count; i++) {
    const EFI_MEMORY_DESCRIPTOR* d = descriptor_at(map.data, map.descriptor_size, i);
    UINT64 length = 0, end = 0;
    if (d->Type != EfiConventionalMemory || d->NumberOfPages < pages) continue;
    if (!size_mul(d->NumberOfPages, PAGE, &length) || !size_add(d->PhysicalStart, length, &end)) continue;
    if (end <= ONE_MIB) continue;
    UINT64 start = d->PhysicalStart > ONE_MIB ? d->PhysicalStart : ONE_MIB;
    UINT64 aligned = 0;
    if (!size_add(start, alignment - 1, &aligned)) continue;
    aligned &= ~(alignment - 1);
    if (aligned > end || bytes > end - aligned) continue;
    EFI_PHYSICAL_ADDRESS address = aligned;
    if (!EFI_ERROR(BS->AllocatePages(AllocateAddress, EfiLoaderData, pages, &address))) {
      *out = address;
      status = EFI_SUCCESS;
      break;
    }
  }
  map.release();
  return status;
}

void free_pages(EFI_PHYSICAL_ADDRESS address, UINT64 size) {
  if (address && size) BS->FreePages(address, pages_of(size));
}

// ---- the command line ----

// The image's own line: cmdline continued by extra_cmdline, widened.
CHAR16* image_command_line(const boot_img_hdr* header) {
  char text[BOOT_ARGS_SIZE + BOOT_EXTRA_ARGS_SIZE];
  UINTN n = BOOT_ARGS_SIZE - 1;
  CopyMem(text, header->cmdline, n);
  if (header->cmdline[BOOT_ARGS_SIZE - 1] != 0) text[n++] = char(header->cmdline[BOOT_ARGS_SIZE - 1]);
  UINTN room = sizeof(text) - 1 - n;
  CopyMem(text + n, header->extra_cmdline, room);
  text[n + room] = 0;
  return stra_to_str_dup(text);
}

// The "SerialPort" setting as a console name: ASCII or CHAR16, made only of digits,
// letters and ','; null when absent or anything else.
CHAR16* serial_port_setting() {
  UINTN size = 0;
  void* raw = nullptr;
  if (EFI_ERROR(get_efi_variable(&loader_guid, W("SerialPort"), &size, &raw, nullptr)) || !raw) return nullptr;
  pool_ptr<UINT8> data(static_cast<UINT8*>(raw));
  if (size <= 2) return nullptr;
  pool_ptr<CHAR16> text;
  if (data[0] != 0 && data[1] != 0) {
    data[size - 1] = 0;
    text.reset(stra_to_str_dup(reinterpret_cast<const char*>(data.get())));
  } else {
    if (size % 2 != 0) return nullptr;
    auto* wide = reinterpret_cast<CHAR16*>(data.get());
    wide[size / 2 - 1] = 0;
    text.reset(StrDuplicate(wide));
  }
  if (!text) return nullptr;
  for (const CHAR16* c = text.get(); *c; ++c) {
    bool ok = *c < 0x80 && (ascii_is_alnum(char(*c)) || *c == ',');
    if (!ok) return nullptr;
  }
  return text.release();
}

// The loader's pieces, each put in front of the line.
EFI_STATUS prepend_loader_pieces(CHAR16** line, boot_target target, UINT8 boot_state,
                                 const AvbSlotData* slot_data) {
  const char* serial = get_serial_number();
  EFI_STATUS status = prepend_command_line(line, W("androidboot.serialno=%a g_ffs.iSerialNumber=%a"), serial, serial);
  if (EFI_ERROR(status)) return status;
  const CHAR16* reason = get_reboot_reason();
  if (!reason) return EFI_OUT_OF_RESOURCES;
  status = prepend_command_line(line, W("androidboot.bootreason=%s"), reason);
  if (EFI_ERROR(status)) return status;
  status = prepend_command_line(line, W("androidboot.verifiedbootstate=%s"), boot_state_to_string(boot_state));
  if (EFI_ERROR(status)) return status;
  pool_ptr<CHAR16> console(serial_port_setting());
  if (console) {
    status = prepend_command_line(line, W("console=%s"), console.get());
    if (EFI_ERROR(status)) return status;
  }
  if (get_disable_watchdog()) {
    status = prepend_command_line(line, W("iTCO_wdt.force_no_reboot=1"));
    if (EFI_ERROR(status)) return status;
  }
  const PCI_DEVICE_PATH* pci = storage_boot_pci_node();
  if (pci) {
    status = prepend_command_line(line, W("androidboot.diskbus=%02x.%x"), pci->Device, pci->Function);
    if (EFI_ERROR(status)) return status;
  } else {
    log_error(W("Boot device not found, diskbus parameter not set in the commandline!\n"));
  }
  status = prepend_command_line(line, W("androidboot.bootloader=%a"), get_bootloader_version());
  if (EFI_ERROR(status)) return status;
  if (!use_slot()) return EFI_SUCCESS;
  if (target != RECOVERY) {
    EFI_STATUS prefix = prepend_command_line(line, W("skip_initramfs rootwait ro init=/init"));
    if (EFI_ERROR(prefix)) log_error(W("Failed to add AVB rootfs prefix: %r\n"), prefix);
  }
  const char* suffix = get_active_slot();
  if (suffix) {
    status = prepend_command_line(line, W("androidboot.slot_suffix=%a"), suffix);
    if (EFI_ERROR(status)) return status;
  }
  if (slot_data && slot_data->cmdline && !stra_contains(slot_data->cmdline, "root=")) {
    EFI_GUID uuid;
    status = gpt_partition_uuid(slot_label(W("system")), &uuid, LU_USER);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to get %s partition UUID: %r\n"), W("system"), status);
      return status;
    }
    status = prepend_command_line(line, W(" root=PARTUUID=%g"), &uuid);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

// Appends piece to the text of buffer when the result stays shorter than limit.
void append_bounded(char* buffer, UINTN limit, const char* piece) {
  UINTN used = stra_len(buffer);
  UINTN length = stra_len(piece);
  if (used + length >= limit) return;
  CopyMem(buffer + used, piece, length);
  buffer[used + length] = 0;
}

// The ASCII command line for the kernel, in pages below 4 GiB.
struct command_line {
  EFI_PHYSICAL_ADDRESS address = 0;
  UINT64 size = 0;
  void release() {
    free_pages(address, size);
    address = 0;
    size = 0;
  }
};

EFI_STATUS build_command_line(const boot_pieces& image, boot_target target, UINT8 boot_state,
                              const AvbSlotData* slot_data, const char* host_cmdline,
                              command_line* out) {
  pool_ptr<CHAR16> replace, append, prepend;
  if (target == NORMAL_BOOT || target == RAM_BOOTIMAGE) {
    replace.reset(get_efi_variable_str(&loader_guid, W("ReplaceCmdline")));
    append.reset(get_efi_variable_str(&loader_guid, W("AppendCmdline")));
    prepend.reset(get_efi_variable_str(&loader_guid, W("PrependCmdline")));
  }
  pool_ptr<CHAR16> line;
  if (replace) {
    log_error(W("Boot image command line overridden with '%s'\n"), replace.get());
    line.reset(StrDuplicate(replace.get()));
  } else {
    line.reset(image_command_line(image.header));
  }
  if (!line) return EFI_OUT_OF_RESOURCES;
  if (prepend) {
    log_error(W("Prepending '%s' to command line\n"), prepend.get());
    CHAR16* text = line.release();
    if (EFI_ERROR(prepend_command_line(&text, W("%s"), prepend.get())))
      log_error(W("couldn't prepend to command line\n"));
    line.reset(text);
  }
  if (append) {
    log_error(W("Appending '%s' to command line\n"), append.get());
    CHAR16* joined = PoolPrint(W("%s %s"), line.get(), append.get());
    if (joined) {
      line.reset(joined);
    } else {
      log_error(W("couldn't prepend to command line\n"));
    }
  }
  if (replace || append || prepend) pause(1);

  CHAR16* text = line.release();
  EFI_STATUS status = prepend_loader_pieces(&text, target, boot_state, slot_data);
  line.reset(text);
  if (EFI_ERROR(status)) return status;

  // The kernel still gets the loader's line when the verification produced no command
  // line of its own: the boot state, the serial number and the host words tell an
  // unverified boot apart from a verified one.
  const char* verified = slot_data ? slot_data->cmdline : nullptr;
  UINTN line_length = StrLen(line.get());
  UINTN host_length = stra_len(host_cmdline);
  UINTN verified_length = stra_len(verified);
  UINT64 total = UINT64(line_length) + host_length + verified_length + 256;
  EFI_PHYSICAL_ADDRESS address = BELOW_4GIB;
  if (EFI_ERROR(BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_of(total), &address)))
    return EFI_OUT_OF_RESOURCES;
  command_line result;
  result.address = address;
  result.size = total;
  char* buffer = reinterpret_cast<char*>(static_cast<UINTN>(address));
  if (EFI_ERROR(str_to_stra(buffer, line.get(), line_length + 1))) {
    log_error(W("Non-ascii characters in command line\n"));
    result.release();
    return EFI_INVALID_PARAMETER;
  }
  UINTN used = line_length;
  if (verified_length) {
    buffer[used++] = ' ';
    CopyMem(buffer + used, verified, verified_length);
    used += verified_length;
    buffer[used] = 0;
  }
  if (host_length) {
    buffer[used++] = ' ';
    CopyMem(buffer + used, host_cmdline, host_length);
    used += host_length;
    buffer[used] = 0;
  }
  set_boottime_stamp(BOOTTIME_STAMP_KERNEL);
  char boottime[BOOTTIME_TEXT_SIZE];
  construct_stages_boottime(boottime);
  UINTN limit = line_length + host_length + verified_length + 255;
  append_bounded(buffer, limit, " androidboot.boottime");
  char value[BOOTTIME_TEXT_SIZE + 1];
  value[0] = '=';
  stra_copy(value + 1, boottime, sizeof(value) - 1);
  append_bounded(buffer, limit, value);
  *out = result;
  return EFI_SUCCESS;
}

// ---- the ramdisk ----

struct ramdisk_memory {
  EFI_PHYSICAL_ADDRESS address = 0;
  UINT64 size = 0;
  void release() {
    free_pages(address, size);
    address = 0;
    size = 0;
  }
};

EFI_STATUS setup_ramdisk(const boot_pieces& image, boot_target target, ramdisk_memory* out) {
  if (use_slot()) {
    gpt_part_ref ref{};
    EFI_STATUS lookup = gpt_lookup_partition(W("recovery"), &ref, LU_USER);
    // A slotted device without a recovery partition keeps its recovery ramdisk in the
    // boot image; it is only for a recovery boot.
    if (target != RECOVERY && lookup == EFI_NOT_FOUND) return EFI_SUCCESS;
  }
  if (image.ramdisk_size == 0) return EFI_SUCCESS;
  put32(image.kernel, SETUP_RAMDISK_SIZE, image.ramdisk_size);
  EFI_PHYSICAL_ADDRESS address = 0;
  EFI_STATUS status = allocate_above_1mib(image.ramdisk_size, PAGE, &address);
  if (EFI_ERROR(status)) return status;
  // The whole ramdisk must lie at or below the kernel's limit.
  UINT64 last = address + image.ramdisk_size - 1;
  if (last > get32(image.kernel, SETUP_INITRD_ADDR_MAX)) {
    log_error(W("Ramdisk address is too high!\n"));
    free_pages(address, image.ramdisk_size);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(reinterpret_cast<void*>(static_cast<UINTN>(address)), image.ramdisk, image.ramdisk_size);
  put32(image.kernel, SETUP_RAMDISK_IMAGE, UINT32(address));
  out->address = address;
  out->size = image.ramdisk_size;
  return EFI_SUCCESS;
}

// ---- the zero page and the handover ----

void fill_screen_info(UINT8* screen) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  if (EFI_ERROR(LibLocateProtocol(&GraphicsOutputProtocol, reinterpret_cast<void**>(&gop))) || !gop) return;
  if (!gop->Mode || !gop->Mode->Info) return;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = gop->Mode->Info;
  put8(screen, ZP_ORIG_VIDEO_ISVGA, VIDEO_TYPE_EFI);
  put16(screen, ZP_LFB_WIDTH, UINT16(info->HorizontalResolution));
  put16(screen, ZP_LFB_HEIGHT, UINT16(info->VerticalResolution));
  put32(screen, ZP_LFB_BASE, UINT32(gop->Mode->FrameBufferBase));
  put32(screen, ZP_LFB_SIZE, UINT32(gop->Mode->FrameBufferSize));
  put16(screen, ZP_LFB_LINELENGTH, UINT16(info->PixelsPerScanLine * 4));
}

// efi_info (when the kernel gets the EFI map) and the E820 table from the map.
void fill_memory_fields(UINT8* zero_page, const memory_map& map, bool with_efi_info) {
  if (with_efi_info) {
    UINT64 systab = reinterpret_cast<UINTN>(ST);
    UINT64 memmap = reinterpret_cast<UINTN>(map.data);
    CopyMem(zero_page + ZP_EFI_LOADER_SIGNATURE, "EL64", 4);
    put32(zero_page, ZP_EFI_SYSTAB, UINT32(systab));
    put32(zero_page, ZP_EFI_MEMDESC_SIZE, UINT32(map.descriptor_size));
    put32(zero_page, ZP_EFI_MEMDESC_VERSION, map.descriptor_version);
    put32(zero_page, ZP_EFI_MEMMAP, UINT32(memmap));
    put32(zero_page, ZP_EFI_MEMMAP_SIZE, UINT32(map.descriptor_size * (map.size / map.descriptor_size)));
    put32(zero_page, ZP_EFI_SYSTAB_HI, UINT32(systab >> 32));
    put32(zero_page, ZP_EFI_MEMMAP_HI, UINT32(memmap >> 32));
  }
  auto* table = reinterpret_cast<e820_entry*>(zero_page + ZP_E820_TABLE);
  UINTN entries = build_e820_table(map.data, map.size, map.descriptor_size, table, E820_MAX_ENTRIES);
  put8(zero_page, ZP_E820_ENTRIES, UINT8(entries));
}

EFI_STATUS handover_kernel(EFI_HANDLE parent, const boot_pieces& image) {
  UINT8* kernel = image.kernel;
  put8(kernel, SETUP_TYPE_OF_LOADER, SETUP_LOADER_UNDEFINED);
  ZeroMem(kernel + ZP_SCREEN_INFO, ZP_SCREEN_INFO_SIZE);
  fill_screen_info(kernel + ZP_SCREEN_INFO);

  EFI_STATUS status = EFI_SUCCESS;
  UINT64 init_size = get32(kernel, SETUP_INIT_SIZE);
  EFI_PHYSICAL_ADDRESS kernel_address = get64(kernel, SETUP_PREF_ADDRESS);
  EFI_PHYSICAL_ADDRESS zero_page_address = ZERO_PAGE_MAX_ADDRESS;
  memory_map map;
  UINT8* zero_page = nullptr;
  bool efi_info = !layer_version_present();

  if (EFI_ERROR(BS->AllocatePages(AllocateAddress, EfiLoaderData, pages_of(init_size), &kernel_address))) {
    kernel_address = 0;
    status = allocate_above_1mib(init_size, get32(kernel, SETUP_KERNEL_ALIGNMENT), &kernel_address);
    if (EFI_ERROR(status)) {
      kernel_address = 0;
      goto failed;
    }
  }
  CopyMem(reinterpret_cast<void*>(static_cast<UINTN>(kernel_address)), kernel + image.setup_size,
          image.protected_size);

  status = BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_of(ZERO_PAGE_SIZE), &zero_page_address);
  if (EFI_ERROR(status)) {
    zero_page_address = 0;
    goto failed;
  }
  zero_page = reinterpret_cast<UINT8*>(static_cast<UINTN>(zero_page_address));

  log_flush_to_var(FALSE);

  ZeroMem(zero_page, ZERO_PAGE_SIZE);
  CopyMem(zero_page + ZP_SCREEN_INFO, kernel + ZP_SCREEN_INFO, ZP_SCREEN_INFO_SIZE);
  CopyMem(zero_page + SETUP_SETUP_SECTS, kernel + SETUP_SETUP_SECTS, image.header_length);
  put32(zero_page, SETUP_CODE32_START, UINT32(kernel_address));

  rpmb_keys_wipe();
  log_printf(W("handover jump ...\n"));

  status = get_memory_map(&map);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to setup memory map: %r\n"), status);
    goto failed;
  }
  fill_memory_fields(zero_page, map, efi_info);
  if (!efi_info) map.release();

  status = BS->ExitBootServices(parent, map.key);
  if (EFI_ERROR(status)) {
    status = get_memory_map(&map);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to setup memory map: %r\n"), status);
      goto failed;
    }
    fill_memory_fields(zero_page, map, efi_info);
    status = BS->ExitBootServices(parent, map.key);
    if (EFI_ERROR(status)) {
      log_error(W("handover to Linux kernel has failed: %r\n"), status);
      goto failed;
    }
  }

  arch::kernel_jump(arch::kernel_handover{kernel_address, image.protected_size, zero_page_address});

failed:
  map.release();
  free_pages(zero_page_address, ZERO_PAGE_SIZE);
  free_pages(kernel_address, init_size);
  return status;
}

// The names of the A/B flow results in the library's reports.
const char* flow_result_name(AvbABFlowResult result) {
  switch (result) {
    case AB_FLOW_OK: return "OK";
    case AB_FLOW_OK_WITH_VERIFICATION_ERROR: return "OK_WITH_VERIFICATION_ERROR";
    case AB_FLOW_ERROR_OOM: return "ERROR_OOM";
    case AB_FLOW_ERROR_IO: return "ERROR_IO";
    case AB_FLOW_ERROR_NO_BOOTABLE_SLOTS: return "ERROR_NO_BOOTABLE_SLOTS";
    case AB_FLOW_ERROR_INVALID_ARGUMENT: return "ERROR_INVALID_ARGUMENT";
  }
  return "(unknown)";
}

// The state of a boot whose verification did not succeed: orange when errors are allowed
// and the state was not already red, else red.
void derive_failed_state(bool allow, UINT8* boot_state) {
  *boot_state = (allow && *boot_state <= BOOT_STATE_ORANGE) ? BOOT_STATE_ORANGE : BOOT_STATE_RED;
}

}  // namespace

EFI_STATUS prepend_command_line(CHAR16** line, const CHAR16* format, ...) {
  if (!line || !*line || !format) return EFI_INVALID_PARAMETER;
  va_list args;
  va_start(args, format);
  CHAR16* piece = VPoolPrint(format, args);
  va_end(args);
  if (!piece) return EFI_OUT_OF_RESOURCES;
  CHAR16* joined = PoolPrint(W("%s %s"), piece, *line);
  FreePool(piece);
  if (!joined) return EFI_OUT_OF_RESOURCES;
  FreePool(*line);
  *line = joined;
  return EFI_SUCCESS;
}

void construct_stages_boottime(char* buffer) {
  if (!buffer) return;
  const INT32* t = reinterpret_cast<const INT32*>(boottime_stamps);
  INT32 f = fw_boottime;
  // Differences as signed 32-bit numbers, as the stamps wrap like the counter does.
  auto diff = [](INT32 a, INT32 b) { return INT32(UINT32(a) - UINT32(b)); };
  CHAR16 wide[BOOTTIME_TEXT_SIZE];
  UnicodeSPrint(wide, sizeof(wide), W("FWS:%d,LIS:%d,VBS:%d,VTS:%d,LTS:%d,PTS:%d,SKS:%d"), f,
                diff(t[1], f), diff(t[2], t[1]), diff(t[3], t[2]), diff(t[4], t[3]), diff(t[5], t[4]),
                diff(t[6], t[5]));
  UINTN n = StrnLen(wide, BOOTTIME_TEXT_SIZE - 1);
  for (UINTN i = 0; i < n; i++) buffer[i] = char(wide[i]);
  buffer[n] = 0;
}

UINT32 efi_memory_type_to_e820(UINT32 efi_type) {
  switch (efi_type) {
    case EfiReservedMemoryType: return E820_RESERVED;
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory: return E820_RAM;
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData: return E820_RESERVED;
    case EfiUnusableMemory: return E820_UNUSABLE;
    case EfiACPIReclaimMemory: return E820_ACPI;
    case EfiACPIMemoryNVS: return E820_NVS;
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode: return E820_RESERVED;
    default: return 0;
  }
}

UINTN build_e820_table(const void* map, UINTN map_size, UINTN descriptor_size, e820_entry* table,
                       UINTN max) {
  if (!map || !table || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return 0;
  const auto* bytes = static_cast<const UINT8*>(map);
  UINTN count = map_size / descriptor_size;
  UINTN entries = 0;
  for (UINTN i = 0; i < count; i++) {
    const EFI_MEMORY_DESCRIPTOR* d = descriptor_at(bytes, descriptor_size, i);
    UINT32 type = efi_memory_type_to_e820(d->Type);
    UINT64 size = 0;
    if (type == 0 || !size_mul(d->NumberOfPages, PAGE, &size)) continue;
    if (entries > 0) {
      e820_entry& last = table[entries - 1];
      UINT64 end = 0;
      if (last.type == type && size_add(last.addr, last.size, &end) && end == d->PhysicalStart &&
          size_add(last.size, size, &end)) {
        last.size += size;
        continue;
      }
    }
    // A full table leaves the remaining ranges out: the kernel then does not use them.
    if (entries == max) continue;
    table[entries].addr = d->PhysicalStart;
    table[entries].size = size;
    table[entries].type = type;
    entries++;
  }
  return entries;
}

EFI_STATUS get_avb_flow_result(AvbSlotData* slot_data, bool allow_verification_error,
                               AvbABFlowResult flow_result, UINT8* boot_state) {
  if (!boot_state) return EFI_INVALID_PARAMETER;
  // Without usable verification data the boot counts as not verified, so the state the
  // caller goes on with never reads green.
  if (!slot_data) {
    derive_failed_state(allow_verification_error, boot_state);
    return EFI_INVALID_PARAMETER;
  }
  if (slot_data->num_loaded_partitions != 1 || !slot_data->loaded_partitions) {
    avb_error("No avb partition.\n");
    derive_failed_state(allow_verification_error, boot_state);
    return EFI_LOAD_ERROR;
  }
  const AvbLoadedPartition& boot = slot_data->loaded_partitions[0];
  if (!boot.data || boot.data_size < BOOT_MAGIC_SIZE || CompareMem(boot.data, "ANDROID!", BOOT_MAGIC_SIZE) != 0) {
    avb_error("Wrong image header magic.\n");
    derive_failed_state(allow_verification_error, boot_state);
    return EFI_NOT_FOUND;
  }
  avb_debug("Image read success\n");
  if (flow_result == AB_FLOW_OK) {
    if (allow_verification_error && *boot_state <= BOOT_STATE_YELLOW) *boot_state = BOOT_STATE_ORANGE;
    return EFI_SUCCESS;
  }
  if (allow_verification_error && *boot_state <= BOOT_STATE_ORANGE) {
    if (flow_result <= AB_FLOW_ERROR_INVALID_ARGUMENT) {
      avb_debug("Allow avb ab flow with result ", flow_result_name(flow_result),
                " because |allow_verification_error| is true.\n");
    }
    *boot_state = BOOT_STATE_ORANGE;
  } else {
    *boot_state = BOOT_STATE_RED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS android_image_start_buffer(EFI_HANDLE parent, void* image, UINTN image_size,
                                      boot_target target, UINT8 boot_state,
                                      AvbSlotData* slot_data, const char* host_cmdline) {
  boot_pieces pieces{};
  EFI_STATUS status = check_boot_image(image, image_size, &pieces);
  if (EFI_ERROR(status)) return status;

  command_line line;
  status = build_command_line(pieces, target, boot_state, slot_data, host_cmdline, &line);
  if (EFI_ERROR(status)) {
    log_error(W("setup_command_line: %r\n"), status);
    return status;
  }
  put32(pieces.kernel, SETUP_CMD_LINE_PTR, UINT32(line.address));

  ramdisk_memory ramdisk;
  status = setup_ramdisk(pieces, target, &ramdisk);
  if (EFI_ERROR(status)) {
    log_error(W("setup_ramdisk: %r\n"), status);
    line.release();
    put32(pieces.kernel, SETUP_CMD_LINE_PTR, 0);
    return status;
  }

  status = handover_kernel(parent, pieces);
  log_error(W("handover_kernel: %r\n"), status);
  ramdisk.release();
  put32(pieces.kernel, SETUP_RAMDISK_IMAGE, 0);
  put32(pieces.kernel, SETUP_RAMDISK_SIZE, 0);
  line.release();
  put32(pieces.kernel, SETUP_CMD_LINE_PTR, 0);
  return status;
}

void android_exit() { layer_version_known = -1; }
