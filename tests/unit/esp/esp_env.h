// Test environment of the ESP-file and boot-loader-update tests: a disk partitioned by
// sgdisk with the boot-loader partition and its spare, partition handles as the firmware's
// partition driver installs them (a hard-drive media node each), in-memory file systems
// on them and the LoadImage double.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fastboot/flash.h"
#include "libvantorel/slot.h"
#include "libvantorel/uefi_utils.h"
#include "unit/common/esp_double.h"
#include "unit/common/fastboot_double.h"

namespace esp_test {

using namespace storage_test;
using namespace fs_double;
using fastboot_double::part_spec;

constexpr UINT64 BLOCK = 512;
constexpr UINT64 DISK_BLOCKS = 16384;  // 8 MiB

// The two boot-loader partitions are ESP-typed, as on the device; "misc" sits between
// them so that a write past either end lands in another partition.
inline const std::vector<part_spec>& default_layout() {
  static const std::vector<part_spec> layout = {
      {2048, 4095, "bootloader", "ef00"},
      {4096, 4127, "misc", "8300"},
      {4128, 6175, "bootloader2", "ef00"},
      {6176, 8191, "system", "8300"},
  };
  return layout;
}

inline std::vector<UINT8> ascii_bytes(const std::string& s) {
  return std::vector<UINT8>(s.begin(), s.end());
}
inline std::vector<UINT8> wide(const std::string& s, bool nul = true) {
  std::vector<UINT8> out;
  for (char c : s) {
    out.push_back(UINT8(c));
    out.push_back(0);
  }
  if (nul) out.insert(out.end(), {0, 0});
  return out;
}
inline const CHAR16* c16(const char16_t* s) { return reinterpret_cast<const CHAR16*>(s); }

class esp_fixture : public esp_env {
 protected:
  virtual std::vector<part_spec> layout() { return default_layout(); }

  void SetUp() override {
    esp_env::SetUp();
    flash_exit();
    disk = new_disk("disk.img", DISK_BLOCKS);
    const std::vector<UINT8>& tables = partitioned(layout());
    ASSERT_FALSE(tables.empty());
    disk->write(0, std::vector<UINT8>(tables.begin(), tables.begin() + 34 * BLOCK));
    disk->write((DISK_BLOCKS - 33) * BLOCK,
                std::vector<UINT8>(tables.begin() + 34 * BLOCK, tables.end()));
    disk_handle = add_disk(disk, virtual_path());
  }
  void TearDown() override {
    flash_exit();
    esp_env::TearDown();
  }

  // The primary and alternate tables sgdisk writes for a layout, made once per layout
  // (sgdisk takes its time).
  const std::vector<UINT8>& partitioned(const std::vector<part_spec>& parts) {
    static std::map<std::string, std::vector<UINT8>> made;
    std::string key;
    for (const part_spec& p : parts)
      key += std::to_string(p.first) + ":" + std::to_string(p.last) + ":" + p.name + ":" + p.type +
             ";";
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    disk_double scratch(file("scratch.img"), DISK_BLOCKS, BLOCK);
    std::string out = fastboot_double::sgdisk_partition("-o -a 1", parts, scratch.path);
    std::vector<UINT8>& tables = made[key];
    if (out.find("operation has completed successfully") == std::string::npos) {
      ADD_FAILURE() << out;
      made.erase(key);
      static const std::vector<UINT8> none;
      return none;
    }
    tables = scratch.read(0, 34 * BLOCK);
    std::vector<UINT8> alternate = scratch.read((DISK_BLOCKS - 33) * BLOCK, 33 * BLOCK);
    tables.insert(tables.end(), alternate.begin(), alternate.end());
    return tables;
  }

  const part_spec& spec(const std::string& name) {
    for (const part_spec& p : specs_)
      if (name == p.name) return p;
    specs_ = layout();
    for (const part_spec& p : specs_)
      if (name == p.name) return p;
    ADD_FAILURE() << "no partition " << name;
    return specs_[0];
  }
  // The partition's handle with a file system (null: none), numbered as sgdisk numbers it.
  partition_handle* add_part(const std::string& name, file_system* fs) {
    std::vector<part_spec> l = layout();
    for (size_t i = 0; i < l.size(); i++)
      if (name == l[i].name)
        return add_partition(disk, virtual_path(), UINT32(i + 1), l[i].first, l[i].last, fs);
    ADD_FAILURE() << "no partition " << name;
    return nullptr;
  }
  std::string log_now() {
    log_flush_to_var(FALSE);
    return saved_log();
  }
  bool logged(const std::string& text) { return log_now().find(text) != std::string::npos; }

  disk_double* disk = nullptr;
  EFI_HANDLE disk_handle = nullptr;
  std::vector<part_spec> specs_;
};

// The expected device path of a file on a partition: the partition's nodes, a file node,
// the end node.
inline std::vector<UINT8> file_path_of(const partition_handle* p, const std::string& file) {
  std::vector<UINT8> out(p->path.begin(), p->path.end() - 4);
  std::vector<UINT8> name = wide(file);
  UINT16 length = UINT16(4 + name.size());
  out.insert(out.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, UINT8(length), UINT8(length >> 8)});
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), {0x7F, 0xFF, 4, 0});
  return out;
}

}  // namespace esp_test
