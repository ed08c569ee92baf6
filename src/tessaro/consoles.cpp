// The text console (input and output) and the Serial I/O interface. Each is a heap copy of
// a constant template installed on a new handle; output goes to the runtime console.
#include "runtime/runtime.h"
#include "tessaro/core.h"

namespace tessaro {
namespace {

// ---- console in: no keys ever arrive ----

EFI_STATUS EFIAPI input_reset(SIMPLE_INPUT_INTERFACE*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI input_read_key(SIMPLE_INPUT_INTERFACE*, EFI_INPUT_KEY*) { return EFI_NOT_FOUND; }

const SIMPLE_INPUT_INTERFACE CONSOLE_IN_TEMPLATE = {
    .Reset = input_reset,
    .ReadKeyStroke = input_read_key,
    .WaitForKey = nullptr,
};

// ---- console out: each CHAR16 taken as an 8-bit character ----

// The consoles' state: the modes their interfaces point at and the serial handle,
// cleared by each console's exit.
struct console_state {
  // The console-out template holds this object's address, so an installed copy refers to this one
  // mode and does not carry its own.
  SIMPLE_TEXT_OUTPUT_MODE out_mode;
  SERIAL_IO_MODE serial_mode;
  // Non-null while the serial interface is installed. The text consoles use fields of the system
  // table for this; serial keeps its handle here instead.
  EFI_HANDLE serial_handle;
};

console_state consoles;

EFI_STATUS EFIAPI output_reset(SIMPLE_TEXT_OUTPUT_INTERFACE*, BOOLEAN) { return EFI_SUCCESS; }

// Narrows the text into a stack buffer and writes it in pieces, so a string of any length needs no
// allocation. A text of 300 characters goes out as 128, 128 and 44 bytes; an empty one writes
// nothing.
EFI_STATUS EFIAPI output_string(SIMPLE_TEXT_OUTPUT_INTERFACE*, CHAR16* text) {
  if (!text) return EFI_INVALID_PARAMETER;
  char chunk[128];
  UINTN used = 0;
  for (; *text; ++text) {
    // Only the low byte survives: 0x0041 becomes 0x41, and so does 0x0141.
    chunk[used++] = static_cast<char>(*text);
    if (used == sizeof(chunk)) {
      rt::console_write(chunk, used);
      used = 0;
    }
  }
  // Writes the rest; a length that is a multiple of 128 leaves none.
  if (used) rt::console_write(chunk, used);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI output_test_string(SIMPLE_TEXT_OUTPUT_INTERFACE*, CHAR16*) { return EFI_SUCCESS; }
// Leaves the caller's column and row variables unwritten, so they hold nothing usable after this
// status.
EFI_STATUS EFIAPI output_query_mode(SIMPLE_TEXT_OUTPUT_INTERFACE*, UINTN, UINTN*, UINTN*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI output_set_mode(SIMPLE_TEXT_OUTPUT_INTERFACE*, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI output_set_attribute(SIMPLE_TEXT_OUTPUT_INTERFACE*, UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI output_clear_screen(SIMPLE_TEXT_OUTPUT_INTERFACE*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI output_set_cursor_position(SIMPLE_TEXT_OUTPUT_INTERFACE*, UINTN, UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI output_enable_cursor(SIMPLE_TEXT_OUTPUT_INTERFACE*, BOOLEAN) {
  return EFI_UNSUPPORTED;
}

const SIMPLE_TEXT_OUTPUT_INTERFACE CONSOLE_OUT_TEMPLATE = {
    .Reset = output_reset,
    .OutputString = output_string,
    .TestString = output_test_string,
    .QueryMode = output_query_mode,
    .SetMode = output_set_mode,
    .SetAttribute = output_set_attribute,
    .ClearScreen = output_clear_screen,
    .SetCursorPosition = output_set_cursor_position,
    .EnableCursor = output_enable_cursor,
    .Mode = &consoles.out_mode,
};

// ---- serial: writes reach the runtime console; nothing is ever read ----

EFI_STATUS EFIAPI serial_reset(EFI_SERIAL_IO_PROTOCOL*) { return EFI_SUCCESS; }
// Accepts any line settings without applying them, so a caller that sets up the line before
// writing can carry on.
EFI_STATUS EFIAPI serial_set_attributes(EFI_SERIAL_IO_PROTOCOL*, UINT64, UINT32, UINT32,
                                        EFI_PARITY_TYPE, UINT8, EFI_STOP_BITS_TYPE) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI serial_set_control(EFI_SERIAL_IO_PROTOCOL*, UINT32) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI serial_get_control(EFI_SERIAL_IO_PROTOCOL*, UINT32*) { return EFI_UNSUPPORTED; }

// Passes the whole buffer on in one call. *size is both input and output in this protocol; leaving
// it unchanged reports every byte as written.
EFI_STATUS EFIAPI serial_write(EFI_SERIAL_IO_PROTOCOL* self, UINTN* size, VOID* buffer) {
  if (!self || !size || !buffer) return EFI_INVALID_PARAMETER;
  // The pointer checks come first, so even an empty write needs a non-null buffer.
  if (*size == 0) return EFI_SUCCESS;
  rt::console_write(static_cast<const char*>(buffer), *size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI serial_read(EFI_SERIAL_IO_PROTOCOL*, UINTN*, VOID*) { return EFI_UNSUPPORTED; }

// The Mode pointer leads to static storage, so it stays valid in a copy of this template.
const EFI_SERIAL_IO_PROTOCOL SERIAL_TEMPLATE = {
    .Revision = SERIAL_IO_INTERFACE_REVISION,
    .Reset = serial_reset,
    .SetAttributes = serial_set_attributes,
    .SetControl = serial_set_control,
    .GetControl = serial_get_control,
    .Write = serial_write,
    .Read = serial_read,
    .Mode = &consoles.serial_mode,
};

}  // namespace

// ConIn doubles as the started flag. Both table fields are set only after the installation has
// succeeded, so a failed call leaves ConIn null and can be repeated.
EFI_STATUS console_in_init(EFI_SYSTEM_TABLE* table) {
  if (!table) return EFI_INVALID_PARAMETER;
  if (table->ConIn) return EFI_ALREADY_STARTED;
  EFI_HANDLE handle = nullptr;
  void* interface = nullptr;
  EFI_STATUS status =
      interface_install(table, guid_arg(TEXT_INPUT_GUID), &handle, &CONSOLE_IN_TEMPLATE,
                        sizeof(CONSOLE_IN_TEMPLATE), &interface);
  if (EFI_ERROR(status)) return status;
  table->ConsoleInHandle = handle;
  table->ConIn = static_cast<SIMPLE_INPUT_INTERFACE*>(interface);
  return EFI_SUCCESS;
}

// Finds the interface through the handle that console_in_init stored. If the removal fails, both
// fields stay set, so the table still describes the installed console.
EFI_STATUS console_in_exit(EFI_SYSTEM_TABLE* table) {
  if (!table) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = interface_remove(table, guid_arg(TEXT_INPUT_GUID), table->ConsoleInHandle);
  if (EFI_ERROR(status)) return status;
  table->ConsoleInHandle = nullptr;
  table->ConIn = nullptr;
  return EFI_SUCCESS;
}

// Works like console_in_init, with ConOut as the started flag. The installed interface is what the
// table then points at, not the constant template.
EFI_STATUS console_out_init(EFI_SYSTEM_TABLE* table) {
  if (!table) return EFI_INVALID_PARAMETER;
  if (table->ConOut) return EFI_ALREADY_STARTED;
  EFI_HANDLE handle = nullptr;
  void* interface = nullptr;
  EFI_STATUS status =
      interface_install(table, guid_arg(TEXT_OUTPUT_GUID), &handle, &CONSOLE_OUT_TEMPLATE,
                        sizeof(CONSOLE_OUT_TEMPLATE), &interface);
  if (EFI_ERROR(status)) return status;
  table->ConsoleOutHandle = handle;
  table->ConOut = static_cast<SIMPLE_TEXT_OUTPUT_INTERFACE*>(interface);
  return EFI_SUCCESS;
}

EFI_STATUS console_out_exit(EFI_SYSTEM_TABLE* table) {
  if (!table) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = interface_remove(table, guid_arg(TEXT_OUTPUT_GUID), table->ConsoleOutHandle);
  if (EFI_ERROR(status)) return status;
  table->ConsoleOutHandle = nullptr;
  table->ConOut = nullptr;
  // The mode lives outside the removed interface copy, so it is cleared separately; otherwise the
  // next console_out_init would start with old values.
  __builtin_memset(&consoles.out_mode, 0, sizeof(consoles.out_mode));
  return EFI_SUCCESS;
}

// The interface pointer is not kept: other code has to find it by GUID, and serial_exit needs only
// the handle.
EFI_STATUS serial_init(EFI_SYSTEM_TABLE* table) {
  if (!table) return EFI_INVALID_PARAMETER;
  if (consoles.serial_handle) return EFI_ALREADY_STARTED;
  EFI_HANDLE handle = nullptr;
  void* interface = nullptr;
  EFI_STATUS status = interface_install(table, guid_arg(SERIAL_IO_GUID), &handle, &SERIAL_TEMPLATE,
                                        sizeof(SERIAL_TEMPLATE), &interface);
  if (EFI_ERROR(status)) return status;
  // Recorded last, so a failed installation does not make a later call return EFI_ALREADY_STARTED.
  consoles.serial_handle = handle;
  return EFI_SUCCESS;
}

// Clears the handle only once the interface is gone; that is what lets serial_init run again.
EFI_STATUS serial_exit(EFI_SYSTEM_TABLE* table) {
  if (!table) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = interface_remove(table, guid_arg(SERIAL_IO_GUID), consoles.serial_handle);
  if (EFI_ERROR(status)) return status;
  consoles.serial_handle = nullptr;
  __builtin_memset(&consoles.serial_mode, 0, sizeof(consoles.serial_mode));
  return EFI_SUCCESS;
}

}  // namespace tessaro
