// The hosted kernel handover: the machine takes the place of the jump into the kernel. It
// reads what the loader handed over (the kernel copy, the zero page, the command line and
// the ramdisk it points to), writes a JSON report to the --handover-report file and ends
// the boot with its own status (CHILD_HANDOVER; vantorel-vm then exits with
// EXIT_HANDOVER).
#pragma once

#include <string>

#include "runtime/runtime.h"

namespace machine {

// Exit code of a boot's child that ended in a kernel handover.
constexpr int CHILD_HANDOVER = 44;

// The report for a handover: an object with "kernel_address", "kernel_entry",
// "kernel_size", "kernel_sha256", "ramdisk_size", "ramdisk_sha256", "cmdline",
// "boot_params_address" and "boot_params" (the setup-header fields the loader reads or
// sets, "screen_info", "efi_info", "e820_entries" and "e820_table"). Memory outside guest
// RAM is not read: a pointer there gives null values and an "errors" list says so.
std::string handover_report_json(const rt::kernel_handover_info& info);

// Tests: a hook that sees the handover first. It may leave (longjmp) to keep the process;
// when it returns, the machine goes on as without a hook. Returns the previous hook.
using handover_hook = void (*)(const rt::kernel_handover_info& info);
handover_hook set_handover_hook(handover_hook hook);

}  // namespace machine
