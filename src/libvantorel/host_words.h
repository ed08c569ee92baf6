// The host words the loader forwards to the kernel command line: filled by the loader's
// host command line (loader/cmdline.h) and read wherever a kernel is started, such as the
// fastboot boot command.
#pragma once

#include "efi/efi.h"

constexpr UINTN HFW_CMDLINE_SIZE = 4096;
// At most this many characters are ever written, so the buffer stays terminated.
constexpr UINTN HFW_CMDLINE_MAX = 4094;

// The forwarded host words, separated by one blank; empty at load and after
// host_words_exit. The text stays valid until the words change.
const char* host_words();
// The length of that text.
UINTN host_words_length();
// Appends length characters of word, after one blank when there are words already. A
// word that would take the text beyond HFW_CMDLINE_MAX characters is left out.
void add_host_word(const char* word, UINTN length);

// The module's exit: forgets the words, as at load.
void host_words_exit();
