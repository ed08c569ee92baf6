// Doubles of the platform's ESP services for the tests of the ESP files and the boot-loader
// update: a Simple File System with its File protocol over an in-memory tree, LoadImage and
// UnloadImage that load a program from such a file system through its device path, and
// partition handles (Block I/O with a hard-drive media node and, when given, a file system)
// as the firmware's partition driver would install them. Part of the test-support library
// (esp_double.cpp).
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

std::string narrow(const CHAR16* s);
std::string lower(std::string s);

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

  fs_node* add(const std::string& child, bool is_dir, std::vector<UINT8> bytes = {});
  // A child by name, ignoring case as FAT does.
  fs_node* find(const std::string& child);
  // The node at a '/'- or '\'-separated path below this one, or null.
  fs_node* at(const std::string& path);
  // Adds the file and any missing directories on its path.
  fs_node* put(const std::string& path, std::vector<UINT8> bytes);
  UINT64 bytes_below() const;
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

  EFI_FILE_PROTOCOL* make(fs_node* node, UINT64 mode);

  static open_file* of(EFI_FILE_PROTOCOL* p);
  static EFI_STATUS EFIAPI open_volume(EFI_FILE_IO_INTERFACE* self, EFI_FILE_PROTOCOL** root);
  static bool valid_name(const std::string& part);
  static EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, CHAR16* name,
                                     UINT64 mode, UINT64 attributes);
  static EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL* self);
  static EFI_STATUS EFIAPI file_delete(EFI_FILE_PROTOCOL* self);
  static EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer);
  static EFI_STATUS EFIAPI file_write(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer);
  static EFI_STATUS EFIAPI get_position(EFI_FILE_PROTOCOL* self, UINT64* position);
  static EFI_STATUS EFIAPI set_position(EFI_FILE_PROTOCOL* self, UINT64 position);
  static void fill_info(const fs_node& n, void* buffer, UINTN size);
  static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL* self, EFI_GUID* type, UINTN* size,
                                    void* buffer);
  // Only a change of the file size is supported (no renames, no attribute changes).
  static EFI_STATUS EFIAPI set_info(EFI_FILE_PROTOCOL* self, EFI_GUID* type, UINTN size,
                                    void* buffer);
  static EFI_STATUS EFIAPI flush(EFI_FILE_PROTOCOL* self);
};

// ---- LoadImage and UnloadImage ----

// The file-path text of the last file node of a device path, or "" without one.
std::string file_node_text(const EFI_DEVICE_PATH* path);

// The bytes of a device path with its end node.
std::vector<UINT8> path_bytes(const EFI_DEVICE_PATH* path);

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

  image_loader();
  ~image_loader();
  image_loader(const image_loader&) = delete;
  image_loader& operator=(const image_loader&) = delete;

  static image_loader*& current();
  EFI_HANDLE new_image();
  // The file system whose handle's device path begins path, or null.
  static EFI_FILE_IO_INTERFACE* device_of(const std::vector<UINT8>& path);
  static EFI_STATUS EFIAPI load(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH* path,
                                VOID* buffer, UINTN, EFI_HANDLE* image);
  static EFI_STATUS EFIAPI unload(EFI_HANDLE image);

  EFI_IMAGE_LOAD saved_load = nullptr;
  EFI_IMAGE_UNLOAD saved_unload = nullptr;
};

// A program the double loads.
std::vector<UINT8> program(UINT8 seed, size_t size = 4096);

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
                                  UINT64 last, file_system* fs);
  std::vector<std::unique_ptr<partition_handle>> partitions_;
};

}  // namespace fs_double
