// The host command line: the words the host firmware passes as the loader's load options.
// The loader consumes its own keys ("HFW.boot=", "HFW.reset=" ...) and keeps the other
// words for the kernel command line. "HFW.idle_timeout=" (decimal seconds, 0: never) sets
// how long a TCP host may stay idle before its connection is closed.
#pragma once

#include "efi/efi.h"
#include "libvantorel/host_words.h"
#include "libvantorel/targets.h"

// A word is examined as at most this many characters.
constexpr UINTN HOST_WORD_MAX = 254;

// Splits the image's load options at blanks (0x20 only; runs and leading blanks give no
// empty words). *words receives a pool block holding count + 1 pointers (the last null)
// followed by a terminated copy of the options, into which the pointers point; one
// FreePool releases it. The options end at their NUL or at LoadOptionsSize, whichever
// comes first (a size of 0 means a terminated text). Absent options give no words.
// EFI_INVALID_PARAMETER for null arguments, EFI_OUT_OF_RESOURCES without memory.
EFI_STATUS split_load_options(EFI_LOADED_IMAGE* image, UINTN* count, CHAR16*** words);

// Parses the host words: clears the forwarded words (host_words), applies each key,
// forwards the other words and sets *target (FASTBOOT unless a word says otherwise).
// EFI_INVALID_PARAMETER for a null target, or for a word with a character above 0x7F
// (parsing stops there and the target is FASTBOOT); otherwise EFI_SUCCESS.
EFI_STATUS parse_host_words(CHAR16* const* words, UINTN count, boot_target* target);

// Whether word is the path a shell was given for the image whose file path is file_path:
// the last components are the same apart from ASCII case, the word's possibly without the
// ".efi" ending.
bool word_names_image(const CHAR16* word, EFI_DEVICE_PATH* file_path);

// Splits and parses the image's load options, without a first word that names the image
// (word_names_image). On any failure the target is FASTBOOT.
void read_host_command_line(EFI_LOADED_IMAGE* image, boot_target* target);
