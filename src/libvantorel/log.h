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

// The module's exit: forgets the serial port, the error observer and the last message and
// empties the ring and the busy flag, as at load.
void log_exit();

// Called with the text of each error message (ASCII, as printed) while it is installed.
typedef void (*log_error_observer)(const char* text);
// Installs observer (null: none). The fastboot engine uses it to tell the host why a
// command failed, from the message logged where the failure became certain.
void log_set_error_observer(log_error_observer observer);
// Hands the message log_printf formatted last to the observer; log_error calls it.
void log_note_error();

// An error message: print it, then save the ring to the non-volatile variable.
#define log_error(...)       \
  do {                       \
    log_printf(__VA_ARGS__); \
    log_note_error();        \
    log_flush_to_var(TRUE);  \
  } while (0)
