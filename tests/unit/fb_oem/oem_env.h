// Test environment of the OEM command and partition-hash tests: the engine served by a
// scripted host through a transport double, a forced lock state, a disk partitioned by
// sgdisk, and an in-memory file system that can stand for the ESP on the "bootloader"
// partition's own handle.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fastboot/fastboot.h"
#include "unit/seams/lock_record.h"
#include "fastboot/flash.h"
#include "fastboot/hashes.h"
#include "fastboot/transport/transport.h"
#include "libvantorel/security.h"
#include "unit/common/fastboot_double.h"
#include "unit/storage/storage_env.h"

namespace oem_test {

using namespace storage_test;
using namespace fastboot_double;

constexpr UINT64 BS = 512;

// ---- an in-memory file system ----

struct fake_node {
  std::string name;
  bool dir = false;
  std::vector<UINT8> data;
  std::vector<std::unique_ptr<fake_node>> children;
  fake_node* parent = nullptr;
  bool undeletable = false;
  bool unopenable = false;

  fake_node* add(const std::string& child, bool is_dir, std::vector<UINT8> bytes = {}) {
    children.push_back(std::make_unique<fake_node>());
    fake_node* n = children.back().get();
    n->name = child;
    n->dir = is_dir;
    n->data = std::move(bytes);
    n->parent = this;
    return n;
  }
  fake_node* find(const std::string& child) {
    for (auto& c : children)
      if (c->name == child) return c.get();
    return nullptr;
  }
};

inline std::string narrow(const CHAR16* s) {
  std::string out;
  for (; s && *s; s++) out += char(*s);
  return out;
}

struct fake_fs;
struct fake_file {
  EFI_FILE_PROTOCOL proto;  // first: the protocol pointer is the record's address
  fake_fs* fs;
  fake_node* node;
  size_t next = 0;  // directory entry to read next
  bool open = true;
};

struct fake_fs {
  EFI_FILE_IO_INTERFACE proto;  // first
  fake_node root;
  std::vector<std::unique_ptr<fake_file>> files;
  std::vector<std::string> opened;   // every Open's path
  std::vector<std::string> deleted;  // every Delete's node name

  fake_fs() {
    proto.Revision = EFI_FILE_IO_INTERFACE_REVISION;
    proto.OpenVolume = open_volume;
    root.dir = true;
  }
  size_t open_count() const {
    size_t n = 0;
    for (auto& f : files) n += f->open;
    return n;
  }
  EFI_FILE_PROTOCOL* make(fake_node* node) {
    files.push_back(std::make_unique<fake_file>());
    fake_file* f = files.back().get();
    f->fs = this;
    f->node = node;
    EFI_FILE_PROTOCOL& p = f->proto;
    p = EFI_FILE_PROTOCOL{};
    p.Revision = EFI_FILE_PROTOCOL_REVISION;
    p.Open = file_open;
    p.Close = file_close;
    p.Delete = file_delete;
    p.Read = file_read;
    return &p;
  }

  static fake_file* of(EFI_FILE_PROTOCOL* p) { return reinterpret_cast<fake_file*>(p); }
  static EFI_STATUS EFIAPI open_volume(EFI_FILE_IO_INTERFACE* self, EFI_FILE_PROTOCOL** root) {
    fake_fs* fs = reinterpret_cast<fake_fs*>(self);
    *root = fs->make(&fs->root);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out,
                                     CHAR16* name, UINT64, UINT64) {
    fake_file* f = of(self);
    std::string path = narrow(name);
    f->fs->opened.push_back(path);
    fake_node* node = f->node;
    size_t at = 0;
    while (node && at <= path.size()) {
      size_t end = path.find('\\', at);
      if (end == std::string::npos) end = path.size();
      std::string part = path.substr(at, end - at);
      if (!part.empty()) node = node->dir ? node->find(part) : nullptr;
      at = end + 1;
    }
    if (!node) return EFI_NOT_FOUND;
    if (node->unopenable) return EFI_ACCESS_DENIED;
    *out = f->fs->make(node);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL* self) {
    fake_file* f = of(self);
    if (!f->open) ADD_FAILURE() << "closed twice: " << f->node->name;
    f->open = false;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI file_delete(EFI_FILE_PROTOCOL* self) {
    fake_file* f = of(self);
    f->open = false;
    if (f->node->undeletable || !f->node->parent) return EFI_WARN_DELETE_FAILURE;
    f->fs->deleted.push_back(f->node->name);
    auto& siblings = f->node->parent->children;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
      if (it->get() == f->node) {
        siblings.erase(it);
        break;
      }
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
    fake_file* f = of(self);
    if (!f->node->dir) {
      UINTN n = std::min<UINTN>(*size, f->node->data.size());
      memcpy(buffer, f->node->data.data(), n);
      *size = n;
      return EFI_SUCCESS;
    }
    if (f->next >= f->node->children.size()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    const fake_node& c = *f->node->children[f->next];
    UINTN need = SIZE_OF_EFI_FILE_INFO + (c.name.size() + 1) * sizeof(CHAR16);
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::vector<UINT8> entry(need, 0);
    EFI_FILE_INFO* info = reinterpret_cast<EFI_FILE_INFO*>(entry.data());
    info->Size = need;
    info->FileSize = c.data.size();
    info->Attribute = c.dir ? EFI_FILE_DIRECTORY : 0;
    for (size_t i = 0; i < c.name.size(); i++) info->FileName[i] = CHAR16(c.name[i]);
    memcpy(buffer, entry.data(), need);
    *size = need;
    f->next++;
    return EFI_SUCCESS;
  }
};

// ---- the disk ----

// Partitions follow each other, so a read past one end would land in the next.
inline constexpr part_spec layout[] = {
    {2048, 2111, "boot", "8300"},       {2112, 2127, "tos", "8300"},
    {2128, 2143, "vbmeta", "8300"},     {2144, 2271, "system", "8300"},
    {2272, 2335, "vendor", "8300"},     {2336, 2399, "bootloader", "ef00"},
    {2400, 2407, "misc", "8300"},       {2408, 2409, "tiny", "8300"},
    {2410, 2417, "after", "8300"},      {2418, 2418 + 34816 - 1, "fw", "8300"},
};
inline constexpr UINT64 DISK_BLOCKS = 40000;

inline const part_spec& spec_of(const std::string& name) {
  for (const part_spec& p : layout)
    if (name == p.name) return p;
  ADD_FAILURE() << "no partition " << name;
  return layout[0];
}

std::vector<UINT8> sha1_of(const std::vector<UINT8>& data);
std::vector<UINT8> md5_of(const std::vector<UINT8>& data);
std::string hex(const std::vector<UINT8>& bytes);

class oem_env : public env_test {
 protected:
  // The disk's path: virtual media unless a test asks for another storage type.
  virtual std::vector<UINT8> disk_path() { return virtual_path(); }

  void SetUp() override {
    env_test::SetUp();
    flash_exit();
    hashes_exit();
    host = host_double{};
    // One message per read, each answer completed at once.
    behaviour = {10000000, true};
    forced_state = UNLOCKED;
    use_lock_record(&forced_ops);
    disk = new_disk("disk.img", DISK_BLOCKS);
    const std::vector<UINT8>& image = partitioned_image(file("sgdisk.img"));
    ASSERT_FALSE(image.empty());
    disk->write(0, image);
    disk_handle = add_disk(disk, disk_path());
  }
  void TearDown() override {
    use_lock_record(nullptr);
    flash_exit();
    hashes_exit();
    env_test::TearDown();
  }

  // The GPT area as sgdisk writes it, made once per program.
  static const std::vector<UINT8>& partitioned_image(const std::string& scratch) {
    static std::vector<UINT8> image;
    if (!image.empty()) return image;
    // The primary table and the backup at the end (the partitions are written per test).
    image = sgdisk_image(scratch, DISK_BLOCKS, BS, layout, 2048 * BS);
    return image;
  }

  UINT64 offset_of(const std::string& name) { return spec_of(name).first * BS; }
  UINT64 size_of(const std::string& name) {
    const part_spec& p = spec_of(name);
    return (p.last - p.first + 1) * BS;
  }
  void put(const std::string& name, UINT64 at, const std::vector<UINT8>& bytes) {
    disk->write(offset_of(name) + at, bytes);
  }
  std::vector<UINT8> bytes_of(const std::string& name, UINT64 length = 0) {
    return disk->read(offset_of(name), length ? length : size_of(name));
  }

  // Installs fs as the ESP: a handle of the "bootloader" partition with its own Block I/O
  // (a logical partition, so the table is not looked for there) and the file system.
  void install_esp(fake_fs* fs) {
    const part_spec& p = spec_of("bootloader");
    esp_media = *disk->b.bio.Media;
    esp_media.LogicalPartition = TRUE;
    esp_media.LastBlock = p.last - p.first;
    esp_bio = disk->b.bio;
    esp_bio.Media = &esp_media;
    std::vector<UINT8> path = disk_path();
    path.resize(path.size() - 4);  // without the end node
    std::vector<UINT8> hd = path_builder().harddrive(6, p.first, p.last - p.first + 1).end();
    path.insert(path.end(), hd.begin(), hd.end());
    esp_path = path;
    EFI_HANDLE handle = nullptr;
    install(&handle, DevicePathProtocol, esp_path.data());
    install(&handle, BlockIoProtocol, &esp_bio);
    install(&handle, FileSystemProtocol, &fs->proto);
  }

  run_result serve(const std::vector<std::string>& messages) {
    host = host_double{};
    queue_messages(messages);
    run_result r;
    android_boot* boot = nullptr;
    void* efiimage = nullptr;
    UINTN size = 0;
    r.status = fastboot_start(&boot, &efiimage, &size, &r.target);
    for (const std::string& w : host.written) r.answers.push_back(text_of(w));
    return r;
  }

  // The answers to one command in a run ended by "reboot" (whose "OKAY" is left out).
  std::vector<std::string> answers_to(const std::string& command) {
    run_result r = serve({command, "reboot"});
    EXPECT_EQ(r.status, EFI_SUCCESS) << command;
    if (host.messages.empty() && !r.answers.empty()) r.answers.pop_back();
    return r.answers;
  }

  std::string log_now() {
    log_flush_to_var(FALSE);
    return saved_log();
  }
  bool logged(const std::string& text) { return log_now().find(text) != std::string::npos; }

  disk_double* disk = nullptr;
  EFI_HANDLE disk_handle = nullptr;
  EFI_BLOCK_IO_MEDIA esp_media{};
  EFI_BLOCK_IO esp_bio{};
  std::vector<UINT8> esp_path;
};

}  // namespace oem_test
