// UEFI application build: the jump on the processor.
#include "arch/kernel_jump.h"

namespace arch {

namespace {
// The 64-bit entry lies 0x200 bytes into the protected-mode code.
constexpr uint64_t ENTRY_OFFSET = 0x200;
}  // namespace

void kernel_jump(const kernel_handover& handover) {
  uint64_t entry = handover.kernel_address + ENTRY_OFFSET;
  uint64_t boot_params = handover.boot_params;
  __asm__ volatile(
      "cli\n\t"
      "xorl %%eax, %%eax\n\t"
      "xorl %%edi, %%edi\n\t"
      "jmp *%0\n\t"
      :
      : "r"(entry), "S"(boot_params)
      : "rax", "rdi", "memory");
  __builtin_unreachable();
}

}  // namespace arch
