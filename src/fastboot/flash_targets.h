// The flash layer's own targets besides GPT partitions: files on the EFI system partition
// and the special targets; the boot-image kernel and ramdisk replacement
// (flash_targets.cpp); the partition tables and the refusal reason
// (flash_targets_gpt.cpp); the line-oriented text walker (flash_targets_text.cpp) and the
// EFI-variable file format ("oemvars") built on it, its parser apart from the variable
// writes (flash_targets_oemvars.cpp).
#pragma once

#include "efi/efi.h"

// Writes data as the file path (the label after "/ESP/") on the EFI system partition.
// The ESP lookup's failure; EFI_INVALID_PARAMETER for a path that is refused before the
// file system is touched (flash_target_refusal says why); the write's failure.
EFI_STATUS flash_esp_file(const CHAR16* path, const void* data, UINTN size);

// The special targets, in the order flash_partition matches them.
EFI_STATUS flash_target_gpt(const void* data, UINTN size);
EFI_STATUS flash_target_gpt_gpp1(const void* data, UINTN size);
EFI_STATUS flash_target_efirun(const void* data, UINTN size);
EFI_STATUS flash_target_mbr(const void* data, UINTN size);
EFI_STATUS flash_target_sfu(const void* data, UINTN size);
EFI_STATUS flash_target_ifwi(const void* data, UINTN size);
EFI_STATUS flash_target_oemvars(const void* data, UINTN size);
EFI_STATUS flash_target_kernel(const void* data, UINTN size);
EFI_STATUS flash_target_ramdisk(const void* data, UINTN size);
EFI_STATUS flash_target_bootloader(const void* data, UINTN size);
EFI_STATUS flash_target_ioc(const void* data, UINTN size);

// Why the latest "gpt" or "gpt-gpp1" flash refused its data, or a "/ESP/" flash its path,
// in words for the host ("Invalid GPT: entry 3 overlaps entry 2", "Invalid path: '.' or
// '..' component"), or null when it did not say.
const CHAR16* flash_target_refusal();
// Keeps why as that reason (cut to what the reason holds).
void flash_target_refuse(const CHAR16* why);
// Forgets that reason; flash_partition does so before every target.
void flash_target_forget_refusal();

// Replaces the kernel and/or the ramdisk of the boot image in the active slot's "boot"
// partition; a null piece keeps the current one. The second stage moves behind them.
// EFI_UNSUPPORTED when the partition holds no boot image, EFI_INVALID_PARAMETER when the
// image's sizes do not fit the partition (or its page size cannot hold the header),
// EFI_OUT_OF_RESOURCES without memory, otherwise the lookup's, read's or write's status.
EFI_STATUS flash_boot_image_parts(const void* kernel, UINTN kernel_size, const void* ramdisk,
                                  UINTN ramdisk_size);

// The blanks the line walker trims from each line: space, tab, newline, vertical tab, form
// feed and carriage return.
inline constexpr bool text_is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline char* text_skip_blanks(char* p) {
  while (text_is_blank(*p)) p++;
  return p;
}

// Called once per non-empty line of a text: the line without leading and trailing blanks,
// NUL-terminated, in a buffer the callback may change.
typedef EFI_STATUS (*text_line_callback)(char* line, void* context);

// Walks the lines of a text ('\n'-separated; the last one may lack it), counting every
// line from 1 (empty ones too), and calls callback for each line that is not blank. The
// first callback error ends the walk ("Failed at line %d: %r\n") and is returned;
// EFI_OUT_OF_RESOURCES when the working copy cannot be allocated; otherwise the last
// callback's status (success when none ran).
EFI_STATUS parse_text_buffer(const void* data, UINTN size, text_line_callback callback,
                             void* context);

// ---- "oemvars" files ----

// Attributes of a variable whose line has no attribute block.
constexpr UINT32 OEMVARS_DEFAULT_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The parser's state from line to line: the GUID of the variables that follow ("GUID =
// <guid>" lines change it) and, when set, the only GUID whose variables are taken.
struct oemvars_parser {
  EFI_GUID current;
  const EFI_GUID* filter;
};

// A variable line: the variable to write, or to delete when value is null. Name and value
// lie in the line; the value is %-decoded in place.
struct oemvars_variable {
  EFI_GUID guid;
  UINT32 attributes;
  const char* name;
  char* value;
  UINTN size;  // bytes of the value: its terminator too, unless the line asks for raw data
};

// Parses one line as parse_text_buffer hands it over. After a comment ('#' to the end of
// the line), a GUID line, a line of another GUID than the filter, or an attribute block
// with nothing behind it, *is_variable is false; otherwise *variable describes the
// variable. EFI_INVALID_PARAMETER (logged) for a bad attribute block: unclosed, two 'd'
// letters or an unknown letter ('a' time-based authenticated write, 'b' boot-service only,
// 'd' raw data).
EFI_STATUS oemvars_parse_line(oemvars_parser* parser, char* line, bool* is_variable,
                              oemvars_variable* variable);

// Sets the EFI variables an "oemvars" file describes. Stops at the first bad line (bad
// attribute block: EFI_INVALID_PARAMETER; a variable under the fastboot GUID:
// EFI_ACCESS_DENIED; a refused variable write: its status); earlier lines stay applied.
EFI_STATUS flash_oemvars(const void* data, UINTN size);
// The same, but only for variables under guid, and with variable-write errors ignored.
EFI_STATUS flash_oemvars_filtered(const void* data, UINTN size, const EFI_GUID* guid);
