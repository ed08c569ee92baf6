// The environment layer's core: the pieces that its modules share with each other but
// that the drivers do not need (the drivers see tessaro.h). Every UEFI service here is
// EFIAPI and has the exact UEFI signature of its table entry.
#pragma once

#include "efi/protocols.h"
#include "tessaro/tessaro.h"

namespace tessaro {

// ---- well-known GUIDs (UEFI values) ----
inline constexpr EFI_GUID LOADED_IMAGE_GUID = EFI_LOADED_IMAGE_PROTOCOL_GUID;
inline constexpr EFI_GUID DEVICE_PATH_GUID = EFI_DEVICE_PATH_PROTOCOL_GUID;
inline constexpr EFI_GUID TEXT_INPUT_GUID = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;
inline constexpr EFI_GUID TEXT_OUTPUT_GUID = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;
inline constexpr EFI_GUID SERIAL_IO_GUID = EFI_SERIAL_IO_PROTOCOL_GUID;
// The layer-version protocol published on the loader's image handle (efi/protocols.h).
inline constexpr EFI_GUID LAYER_VERSION_GUID = LAYER_VERSION_PROTOCOL_GUID;
using ::layer_version;

// The UEFI services take non-const GUID pointers but never write through them.
inline EFI_GUID* guid_arg(const EFI_GUID& guid) { return const_cast<EFI_GUID*>(&guid); }
inline bool guid_equal(const EFI_GUID* a, const EFI_GUID* b) {
  return __builtin_memcmp(a, b, sizeof(EFI_GUID)) == 0;
}

// ---- CHAR16 text helpers (the layer does not depend on gnu-efi's library state) ----
UINTN str16_length(const CHAR16* text);
int str16_compare(const CHAR16* a, const CHAR16* b);

// Resets the system table to its start-up contents (no consoles, services or
// configuration entries); the first step of the layer's initialisation.
void system_table_reset();

// ---- CRC-32 (IEEE 802.3, reflected, table driven) ----
UINT32 crc32_compute(const void* data, UINTN size);

// ---- protocol registry (registry.cpp) ----
inline constexpr unsigned PROTOCOL_SLOT_COUNT = 32;
struct protocol_slot {
  EFI_HANDLE handle;
  EFI_GUID protocol;
  void* interface;
  UINT8 used;
};

EFI_STATUS EFIAPI install_protocol_interface(EFI_HANDLE* handle, EFI_GUID* protocol,
                                             EFI_INTERFACE_TYPE interface_type, VOID* interface);
EFI_STATUS EFIAPI reinstall_protocol_interface(EFI_HANDLE handle, EFI_GUID* protocol,
                                               VOID* old_interface, VOID* new_interface);
EFI_STATUS EFIAPI uninstall_protocol_interface(EFI_HANDLE handle, EFI_GUID* protocol,
                                               VOID* interface);
EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface);
EFI_STATUS EFIAPI open_protocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface,
                                EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes);
EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE search_type, EFI_GUID* protocol,
                                VOID* search_key, UINTN* buffer_size, EFI_HANDLE* buffer);
EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE search_type, EFI_GUID* protocol,
                                       VOID* search_key, UINTN* count, EFI_HANDLE** buffer);
EFI_STATUS EFIAPI locate_device_path(EFI_GUID* protocol, EFI_DEVICE_PATH** device_path,
                                     EFI_HANDLE* device);

// ---- events (events.cpp) ----
struct env_event {
  UINT32 type;
  EFI_TPL notify_tpl;
  EFI_EVENT_NOTIFY notify_function;
  VOID* notify_context;
};
static_assert(sizeof(env_event) == 32);

EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                               VOID* notify_context, EFI_EVENT* event);
EFI_STATUS EFIAPI signal_event(EFI_EVENT event);
EFI_STATUS EFIAPI close_event(EFI_EVENT event);

// ---- variables (variables.cpp) ----
EFI_STATUS EFIAPI get_variable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* data_size,
                               VOID* data);
EFI_STATUS EFIAPI get_next_variable_name(UINTN* name_size, CHAR16* name, EFI_GUID* guid);
EFI_STATUS EFIAPI set_variable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN data_size,
                               VOID* data);

// ---- core modules (consoles.cpp, boot_services.cpp, runtime_services.cpp) ----
EFI_STATUS console_in_init(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS console_in_exit(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS console_out_init(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS console_out_exit(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS serial_init(EFI_SYSTEM_TABLE* system_table);
EFI_STATUS serial_exit(EFI_SYSTEM_TABLE* system_table);

// ---- ACPI (acpi.cpp) ----
// Forgets the fixed description table remembered by acpi_get_table (layer exit).
void acpi_forget();

// ---- loaded image (loaded_image.cpp) ----
EFI_LOADED_IMAGE* loaded_image();
// Builds the load options from the words: joined by one blank, each byte widened to a
// CHAR16, NUL-terminated. No words: none. EFI_OUT_OF_RESOURCES without memory.
EFI_STATUS load_options_build(int count, char** words);
void load_options_free();

}  // namespace tessaro
