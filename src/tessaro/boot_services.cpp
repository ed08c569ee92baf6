// The system table and the boot-services table: one static instance each, filled at
// start-up from constant templates. Services the loader does not need answer
// EFI_UNSUPPORTED; drivers replace a few entries later and recompute the header CRC.
#include "efi/crc32.h"
#include "runtime/runtime.h"
#include "tessaro/core.h"

namespace tessaro {
namespace {

// Builds the system table and the boot-services table and implements the simple services behind
// them: pool memory comes from the runtime heap, copy, fill and CRC services do their work
// directly, and many others just return a fixed answer. system_table_reset has to run before
// boot_services_init, because it clears the whole system table, including the BootServices pointer
// that the latter stores. The CRC of a table covers its entries too, so whoever changes an entry
// later must call table_header_update_crc again.
constexpr UINT32 TABLE_REVISION = 0x0002001F;
// The size of EFI_TABLE_HEADER alone. It goes into HeaderSize, which is why the CRC lengths below
// are kept separately.
constexpr UINT32 TABLE_HEADER_SIZE = 24;
// The header CRCs cover these many bytes of each table (the CRC field taken as zero).
constexpr UINTN SYSTEM_TABLE_CRC_SIZE = 120;
// The 24-byte header and 44 service pointers of 8 bytes: 24 + 352 = 376.
constexpr UINTN BOOT_SERVICES_CRC_SIZE = 376;
constexpr UINTN RUNTIME_SERVICES_CRC_SIZE = 136;
// A change in a table's layout stops the build here; otherwise the CRC would cover too few bytes
// or run past the table.
static_assert(sizeof(EFI_SYSTEM_TABLE) == SYSTEM_TABLE_CRC_SIZE);
static_assert(sizeof(EFI_BOOT_SERVICES) == BOOT_SERVICES_CRC_SIZE);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == RUNTIME_SERVICES_CRC_SIZE);

CHAR16 firmware_vendor[] = {'Z', 'e', 'p', 'r', 'a', 0};

// Both tables have static storage, so pointers to them stay valid when their contents are reset or
// filled again.
EFI_SYSTEM_TABLE the_system_table;
EFI_BOOT_SERVICES the_boot_services;

// ---- the simple services ----

EFI_TPL EFIAPI raise_tpl(EFI_TPL) { return 0; }
// No priority levels are kept: raising reports 0 as the old level, and restoring has nothing to
// undo.
VOID EFIAPI restore_tpl(EFI_TPL) {}

// Page requests are refused without writing the address, so callers must check the status. Memory
// is to be had through AllocatePool.
EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS, UINTN) { return EFI_UNSUPPORTED; }
// None of the outputs is written: sizes and map key keep what the caller put there.
EFI_STATUS EFIAPI get_memory_map(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*) {
  return EFI_UNSUPPORTED;
}

// The memory type is ignored. rt::malloc returns null for size 0, so an empty request gives
// EFI_OUT_OF_RESOURCES, and *buffer is left unchanged on failure.
EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  if (!buffer) return EFI_INVALID_PARAMETER;
  void* memory = rt::malloc(size);
  if (!memory) return EFI_OUT_OF_RESOURCES;
  *buffer = memory;
  return EFI_SUCCESS;
}

// A null buffer is accepted, because rt::free ignores null.
EFI_STATUS EFIAPI free_pool(VOID* buffer) {
  rt::free(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_timer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI wait_for_event(UINTN, EFI_EVENT*, UINTN*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI check_event(EFI_EVENT) { return EFI_UNSUPPORTED; }

// Fills the slot that UEFI reserves, so that a call through it gets an error instead of jumping to
// a null pointer.
EFI_STATUS EFIAPI reserved_handle_protocol(EFI_HANDLE, EFI_GUID*, VOID**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI register_protocol_notify(EFI_GUID*, EFI_EVENT, VOID**) { return EFI_UNSUPPORTED; }
// Configuration entries cannot be added through this service; the table starts with none after
// system_table_reset.
EFI_STATUS EFIAPI install_configuration_table(EFI_GUID*, VOID*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI load_image(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH*, VOID*, UINTN, EFI_HANDLE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI start_image(EFI_HANDLE, UINTN*, CHAR16**) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI exit_image(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI unload_image(EFI_HANDLE) { return EFI_UNSUPPORTED; }
// Succeeds whatever the map key is, since get_memory_map hands out none to compare with. Nothing
// is shut down here and the tables stay as they are.
EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE, UINTN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI get_next_monotonic_count(UINT64*) { return EFI_UNSUPPORTED; }
// There is no time to wait for: nothing runs in the background.
EFI_STATUS EFIAPI stall(UINTN) { return EFI_SUCCESS; }
// No watchdog exists; only disabling it can succeed.
EFI_STATUS EFIAPI set_watchdog_timer(UINTN timeout, UINT64, UINTN, CHAR16*) {
  return timeout == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI connect_controller(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH*, BOOLEAN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI close_protocol(EFI_HANDLE, EFI_GUID*, EFI_HANDLE, EFI_HANDLE) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI open_protocol_information(EFI_HANDLE, EFI_GUID*,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI protocols_per_handle(EFI_HANDLE, EFI_GUID***, UINTN*) { return EFI_UNSUPPORTED; }
// Callers have to find a handle first, through LocateHandle or LocateHandleBuffer, and then open
// the protocol on it.
EFI_STATUS EFIAPI locate_protocol(EFI_GUID*, VOID*, VOID**) { return EFI_UNSUPPORTED; }
// Refused before the argument list is read; protocols are installed one at a time through
// InstallProtocolInterface.
EFI_STATUS EFIAPI install_multiple_protocol_interfaces(EFI_HANDLE*, ...) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI uninstall_multiple_protocol_interfaces(EFI_HANDLE, ...) {
  return EFI_UNSUPPORTED;
}

// A size of 0 with valid pointers succeeds and stores 0.
EFI_STATUS EFIAPI calculate_crc32(VOID* data, UINTN size, UINT32* crc) {
  if (!data || !crc) return EFI_INVALID_PARAMETER;
  *crc = crc32_compute(data, size);
  return EFI_SUCCESS;
}

// CopyMem has to cope with overlapping buffers, so this must stay memmove and not become memcpy.
VOID EFIAPI copy_mem(VOID* destination, VOID* source, UINTN length) {
  memmove(destination, source, length);
}
// SetMem takes the size before the value and memset the other way round, hence the swapped
// arguments.
VOID EFIAPI set_mem(VOID* buffer, UINTN size, UINT8 value) { memset(buffer, value, size); }

EFI_STATUS EFIAPI create_event_ex(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*,
                                  EFI_EVENT*) {
  return EFI_UNSUPPORTED;
}

// Stays constant so that each boot_services_init starts from the same entries. The CRC is 0 here
// and is computed on the copy.
const EFI_BOOT_SERVICES BOOT_SERVICES_TEMPLATE = {
    .Hdr = {EFI_BOOT_SERVICES_SIGNATURE, TABLE_REVISION, TABLE_HEADER_SIZE, 0, 0},
    .RaiseTPL = raise_tpl,
    .RestoreTPL = restore_tpl,
    .AllocatePages = allocate_pages,
    .FreePages = free_pages,
    .GetMemoryMap = get_memory_map,
    .AllocatePool = allocate_pool,
    .FreePool = free_pool,
    .CreateEvent = create_event,
    .SetTimer = set_timer,
    .WaitForEvent = wait_for_event,
    .SignalEvent = signal_event,
    .CloseEvent = close_event,
    .CheckEvent = check_event,
    .InstallProtocolInterface = install_protocol_interface,
    .ReinstallProtocolInterface = reinstall_protocol_interface,
    .UninstallProtocolInterface = uninstall_protocol_interface,
    .HandleProtocol = handle_protocol,
    .PCHandleProtocol = reserved_handle_protocol,
    .RegisterProtocolNotify = register_protocol_notify,
    .LocateHandle = locate_handle,
    .LocateDevicePath = locate_device_path,
    .InstallConfigurationTable = install_configuration_table,
    .LoadImage = load_image,
    .StartImage = start_image,
    .Exit = exit_image,
    .UnloadImage = unload_image,
    .ExitBootServices = exit_boot_services,
    .GetNextMonotonicCount = get_next_monotonic_count,
    .Stall = stall,
    .SetWatchdogTimer = set_watchdog_timer,
    .ConnectController = connect_controller,
    .DisconnectController = disconnect_controller,
    .OpenProtocol = open_protocol,
    .CloseProtocol = close_protocol,
    .OpenProtocolInformation = open_protocol_information,
    .ProtocolsPerHandle = protocols_per_handle,
    .LocateHandleBuffer = locate_handle_buffer,
    .LocateProtocol = locate_protocol,
    .InstallMultipleProtocolInterfaces = install_multiple_protocol_interfaces,
    .UninstallMultipleProtocolInterfaces = uninstall_multiple_protocol_interfaces,
    .CalculateCrc32 = calculate_crc32,
    .CopyMem = copy_mem,
    .SetMem = set_mem,
    .CreateEventEx = create_event_ex,
};

}  // namespace

UINT32 crc32_compute(const void* data, UINTN size) {
  return bytes::crc32(byte_view(data, size));  // 0 for no data
}

// Counts characters without the NUL. The text must be terminated and not null.
UINTN str16_length(const CHAR16* text) {
  UINTN length = 0;
  while (text[length]) ++length;
  return length;
}

// Stops at the first difference or at the end of a, so a prefix sorts first: "ab" against "abc"
// gives 0 - 99 = -99. CHAR16 values widen to int, so the subtraction cannot overflow.
int str16_compare(const CHAR16* a, const CHAR16* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<int>(*a) - static_cast<int>(*b);
}

// The header must be the first member of its full table, because the CRC reads on past it. The
// signature selects the length, as HeaderSize would cover only 24 bytes; a table with another
// signature is covered for its HeaderSize.
void table_header_update_crc(EFI_TABLE_HEADER* header) {
  if (!header) return;
  UINTN size = header->HeaderSize;
  switch (header->Signature) {
    case EFI_SYSTEM_TABLE_SIGNATURE:
      size = SYSTEM_TABLE_CRC_SIZE;
      break;
    case EFI_BOOT_SERVICES_SIGNATURE:
      size = BOOT_SERVICES_CRC_SIZE;
      break;
    case EFI_RUNTIME_SERVICES_SIGNATURE:
      size = RUNTIME_SERVICES_CRC_SIZE;
      break;
    default:
      break;
  }
  // The field lies inside the covered bytes, so an old value left in it would change the result.
  header->CRC32 = 0;
  header->CRC32 = crc32_compute(header, size);
}

EFI_SYSTEM_TABLE* system_table() { return &the_system_table; }

// Resets the system table to its start-up contents: no consoles, no services, no
// configuration entries. Called at the start of the layer's initialisation.
void system_table_reset() {
  EFI_SYSTEM_TABLE* table = &the_system_table;
  // Also clears the CRC and the BootServices pointer, so the services cannot be reached through
  // the table until boot_services_init has run.
  memset(table, 0, sizeof(*table));
  table->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  table->Hdr.Revision = TABLE_REVISION;
  table->Hdr.HeaderSize = TABLE_HEADER_SIZE;
  table->FirmwareVendor = firmware_vendor;
  table->FirmwareRevision = 0;
}

EFI_STATUS boot_services_init(EFI_SYSTEM_TABLE* table) {
  if (!table) return EFI_INVALID_PARAMETER;
  // Overwrites the whole table, so entries that drivers replaced earlier return to the template's
  // and must be replaced again.
  the_boot_services = BOOT_SERVICES_TEMPLATE;
  table_header_update_crc(&the_boot_services.Hdr);
  // The pointer is part of what the system table's CRC covers. That CRC is not updated here; it
  // takes a call of table_header_update_crc on the system table's own header.
  table->BootServices = &the_boot_services;
  return EFI_SUCCESS;
}

}  // namespace tessaro
