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
#include "fastboot/flash.h"
#include "fastboot/hashes.h"
#include "fastboot/transport/transport.h"
#include "libvantorel/security.h"
#include "unit/common/esp_double.h"
#include "unit/common/fastboot_double.h"
#include "unit/seams/lock_record.h"
#include "unit/storage/storage_env.h"

namespace oem_test {

using namespace storage_test;
using namespace fastboot_double;

constexpr UINT64 BS = 512;

// ---- an in-memory file system ----

using fake_node = fs_double::fs_node;
using fake_fs = fs_double::file_system;
using fs_double::narrow;

// ---- the disk ----

// Partitions follow each other, so a read past one end would land in the next.
inline constexpr part_spec LAYOUT[] = {
    {2048, 2111, "boot", "8300"},   {2112, 2127, "tos", "8300"},
    {2128, 2143, "vbmeta", "8300"}, {2144, 2271, "system", "8300"},
    {2272, 2335, "vendor", "8300"}, {2336, 2399, "bootloader", "ef00"},
    {2400, 2407, "misc", "8300"},   {2408, 2409, "tiny", "8300"},
    {2410, 2417, "after", "8300"},  {2418, 2418 + 34816 - 1, "fw", "8300"},
};
inline constexpr UINT64 DISK_BLOCKS = 40000;

inline const part_spec& spec_of(const std::string& name) {
  for (const part_spec& p : LAYOUT)
    if (name == p.name) return p;
  ADD_FAILURE() << "no partition " << name;
  return LAYOUT[0];
}

std::vector<UINT8> sha1_of(const std::vector<UINT8>& data);
std::vector<UINT8> md5_of(const std::vector<UINT8>& data);
std::string hex(const std::vector<UINT8>& bytes);

class oem_env : public fs_double::esp_env {
 protected:
  // The disk's path: virtual media unless a test asks for another storage type.
  virtual std::vector<UINT8> disk_path() { return virtual_path(); }

  void SetUp() override {
    esp_env::SetUp();
    flash_exit();
    hashes_exit();
    host = host_double{};
    // One message per read, each answer completed at once.
    behaviour = {10000000, true};
    forced_state = UNLOCKED;
    use_lock_record(&FORCED_OPS);
    disk = new_disk("disk.img", DISK_BLOCKS);
    const std::vector<UINT8>& image = partitioned_image();
    ASSERT_FALSE(image.empty());
    disk->write(0, image);
    disk_handle = add_disk(disk, disk_path());
  }
  void TearDown() override {
    use_lock_record(nullptr);
    flash_exit();
    hashes_exit();
    esp_env::TearDown();
  }

  // The GPT area as sgdisk writes it, made once per program.
  static const std::vector<UINT8>& partitioned_image() {
    static std::vector<UINT8> image;
    if (!image.empty()) return image;
    // The primary table and the backup at the end (the partitions are written per test).
    image = sgdisk_image(DISK_BLOCKS, BS, LAYOUT, 2048 * BS);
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
  // and the file system.
  void install_esp(fake_fs* fs) {
    const part_spec& p = spec_of("bootloader");
    add_partition(disk, disk_path(), 6, p.first, p.last, fs);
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
};

}  // namespace oem_test
