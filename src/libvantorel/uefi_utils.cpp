// Files on the EFI System Partition and test loads of EFI programs.
#include "libvantorel/uefi_utils.h"

#include <stddef.h>

#include "efi/protocols.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"

extern "C" EFI_HANDLE LibImageHandle;

const EFI_GUID ESP_TYPE_GUID = ESP_PARTITION_TYPE_GUID;

namespace {

constexpr UINT64 MODE_READ_WRITE = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 MODE_CREATE = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;
// The information buffer of a whole-file read: a name of up to 99 characters fits.
constexpr UINTN READ_INFO_BYTES = 280;
// The fixed part of a file's information (gnu-efi's SIZE_OF_EFI_FILE_INFO, as a constant).
constexpr UINTN INFO_HEADER_BYTES = offsetof(EFI_FILE_INFO, FileName);
// Information of a file whose name is at most UEFI_NAME_MAX_CHARS long.
constexpr UINTN NAME_INFO_BYTES = INFO_HEADER_BYTES + (UEFI_NAME_MAX_CHARS + 1) * sizeof(CHAR16);
// A Read that keeps asking for more room is not followed for ever.
constexpr UINTN READ_TRIES = 4;
// The log's limit, shown in its message.
constexpr UINT32 SUBDIRECTORY_LIMIT_SHOWN = 10;

bool is_separator(CHAR16 c) { return c == '/' || c == '\\'; }

// Characters that no file name may hold (the separators aside).
bool is_forbidden(CHAR16 c) {
  if (c < 0x20) return true;
  switch (c) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '|':
      return true;
    default:
      return false;
  }
}

// Why path is refused, or null. *directories receives the number of components in front
// of the last one. Every component must name exactly what it says: the file system
// resolves "." and "..", and drops leading blanks and trailing blanks and dots, so such
// names would open something else than the text names.
const CHAR16* path_refusal(const CHAR16* path, UINTN* directories) {
  *directories = 0;
  UINTN length = 0;
  while (length <= UEFI_PATH_MAX_CHARS && path[length]) length++;
  if (length == 0) return W("Invalid path: empty");
  if (length > UEFI_PATH_MAX_CHARS) return W("Invalid path: longer than 259 characters");
  UINTN dirs = 0;
  for (UINTN start = 0;;) {
    UINTN end = start;
    while (end < length && !is_separator(path[end])) end++;
    const CHAR16* name = path + start;
    UINTN n = end - start;
    if (n == 0) return W("Invalid path: empty component");
    if (n > UEFI_NAME_MAX_CHARS) return W("Invalid path: a name is longer than 255 characters");
    if ((n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.'))
      return W("Invalid path: '.' or '..' component");
    for (UINTN i = 0; i < n; i++)
      if (is_forbidden(name[i])) return W("Invalid path: character not allowed in file names");
    if (name[0] == ' ' || name[n - 1] == ' ' || name[n - 1] == '.')
      return W("Invalid path: blank at name start/end or '.' at end");
    if (end == length) break;
    dirs++;
    start = end + 1;
  }
  *directories = dirs;
  return nullptr;
}

// The information of an open file in a new pool buffer; *bytes is its size.
EFI_STATUS file_info(EFI_FILE_HANDLE file, pool_ptr<EFI_FILE_INFO>* info, UINTN* bytes) {
  UINTN size = NAME_INFO_BYTES;
  for (UINTN tries = 0; tries < 2; tries++) {
    info->reset(static_cast<EFI_FILE_INFO*>(AllocateZeroPool(size)));
    if (!*info) return EFI_OUT_OF_RESOURCES;
    UINTN got = size;
    EFI_STATUS status = file->GetInfo(file, &GenericFileInfo, &got, info->get());
    if (status == EFI_BUFFER_TOO_SMALL && got > size) {
      size = got;
      continue;
    }
    if (EFI_ERROR(status)) return status;
    if (got < INFO_HEADER_BYTES) return EFI_DEVICE_ERROR;
    *bytes = got;
    return EFI_SUCCESS;
  }
  return EFI_BUFFER_TOO_SMALL;
}

// Writes data as the file name of dir. An existing file is written over from its start
// and then cut to the new size; a file created here is removed again when its write
// fails, so that no partly written new file stays.
EFI_STATUS write_one_file(EFI_FILE_HANDLE dir, CHAR16* name, const void* data, UINTN size) {
  EFI_FILE_HANDLE file = nullptr;
  bool created = false;
  EFI_STATUS status = dir->Open(dir, &file, name, MODE_READ_WRITE, 0);
  if (status == EFI_NOT_FOUND) {
    created = true;
    status = dir->Open(dir, &file, name, MODE_CREATE, 0);
  }
  if (EFI_ERROR(status)) return status;

  pool_ptr<EFI_FILE_INFO> info;
  UINTN info_bytes = 0;
  UINT64 old_size = 0;
  if (!created) {
    status = file_info(file, &info, &info_bytes);
    // Only a file is written: a directory of that name stays as it is.
    if (!EFI_ERROR(status) && (info->Attribute & EFI_FILE_DIRECTORY)) status = EFI_UNSUPPORTED;
    if (EFI_ERROR(status)) {
      file->Close(file);
      return status;
    }
    old_size = info->FileSize;
  }

  UINTN written = size;
  status = file->Write(file, &written, const_cast<void*>(data));
  if (!EFI_ERROR(status) && written != size) status = EFI_VOLUME_FULL;
  if (!EFI_ERROR(status) && old_size > size) {
    info->FileSize = size;
    status = file->SetInfo(file, &GenericFileInfo, info_bytes, info.get());
  }
  if (!EFI_ERROR(status)) status = file->Flush(file);
  if (!EFI_ERROR(status)) return file->Close(file);

  if (!created) {
    file->Close(file);
    return status;
  }
  // Delete closes the file, whether it could remove it or not.
  EFI_STATUS removed = file->Delete(file);
  if (removed != EFI_SUCCESS)
    log_error(W("Failed to remove partly written file %s: %r\n"), name, removed);
  return status;
}

}  // namespace

EFI_STATUS find_partition_file_system(const CHAR16* label, partition_file_system* found) {
  if (!found) return EFI_INVALID_PARAMETER;
  *found = {};
  if (!label) return EFI_INVALID_PARAMETER;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = gpt_partition_block_handle(label, LU_USER, &handle);
  if (EFI_ERROR(status)) return status;
  found->handle_found = true;
  found->handle = handle;
  return BS->HandleProtocol(handle, &FileSystemProtocol, reinterpret_cast<void**>(&found->fs));
}

EFI_STATUS esp_get_file_system(EFI_FILE_IO_INTERFACE** fs) {
  if (!fs) return EFI_INVALID_PARAMETER;
  partition_file_system found{};
  EFI_STATUS status = find_partition_file_system(W("bootloader"), &found);
  if (!found.handle_found) {
    log_error(W("Failed to get ESP partition: %r\n"), status);
    return status;
  }
  *fs = found.fs;
  if (EFI_ERROR(status)) {
    log_error(W("HandleProtocol for ESP partition failed: %r\n"), status);
    return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS uefi_read_file(EFI_FILE_IO_INTERFACE* fs, const CHAR16* path, void** data, UINTN* size) {
  if (!fs || !path || !data || !size) return EFI_INVALID_PARAMETER;
  *data = nullptr;
  *size = 0;
  EFI_FILE_HANDLE root = nullptr;
  EFI_STATUS status = fs->OpenVolume(fs, &root);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to read file %s: %r\n"), path, status);
    return status;
  }
  EFI_FILE_HANDLE file = nullptr;
  status = root->Open(root, &file, const_cast<CHAR16*>(path), EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(status)) {
    pool_ptr<EFI_FILE_INFO> info(static_cast<EFI_FILE_INFO*>(AllocateZeroPool(READ_INFO_BYTES)));
    UINTN info_bytes = READ_INFO_BYTES;
    status = info ? file->GetInfo(file, &GenericFileInfo, &info_bytes, info.get())
                  : EFI_OUT_OF_RESOURCES;
    if (!EFI_ERROR(status) && info->FileSize >= ~UINTN(0)) status = EFI_OUT_OF_RESOURCES;
    UINTN wanted = EFI_ERROR(status) ? 0 : UINTN(info->FileSize);
    for (UINTN tries = 0; !EFI_ERROR(status); tries++) {
      // One byte at least, so that an empty file still hands out a buffer.
      pool_ptr<UINT8> buffer(static_cast<UINT8*>(AllocatePool(wanted ? wanted : 1)));
      if (!buffer) {
        status = EFI_OUT_OF_RESOURCES;
        break;
      }
      UINTN got = wanted;
      status = file->Read(file, &got, buffer.get());
      if (status == EFI_BUFFER_TOO_SMALL && got > wanted && tries + 1 < READ_TRIES) {
        wanted = got;
        status = EFI_SUCCESS;
        continue;
      }
      if (EFI_ERROR(status)) break;
      if (got > wanted) {
        status = EFI_DEVICE_ERROR;
        break;
      }
      *data = buffer.release();
      *size = got;
      break;
    }
    file->Close(file);
  }
  root->Close(root);
  if (EFI_ERROR(status)) log_error(W("Failed to read file %s: %r\n"), path, status);
  return status;
}

EFI_STATUS uefi_write_file(EFI_FILE_IO_INTERFACE* fs, const CHAR16* path, const void* data,
                           UINTN size, const CHAR16** why) {
  if (why) *why = nullptr;
  if (!fs || !path || (!data && size)) return EFI_INVALID_PARAMETER;
  UINTN directories = 0;
  const CHAR16* refusal = path_refusal(path, &directories);
  if (refusal) {
    log_error(W("Refused path %s: %s\n"), path, refusal);
  } else if (directories > UEFI_WRITE_MAX_DIRECTORIES) {
    log_error(W("too many subdirectories, limit is %d\n"), SUBDIRECTORY_LIMIT_SHOWN);
    refusal = W("Invalid path: more than 8 directories");
  }
  if (refusal) {
    if (why) *why = refusal;
    log_error(W("Failed to write file %s: %r\n"), path, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }

  EFI_FILE_HANDLE root = nullptr;
  EFI_STATUS status = fs->OpenVolume(fs, &root);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to open root directory: %r\n"), status);
    return status;
  }
  // dirs[0] is the root, dirs[1..depth] the directories opened below it.
  EFI_FILE_HANDLE dirs[UEFI_WRITE_MAX_DIRECTORIES + 1] = {root};
  UINTN depth = 0;
  CHAR16 name[UEFI_NAME_MAX_CHARS + 1];
  for (const CHAR16* at = path;;) {
    UINTN n = 0;
    while (at[n] && !is_separator(at[n])) n++;
    CopyMem(name, const_cast<CHAR16*>(at), n * sizeof(CHAR16));
    name[n] = 0;
    if (!at[n]) {
      status = write_one_file(dirs[depth], name, data, size);
      break;
    }
    EFI_FILE_HANDLE sub = nullptr;
    status = dirs[depth]->Open(dirs[depth], &sub, name, MODE_CREATE, EFI_FILE_DIRECTORY);
    if (EFI_ERROR(status)) break;
    dirs[++depth] = sub;
    at += n + 1;
  }
  for (UINTN d = depth + 1; d-- > 0;) dirs[d]->Close(dirs[d]);
  if (EFI_ERROR(status)) log_error(W("Failed to write file %s: %r\n"), path, status);
  return status;
}

EFI_STATUS uefi_delete_file(EFI_FILE_IO_INTERFACE* fs, const CHAR16* path, const CHAR16** why) {
  if (why) *why = nullptr;
  if (!fs || !path) return EFI_INVALID_PARAMETER;
  UINTN directories = 0;
  const CHAR16* refusal = path_refusal(path, &directories);
  if (refusal) {
    if (why) *why = refusal;
    log_error(W("Refused path %s: %s\n"), path, refusal);
    log_error(W("Failed to delete file %s: %r\n"), path, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  EFI_FILE_HANDLE root = nullptr;
  EFI_STATUS status = fs->OpenVolume(fs, &root);
  if (!EFI_ERROR(status)) {
    EFI_FILE_HANDLE file = nullptr;
    status = root->Open(root, &file, const_cast<CHAR16*>(path), MODE_READ_WRITE, 0);
    // Delete closes the file, whether it could remove it or not.
    if (!EFI_ERROR(status)) status = file->Delete(file);
    root->Close(root);
  }
  if (status != EFI_SUCCESS) log_error(W("Failed to delete file %s: %r\n"), path, status);
  return status;
}

EFI_STATUS uefi_check_image(EFI_HANDLE device, const CHAR16* path) {
  if (!path) return EFI_INVALID_PARAMETER;
  // The file node's 16-bit length holds the path with its NUL and the node header.
  UINTN chars = 0;
  while (chars < 0x8000 && path[chars]) chars++;
  EFI_DEVICE_PATH* file_path = nullptr;
  if ((chars + 1) * sizeof(CHAR16) + SIZE_OF_FILEPATH_DEVICE_PATH <= 0xFFFF)
    file_path = FileDevicePath(device, const_cast<CHAR16*>(path));
  if (!file_path) {
    log_error(W("Couldn't generate a path for '%s'\n"), path);
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = BS->LoadImage(FALSE, LibImageHandle, file_path, nullptr, 0, &image);
  FreePool(file_path);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to load '%s': %r\n"), path, status);
    // A program the platform's policy refuses is loaded all the same and must go again.
    if (status != EFI_SECURITY_VIOLATION || !image) return status;
  }
  EFI_STATUS unloaded = BS->UnloadImage(image);
  if (EFI_ERROR(unloaded)) log_error(W("Failed to unload image: %r\n"), unloaded);
  return status == EFI_SECURITY_VIOLATION ? status : unloaded;
}
