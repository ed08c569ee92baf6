// The loader's log: every message goes to the serial console and to a 4096-byte ring of
// ASCII text that log_flush_to_var saves into the EFI variable "VantorelLogs".
#pragma once

#include "efi/efi.h"

// Prints a CHAR16 format (gnu-efi conversions: %a %s %r %g %d %x ...) to the serial port
// and appends the text to the ring. Messages that cannot be printed are lost.
void log_printf(const CHAR16* format, ...);

// Saves the ring, oldest text first, into "VantorelLogs" (non-volatile when asked).
// Nothing is written when no message came since the last save of the same kind that
// succeeded. EFI_ALREADY_STARTED when called from within itself, EFI_OUT_OF_RESOURCES
// without memory, otherwise the status of the variable write.
EFI_STATUS log_flush_to_var(BOOLEAN non_volatile);

// The module's exit: forgets the serial port and empties the ring and the busy flag, as
// at load.
void log_exit();

// An error message: print it, then save the ring to the non-volatile variable.
#define log_error(...)          \
  do {                          \
    log_printf(__VA_ARGS__);    \
    log_flush_to_var(TRUE);     \
  } while (0)
