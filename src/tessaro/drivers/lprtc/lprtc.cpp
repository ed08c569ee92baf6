// "lprtc": the GetTime runtime service, from the runtime's real-time clock.
#include "runtime/runtime.h"
#include "tessaro/drivers/drivers.h"
#include "tessaro/tessaro.h"

namespace tessaro {
namespace {

// Holds the GetTime pointer that lprtc_init found in the table, so that lprtc_exit can put it
// back.
EFI_GET_TIME previous_get_time;

EFI_STATUS EFIAPI lprtc_get_time(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) {
  (void)capabilities;
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  rt::rtc_time now = {};
  // A clock that cannot be read gives no time rather than a made-up one.
  if (rt::rtc_read_clock(&now) != 0) return EFI_DEVICE_ERROR;
  // Clears the whole structure first, so that its padding bytes do not hand stale memory to the
  // caller.
  SetMem(time, sizeof(*time), 0);
  // The clock counts years from 1900 and months from 0, EFI_TIME from year 0 and month 1: year 124
  // and mon 0 become 2024 and 1.
  time->Year = static_cast<UINT16>(1900 + now.year);
  time->Month = static_cast<UINT8>(now.mon + 1);
  time->Day = static_cast<UINT8>(now.mday);
  time->Hour = static_cast<UINT8>(now.hour);
  time->Minute = static_cast<UINT8>(now.min);
  time->Second = static_cast<UINT8>(now.sec);
  time->Nanosecond = 0;
  time->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  time->Daylight = 0;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS lprtc_init(EFI_SYSTEM_TABLE* system_table) {
  if (system_table == nullptr || system_table->RuntimeServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_RUNTIME_SERVICES* rs = system_table->RuntimeServices;
  previous_get_time = rs->GetTime;
  rs->GetTime = lprtc_get_time;
  // The header's CRC covers the service pointers, so it has to be recomputed after each change to
  // the table.
  table_header_update_crc(&rs->Hdr);
  return EFI_SUCCESS;
}

// Call it only after lprtc_init: until then previous_get_time is null, and that null would become
// the GetTime service.
EFI_STATUS lprtc_exit(EFI_SYSTEM_TABLE* system_table) {
  if (system_table == nullptr || system_table->RuntimeServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_RUNTIME_SERVICES* rs = system_table->RuntimeServices;
  rs->GetTime = previous_get_time;
  table_header_update_crc(&rs->Hdr);
  return EFI_SUCCESS;
}

}  // namespace tessaro
