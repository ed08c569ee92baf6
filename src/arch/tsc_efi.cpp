// UEFI application build: the time-stamp counter and MSRs through the instructions. The
// firmware runs the application at ring 0, where RDMSR is allowed.
#include "arch/arch.h"

namespace arch {

uint64_t read_tsc() {
  uint32_t lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

bool read_msr(uint32_t msr, uint64_t* value) {
  if (!value) return false;
  uint32_t lo, hi;
  __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  *value = (static_cast<uint64_t>(hi) << 32) | lo;
  return true;
}

}  // namespace arch
