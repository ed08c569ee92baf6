// libFuzzer target: the outside input of the ESP files and the boot-loader update. The
// first byte chooses what the rest is:
// - 0: a boot-loader manifest for parse_load_options; every option it hands out has a
//   description and a path, and the list is released;
// - 1: a file path (UTF-16LE) for uefi_write_file and uefi_delete_file over a recording
//   file system. What the path check lets through must open exactly what it names: each
//   Open of a write is one component (no separator, not empty, not "." or "..", at most
//   255 characters) at most 8 directories deep, and a delete opens the path itself.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fastboot/bootloader_update.h"
#include "libvantorel/uefi_utils.h"
#include "standins.h"

namespace {

// A file system that accepts every Open and records nothing but its checks.
struct checking_file {
  EFI_FILE_PROTOCOL proto;
  UINTN depth;
  bool is_root;
};
std::vector<checking_file*> open_files;
bool deleting = false;
const CHAR16* delete_path = nullptr;

bool is_component(const CHAR16* name) {
  UINTN n = 0;
  for (; name[n]; n++)
    if (name[n] == '/' || name[n] == '\\') return false;
  if (n == 0 || n > UEFI_NAME_MAX_CHARS) return false;
  if (name[0] == '.' && (n == 1 || (n == 2 && name[1] == '.'))) return false;
  return true;
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL* self) {
  checking_file* f = reinterpret_cast<checking_file*>(self);
  for (auto it = open_files.begin(); it != open_files.end(); ++it) {
    if (*it == f) {
      open_files.erase(it);
      delete f;
      return EFI_SUCCESS;
    }
  }
  std::abort();  // closed twice, or never opened
}
EFI_STATUS EFIAPI file_delete(EFI_FILE_PROTOCOL* self) {
  file_close(self);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI file_write(EFI_FILE_PROTOCOL*, UINTN*, VOID*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI file_flush(EFI_FILE_PROTOCOL*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL*, EFI_GUID*, UINTN* size, VOID* buffer) {
  UINTN need = offsetof(EFI_FILE_INFO, FileName) + 4;
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  memset(buffer, 0, need);
  static_cast<EFI_FILE_INFO*>(buffer)->Size = need;
  static_cast<EFI_FILE_INFO*>(buffer)->FileName[0] = 'f';
  *size = need;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI file_set_info(EFI_FILE_PROTOCOL*, EFI_GUID*, UINTN, VOID*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, CHAR16* name, UINT64,
                            UINT64);

checking_file* make_file(UINTN depth, bool is_root) {
  checking_file* f = new checking_file{};
  f->proto.Revision = EFI_FILE_PROTOCOL_REVISION;
  f->proto.Open = file_open;
  f->proto.Close = file_close;
  f->proto.Delete = file_delete;
  f->proto.Write = file_write;
  f->proto.Flush = file_flush;
  f->proto.GetInfo = file_get_info;
  f->proto.SetInfo = file_set_info;
  f->depth = depth;
  f->is_root = is_root;
  open_files.push_back(f);
  return f;
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, CHAR16* name, UINT64,
                            UINT64) {
  checking_file* f = reinterpret_cast<checking_file*>(self);
  if (deleting) {
    // A delete opens the checked path itself, from the root.
    if (!f->is_root || name != delete_path) std::abort();
  } else if (!is_component(name) || f->depth > UEFI_WRITE_MAX_DIRECTORIES) {
    std::abort();
  }
  *out = &make_file(f->depth + 1, false)->proto;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI open_volume(EFI_FILE_IO_INTERFACE*, EFI_FILE_PROTOCOL** root) {
  *root = &make_file(0, true)->proto;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_standins_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Exact-size copies, so that any read past the input is caught.
  std::vector<uint8_t> rest(data + 1, data + size);
  if (data[0] == 0) {
    load_option* options = nullptr;
    UINTN count = 0;
    EFI_STATUS status = parse_load_options(rest.data(), rest.size(), &options, &count);
    if (EFI_ERROR(status) && (options || count)) std::abort();
    for (UINTN i = 0; i < count; i++)
      if (!options[i].description || !options[i].description[0] || !options[i].path ||
          !options[i].path[0])
        std::abort();
    free_load_options(options, count);
    return 0;
  }
  std::vector<CHAR16> path(rest.size() / 2 + 1, 0);
  for (size_t i = 0; i + 1 < rest.size(); i += 2) path[i / 2] = CHAR16(rest[i] | rest[i + 1] << 8);
  EFI_FILE_IO_INTERFACE fs{};
  fs.Revision = EFI_FILE_IO_INTERFACE_REVISION;
  fs.OpenVolume = open_volume;
  const char payload[] = "payload";
  deleting = false;
  uefi_write_file(&fs, path.data(), payload, sizeof payload);
  deleting = true;
  delete_path = path.data();
  uefi_delete_file(&fs, path.data());
  if (!open_files.empty()) std::abort();  // every file opened was closed
  return 0;
}
