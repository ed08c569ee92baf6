// The Android boot image and the kernel handover. The image lies in memory (the fastboot
// boot command downloaded it); its header, the kernel's x86 setup header and every size
// in them are outside data and are checked before use. The start has two steps: the
// preparation checks everything that can be checked and puts the kernel, the ramdisk and
// the boot parameters in place while the host still waits for its answer; the start then
// adds what the verification decided and hands over.
#include "libvantorel/android.h"

#include "libvantorel/boot_image.h"

#include <stdarg.h>

#include "arch/kernel_jump.h"
#include "avb/lib/avb_sysdeps.h"
#include "libvantorel/boottime.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/rpmb.h"
#include "libvantorel/security.h"
#include "libvantorel/slot.h"
#include "libvantorel/storage.h"
#include "libvantorel/text.h"
#include "libvantorel/vars.h"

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

// ---- little-endian fields of the setup header and the zero page ----

UINT32 get32(const UINT8* p, UINTN at) { return bytes::le32(p + at); }
UINT64 get64(const UINT8* p, UINTN at) { return bytes::le64(p + at); }
void put8(UINT8* p, UINTN at, UINT8 v) { p[at] = v; }
void put16(UINT8* p, UINTN at, UINT16 v) { bytes::put_le16(p + at, v); }
void put32(UINT8* p, UINTN at, UINT32 v) { bytes::put_le32(p + at, v); }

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

// Puts piece at the end of *line, after one blank when the line is not empty.
EFI_STATUS join_text(pool_ptr<CHAR16>* line, const CHAR16* piece) {
  if (!*line) {
    line->reset(StrDuplicate(piece));
    return *line ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  UINTN a = StrLen(line->get());
  UINTN b = StrLen(piece);
  auto joined = pool_ptr<CHAR16>::allocate(a + b + 2);
  if (!joined) return EFI_OUT_OF_RESOURCES;
  CopyMem(joined.get(), line->get(), a * sizeof(CHAR16));
  joined[a] = ' ';
  CopyMem(joined.get() + a + 1, piece, b * sizeof(CHAR16));
  joined[a + 1 + b] = 0;
  *line = std::move(joined);
  return EFI_SUCCESS;
}

// The formatted piece (never empty) at the end of *line.
EFI_STATUS join_format(pool_ptr<CHAR16>* line, const CHAR16* format, ...) {
  va_list args;
  va_start(args, format);
  pool_ptr<CHAR16> piece(VPoolPrint(format, args));
  va_end(args);
  if (!piece) return EFI_OUT_OF_RESOURCES;
  return join_text(line, piece.get());
}

// A new ASCII copy of text. EFI_INVALID_PARAMETER for a character above 0x7F,
// EFI_OUT_OF_RESOURCES without memory.
EFI_STATUS narrow_copy(const CHAR16* text, char** out) {
  UINTN n = StrLen(text);
  auto copy = pool_ptr<char>::allocate(n + 1);
  if (!copy) return EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(str_to_stra(copy.get(), text, n + 1))) return EFI_INVALID_PARAMETER;
  *out = copy.release();
  return EFI_SUCCESS;
}

// The line of the image and the settings: "ReplaceCmdline" or the image's own line,
// "PrependCmdline" before it and "AppendCmdline" after it.
EFI_STATUS build_base_line(const boot_pieces& image, boot_target target, pool_ptr<CHAR16>* out) {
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
    if (EFI_ERROR(join_text(&line, append.get())))
      log_error(W("couldn't prepend to command line\n"));
  }
  if (replace || append || prepend) pause(1);
  *out = std::move(line);
  return EFI_SUCCESS;
}

// The loader's line reads, from the left: root, slot suffix, rootfs prefix, boot loader,
// disk bus, watchdog, console, verified boot state, boot reason, serial number, then the
// base line. The verification decides the root, the slot and the boot state, so those
// pieces are put in at the start; the others are fixed now, in two texts: head (rootfs
// prefix to console) and tail (boot reason to the end of the base line).
EFI_STATUS build_fixed_pieces(const boot_pieces& image, boot_target target, boot_refusal* r,
                              char** head_out, char** tail_out) {
  pool_ptr<CHAR16> base;
  EFI_STATUS status = build_base_line(image, target, &base);
  if (EFI_ERROR(status)) return status;

  pool_ptr<CHAR16> tail;
  // Firmware that sets no reboot reason (generic firmware starting the loader as its
  // removable-media boot file), or erased variables, give the generic reason.
  const CHAR16* reason = get_reboot_reason();
  if (!reason || !reason[0]) reason = W("reboot");
  status = join_format(&tail, W("androidboot.bootreason=%s"), reason);
  if (EFI_ERROR(status)) return status;
  const char* serial = get_serial_number();
  status = join_format(&tail, W("androidboot.serialno=%a g_ffs.iSerialNumber=%a"), serial, serial);
  if (EFI_ERROR(status)) return status;
  status = join_text(&tail, base.get());
  if (EFI_ERROR(status)) return status;

  pool_ptr<CHAR16> head;
  if (use_slot() && target != RECOVERY) {
    EFI_STATUS prefix = join_format(&head, W("skip_initramfs rootwait ro init=/init"));
    if (EFI_ERROR(prefix)) log_error(W("Failed to add AVB rootfs prefix: %r\n"), prefix);
  }
  status = join_format(&head, W("androidboot.bootloader=%a"), get_bootloader_version());
  if (EFI_ERROR(status)) return status;
  const PCI_DEVICE_PATH* pci = storage_boot_pci_node();
  if (pci) {
    status = join_format(&head, W("androidboot.diskbus=%02x.%x"), pci->Device, pci->Function);
    if (EFI_ERROR(status)) return status;
  } else {
    log_error(W("Boot device not found, diskbus parameter not set in the commandline!\n"));
  }
  if (get_disable_watchdog()) {
    status = join_format(&head, W("iTCO_wdt.force_no_reboot=1"));
    if (EFI_ERROR(status)) return status;
  }
  pool_ptr<CHAR16> console(serial_port_setting());
  if (console) {
    status = join_format(&head, W("console=%s"), console.get());
    if (EFI_ERROR(status)) return status;
  }

  pool_ptr<char> head_text, tail_text;
  char* text = nullptr;
  status = narrow_copy(head.get(), &text);
  head_text.reset(text);
  if (!EFI_ERROR(status)) {
    text = nullptr;
    status = narrow_copy(tail.get(), &text);
    tail_text.reset(text);
  }
  if (status == EFI_INVALID_PARAMETER) boot_refuse(r, W("Non-ascii characters in command line\n"));
  if (EFI_ERROR(status)) return status;
  *head_out = head_text.release();
  *tail_out = tail_text.release();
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

// Formats into an ASCII buffer of size bytes (the text is ASCII by construction).
void format_ascii(char* out, UINTN size, const CHAR16* format, ...) {
  CHAR16 wide[128];
  va_list args;
  va_start(args, format);
  UnicodeVSPrint(wide, sizeof(wide), format, args);
  va_end(args);
  wide[127] = 0;
  UINTN n = StrLen(wide);
  if (n >= size) n = size - 1;
  for (UINTN i = 0; i < n; i++) out[i] = wide[i] < 0x80 ? char(wide[i]) : '?';
  out[n] = 0;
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
// ---- the prepared start ----

constexpr UINTN GUID_TEXT_LENGTH = 36;
constexpr UINTN BOOT_STATE_NAME_MAX = 7;  // "unknown"
// Room kept for the options that the verification adds to its command line: the vbmeta
// device, version, device state, algorithm, size, a digest of up to 128 hex digits, the
// invalidate flag and the verity mode, about 460 characters together.
constexpr UINTN VERIFICATION_OPTIONS_ROOM = 512;
// The Part's command-line buffer: the three lengths and this many bytes more.
constexpr UINTN COMMAND_LINE_SLACK = 256;
constexpr char ROOT_PREFIX[] = " root=PARTUUID=";
constexpr char SLOT_PREFIX[] = "androidboot.slot_suffix=";
constexpr char STATE_PREFIX[] = "androidboot.verifiedbootstate=";
constexpr char BOOTTIME_KEY[] = " androidboot.boottime";

constexpr UINTN text_length(const char* s) {
  UINTN n = 0;
  while (s[n]) n++;
  return n;
}

// The longest slot suffix (0 while slots are off).
UINTN longest_suffix() {
  const char* const* suffixes = nullptr;
  UINTN count = slot_get_suffixes(&suffixes);
  UINTN longest = 0;
  for (UINTN i = 0; suffixes && i < count; i++) {
    UINTN n = stra_len(suffixes[i]);
    if (n > longest) longest = n;
  }
  return longest;
}

}  // namespace

// Everything the start needs, in place while the host still waits for the answer.
struct android_boot {
  EFI_PHYSICAL_ADDRESS kernel_address;  // init_size bytes; the protected-mode code copied in
  UINT64 kernel_memory;
  UINT64 kernel_size;
  EFI_PHYSICAL_ADDRESS ramdisk_address;  // 0: no ramdisk is handed over
  UINT32 ramdisk_size;
  EFI_PHYSICAL_ADDRESS zero_page;     // zero but for the setup header copied from the kernel
  EFI_PHYSICAL_ADDRESS line_address;  // below 4 GiB
  UINT64 line_capacity;
  UINT32 line_limit;  // the kernel's cmdline_size; 0 when it states none
  char* head;         // fixed pieces of the loader's line (build_fixed_pieces)
  char* tail;
  char* host;  // the host words, or null
};

namespace {

EFI_STATUS allocate_line(UINT64 size, EFI_PHYSICAL_ADDRESS* out) {
  EFI_PHYSICAL_ADDRESS address = BELOW_4GIB;
  EFI_STATUS status =
      BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_of(size), &address);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  *out = address;
  return EFI_SUCCESS;
}

// The fixed pieces, the host words and a buffer for the whole line. The line is longest
// with the root and slot pieces, the longest boot-state name, the verification options
// and the longest boot-time text; a kernel that states a limit must take that much.
EFI_STATUS prepare_command_line(const boot_pieces& image, boot_target target, const char* host,
                                android_boot* boot, boot_refusal* r) {
  EFI_STATUS status = build_fixed_pieces(image, target, r, &boot->head, &boot->tail);
  if (EFI_ERROR(status)) return status;
  UINT64 host_length = stra_len(host);
  if (host_length) {
    boot->host = stra_dup(host);
    if (!boot->host) return EFI_OUT_OF_RESOURCES;
  }
  UINT64 line_max = stra_len(boot->head) + 1 + text_length(STATE_PREFIX) + BOOT_STATE_NAME_MAX + 1 +
                    stra_len(boot->tail);
  if (use_slot())
    line_max += text_length(ROOT_PREFIX) + GUID_TEXT_LENGTH + 1 + text_length(SLOT_PREFIX) +
                longest_suffix() + 1;
  UINT64 text_max = line_max + 1 + VERIFICATION_OPTIONS_ROOM + (host_length ? 1 + host_length : 0) +
                    text_length(BOOTTIME_KEY) + 1 + (BOOTTIME_TEXT_SIZE - 1);
  UINT32 limit = get32(image.kernel, SETUP_CMDLINE_SIZE);
  if (limit != 0 && text_max > limit) {
    boot_refuse(r, W("Kernel command line too long (%d of %d characters)\n"), INT32(text_max),
         INT32(limit));
    return EFI_BAD_BUFFER_SIZE;
  }
  boot->line_limit = limit;
  UINT64 capacity = line_max + host_length + VERIFICATION_OPTIONS_ROOM + COMMAND_LINE_SLACK;
  status = allocate_line(capacity, &boot->line_address);
  if (EFI_ERROR(status)) {
    boot_refuse(r, W("No memory for the command line: %r\n"), status);
    return status;
  }
  boot->line_capacity = capacity;
  return EFI_SUCCESS;
}

EFI_STATUS prepare_ramdisk(const boot_pieces& image, boot_target target, android_boot* boot,
                           boot_refusal* r) {
  if (use_slot()) {
    gpt_part_ref ref{};
    EFI_STATUS lookup = gpt_lookup_partition(W("recovery"), &ref, LU_USER);
    // A slotted device without a recovery partition keeps its recovery ramdisk in the
    // boot image; it is only for a recovery boot.
    if (target != RECOVERY && lookup == EFI_NOT_FOUND) return EFI_SUCCESS;
  }
  if (image.ramdisk_size == 0) return EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS address = 0;
  EFI_STATUS status = allocate_above_1mib(image.ramdisk_size, PAGE, &address);
  if (EFI_ERROR(status)) {
    boot_refuse(r, W("No memory for the ramdisk: %r\n"), status);
    return status;
  }
  // The whole ramdisk must lie at or below the kernel's limit.
  UINT64 last = address + image.ramdisk_size - 1;
  if (last > get32(image.kernel, SETUP_INITRD_ADDR_MAX)) {
    boot_refuse(r, W("Ramdisk address is too high!\n"));
    free_pages(address, image.ramdisk_size);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(reinterpret_cast<void*>(static_cast<UINTN>(address)), image.ramdisk, image.ramdisk_size);
  boot->ramdisk_address = address;
  boot->ramdisk_size = image.ramdisk_size;
  return EFI_SUCCESS;
}

// The kernel's memory with the protected-mode code, and the zero page with the setup
// header.
EFI_STATUS prepare_kernel(const boot_pieces& image, android_boot* boot, boot_refusal* r) {
  UINT64 init_size = get32(image.kernel, SETUP_INIT_SIZE);
  EFI_PHYSICAL_ADDRESS address = get64(image.kernel, SETUP_PREF_ADDRESS);
  if (EFI_ERROR(BS->AllocatePages(AllocateAddress, EfiLoaderData, pages_of(init_size), &address))) {
    address = 0;
    EFI_STATUS status =
        allocate_above_1mib(init_size, get32(image.kernel, SETUP_KERNEL_ALIGNMENT), &address);
    if (EFI_ERROR(status)) {
      boot_refuse(r, W("No memory for the kernel: %r\n"), status);
      return status;
    }
  }
  boot->kernel_address = address;
  boot->kernel_memory = init_size;
  CopyMem(reinterpret_cast<void*>(static_cast<UINTN>(address)), image.kernel + image.setup_size,
          image.protected_size);
  boot->kernel_size = image.protected_size;

  EFI_PHYSICAL_ADDRESS zero_page = ZERO_PAGE_MAX_ADDRESS;
  EFI_STATUS status =
      BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_of(ZERO_PAGE_SIZE), &zero_page);
  if (EFI_ERROR(status)) {
    boot_refuse(r, W("No memory for the zero page: %r\n"), status);
    return status;
  }
  boot->zero_page = zero_page;
  auto* zp = reinterpret_cast<UINT8*>(static_cast<UINTN>(zero_page));
  ZeroMem(zp, ZERO_PAGE_SIZE);
  CopyMem(zp + SETUP_SETUP_SECTS, image.kernel + SETUP_SETUP_SECTS, image.header_length);
  return EFI_SUCCESS;
}

// The whole line, now that the verification is done: the root, slot and boot-state
// pieces, the fixed pieces, the verified line, the host words and the boot-time text.
EFI_STATUS finish_command_line(android_boot* boot, UINT8 boot_state, const AvbSlotData* slot_data) {
  char root[80] = "";
  char slot[64] = "";
  char state[64] = "";
  if (use_slot()) {
    const char* suffix = get_active_slot();
    if (suffix) format_ascii(slot, sizeof(slot), W("%a%a "), SLOT_PREFIX, suffix);
    if (slot_data && slot_data->cmdline && !stra_contains(slot_data->cmdline, "root=")) {
      EFI_GUID uuid;
      EFI_STATUS status = gpt_partition_uuid(slot_label(W("system")), &uuid, LU_USER);
      if (EFI_ERROR(status)) {
        log_error(W("Failed to get %s partition UUID: %r\n"), W("system"), status);
        return status;
      }
      format_ascii(root, sizeof(root), W("%a%g "), ROOT_PREFIX, &uuid);
    }
  }
  format_ascii(state, sizeof(state), W("%a%s "), STATE_PREFIX, boot_state_to_string(boot_state));

  // The kernel still gets the loader's line when the verification produced no command
  // line of its own: the boot state, the serial number and the host words tell an
  // unverified boot apart from a verified one.
  const char* verified = slot_data ? slot_data->cmdline : nullptr;
  UINT64 line_length = stra_len(root) + stra_len(slot) + stra_len(boot->head) + 1 +
                       stra_len(state) + stra_len(boot->tail);
  UINT64 host_length = stra_len(boot->host);
  UINT64 verified_length = stra_len(verified);
  UINT64 needed = line_length + host_length + verified_length + COMMAND_LINE_SLACK;
  if (needed > boot->line_capacity) {
    // Only a verified line longer than the room kept for its options gets here.
    EFI_PHYSICAL_ADDRESS address = 0;
    if (EFI_ERROR(allocate_line(needed, &address))) {
      log_error(W("No memory for the command line: %r\n"), EFI_OUT_OF_RESOURCES);
      return EFI_OUT_OF_RESOURCES;
    }
    free_pages(boot->line_address, boot->line_capacity);
    boot->line_address = address;
    boot->line_capacity = needed;
  }
  char* buffer = reinterpret_cast<char*>(static_cast<UINTN>(boot->line_address));
  buffer[0] = 0;
  UINTN capacity = boot->line_capacity;
  const char* const pieces[] = {root, slot, boot->head, " ", state, boot->tail};
  for (const char* piece : pieces) append_bounded(buffer, capacity, piece);
  if (verified_length) {
    append_bounded(buffer, capacity, " ");
    append_bounded(buffer, capacity, verified);
  }
  if (host_length) {
    append_bounded(buffer, capacity, " ");
    append_bounded(buffer, capacity, boot->host);
  }
  set_boottime_stamp(BOOTTIME_STAMP_KERNEL);
  char boottime[BOOTTIME_TEXT_SIZE];
  construct_stages_boottime(boottime);
  UINTN limit = line_length + host_length + verified_length + COMMAND_LINE_SLACK - 1;
  append_bounded(buffer, limit, BOOTTIME_KEY);
  char value[BOOTTIME_TEXT_SIZE + 1];
  value[0] = '=';
  stra_copy(value + 1, boottime, sizeof(value) - 1);
  append_bounded(buffer, limit, value);

  UINTN length = stra_len(buffer);
  if (boot->line_limit != 0 && length > boot->line_limit) {
    log_error(W("Kernel command line too long (%d of %d characters)\n"), INT32(length),
              INT32(boot->line_limit));
    return EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS handover_kernel(EFI_HANDLE parent, android_boot* boot) {
  auto* zero_page = reinterpret_cast<UINT8*>(static_cast<UINTN>(boot->zero_page));
  fill_screen_info(zero_page + ZP_SCREEN_INFO);
  put8(zero_page, SETUP_TYPE_OF_LOADER, SETUP_LOADER_UNDEFINED);
  if (boot->ramdisk_address) {
    put32(zero_page, SETUP_RAMDISK_IMAGE, UINT32(boot->ramdisk_address));
    put32(zero_page, SETUP_RAMDISK_SIZE, boot->ramdisk_size);
  }
  put32(zero_page, SETUP_CMD_LINE_PTR, UINT32(boot->line_address));
  put32(zero_page, SETUP_CODE32_START, UINT32(boot->kernel_address));
  bool efi_info = !layer_version_present();

  log_flush_to_var(FALSE);
  rpmb_keys_wipe();
  log_printf(W("handover jump ...\n"));

  memory_map map;
  EFI_STATUS status = get_memory_map(&map);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to setup memory map: %r\n"), status);
    return status;
  }
  fill_memory_fields(zero_page, map, efi_info);
  if (!efi_info) map.release();

  status = BS->ExitBootServices(parent, map.key);
  if (EFI_ERROR(status)) {
    status = get_memory_map(&map);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to setup memory map: %r\n"), status);
      map.release();
      return status;
    }
    fill_memory_fields(zero_page, map, efi_info);
    status = BS->ExitBootServices(parent, map.key);
    if (EFI_ERROR(status)) {
      log_error(W("handover to Linux kernel has failed: %r\n"), status);
      map.release();
      return status;
    }
  }

  arch::kernel_jump(
      arch::kernel_handover{boot->kernel_address, boot->kernel_size, boot->zero_page});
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

EFI_STATUS android_image_prepare(const void* image, UINTN image_size, boot_target target,
                                 const char* host_cmdline, android_boot** boot, char* reason,
                                 UINTN reason_size) {
  boot_refusal r;
  r.text = reason;
  r.size = reason_size;
  if (reason && reason_size) reason[0] = 0;
  if (!boot) return EFI_INVALID_PARAMETER;
  *boot = nullptr;
  boot_pieces pieces{};
  EFI_STATUS status = boot_image_check(byte_view(image, image_size), &pieces, &r);
  if (EFI_ERROR(status)) return status;

  auto* prepared = static_cast<android_boot*>(AllocateZeroPool(sizeof(android_boot)));
  if (!prepared) {
    boot_refuse(&r, W("No memory for the boot record\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  status = prepare_command_line(pieces, target, host_cmdline, prepared, &r);
  if (EFI_ERROR(status)) {
    boot_refuse(&r, W("setup_command_line: %r\n"), status);
    android_boot_free(prepared);
    return status;
  }
  status = prepare_ramdisk(pieces, target, prepared, &r);
  if (EFI_ERROR(status)) {
    boot_refuse(&r, W("setup_ramdisk: %r\n"), status);
    android_boot_free(prepared);
    return status;
  }
  status = prepare_kernel(pieces, prepared, &r);
  if (EFI_ERROR(status)) {
    boot_refuse(&r, W("handover_kernel: %r\n"), status);
    android_boot_free(prepared);
    return status;
  }
  *boot = prepared;
  return EFI_SUCCESS;
}

EFI_STATUS android_boot_start(android_boot* boot, EFI_HANDLE parent, UINT8 boot_state,
                              AvbSlotData* slot_data) {
  if (!boot) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = finish_command_line(boot, boot_state, slot_data);
  if (EFI_ERROR(status)) {
    log_error(W("setup_command_line: %r\n"), status);
    return status;
  }
  status = handover_kernel(parent, boot);
  log_error(W("handover_kernel: %r\n"), status);
  return status;
}

void android_boot_free(android_boot* boot) {
  if (!boot) return;
  free_pages(boot->kernel_address, boot->kernel_memory);
  free_pages(boot->ramdisk_address, boot->ramdisk_size);
  free_pages(boot->zero_page, ZERO_PAGE_SIZE);
  free_pages(boot->line_address, boot->line_capacity);
  char* const texts[] = {boot->head, boot->tail, boot->host};
  for (char* text : texts) {
    if (text) FreePool(text);
  }
  FreePool(boot);
}

EFI_STATUS android_image_start_buffer(EFI_HANDLE parent, void* image, UINTN image_size,
                                      boot_target target, UINT8 boot_state, AvbSlotData* slot_data,
                                      const char* host_cmdline) {
  android_boot* boot = nullptr;
  EFI_STATUS status =
      android_image_prepare(image, image_size, target, host_cmdline, &boot, nullptr, 0);
  if (EFI_ERROR(status)) return status;
  status = android_boot_start(boot, parent, boot_state, slot_data);
  android_boot_free(boot);
  return status;
}

void android_exit() { layer_version_known = -1; }
