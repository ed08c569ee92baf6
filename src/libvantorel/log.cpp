// The loader's log: serial console output plus a 4096-byte ring of ASCII text that is
// saved into "VantorelLogs".
#include "libvantorel/log.h"

#include "libvantorel/text.h"
#include "libvantorel/vars.h"

#include <cstdarg>

namespace {

constexpr UINTN RING_SIZE = 4096;
// 256 bytes of CHAR16: 127 characters and the terminator.
constexpr UINTN FORMAT_CHARS = 128;
constexpr UINTN ASCII_SIZE = 128;

// The module's state, zero at load (plain data in .bss) and again after log_exit.
struct log_state {
  char ring[RING_SIZE];
  UINTN write_position;  // bytes used since the last wrap
  UINTN wrap_length;     // 0 until the first wrap, then where the older text ends
  EFI_SERIAL_IO_PROTOCOL* serial_port;
  bool flush_busy;
  // The message formatted last (also when no port could print it), for the observer.
  char last[ASCII_SIZE];
  log_error_observer observer;
  // Messages appended so far, and how many there were at the last save that succeeded (and
  // its kind): a save with nothing new is not written again, so a loader that keeps saving
  // the same text does not wear the variable store.
  UINTN appended;
  bool saved;
  UINTN saved_appended;
  BOOLEAN saved_non_volatile;
};
log_state state;

// Finds and sets up the serial port on first use. The pointer is kept even when the
// attribute or reset step fails, so the set-up is attempted once: that message is lost
// and later ones are written to the port as it is.
bool serial_ready() {
  if (state.serial_port) return true;
  // Without boot services (before the UEFI library is initialised) there is no port to find.
  if (BS == nullptr) return false;
  void* interface = nullptr;
  if (EFI_ERROR(LibLocateProtocol(&SerialIoProtocol, &interface)) || !interface) return false;
  state.serial_port = static_cast<EFI_SERIAL_IO_PROTOCOL*>(interface);
  if (EFI_ERROR(state.serial_port->SetAttributes(state.serial_port, 115200, 1, 1, NoParity, 8,
                                                 OneStopBit)))
    return false;
  if (EFI_ERROR(state.serial_port->Reset(state.serial_port))) return false;
  return true;
}

// Appends bytes to the ring. A message that would reach the end starts the ring again at
// 0, so no message is ever split across the wrap.
void ring_append(const char* text, UINTN length) {
  if (length > RING_SIZE) return;
  if (state.write_position + length >= RING_SIZE) {
    state.wrap_length = state.write_position;
    state.write_position = 0;
  }
  memcpy(state.ring + state.write_position, text, length);
  state.write_position += length;
  state.appended++;
}

}  // namespace

void log_printf(const CHAR16* format, ...) {
  if (!format) return;
  state.last[0] = 0;

  CHAR16 formatted[FORMAT_CHARS];
  va_list args;
  va_start(args, format);
  UINTN n = UnicodeVSPrint(formatted, sizeof(formatted), format, args);
  va_end(args);
  if (n >= FORMAT_CHARS) n = FORMAT_CHARS - 1;
  formatted[n] = 0;

  char ascii[ASCII_SIZE];
  if (EFI_ERROR(str_to_stra(ascii, formatted, n + 1))) return;
  memcpy(state.last, ascii, n + 1);
  if (!serial_ready()) return;

  UINTN written = n;
  if (EFI_ERROR(state.serial_port->Write(state.serial_port, &written, ascii))) return;
  // The port reports what it wrote; more than the message holds cannot be copied from
  // it, so such a count keeps the message out of the ring.
  if (written > n) return;
  ring_append(ascii, written);
}

EFI_STATUS log_flush_to_var(BOOLEAN non_volatile) {
  // Saving the variable may itself log an error, which comes back here.
  if (state.flush_busy) return EFI_ALREADY_STARTED;
  if (state.saved && state.saved_appended == state.appended &&
      state.saved_non_volatile == non_volatile)
    return EFI_SUCCESS;
  state.flush_busy = true;
  UINTN appended_before = state.appended;

  const char* data = state.ring;
  UINTN size = state.write_position;
  char* copy = nullptr;
  if (state.wrap_length) {
    size = state.wrap_length > state.write_position ? state.wrap_length : state.write_position;
    copy = static_cast<char*>(AllocatePool(size));
    if (!copy) {
      state.flush_busy = false;
      return EFI_OUT_OF_RESOURCES;
    }
    if (state.wrap_length > state.write_position) {
      // The older text, from the write position to the wrap length, comes first.
      UINTN older = state.wrap_length - state.write_position;
      memcpy(copy, state.ring + state.write_position, older);
      memcpy(copy + older, state.ring, state.write_position);
    } else {
      memcpy(copy, state.ring, state.write_position);
    }
    data = copy;
  }

  EFI_STATUS status =
      set_efi_variable(&loader_guid, W("VantorelLogs"), size, data, non_volatile, TRUE);
  if (copy) FreePool(copy);
  state.flush_busy = false;
  // What the save itself logged is new and goes out with the next save.
  state.saved = !EFI_ERROR(status) && state.appended == appended_before;
  state.saved_appended = state.appended;
  state.saved_non_volatile = non_volatile;
  return status;
}

void log_set_error_observer(log_error_observer observer) { state.observer = observer; }

void log_note_error() {
  if (state.observer && state.last[0]) state.observer(state.last);
}

void log_exit() { memset(&state, 0, sizeof(state)); }
