// The line walker of the line-oriented files the loader takes from the host: "oemvars"
// files, boot-loader manifests and the saved log. It works on a terminated copy, so that
// each line can be handed out terminated and changed in place.
#include "efi/bytes.h"
#include "fastboot/flash_targets.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"

EFI_STATUS parse_text_buffer(const void* data, UINTN size, text_line_callback callback,
                             void* context) {
  if (!callback || (!data && size)) return EFI_INVALID_PARAMETER;
  if (size == ~UINTN(0)) return EFI_INVALID_PARAMETER;
  const byte_view text(data, size);
  pool_ptr<char> copy(static_cast<char*>(AllocatePool(size + 1)));
  if (!copy) {
    log_error(W("Failed to allocate text copy buffer\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  if (size) memcpy(copy.get(), text.data(), size);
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
    while (last > line && text_is_blank(last[-1])) *--last = '\0';
    line_number++;
    line = text_skip_blanks(line);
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
