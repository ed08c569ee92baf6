// Hosted build: the simulated machine takes the jump's place (it reports what the kernel
// was handed and ends the boot).
#include "arch/kernel_jump.h"
#include "runtime/runtime.h"

namespace arch {

void kernel_jump(const kernel_handover& handover) {
  rt::kernel_handover(rt::kernel_handover_info{handover.kernel_address, handover.kernel_size,
                                               handover.boot_params});
}

}  // namespace arch
