// Boot-time stamps from the time-stamp counter and the processor's base frequency.
#include "libvantorel/boottime.h"

#include "arch/arch.h"

namespace {
// Holds the maximum non-turbo ratio in bits 15..8; the base clock is ratio x 100 MHz.
constexpr UINT32 MSR_PLATFORM_INFO = 0xCE;

// The module's state, zero at load (plain data in .bss) and again after boottime_exit.
struct boottime_state {
  INT32 firmware;
  UINT32 stamps[BOOTTIME_STAMP_COUNT];
};
boottime_state state;
}  // namespace

INT32 firmware_boottime() { return state.firmware; }

void set_firmware_boottime(INT32 milliseconds) { state.firmware = milliseconds; }

UINT32 boottime_stamp(UINTN slot) { return slot < BOOTTIME_STAMP_COUNT ? state.stamps[slot] : 0; }

void store_boottime_stamp(UINTN slot, UINT32 milliseconds) {
  if (slot < BOOTTIME_STAMP_COUNT) state.stamps[slot] = milliseconds;
}

void boottime_exit() { state = {}; }

UINT32 boottime_from_tsc(UINT64 tsc, UINT32 ratio) {
  UINT32 divisor = ratio * 100;
  if (divisor == 0) return 0;
  UINT32 q = static_cast<UINT32>(tsc >> 6) / divisor;
  return static_cast<UINT32>(q << 6) / 1000;
}

void set_boottime_stamp(UINTN slot) {
  if (slot >= BOOTTIME_STAMP_COUNT) return;
  UINT64 platform_info = 0;
  if (!arch::read_msr(MSR_PLATFORM_INFO, &platform_info)) return;
  UINT32 ratio = static_cast<UINT32>((platform_info >> 8) & 0xFF);
  // Without a ratio there is no frequency to divide by.
  if (ratio == 0) return;
  state.stamps[slot] = boottime_from_tsc(arch::read_tsc(), ratio);
}
