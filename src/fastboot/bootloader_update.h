// The boot-loader partition update ("flash:bootloader") and the UEFI load options
// ("Boot####" and "BootOrder") that name the programs of a new boot-loader image.
//
// A boot-loader partition of the EFI System Partition type is updated through its spare,
// "bootloader2": the new image is written there, its programs are test-loaded, the two
// partitions exchange their places in the GPT, the load options are installed and the
// spare, now holding the old image, is erased. Any other boot-loader partition is
// written like a plain partition.
#pragma once

#include "efi/efi.h"

// One load option: the text the firmware shows, the program's path inside the partition
// ('\' separators) and its arguments (null for none). Pool strings.
struct load_option {
  CHAR16* description;
  CHAR16* path;
  CHAR16* arguments;
};

// The "bootloader" flash target. EFI_UNSUPPORTED for a slotted boot-loader partition of
// the EFI System Partition type ("bootloader slot partition is not supported.\n").
// Otherwise the first failure of: writing the spare, finding its partition handle
// (EFI_NOT_FOUND) and file system, reading the options (EFI_INVALID_PARAMETER for a bad
// or empty manifest), test-loading the programs, the swap, installing the options; else
// the status of erasing the spare. Until the swap, every failure leaves the old boot
// loader in place; the spare is erased whatever happened after it was written.
EFI_STATUS flash_bootloader(const void* data, UINTN size);

// The options of a manifest ("\manifest.txt" of an image): one per non-empty line,
// DESCRIPTION=PATH or DESCRIPTION=PATH;ARGUMENTS (empty arguments count as none).
// EFI_INVALID_PARAMETER for a line without '=' or with an empty description or path
// ("Failed at line %d: %r\n"), EFI_OUT_OF_RESOURCES without memory; *options is then null.
// Success may give a count of 0. The caller releases the list with free_load_options.
EFI_STATUS parse_load_options(const void* text, UINTN size, load_option** options, UINTN* count);
void free_load_options(load_option* options, UINTN count);

// Writes one "Boot####" variable (global GUID, non-volatile, runtime) per option for the
// programs on label's partition and puts their numbers, in list order, at the front of
// "BootOrder". An existing option with the same description keeps its number and is
// written over; otherwise the lowest free number is taken. "BootOrder" is left alone
// when it already begins with those numbers.
// EFI_INVALID_PARAMETER for no options; otherwise the first failing step's status
// (EFI_NOT_FOUND when the partition has no handle of its own).
EFI_STATUS install_load_options(const CHAR16* label, const load_option* options, UINTN count);
