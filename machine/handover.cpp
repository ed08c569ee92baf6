/*
 * Ends a boot at the point where the loader would jump into the kernel. rt::kernel_handover drives
 * it: the hook runs first, then the console is flushed, then, if a report path is configured,
 * handover_report_json builds the text and write_report stores it, and the process exits.
 * Addresses from the loader serve directly as host pointers, so guest_readable has to accept a
 * range before guest turns it into one. The hook is the only state kept between calls.
 */
#include "machine/handover.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "machine/config.h"
#include "machine/runtime/boot_end.h"

namespace machine {

namespace {

handover_hook the_hook = nullptr;

// Zero-page and setup-header offsets (the Linux x86 boot protocol).
constexpr uint64_t BOOT_PARAMS_SIZE = 16384;
// The 64-bit entry of the boot protocol lies this far past the start of the loaded kernel: a
// kernel at 0x1000000 is reported with its entry at 0x1000200.
constexpr uint64_t ENTRY_OFFSET = 0x200;
// Bounds the search for the command line's terminator to 1 MiB, so a missing NUL cannot make the
// scan run through all of guest memory.
constexpr uint64_t CMDLINE_MAX = 1 << 20;

// True when [address, address + size) lies inside one of the machine's memory ranges.
bool guest_readable(uint64_t address, uint64_t size) {
  // The sum may wrap: 0xFFFFFFFFFFFFF000 + 0x2000 gives 0x1000, which would pass the upper bound
  // below. Address 0 is refused even if a range starts there.
  if (address == 0 || address + size < address) return false;
  size_t count = 0;
  const rt::memory_range* ranges = rt::memory_ranges(&count);
  for (size_t i = 0; i < count; ++i) {
    // One range has to hold the whole span, so a span that crosses from one range into an adjacent
    // one is refused. The end is exclusive: a span that stops exactly at the range's end passes.
    if (address >= ranges[i].base && address + size <= ranges[i].base + ranges[i].size) return true;
  }
  return false;
}

// Does no check of its own; callers pass the address through guest_readable first.
const uint8_t* guest(uint64_t address) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

// Reads a little-endian field byte by byte, so odd offsets such as 0x1F1 need no alignment: the
// bytes 34 12 give 0x1234. At most 8 bytes fit the result.
uint64_t le(const uint8_t* p, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= uint64_t(p[at + i]) << (8 * i);
  return v;
}

std::string sha256_hex(const uint8_t* data, uint64_t size) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data, size, digest);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// An object built field by field.
class json_object {
 public:
  // The value goes in as it stands and must already be JSON, such as a number, null or another
  // object's str(); plain text goes through string instead.
  json_object& field(const std::string& name, const std::string& raw_value) {
    text_ += (text_.empty() ? "" : ", ") + json_string(name) + ": " + raw_value;
    return *this;
  }
  json_object& number(const std::string& name, uint64_t value) {
    return field(name, std::to_string(value));
  }
  json_object& string(const std::string& name, const std::string& value) {
    return field(name, json_string(value));
  }
  std::string str() const { return "{" + text_ + "}"; }

 private:
  std::string text_;
};

// The caller must have checked that BOOT_PARAMS_SIZE bytes are readable at zp; the offsets here
// are not checked again.
std::string boot_params_json(const uint8_t* zp) {
  json_object screen;
  screen.number("orig_video_isVGA", le(zp, 0x0F, 1))
      .number("lfb_width", le(zp, 0x12, 2))
      .number("lfb_height", le(zp, 0x14, 2))
      .number("lfb_base", le(zp, 0x18, 4))
      .number("lfb_size", le(zp, 0x1C, 4))
      .number("lfb_linelength", le(zp, 0x24, 2));
  json_object efi;
  // The signature has four bytes and no terminator when all are used, so strnlen stops at 4
  // instead of running into the next field.
  efi.string("efi_loader_signature",
             std::string(reinterpret_cast<const char*>(zp + 0x1C0),
                         strnlen(reinterpret_cast<const char*>(zp + 0x1C0), 4)))
      .number("efi_systab", le(zp, 0x1C4, 4))
      .number("efi_memdesc_size", le(zp, 0x1C8, 4))
      .number("efi_memdesc_version", le(zp, 0x1CC, 4))
      .number("efi_memmap", le(zp, 0x1D0, 4))
      .number("efi_memmap_size", le(zp, 0x1D4, 4))
      .number("efi_systab_hi", le(zp, 0x1D8, 4))
      .number("efi_memmap_hi", le(zp, 0x1DC, 4));
  uint64_t entries = le(zp, 0x1E8, 1);
  std::string table = "[";
  // The count is one byte and can say up to 255, but the zero page has room for 128 entries. The
  // raw count is still reported, so it can exceed the length of the table.
  for (uint64_t i = 0; i < entries && i < 128; ++i) {
    // Entries are packed at 20 bytes: entry 2 starts at 0x2D0 + 40 = 0x2F8, with its size at 0x300
    // and its type at 0x308.
    size_t at = 0x2D0 + size_t(i) * 20;
    json_object e;
    e.number("addr", le(zp, at, 8))
        .number("size", le(zp, at + 8, 8))
        .number("type", le(zp, at + 16, 4));
    table += (i ? ", " : "") + e.str();
  }
  table += "]";
  json_object bp;
  bp.field("screen_info", screen.str())
      .field("efi_info", efi.str())
      .number("e820_entries", entries)
      .field("e820_table", table)
      .number("setup_sects", le(zp, 0x1F1, 1))
      .number("boot_flag", le(zp, 0x1FE, 2))
      .number("jump_length", le(zp, 0x201, 1))
      .string("header", std::string(reinterpret_cast<const char*>(zp + 0x202), 4))
      .number("version", le(zp, 0x206, 2))
      .number("type_of_loader", le(zp, 0x210, 1))
      .number("code32_start", le(zp, 0x214, 4))
      .number("ramdisk_image", le(zp, 0x218, 4))
      .number("ramdisk_size", le(zp, 0x21C, 4))
      .number("cmd_line_ptr", le(zp, 0x228, 4))
      .number("initrd_addr_max", le(zp, 0x22C, 4))
      .number("kernel_alignment", le(zp, 0x230, 4))
      .number("relocatable_kernel", le(zp, 0x234, 1))
      .number("pref_address", le(zp, 0x258, 8))
      .number("init_size", le(zp, 0x260, 4));
  return bp.str();
}

bool write_report(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the condition so that the file is closed even after a short write.
  // Buffered data may fail to reach the disk only at this point.
  ok = std::fclose(f) == 0 && ok;
  // Renamed into place so that a reader never sees half a report.
  return ok && std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

// A bad pointer does not stop the report: it adds an error and the remaining parts are still
// examined.
std::string handover_report_json(const rt::kernel_handover_info& info) {
  std::vector<std::string> errors;
  json_object report;
  report.number("kernel_address", info.kernel_address)
      .number("kernel_entry", info.kernel_address + ENTRY_OFFSET)
      .number("kernel_size", info.kernel_size);
  if (guest_readable(info.kernel_address, info.kernel_size)) {
    report.string("kernel_sha256", sha256_hex(guest(info.kernel_address), info.kernel_size));
  } else {
    report.field("kernel_sha256", "null");
    errors.push_back("the kernel lies outside guest memory");
  }
  report.number("boot_params_address", info.boot_params);
  if (!guest_readable(info.boot_params, BOOT_PARAMS_SIZE)) {
    errors.push_back("the zero page lies outside guest memory");
    report.field("ramdisk_size", "null").field("ramdisk_sha256", "null").field("cmdline", "null");
    report.field("boot_params", "null");
  } else {
    const uint8_t* zp = guest(info.boot_params);
    uint64_t ramdisk = le(zp, 0x218, 4), ramdisk_size = le(zp, 0x21C, 4);
    report.number("ramdisk_address", ramdisk).number("ramdisk_size", ramdisk_size);
    // A size of zero means that no ramdisk was given, so the hash is null without an error and the
    // address is not looked at.
    if (ramdisk_size == 0) {
      report.field("ramdisk_sha256", "null");
    } else if (guest_readable(ramdisk, ramdisk_size)) {
      report.string("ramdisk_sha256", sha256_hex(guest(ramdisk), ramdisk_size));
    } else {
      report.field("ramdisk_sha256", "null");
      errors.push_back("the ramdisk lies outside guest memory");
    }
    uint64_t cmdline = le(zp, 0x228, 4);
    if (cmdline == 0) {
      report.field("cmdline", "null");
    } else {
      std::string text;
      bool ended = false;
      // Readability is tested one byte at a time, because a short line near the end of guest
      // memory is valid although a full CMDLINE_MAX span from there is not. Without a terminator
      // the collected text is dropped and null is reported.
      for (uint64_t a = cmdline; a < cmdline + CMDLINE_MAX && guest_readable(a, 1); ++a) {
        char c = char(*guest(a));
        if (c == 0) {
          ended = true;
          break;
        }
        text += c;
      }
      if (ended) {
        report.string("cmdline", text);
      } else {
        report.field("cmdline", "null");
        errors.push_back("the command line is not terminated inside guest memory");
      }
    }
    report.field("boot_params", boot_params_json(zp));
  }
  std::string list = "[";
  for (size_t i = 0; i < errors.size(); ++i) list += (i ? ", " : "") + json_string(errors[i]);
  report.field("errors", list + "]");
  return report.str() + "\n";
}

handover_hook set_handover_hook(handover_hook hook) {
  handover_hook old = the_hook;
  the_hook = hook;
  return old;
}

}  // namespace machine

namespace rt {

void kernel_handover(const kernel_handover_info& info) {
  // Comes before the flush and the report, so a hook that jumps out leaves no report behind.
  if (machine::the_hook) machine::the_hook(info);
  machine::console_flush();
  const std::string& path = machine::current_config().handover_report_path;
  if (!path.empty()) {
    if (machine::write_report(path, machine::handover_report_json(info))) {
      std::fprintf(stderr, "vantorel-vm: kernel handover reported in %s\n", path.c_str());
    } else {
      std::fprintf(stderr, "vantorel-vm: kernel handover: cannot write the report %s\n",
                   path.c_str());
    }
  }
  // _exit neither flushes stdio buffers nor runs exit handlers, so pending messages have to go out
  // here. The exit status is the same whether or not the report was written.
  std::fflush(stderr);
  _exit(machine::CHILD_HANDOVER);
}

}  // namespace rt
