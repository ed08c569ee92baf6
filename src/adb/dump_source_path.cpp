// Dump-source paths as bytes (see dump_source_path.h).
#include "adb/dump_source_path.h"

namespace {

// The path's text: up to its first NUL.
byte_view path_text(byte_view path) {
  UINTN length = 0;
  while (length < path.size() && path[length] != 0) ++length;
  return path.first(length);
}

}  // namespace

EFI_STATUS dump_path_split(byte_view path, dump_path* out) {
  if (!out) return EFI_INVALID_PARAMETER;
  out->count = 0;
  byte_view text = path_text(path);
  if (text.size() > DUMP_MAX_PATH) return EFI_INVALID_PARAMETER;
  if (!text.empty()) __builtin_memcpy(out->text, text.data(), text.size());
  out->text[text.size()] = 0;

  // strtok-like: runs of ':' are one separator, empty words do not exist.
  char* p = out->text;
  for (;;) {
    while (*p == ':') ++p;
    if (!*p) break;
    if (out->count == DUMP_MAX_WORDS + 1) {
      out->count = 0;
      return EFI_INVALID_PARAMETER;
    }
    out->words[out->count++] = p;
    while (*p && *p != ':') ++p;
    if (*p) *p++ = 0;
  }
  return out->count == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

byte_view dump_path_name(byte_view path) {
  byte_view text = path_text(path);
  UINTN start = 0;
  while (start < text.size() && text[start] == ':') ++start;
  UINTN end = start;
  while (end < text.size() && text[end] != ':') ++end;
  byte_view name;
  text.sub(start, end - start, &name);
  return name;
}
