// How a boot ends from inside: a reset through 0xCF9 or rt::halt. In a boot's child
// process the default handler flushes the console and ends the child with the exit code
// that tells the host-firmware model what happened. Tests install their own handler.
#pragma once

namespace machine {

enum class boot_end {
  reset_warm,  // 0xCF9 with bits 0x06
  reset_cold,  // 0xCF9 with bits 0x0E
  halt,        // rt::halt
};

// Exit codes of a boot's child process (the parent decodes them).
constexpr int CHILD_RETURNED_SUCCESS = 0;  // tessaro_main returned 0
constexpr int CHILD_RETURNED_FAILURE = 1;  // tessaro_main returned non-zero
constexpr int CHILD_RESET = 40;            // cold reset
constexpr int CHILD_RESET_WARM = 43;
constexpr int CHILD_HALTED = 41;
constexpr int CHILD_SETUP_FAILED = 42;

// A handler may return for a reset (the reset then did not happen, as on a machine whose
// reset line is stuck); for a halt, returning ends the process with CHILD_HALTED anyway.
using boot_end_handler = void (*)(boot_end how);
// Installs a handler and returns the previous one (null: the default).
boot_end_handler set_boot_end_handler(boot_end_handler handler);
void end_boot(boot_end how);
// Flushes buffered console output (before the process ends).
void console_flush();

}  // namespace machine
