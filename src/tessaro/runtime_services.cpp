// The runtime-services table: the variable services work on the in-memory variable list;
// the clock and reset drivers replace GetTime and ResetSystem; everything else answers
// EFI_UNSUPPORTED.
#include "tessaro/core.h"

namespace tessaro {
namespace {

// UEFI packs the major version in the upper 16 bits and the minor in the lower: 2 and 0x1F = 31,
// which reads as 2.31, that is UEFI 2.3.1.
constexpr UINT32 TABLE_REVISION = 0x0002001F;
constexpr UINT32 TABLE_HEADER_SIZE = 24;

// Static because the system table keeps a pointer to it after init returns, and writable so that
// single entries can be replaced in place.
EFI_RUNTIME_SERVICES the_runtime_services;

// Like the other stubs here, leaves its output arguments untouched, so a caller must check the
// status before reading them.
EFI_STATUS EFIAPI get_time(EFI_TIME*, EFI_TIME_CAPABILITIES*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI set_time(EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI get_wakeup_time(BOOLEAN*, BOOLEAN*, EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI set_wakeup_time(BOOLEAN, EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI set_virtual_address_map(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI convert_pointer(UINTN, VOID**) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI get_next_high_monotonic_count(UINT32*) { return EFI_UNSUPPORTED; }
// Unlike a working reset, this returns, so code after a ResetSystem call still runs while the stub
// is in place.
EFI_STATUS EFIAPI reset_system(EFI_RESET_TYPE, EFI_STATUS, UINTN, CHAR16*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI update_capsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI query_capsule_capabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*,
                                             EFI_RESET_TYPE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI query_variable_info(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }

// Only the three variable services come from outside this block. The header CRC starts at 0 and is
// filled in during init.
const EFI_RUNTIME_SERVICES RUNTIME_SERVICES_TEMPLATE = {
    .Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, TABLE_REVISION, TABLE_HEADER_SIZE, 0, 0},
    .GetTime = get_time,
    .SetTime = set_time,
    .GetWakeupTime = get_wakeup_time,
    .SetWakeupTime = set_wakeup_time,
    .SetVirtualAddressMap = set_virtual_address_map,
    .ConvertPointer = convert_pointer,
    .GetVariable = get_variable,
    .GetNextVariableName = get_next_variable_name,
    .SetVariable = set_variable,
    .GetNextHighMonotonicCount = get_next_high_monotonic_count,
    .ResetSystem = reset_system,
    .UpdateCapsule = update_capsule,
    .QueryCapsuleCapabilities = query_capsule_capabilities,
    .QueryVariableInfo = query_variable_info,
};

}  // namespace

// A null table is refused before anything changes. A repeated call puts the stubs back, so entry
// replacements have to come after it.
EFI_STATUS runtime_services_init(EFI_SYSTEM_TABLE* table) {
  if (!table) return EFI_INVALID_PARAMETER;
  the_runtime_services = RUNTIME_SERVICES_TEMPLATE;
  // Has to follow the copy, which resets the CRC field to 0.
  table_header_update_crc(&the_runtime_services.Hdr);
  // Published last, so that on the first call the system table never points at a half-filled
  // table.
  table->RuntimeServices = &the_runtime_services;
  return EFI_SUCCESS;
}

}  // namespace tessaro
