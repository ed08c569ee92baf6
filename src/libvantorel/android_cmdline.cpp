// The kernel command line of the Android start: the image's line and the settings around
// it, the loader's fixed pieces, and the whole line once the verification is done.
#include "libvantorel/android_private.h"

#include <stdarg.h>

#include "libvantorel/boottime.h"
#include "libvantorel/gpt.h"
#include "libvantorel/guid.h"
#include "libvantorel/log.h"
#include "libvantorel/security.h"
#include "libvantorel/slot.h"
#include "libvantorel/storage.h"
#include "libvantorel/text.h"
#include "libvantorel/vars.h"

namespace android_detail {

namespace {

constexpr UINT64 BELOW_4GIB = 0xFFFFFFFF;

// First occurrence of needle in haystack (ASCII, case-sensitive).
bool stra_contains(const char* haystack, const char* needle) {
  UINTN n = stra_len(needle);
  for (const char* p = haystack; *p; ++p) {
    if (stra_ncmp(p, needle, n) == 0) return true;
  }
  return false;
}

// The image's own line: cmdline continued by extra_cmdline, widened.
CHAR16* image_command_line(const boot_img_hdr* header) {
  char text[BOOT_ARGS_SIZE + BOOT_EXTRA_ARGS_SIZE];
  UINTN n = BOOT_ARGS_SIZE - 1;
  CopyMem(text, header->cmdline, n);
  if (header->cmdline[BOOT_ARGS_SIZE - 1] != 0)
    text[n++] = char(header->cmdline[BOOT_ARGS_SIZE - 1]);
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
  if (EFI_ERROR(get_efi_variable(&loader_guid, W("SerialPort"), &size, &raw, nullptr)) || !raw)
    return nullptr;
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

EFI_STATUS allocate_line(UINT64 size, EFI_PHYSICAL_ADDRESS* out) {
  EFI_PHYSICAL_ADDRESS address = BELOW_4GIB;
  EFI_STATUS status =
      BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_of(size), &address);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  *out = address;
  return EFI_SUCCESS;
}

}  // namespace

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

}  // namespace android_detail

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
  INT32 t[BOOTTIME_STAMP_COUNT];
  for (UINTN i = 0; i < BOOTTIME_STAMP_COUNT; i++) t[i] = INT32(boottime_stamp(i));
  INT32 f = firmware_boottime();
  // Differences as signed 32-bit numbers, as the stamps wrap like the counter does.
  auto diff = [](INT32 a, INT32 b) { return INT32(UINT32(a) - UINT32(b)); };
  CHAR16 wide[BOOTTIME_TEXT_SIZE];
  UnicodeSPrint(wide, sizeof(wide), W("FWS:%d,LIS:%d,VBS:%d,VTS:%d,LTS:%d,PTS:%d,SKS:%d"), f,
                diff(t[1], f), diff(t[2], t[1]), diff(t[3], t[2]), diff(t[4], t[3]),
                diff(t[5], t[4]), diff(t[6], t[5]));
  UINTN n = StrnLen(wide, BOOTTIME_TEXT_SIZE - 1);
  for (UINTN i = 0; i < n; i++) buffer[i] = char(wide[i]);
  buffer[n] = 0;
}
