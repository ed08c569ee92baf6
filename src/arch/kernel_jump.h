// The jump into a Linux kernel through its 64-bit boot-protocol entry. Two variants chosen
// by the build: kernel_jump_efi.cpp jumps on the processor (vantorel.efi on real
// firmware); kernel_jump_hosted.cpp hands the kernel to the simulated machine, which
// takes the jump's place.
#pragma once

#include <cstdint>

namespace arch {

// Where the kernel was put and what it is handed.
struct kernel_handover {
  uint64_t kernel_address;  // load address of the protected-mode code
  uint64_t kernel_size;     // bytes of protected-mode code there
  uint64_t boot_params;     // the zero page
};

// Disables interrupts and enters the kernel at kernel_address + 0x200 with the zero page
// in RSI and 0 in RAX and RDI. Boot services must have ended. Never returns.
[[noreturn]] void kernel_jump(const kernel_handover& handover);

}  // namespace arch
