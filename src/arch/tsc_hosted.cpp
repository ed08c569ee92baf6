// Hosted build: the time-stamp counter and MSRs are those the simulated machine models.
#include "arch/arch.h"
#include "runtime/runtime.h"

namespace arch {

uint64_t read_tsc() { return rt::read_tsc(); }

bool read_msr(uint32_t msr, uint64_t* value) {
  if (!value) return false;
  return rt::read_msr(msr, value);
}

}  // namespace arch
