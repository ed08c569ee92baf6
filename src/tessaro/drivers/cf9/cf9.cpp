// "cf9": the ResetSystem runtime service through the reset control port 0xCF9.
#include "runtime/runtime.h"
#include "tessaro/drivers/drivers.h"
#include "tessaro/tessaro.h"

namespace tessaro {
namespace {

// Places its own handler in the ResetSystem slot of the runtime services table and puts the former
// one back on exit. Exit relies on an earlier init, which saved that pointer before overwriting
// it. Both recompute the header checksum, since the slot lies in the data it covers.
constexpr UINT16 RESET_PORT = 0xCF9;
constexpr UINT8 RESET_REQUEST = 0x02;
constexpr UINT8 COLD_RESET_BITS = 0x0E;
constexpr UINT8 WARM_RESET_BITS = 0x06;

EFI_RESET_SYSTEM previous_reset_system;

EFI_STATUS EFIAPI cf9_reset_system(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size,
                                   CHAR16* data) {
  (void)status;
  (void)data_size;
  (void)data;
  UINT8 bits;
  switch (type) {
    case EfiResetCold:
      bits = COLD_RESET_BITS;
      break;
    case EfiResetWarm:
      bits = WARM_RESET_BITS;
      break;
    default:
      return EFI_UNSUPPORTED;  // a shutdown cannot be done through this port
  }
  // Clears the reset bits but keeps the others. For a cold reset with 0x01 in the port, the writes
  // are 0x03 and then 0x0F: the first selects the reset with bit 2 low, and the second raises bit
  // 2, which triggers it.
  UINT8 value = static_cast<UINT8>(rt::inb(RESET_PORT) & ~bits);
  rt::outb(RESET_PORT, static_cast<UINT8>(value | RESET_REQUEST));
  rt::udelay(50);
  rt::outb(RESET_PORT, static_cast<UINT8>(value | bits));
  rt::udelay(500);
  return EFI_DEVICE_ERROR;  // the machine should not be running any more
}

}  // namespace

EFI_STATUS cf9_init(EFI_SYSTEM_TABLE* system_table) {
  if (system_table == nullptr || system_table->RuntimeServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_RUNTIME_SERVICES* rs = system_table->RuntimeServices;
  previous_reset_system = rs->ResetSystem;
  rs->ResetSystem = cf9_reset_system;
  table_header_update_crc(&rs->Hdr);
  return EFI_SUCCESS;
}

EFI_STATUS cf9_exit(EFI_SYSTEM_TABLE* system_table) {
  if (system_table == nullptr || system_table->RuntimeServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_RUNTIME_SERVICES* rs = system_table->RuntimeServices;
  rs->ResetSystem = previous_reset_system;
  table_header_update_crc(&rs->Hdr);
  return EFI_SUCCESS;
}

}  // namespace tessaro
