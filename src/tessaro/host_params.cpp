// Host parameters: the command-line words the host firmware passed to tessaro_main, kept
// by reference and looked up by key ("key=value").
#include "tessaro/tessaro.h"

namespace tessaro {
namespace {

// The words are the runtime's; the layer only borrows them until host_params_forget.
struct host_params_state {
  int count;
  char** words;
};

host_params_state params;

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

EFI_STATUS host_params_store(int count, char** words) {
  if (params.count != 0 || params.words != nullptr) return EFI_ALREADY_STARTED;
  if (count < 0) return EFI_INVALID_PARAMETER;
  params.count = count;
  params.words = words;
  return EFI_SUCCESS;
}

const char* host_param_get(const char* key) {
  if (key == nullptr || params.words == nullptr) return nullptr;
  for (int i = 0; i < params.count; i++) {
    const char* word = params.words[i];
    if (word == nullptr) continue;
    const char* k = key;
    while (*k != '\0' && *word == *k) {
      word++;
      k++;
    }
    if (*k != '\0' || *word != '=') continue;
    // A key given with an empty value does not hide a later word that sets it.
    if (word[1] != '\0') return word + 1;
  }
  return nullptr;
}

void host_params_forget() { params = host_params_state{}; }

UINT64 host_value_parse(const char* text, unsigned base, const char** end) {
  if (end != nullptr) *end = text;
  if (text == nullptr) return 0;
  const char* p = text;
  if (base == 0) {
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
      base = 16;
      p += 2;
    } else if (p[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
    p += 2;
  }
  if (base < 2 || base > 36) return 0;
  UINT64 value = 0;
  bool saturated = false;
  const char* start = p;
  for (; digit_value(*p) < static_cast<int>(base); p++) {
    UINT64 next;
    if (__builtin_mul_overflow(value, static_cast<UINT64>(base), &next) ||
        __builtin_add_overflow(next, static_cast<UINT64>(digit_value(*p)), &next)) {
      saturated = true;
      continue;
    }
    value = next;
  }
  if (p == start) return 0;
  if (end != nullptr) *end = p;
  return saturated ? ~static_cast<UINT64>(0) : value;
}

}  // namespace tessaro
