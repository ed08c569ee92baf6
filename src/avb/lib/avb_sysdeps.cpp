// The verification library's system primitives over the UEFI pool, the loader's log and
// the boot services.
#include "avb/lib/avb_sysdeps.h"

#include "efi/efi.h"
#include "libvantorel/log.h"

#include <cstdarg>

void* avb_alloc(size_t size) {
  void* pointer = nullptr;
  if (EFI_ERROR(BS->AllocatePool(EfiBootServicesData, size, &pointer))) return nullptr;
  return pointer;
}

void* avb_alloc_zero(size_t size) {
  void* pointer = avb_alloc(size);
  if (pointer) memset(pointer, 0, size);
  return pointer;
}

// A failed FreePool is only reported: the caller gets no status, and the stall keeps the warning
// readable before boot output continues.
void avb_free(void* pointer) {
  if (!pointer) return;
  EFI_STATUS status = BS->FreePool(pointer);
  if (EFI_ERROR(status)) {
    Print(const_cast<CHAR16*>(W("Warning: Bad avb_free: %r\n")), status);
    BS->Stall(3 * 1000 * 1000);
  }
}

namespace {

// Prints one ASCII piece in chunks, widened into a small buffer; a piece holding a
// character above 0x7F is skipped whole.
void print_piece(const char* text) {
  if (!text) return;
  // The whole text is scanned before any output, so a rejected piece never appears half printed.
  for (const char* p = text; *p; p++)
    if (static_cast<unsigned char>(*p) > 0x7F) return;
  CHAR16 chunk[128];
  const char* p = text;
  while (*p) {
    UINTN n = 0;
    // One slot stays free for the terminator, so a chunk holds at most 127 characters; a
    // 300-character piece goes out as 127, 127 and 46.
    while (p[n] && n < sizeof(chunk) / sizeof(chunk[0]) - 1) {
      chunk[n] = static_cast<unsigned char>(p[n]);
      n++;
    }
    chunk[n] = 0;
    // The text is passed as an argument, not as the format, so a percent sign in it prints
    // literally.
    log_printf(W("%s"), chunk);
    p += n;
  }
}

const char* base_name(const char* file) {
  const char* base = file;
  for (const char* p = file; *p; p++)
    if (*p == '/') base = p + 1;
  return base;
}

// Decimal text of a line number into buffer (at least 12 bytes).
void line_text(int line, char* buffer) {
  char digits[12];
  unsigned value = line < 0 ? 0u : static_cast<unsigned>(line);
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value && n < 11);
  for (int i = 0; i < n; i++) buffer[i] = digits[n - 1 - i];
  buffer[n] = 0;
}

void print_pieces(va_list pieces) {
  for (;;) {
    // A null piece in the middle of a list ends it, and the pieces after it are not printed.
    const char* piece = va_arg(pieces, const char*);
    if (!piece) break;
    print_piece(piece);
  }
}

}  // namespace

void avb_print(const char* text) { print_piece(text); }

void avb_print_list(const char* text, ...) {
  if (!text) return;
  print_piece(text);
  va_list pieces;
  va_start(pieces, text);
  print_pieces(pieces);
  va_end(pieces);
}

void avb_report_list(const char* file, int line, const char* marker, ...) {
  char number[12];
  line_text(line, number);
  print_piece(base_name(file ? file : ""));
  print_piece(":");
  print_piece(number);
  print_piece(marker);
  va_list pieces;
  va_start(pieces, marker);
  print_pieces(pieces);
  va_end(pieces);
}

void avb_abort() {
  avb_print("\nABORTING...\n");
  BS->Stall(5 * 1000 * 1000);
  BS->Exit(nullptr, EFI_NOT_FOUND, 0, nullptr);
  // Keeps the noreturn promise should Exit come back with an error.
  for (;;) {
  }
}

void avb_fatal_report(const char* file, int line, const char* message) {
  avb_report_list(file, line, ": FATAL: ", message, nullptr);
  avb_abort();
}
