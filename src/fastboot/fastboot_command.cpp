// The command split: a received command's bytes into words, as the usual strtok walk
// takes them, over a byte view and without writing to it. The engine terminates the words
// in its own buffer.
#include "fastboot/fastboot.h"

namespace {

constexpr char FIRST_DELIMITERS[] = ":= ";
constexpr char DELIMITERS[] = " ";

bool is_delimiter(UINT8 c, const char* delimiters) {
  for (const char* d = delimiters; *d; d++)
    if (static_cast<UINT8>(*d) == c) return true;
  return false;
}

}  // namespace

EFI_STATUS fastboot_split_command(byte_view command, fastboot_words* words) {
  if (!words) return EFI_INVALID_PARAMETER;
  // The text: up to the first NUL.
  size_t end = 0;
  while (end < command.size() && command[end] != 0) end++;

  words->count = 0;
  const char* delimiters = FIRST_DELIMITERS;
  for (size_t at = 0;;) {
    while (at < end && is_delimiter(command[at], delimiters)) at++;
    if (at == end) break;
    size_t start = at;
    while (at < end && !is_delimiter(command[at], delimiters)) at++;
    if (words->count == FASTBOOT_MAX_WORDS) return EFI_INVALID_PARAMETER;
    // A command is shorter than the 32-bit range by far; the view may not be.
    if (at > UINT32(~0u)) return EFI_INVALID_PARAMETER;
    words->word[words->count++] = {static_cast<UINT32>(start), static_cast<UINT32>(at - start)};
    if (at < end) at++;  // the delimiter that ended the word
    delimiters = DELIMITERS;
  }
  return words->count == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
