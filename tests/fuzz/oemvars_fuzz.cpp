// libFuzzer target: arbitrary bytes as a line-oriented text and as an "oemvars" file
// (GUID lines, attribute blocks, names and %-encoded values), with variable writes going
// to a stand-in that reads every byte it is given. The line walker's promise to its
// callback is checked as well: each line is non-empty and has no blank at either end.
#include "fastboot/flash_targets.h"
#include "libvantorel/vars.h"
#include "standins.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

EFI_STATUS check_line(char* line, void* context) {
  size_t length = strlen(line);
  if (!length || blank(line[0]) || blank(line[length - 1])) std::abort();
  // The callback may change its line.
  line[0] = 'x';
  ++*static_cast<size_t*>(context);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_standins_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the input is caught.
  std::vector<uint8_t> copy(data, data + size);
  size_t lines = 0;
  parse_text_buffer(copy.data(), size, check_line, &lines);
  if (lines > size) std::abort();
  flash_oemvars(copy.data(), size);
  flash_oemvars_filtered(copy.data(), size, &loader_guid);
  return 0;
}
