// Dump-source paths as bytes: "name[:word]...", where runs of ':' are one separator and
// empty words do not exist. A parser over a byte view without I/O or state, shared by
// the dump sources (dump_source.cpp) and their fuzz target.
#pragma once

#include "adb/services.h"
#include "efi/bytes.h"

// A path split into words: the source name first, then at most DUMP_MAX_WORDS argument
// words, each a NUL-terminated text in the record's own copy of the path.
struct dump_path {
  char text[DUMP_MAX_PATH + 1];
  char* words[DUMP_MAX_WORDS + 1];
  UINTN count;  // the name included
};

// Splits a path (up to its first NUL, or the whole view). EFI_INVALID_PARAMETER for a
// null record, a path longer than DUMP_MAX_PATH, one without any word, or one with more
// than DUMP_MAX_WORDS words after the name.
EFI_STATUS dump_path_split(byte_view path, dump_path* out);

// The first word of a path (the source name): the bytes after any leading ':' up to the
// next ':', NUL or the end; empty when there is none.
byte_view dump_path_name(byte_view path);
