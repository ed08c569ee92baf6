// Doubles of the platform's ESP services for the tests of the ESP files and the boot-loader
// update: a Simple File System with its File protocol over an in-memory tree, LoadImage and
// UnloadImage that load a program from such a file system through its device path, and
// partition handles (Block I/O with a hard-drive media node and, when given, a file system)
// as the firmware's partition driver would install them. Header-only, like the other
// doubles here.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "unit/storage/storage_env.h"

namespace fs_double {

inline std::string narrow(const CHAR16* s) {
  std::string out;
  for (; s && *s; s++) out += char(*s);
  return out;
}
inline std::string lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- the tree ----

struct fs_node {
  std::string name;
  bool dir = false;
  std::vector<UINT8> data;
  std::vector<std::unique_ptr<fs_node>> children;
  fs_node* parent = nullptr;
  bool undeletable = false;  // Delete answers EFI_WARN_DELETE_FAILURE
  bool unopenable = false;   // Open answers EFI_ACCESS_DENIED
  bool read_only = false;    // Open for writing answers EFI_ACCESS_DENIED

  fs_node* add(const std::string& child, bool is_dir, std::vector<UINT8> bytes = {}) {
    children.push_back(std::make_unique<fs_node>());
    fs_node* n = children.back().get();
    n->name = child;
    n->dir = is_dir;
    n->data = std::move(bytes);
    n->parent = this;
    return n;
  }
  // A child by name, ignoring case as FAT does.
  fs_node* find(const std::string& child) {
    for (auto& c : children)
      if (lower(c->name) == lower(child)) return c.get();
    return nullptr;
  }
  // The node at a '/'- or '\'-separated path below this one, or null.
  fs_node* at(const std::string& path) {
    fs_node* node = this;
    size_t start = 0;
    while (node && start <= path.size()) {
      size_t end = path.find_first_of("/\\", start);
      if (end == std::string::npos) end = path.size();
      std::string part = path.substr(start, end - start);
      if (!part.empty()) node = node->dir ? node->find(part) : nullptr;
      start = end + 1;
    }
    return node;
  }
  // Adds the file and any missing directories on its path.
  fs_node* put(const std::string& path, std::vector<UINT8> bytes) {
    fs_node* node = this;
    size_t start = 0;
    for (;;) {
      size_t end = path.find_first_of("/\\", start);
      std::string part =
          path.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (end == std::string::npos) {
        fs_node* file = node->find(part);
        if (!file) file = node->add(part, false);
        file->data = std::move(bytes);
        return file;
      }
      if (!part.empty()) {
        fs_node* sub = node->find(part);
        node = sub ? sub : node->add(part, true);
      }
      start = end + 1;
    }
  }
  UINT64 bytes_below() const {
    UINT64 total = data.size();
    for (auto& c : children) total += c->bytes_below();
    return total;
  }
  size_t depth() const { return parent ? parent->depth() + 1 : 0; }
};

struct file_system;

struct open_file {
  EFI_FILE_PROTOCOL proto;  // first: the protocol pointer is the record's address
  file_system* fs;
  fs_node* node;
  UINT64 mode;
  UINT64 position = 0;
  size_t next = 0;  // directory entry to read next
  bool open = true;
};

struct open_call {
  std::string name;
  UINT64 mode;
  UINT64 attributes;
};

// A Simple File System over a tree. Names are matched ignoring case; '\' separates
// components, a leading '\' starts at the root, "." and ".." are resolved. Open with
// EFI_FILE_MODE_CREATE creates a missing last component (a directory with the directory
// attribute). A write that would take the volume beyond capacity bytes of file data
// changes nothing and answers EFI_VOLUME_FULL.
struct file_system {
  EFI_FILE_IO_INTERFACE proto;  // first
  fs_node root;
  std::vector<std::unique_ptr<open_file>> files;
  std::vector<std::unique_ptr<fs_node>> removed;  // deleted nodes stay for stale handles
  std::vector<std::string> opened;                // every Open's name
  std::vector<open_call> opens;                   // every Open with its mode and attributes
  std::vector<std::string> deleted;               // every deleted node's name
  int volumes_opened = 0;
  int writes = 0;
  int set_infos = 0;
  UINT64 capacity = ~UINT64(0);
  EFI_STATUS flush_result = EFI_SUCCESS;

  file_system() {
    proto = EFI_FILE_IO_INTERFACE{};
    proto.Revision = EFI_FILE_IO_INTERFACE_REVISION;
    proto.OpenVolume = open_volume;
    root.dir = true;
  }
  file_system(const file_system&) = delete;
  file_system& operator=(const file_system&) = delete;

  size_t open_count() const {
    size_t n = 0;
    for (auto& f : files) n += f->open;
    return n;
  }

  EFI_FILE_PROTOCOL* make(fs_node* node, UINT64 mode) {
    files.push_back(std::make_unique<open_file>());
    open_file* f = files.back().get();
    f->fs = this;
    f->node = node;
    f->mode = mode;
    EFI_FILE_PROTOCOL& p = f->proto;
    p = EFI_FILE_PROTOCOL{};
    p.Revision = EFI_FILE_PROTOCOL_REVISION;
    p.Open = file_open;
    p.Close = file_close;
    p.Delete = file_delete;
    p.Read = file_read;
    p.Write = file_write;
    p.GetPosition = get_position;
    p.SetPosition = set_position;
    p.GetInfo = get_info;
    p.SetInfo = set_info;
    p.Flush = flush;
    return &p;
  }

  static open_file* of(EFI_FILE_PROTOCOL* p) {
    open_file* f = reinterpret_cast<open_file*>(p);
    if (!f->open) ADD_FAILURE() << "call on a closed file: " << f->node->name;
    return f;
  }
  static EFI_STATUS EFIAPI open_volume(EFI_FILE_IO_INTERFACE* self, EFI_FILE_PROTOCOL** root) {
    file_system* fs = reinterpret_cast<file_system*>(self);
    fs->volumes_opened++;
    *root = fs->make(&fs->root, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
    return EFI_SUCCESS;
  }
  static bool valid_name(const std::string& part) {
    if (part.size() > 255) return false;
    for (char c : part)
      if (static_cast<unsigned char>(c) < 0x20 || strchr("\"*:<>?|/", c)) return false;
    return true;
  }
  static EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, CHAR16* name,
                                     UINT64 mode, UINT64 attributes) {
    open_file* f = of(self);
    file_system* fs = f->fs;
    std::string path = narrow(name);
    fs->opened.push_back(path);
    fs->opens.push_back({path, mode, attributes});
    const UINT64 rw = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
    if (mode != EFI_FILE_MODE_READ && mode != rw && mode != (rw | EFI_FILE_MODE_CREATE))
      return EFI_INVALID_PARAMETER;
    if (!f->node->dir) return EFI_NOT_FOUND;
    fs_node* node = f->node;
    size_t start = 0;
    if (!path.empty() && path[0] == '\\') {
      node = &fs->root;
      start = 1;
    }
    for (;;) {
      size_t end = path.find('\\', start);
      bool last = end == std::string::npos;
      std::string part = path.substr(start, last ? std::string::npos : end - start);
      if (part == "..") {
        if (!node->parent) return EFI_NOT_FOUND;
        node = node->parent;
      } else if (!part.empty() && part != ".") {
        if (!valid_name(part)) return EFI_INVALID_PARAMETER;
        fs_node* child = node->dir ? node->find(part) : nullptr;
        if (!child) {
          if (!last || !(mode & EFI_FILE_MODE_CREATE) || !node->dir) return EFI_NOT_FOUND;
          child = node->add(part, (attributes & EFI_FILE_DIRECTORY) != 0);
        }
        node = child;
      }
      if (last) break;
      start = end + 1;
    }
    if (node->unopenable) return EFI_ACCESS_DENIED;
    if (node->read_only && (mode & EFI_FILE_MODE_WRITE)) return EFI_ACCESS_DENIED;
    *out = fs->make(node, mode);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL* self) {
    open_file* f = reinterpret_cast<open_file*>(self);
    if (!f->open) ADD_FAILURE() << "closed twice: " << f->node->name;
    f->open = false;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI file_delete(EFI_FILE_PROTOCOL* self) {
    open_file* f = of(self);
    f->open = false;
    fs_node* node = f->node;
    if (node->undeletable || !node->parent || !node->children.empty() ||
        !(f->mode & EFI_FILE_MODE_WRITE))
      return EFI_WARN_DELETE_FAILURE;
    f->fs->deleted.push_back(node->name);
    auto& siblings = node->parent->children;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
      if (it->get() == node) {
        f->fs->removed.push_back(std::move(*it));
        siblings.erase(it);
        break;
      }
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
    open_file* f = of(self);
    if (!f->node->dir) {
      const std::vector<UINT8>& data = f->node->data;
      UINT64 at = std::min<UINT64>(f->position, data.size());
      UINTN n = std::min<UINTN>(*size, data.size() - at);
      if (n) memcpy(buffer, data.data() + at, n);
      f->position = at + n;
      *size = n;
      return EFI_SUCCESS;
    }
    if (f->next >= f->node->children.size()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    const fs_node& c = *f->node->children[f->next];
    UINTN need = SIZE_OF_EFI_FILE_INFO + (c.name.size() + 1) * sizeof(CHAR16);
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    fill_info(c, buffer, need);
    *size = need;
    f->next++;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI file_write(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
    open_file* f = of(self);
    f->fs->writes++;
    if (f->node->dir) return EFI_UNSUPPORTED;
    if (!(f->mode & EFI_FILE_MODE_WRITE)) return EFI_ACCESS_DENIED;
    std::vector<UINT8>& data = f->node->data;
    UINT64 end = f->position + *size;
    UINT64 growth = end > data.size() ? end - data.size() : 0;
    if (f->fs->root.bytes_below() + growth > f->fs->capacity) return EFI_VOLUME_FULL;
    if (end > data.size()) data.resize(end);
    if (*size) memcpy(data.data() + f->position, buffer, *size);
    f->position = end;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI get_position(EFI_FILE_PROTOCOL* self, UINT64* position) {
    open_file* f = of(self);
    if (f->node->dir) return EFI_UNSUPPORTED;
    *position = f->position;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI set_position(EFI_FILE_PROTOCOL* self, UINT64 position) {
    open_file* f = of(self);
    if (f->node->dir) {
      if (position) return EFI_UNSUPPORTED;
      f->next = 0;
      return EFI_SUCCESS;
    }
    f->position = position == ~UINT64(0) ? f->node->data.size() : position;
    return EFI_SUCCESS;
  }
  static void fill_info(const fs_node& n, void* buffer, UINTN size) {
    std::vector<UINT8> entry(size, 0);
    EFI_FILE_INFO* info = reinterpret_cast<EFI_FILE_INFO*>(entry.data());
    info->Size = size;
    info->FileSize = n.data.size();
    info->PhysicalSize = n.data.size();
    info->Attribute = (n.dir ? EFI_FILE_DIRECTORY : 0) | (n.read_only ? EFI_FILE_READ_ONLY : 0);
    for (size_t i = 0; i < n.name.size(); i++) info->FileName[i] = CHAR16(UINT8(n.name[i]));
    memcpy(buffer, entry.data(), size);
  }
  static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL* self, EFI_GUID* type, UINTN* size,
                                    void* buffer) {
    open_file* f = of(self);
    if (memcmp(type, &GenericFileInfo, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
    UINTN need = SIZE_OF_EFI_FILE_INFO + (f->node->name.size() + 1) * sizeof(CHAR16);
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    fill_info(*f->node, buffer, need);
    *size = need;
    return EFI_SUCCESS;
  }
  // Only a change of the file size is supported (no renames, no attribute changes).
  static EFI_STATUS EFIAPI set_info(EFI_FILE_PROTOCOL* self, EFI_GUID* type, UINTN size,
                                    void* buffer) {
    open_file* f = of(self);
    f->fs->set_infos++;
    if (memcmp(type, &GenericFileInfo, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
    if (size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
    const EFI_FILE_INFO* info = static_cast<const EFI_FILE_INFO*>(buffer);
    if (info->Size != size) return EFI_BAD_BUFFER_SIZE;
    if (lower(narrow(info->FileName)) != lower(f->node->name)) return EFI_ACCESS_DENIED;
    if (!(f->mode & EFI_FILE_MODE_WRITE)) return EFI_ACCESS_DENIED;
    if (f->node->dir) return info->FileSize == 0 ? EFI_SUCCESS : EFI_ACCESS_DENIED;
    f->node->data.resize(info->FileSize);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI flush(EFI_FILE_PROTOCOL* self) { return of(self)->fs->flush_result; }
};

// ---- LoadImage and UnloadImage ----

// The file-path text of the last file node of a device path, or "" without one.
inline std::string file_node_text(const EFI_DEVICE_PATH* path) {
  std::string text;
  const UINT8* p = reinterpret_cast<const UINT8*>(path);
  for (int guard = 0; guard < 64; guard++) {
    UINT16 length = UINT16(p[2] | p[3] << 8);
    if (p[0] == END_DEVICE_PATH_TYPE || length < 4) break;
    if (p[0] == MEDIA_DEVICE_PATH && p[1] == MEDIA_FILEPATH_DP) {
      text.clear();
      for (UINT16 i = 4; i + 1 < length; i += 2) {
        CHAR16 c = CHAR16(p[i] | p[i + 1] << 8);
        if (!c) break;
        text += char(c);
      }
    }
    p += length;
  }
  return text;
}

// The bytes of a device path with its end node.
inline std::vector<UINT8> path_bytes(const EFI_DEVICE_PATH* path) {
  const UINT8* p = reinterpret_cast<const UINT8*>(path);
  size_t total = 0;
  for (int guard = 0; guard < 64; guard++) {
    UINT16 length = UINT16(p[total + 2] | p[total + 3] << 8);
    if (length < 4) break;
    total += length;
    if (p[total - length] == END_DEVICE_PATH_TYPE &&
        p[total - length + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      break;
  }
  return std::vector<UINT8>(p, p + total);
}

// LoadImage over the handles carrying a file system: the handle whose device path (less
// its end node) starts the given path is the device, the file node names the file, which
// loads when it starts with "MZ" (EFI_LOAD_ERROR otherwise, EFI_NOT_FOUND when it is not
// there). refuse[file] overrides the answer (EFI_SECURITY_VIOLATION still hands out an
// image, as the firmware does). Installed into the boot services for the double's life.
struct image_loader {
  struct load_call {
    BOOLEAN boot_policy;
    EFI_HANDLE parent;
    std::vector<UINT8> device_path;
    std::string file;
    bool with_buffer;
  };
  std::vector<load_call> loads;
  std::vector<EFI_HANDLE> unloads;
  std::map<std::string, EFI_STATUS> refuse;  // by file path, compared ignoring case
  EFI_STATUS unload_result = EFI_SUCCESS;
  std::vector<std::unique_ptr<int>> images;  // handles handed out
  std::vector<EFI_HANDLE> live;              // loaded and not yet unloaded

  image_loader() {
    saved_load = BS->LoadImage;
    saved_unload = BS->UnloadImage;
    current() = this;
    BS->LoadImage = load;
    BS->UnloadImage = unload;
  }
  ~image_loader() {
    BS->LoadImage = saved_load;
    BS->UnloadImage = saved_unload;
    current() = nullptr;
  }
  image_loader(const image_loader&) = delete;
  image_loader& operator=(const image_loader&) = delete;

  static image_loader*& current() {
    static image_loader* instance = nullptr;
    return instance;
  }
  EFI_HANDLE new_image() {
    images.push_back(std::make_unique<int>(0));
    live.push_back(images.back().get());
    return images.back().get();
  }
  // The file system whose handle's device path begins path, or null.
  static EFI_FILE_IO_INTERFACE* device_of(const std::vector<UINT8>& path) {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (EFI_ERROR(
            BS->LocateHandleBuffer(ByProtocol, &FileSystemProtocol, nullptr, &count, &handles)))
      return nullptr;
    EFI_FILE_IO_INTERFACE* found = nullptr;
    for (UINTN i = 0; i < count && !found; i++) {
      EFI_DEVICE_PATH* dp = nullptr;
      if (EFI_ERROR(
              BS->HandleProtocol(handles[i], &DevicePathProtocol, reinterpret_cast<void**>(&dp))) ||
          !dp)
        continue;
      std::vector<UINT8> own = path_bytes(dp);
      if (own.size() < 4) continue;
      own.resize(own.size() - 4);
      if (path.size() > own.size() && std::equal(own.begin(), own.end(), path.begin()))
        BS->HandleProtocol(handles[i], &FileSystemProtocol, reinterpret_cast<void**>(&found));
    }
    FreePool(handles);
    return found;
  }
  static EFI_STATUS EFIAPI load(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH* path,
                                VOID* buffer, UINTN, EFI_HANDLE* image) {
    image_loader* self = current();
    std::vector<UINT8> bytes = path ? path_bytes(path) : std::vector<UINT8>();
    std::string file = path ? file_node_text(path) : "";
    self->loads.push_back({boot_policy, parent, bytes, file, buffer != nullptr});
    if (!path || !image) return EFI_INVALID_PARAMETER;
    for (auto& [name, status] : self->refuse) {
      if (lower(name) != lower(file)) continue;
      if (status == EFI_SECURITY_VIOLATION) *image = self->new_image();
      return status;
    }
    EFI_FILE_IO_INTERFACE* fs = device_of(bytes);
    if (!fs) return EFI_NOT_FOUND;
    fs_node* node = reinterpret_cast<file_system*>(fs)->root.at(file);
    if (!node || node->dir) return EFI_NOT_FOUND;
    if (node->data.size() < 2 || node->data[0] != 'M' || node->data[1] != 'Z')
      return EFI_LOAD_ERROR;
    *image = self->new_image();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI unload(EFI_HANDLE image) {
    image_loader* self = current();
    self->unloads.push_back(image);
    auto it = std::find(self->live.begin(), self->live.end(), image);
    if (it == self->live.end()) return EFI_INVALID_PARAMETER;
    if (EFI_ERROR(self->unload_result)) return self->unload_result;
    self->live.erase(it);
    return EFI_SUCCESS;
  }

  EFI_IMAGE_LOAD saved_load = nullptr;
  EFI_IMAGE_UNLOAD saved_unload = nullptr;
};

// A program the double loads.
inline std::vector<UINT8> program(UINT8 seed, size_t size = 4096) {
  std::vector<UINT8> v(size);
  for (size_t i = 0; i < size; i++) v[i] = UINT8(i * 31 + seed);
  v[0] = 'M';
  v[1] = 'Z';
  return v;
}

// ---- partition handles ----

// A partition as the firmware's partition driver shows it: the disk's device path with a
// hard-drive media node (partition number, start and size), a Block I/O of its own (a
// logical partition, so that the table is not looked for on it) and, when given, a file
// system.
struct partition_handle {
  EFI_BLOCK_IO_MEDIA media{};
  EFI_BLOCK_IO bio{};
  std::vector<UINT8> path;
  EFI_HANDLE handle = nullptr;
};

// The environment of the ESP tests: env_test with partition handles.
class esp_env : public storage_test::env_test {
 protected:
  // Installs a partition handle for blocks first..last of disk (whose path is disk_path).
  partition_handle* add_partition(storage_test::disk_double* disk,
                                  const std::vector<UINT8>& disk_path, UINT32 number, UINT64 first,
                                  UINT64 last, file_system* fs) {
    partitions_.push_back(std::make_unique<partition_handle>());
    partition_handle* p = partitions_.back().get();
    p->media = *disk->b.bio.Media;
    p->media.LogicalPartition = TRUE;
    p->media.LastBlock = last - first;
    p->bio = disk->b.bio;
    p->bio.Media = &p->media;
    std::vector<UINT8> path = disk_path;
    path.resize(path.size() - 4);  // without the end node
    std::vector<UINT8> hd =
        storage_test::path_builder().harddrive(number, first, last - first + 1).end();
    path.insert(path.end(), hd.begin(), hd.end());
    p->path = path;
    install(&p->handle, DevicePathProtocol, p->path.data());
    install(&p->handle, BlockIoProtocol, &p->bio);
    if (fs) install(&p->handle, FileSystemProtocol, &fs->proto);
    return p;
  }
  std::vector<std::unique_ptr<partition_handle>> partitions_;
};

}  // namespace fs_double
