// CPUID and RDRAND: the instructions themselves, in both builds (the hosted processor
// offers them as well).
#include "arch/arch.h"

namespace arch {

cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) {
  cpuid_result r;
  __asm__ volatile("cpuid"
                   : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                   : "a"(leaf), "c"(subleaf));
  return r;
}

bool has_rdrand() {
  // Leaf 1 exists on every x86-64 processor.
  return (cpuid(1).ecx & (1u << 30)) != 0;
}

bool rdrand32(uint32_t* value) {
  if (!value) return false;
  uint32_t v;
  unsigned char ok;
  // The carry flag reports whether the draw produced a value.
  __asm__ volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok) : : "cc");
  if (!ok) return false;
  *value = v;
  return true;
}

}  // namespace arch
