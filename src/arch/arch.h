// x86-64 processor seams: the time-stamp counter, model-specific registers, RDRAND and
// CPUID. The time-stamp counter and the MSR read have two variants chosen by the build:
// tsc_hosted.cpp asks the runtime kit (the simulated machine), tsc_efi.cpp uses the
// instructions on real firmware. RDRAND and CPUID use the instructions in both builds.
#pragma once

#include <cstdint>

namespace arch {

// The processor's time-stamp counter.
uint64_t read_tsc();

// Reads model-specific register msr into *value. False when the register cannot be read
// (null value, or the hosted machine does not model it); *value is then left unchanged.
bool read_msr(uint32_t msr, uint64_t* value);

// The four registers that CPUID returns for a leaf and sub-leaf.
struct cpuid_result {
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
};
cpuid_result cpuid(uint32_t leaf, uint32_t subleaf = 0);

// True when the processor offers RDRAND (CPUID leaf 1, ECX bit 30).
bool has_rdrand();

// One RDRAND draw into *value; false when the processor reports a failed draw (carry
// clear) or value is null. The caller checks has_rdrand() first.
bool rdrand32(uint32_t* value);

}  // namespace arch
