// The forwarded host words.
#include "libvantorel/host_words.h"

namespace {
// The module's state, zero at load (plain data in .bss) and again after host_words_exit.
struct host_words_state {
  char text[HFW_CMDLINE_SIZE];
  UINTN length;  // characters before the terminator
};
host_words_state state;
}  // namespace

const char* host_words() { return state.text; }

UINTN host_words_length() { return state.length; }

void add_host_word(const char* word, UINTN length) {
  UINTN blank = state.length ? 1 : 0;
  UINTN room = HFW_CMDLINE_MAX - state.length;
  if (!word || length > room || blank > room - length) return;
  if (blank) state.text[state.length++] = ' ';
  for (UINTN i = 0; i < length; i++) state.text[state.length + i] = word[i];
  state.length += length;
  state.text[state.length] = 0;
}

void host_words_exit() { state = {}; }
