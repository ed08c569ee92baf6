// libFuzzer target: arbitrary bytes as a line-oriented text and as an "oemvars" file
// (GUID lines, attribute blocks, names and %-encoded values), over an exact-size copy.
// Checked:
// - the line walker's promise to its callback: each line is non-empty and has no blank at
//   either end;
// - the line parser, line by line: a variable's name is non-empty, blank-free and inside
//   its line, its value (decoded, with its size) follows the name inside the line; a
//   filtered parser finds no more variables than an open one;
// - the whole target, with variable writes going to a stand-in that reads every byte it
//   is given.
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

struct parse_count {
  oemvars_parser parser;
  size_t variables;
};

EFI_STATUS parse_line(char* line, void* context) {
  parse_count* count = static_cast<parse_count*>(context);
  const size_t length = strlen(line);
  const char* end = line + length;
  bool is_variable = false;
  oemvars_variable v;
  EFI_STATUS status = oemvars_parse_line(&count->parser, line, &is_variable, &v);
  if (EFI_ERROR(status)) {
    if (status != EFI_INVALID_PARAMETER || is_variable) std::abort();
    return EFI_SUCCESS;  // go on: later lines are parsed all the same
  }
  if (!is_variable) return EFI_SUCCESS;
  size_t name = strlen(v.name);
  if (v.name < line || v.name + name > end || name == 0) std::abort();
  for (size_t i = 0; i < name; i++)
    if (blank(v.name[i]) || v.name[i] == '#') std::abort();
  if (v.value) {
    // The decoded value (and its terminator) lies inside the line, behind the name.
    if (v.value <= v.name + name || v.value > end) std::abort();
    if (v.size == 0 || v.size > size_t(end - v.value) + 1) std::abort();
  } else if (v.size != 0) {
    std::abort();
  }
  count->variables++;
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

  parse_count open = {{loader_guid, nullptr}, 0};
  parse_text_buffer(copy.data(), size, parse_line, &open);
  parse_count filtered = {{loader_guid, &loader_guid}, 0};
  parse_text_buffer(copy.data(), size, parse_line, &filtered);
  if (filtered.variables > open.variables) std::abort();

  flash_oemvars(copy.data(), size);
  flash_oemvars_filtered(copy.data(), size, &loader_guid);
  return 0;
}
