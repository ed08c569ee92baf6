// Files on the EFI System Partition and test loads of EFI programs, through the
// platform's Simple File System, File and image services.
//
// The ESP is the GPT partition labelled "bootloader"; its file system sits on the
// partition's own Block I/O handle. Paths are CHAR16 strings. Every operation reports
// its own failure with log_error and returns the status unchanged.
#pragma once

#include "efi/efi.h"

// The EFI System Partition type, C12A7328-F81F-11D2-BA4B-00A0C93EC93B.
extern const EFI_GUID ESP_TYPE_GUID;

// Limits of the paths this module accepts from outside (the fastboot host): a name of at
// most 255 characters (the FAT long-name limit), a whole path of at most 259 characters,
// and at most 8 directories above the file for a write.
constexpr UINTN UEFI_NAME_MAX_CHARS = 255;
constexpr UINTN UEFI_PATH_MAX_CHARS = 259;
constexpr UINTN UEFI_WRITE_MAX_DIRECTORIES = 8;

// What find_partition_file_system found: the partition's own Block I/O handle and the
// Simple File System on it as HandleProtocol handed it out (it may hand out null).
// handle_found is false when the partition lookup failed.
struct partition_file_system {
  bool handle_found;
  EFI_HANDLE handle;
  EFI_FILE_IO_INTERFACE* fs;
};

// Finds the named partition's own Block I/O handle (LU_USER) and the Simple File System
// on it: the partition lookup's status when there is no such handle, otherwise
// HandleProtocol's. Adds no message of its own, so that each caller names the partition
// and the step that failed.
EFI_STATUS find_partition_file_system(const CHAR16* label, partition_file_system* found);

// The Simple File System of the "bootloader" partition's own Block I/O handle.
// The partition lookup's status when there is no such handle ("Failed to get ESP
// partition: %r\n"; EFI_NOT_FOUND where the platform gives partitions no handles of
// their own), or HandleProtocol's when the handle carries no file system.
EFI_STATUS esp_get_file_system(EFI_FILE_IO_INTERFACE** fs);

// Reads the whole file at path ('\' separators, opened in one call) into a new pool
// buffer; *size is the number of bytes read. The caller frees *data.
// EFI_INVALID_PARAMETER for null arguments, EFI_NOT_FOUND for a missing file,
// EFI_BUFFER_TOO_SMALL for a file whose information does not fit 280 bytes (a name of
// more than 99 characters), EFI_OUT_OF_RESOURCES without memory, else the failing step.
EFI_STATUS uefi_read_file(EFI_FILE_IO_INTERFACE* fs, const CHAR16* path, void** data, UINTN* size);

// Writes data as the file at path, creating the directories on the way. Components are
// separated by '/' (or '\'). The file ends up holding exactly the data: an existing
// longer file is cut to the new size. A file whose write fails is removed, so no partly
// written file stays under the name; directories created on the way stay.
//
// The path is checked before anything on the volume is touched; a refused path gives
// EFI_INVALID_PARAMETER and, when why is given, *why a reason for the host: an empty
// path or component, a "." or ".." component, more than 8 directories, a name above 255
// or a path above 259 characters, a character that file names cannot hold (control
// characters and " * : < > ? |), or a name with a leading or trailing blank or a
// trailing '.' (which the file system would store under another name).
// Otherwise the failing step's status (EFI_VOLUME_FULL on a full volume).
EFI_STATUS uefi_write_file(EFI_FILE_IO_INTERFACE* fs, const CHAR16* path, const void* data,
                           UINTN size, const CHAR16** why = nullptr);

// Deletes the file at path ('\' separators, opened in one call). The path is checked as
// for uefi_write_file (without the directory limit); a refused one gives
// EFI_INVALID_PARAMETER and *why. Otherwise the failing step's status, or the warning
// EFI_WARN_DELETE_FAILURE (not an error) when the file system kept the file.
EFI_STATUS uefi_delete_file(EFI_FILE_IO_INTERFACE* fs, const CHAR16* path,
                            const CHAR16** why = nullptr);

// Whether the platform accepts the EFI program at path on device: LoadImage from a file
// device path (the loader's own image as parent), then UnloadImage.
// EFI_INVALID_PARAMETER when no device path can be made for the file; LoadImage's
// failure (EFI_SECURITY_VIOLATION after the refused image was unloaded); otherwise
// UnloadImage's status.
EFI_STATUS uefi_check_image(EFI_HANDLE device, const CHAR16* path);
