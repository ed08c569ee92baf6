// The answers' formatter: printf-style ASCII text into a bounded buffer, with the
// conversions of gnu-efi that the fastboot and ADB texts use; and log_line, the progress
// lines of both.
#include <stdarg.h>

#include "fastboot/fastboot.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"

namespace {

// Appends to a bounded ASCII buffer; what does not fit is cut.
struct text_sink {
  char* out;
  UINTN size;
  UINTN n;
  void put(char c) {
    // One byte stays reserved for the NUL, so n never passes size - 1; excess characters are
    // dropped while the walk over the format goes on.
    if (n + 1 < size) out[n++] = c;
  }
  void put_text(const char* text) {
    for (; text && *text; text++) put(*text);
  }
};

// Digits come out lowest first and are emitted in reverse. The sign counts towards width and goes
// before zero padding but after blanks: -5 in width 4 gives "-005" or "  -5".
void put_number(text_sink& sink, UINT64 value, unsigned base, bool upper, bool negative,
                UINTN width, char pad) {
  // Enough for the longest case, the 20 decimal digits of a 64-bit value.
  char digits[24];
  UINTN count = 0;
  // Runs at least once, so that 0 prints as "0".
  do {
    unsigned d = static_cast<unsigned>(value % base);
    digits[count++] = static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
    value /= base;
  } while (value);
  UINTN length = count + (negative ? 1 : 0);
  if (negative && pad == '0') sink.put('-');
  for (; length < width; length++) sink.put(pad);
  if (negative && pad != '0') sink.put('-');
  while (count) sink.put(digits[--count]);
}

}  // namespace

UINTN fastboot_vformat(char* out, UINTN size, const char* format, va_list args) {
  if (!out || size == 0) return 0;
  text_sink sink{out, size, 0};
  for (const char* f = format; f && *f; f++) {
    if (*f != '%') {
      sink.put(*f);
      continue;
    }
    f++;
    char pad = ' ';
    if (*f == '0') {
      pad = '0';
      f++;
    }
    // Only the number conversions use the width; text, status and character conversions parse it
    // and ignore it.
    UINTN width = 0;
    while (ascii_is_digit(*f)) width = width * 10 + static_cast<UINTN>(*f++ - '0');
    unsigned longs = 0;
    while (*f == 'l') {
      longs++;
      f++;
    }
    switch (*f) {
      case 'a':
        sink.put_text(va_arg(args, const char*));
        break;
      case 's': {
        const CHAR16* text = va_arg(args, const CHAR16*);
        for (; text && *text; text++) sink.put(*text < 0x80 ? static_cast<char>(*text) : '?');
        break;
      }
      case 'r': {
        CHAR16 name[64];
        StatusToString(name, va_arg(args, EFI_STATUS));
        name[63] = 0;
        for (const CHAR16* c = name; *c; c++) sink.put(*c < 0x80 ? static_cast<char>(*c) : '?');
        break;
      }
      case 'c':
        sink.put(static_cast<char>(va_arg(args, int)));
        break;
      case 'd': {
        // The argument must be read at the size it was passed with, so a 64-bit value needs the
        // 'l' in the format.
        INT64 v = longs ? va_arg(args, INT64) : va_arg(args, INT32);
        // Negated as unsigned, because the lowest INT64 has no positive counterpart.
        UINT64 magnitude = v < 0 ? 0 - static_cast<UINT64>(v) : static_cast<UINT64>(v);
        put_number(sink, magnitude, 10, false, v < 0, width, pad);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        UINT64 v = longs ? va_arg(args, UINT64) : va_arg(args, UINT32);
        put_number(sink, v, *f == 'u' ? 10 : 16, *f == 'X', false, width, pad);
        break;
      }
      case '%':
        sink.put('%');
        break;
      // The format ended inside a conversion: stepping back lets the loop's f++ land on the NUL
      // again instead of running past it.
      case 0:
        f--;
        break;
      // Echoed without taking an argument, so a later conversion reads the one meant for this.
      default:
        sink.put('%');
        sink.put(*f);
        break;
    }
  }
  out[sink.n] = 0;
  return sink.n;
}

UINTN fastboot_format(char* out, UINTN size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  UINTN n = fastboot_vformat(out, size, format, args);
  va_end(args);
  return n;
}

// ---- logging ----

void log_line(const CHAR16* format, ...) {
  if (!format) return;
  CHAR16 text[256];
  va_list args;
  va_start(args, format);
  UnicodeVSPrint(text, sizeof(text), format, args);
  va_end(args);
  text[255] = 0;
  // Passed as an argument, so a '%' in the finished text is not read as a conversion.
  log_printf(W("%s"), text);
  log_printf(W("\n"));
}
