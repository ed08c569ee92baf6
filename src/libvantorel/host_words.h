// The host words the loader forwards to the kernel command line: filled by the loader's
// host command line (loader/cmdline.h) and read wherever a kernel is started, such as the
// fastboot boot command.
#pragma once

#include "efi/efi.h"

constexpr UINTN HFW_CMDLINE_SIZE = 4096;
// At most this many characters are ever written, so the buffer stays terminated.
constexpr UINTN HFW_CMDLINE_MAX = 4094;

// The forwarded host words, separated by one blank.
extern char hfw_cmdline[HFW_CMDLINE_SIZE];
