// What the GPT module's files share: the cached disk and the steps that make, stage and
// write a table. Internal to the module (gpt.cpp, gpt_build.cpp, gpt_commit.cpp).
#pragma once

#include "libvantorel/gpt.h"

// The module's state: the one cached disk, valid while dio is set. An all-zero header
// means the disk holds no usable table. Zero at load and after gpt_forget_disk.
struct gpt_disk_cache {
  EFI_BLOCK_IO* bio;
  EFI_DISK_IO* dio;
  EFI_HANDLE handle;
  UINT32 unit;
  gpt_header header;
  gpt_entry entries[GPT_MAX_ENTRIES];
  // Why the disk's table was not taken (null: it was, or the disk has not been read).
  const CHAR16* problem;
};
extern gpt_disk_cache gpt_cache;  // gpt.cpp

// The cached disk's shape.
gpt_geometry gpt_cached_geometry();

// The first used entry of the cached table named label or "android_" + label, or null.
// For each entry the plain label is tried first.
gpt_entry* gpt_find_entry(const CHAR16* label);

// Makes a checked table the cached one: nothing of it is cached before this point, so a
// refused table leaves the old one in place (gpt_commit.cpp).
void gpt_stage_table(const gpt_header& header, const gpt_entry* entries);
// Writes the cached table as primary and alternate copy, then the protective MBR record,
// and refreshes the disk (gpt_commit.cpp). EFI_INVALID_PARAMETER for a table that does
// not fit the disk; otherwise the failure of a write, the flush or the refresh.
EFI_STATUS gpt_commit_table();
