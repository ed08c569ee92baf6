// Shared set-up for the slot-verification tests: a disk file partitioned by sgdisk and
// served by the machine's virtio-blk device through tessaro's virtual-media driver; the
// real partition operations of the verification table, with the key check, the rollback
// indexes and the device state answered by the test; fixtures made by vbmeta_tool.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "avb/lib/avb_slot_verify.h"
#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/uefi_avb_ops.h"
#include "machine/bus.h"
#include "machine/devices/virtio_blk.h"
#include "tessaro/drivers/drivers.h"
#include "tessaro/drivers/virtual_media/virtual_media.h"
#include "unit/slots/slots_env.h"

namespace avb_verify_test {

using bytes = std::vector<uint8_t>;
using slots_test::MIB;
using slots_test::SECTOR;

inline std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

inline bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_all(const std::string& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

// The development keys of these tests (tests/unit/avb_verify/keys).
inline std::string key_path(const std::string& name) {
  return std::string(VANTOREL_SOURCE_DIR) + "/tests/unit/avb_verify/keys/" + name + ".pem";
}

inline std::string tool_path() {
  return std::string(VANTOREL_BINARY_DIR) + "/tools/vbmeta_tool/vbmeta_tool";
}

// Runs vbmeta_tool with the given arguments; the test fails when the tool does.
inline void tool(const std::vector<std::string>& args) {
  std::string command = shell_quoted(tool_path());
  for (const std::string& a : args) command += " " + shell_quoted(a);
  std::string out = storage_test::run(command + " 2>&1; echo \"exit=$?\"");
  EXPECT_NE(out.find("exit=0"), std::string::npos) << command << "\n" << out;
}

// One partition of the test disk: label, size in bytes (a multiple of 512) and unique GUID.
struct part {
  std::string label;
  UINT64 size;
  std::string guid;
};

// What the operations answer that the disk does not hold.
struct platform {
  bytes trusted_key;         // the one key the key check trusts
  uint64_t stored[32] = {};  // stored rollback indexes
  bool unlocked = false;
  AvbIOResult key_check_result = IO_OK;
  AvbIOResult rollback_result = IO_OK;
};

inline platform* current_platform = nullptr;

inline AvbIOResult check_key(AvbOps*, const uint8_t* key, size_t key_length, const uint8_t*, size_t,
                             bool* trusted) {
  *trusted = false;
  if (current_platform->key_check_result != IO_OK) return current_platform->key_check_result;
  const bytes& k = current_platform->trusted_key;
  *trusted = key_length == k.size() && std::equal(k.begin(), k.end(), key);
  return IO_OK;
}
inline AvbIOResult read_rollback(AvbOps*, size_t location, uint64_t* value) {
  if (current_platform->rollback_result != IO_OK) return current_platform->rollback_result;
  *value = location < 32 ? current_platform->stored[location] : 0;
  return IO_OK;
}
inline AvbIOResult read_unlocked(AvbOps*, bool* unlocked) {
  *unlocked = current_platform->unlocked;
  return IO_OK;
}

class verify_env : public slots_test::slots_env {
 protected:
  void SetUp() override {
    slots_env::SetUp();
    current_platform = &platform_;
  }
  void TearDown() override {
    slot_data_free(data_);
    data_ = nullptr;
    stop_disk();
    current_platform = nullptr;
    slots_env::TearDown();
  }

  // A disk of size bytes with the given partitions, in order from sector 2048, served by
  // the virtio driver. Partition n starts at partition_offset(n).
  void make_disk(const std::vector<part>& parts, UINT64 size = 64 * MIB) {
    parts_ = parts;
    std::string args = "-o -a 1";
    for (size_t i = 0; i < parts.size(); i++) {
      std::string n = std::to_string(i + 1);
      UINT64 first = partition_offset(i) / SECTOR;
      args += " -n " + n + ":" + std::to_string(first) + ":" +
              std::to_string(first + parts[i].size / SECTOR - 1) + " -c " + n + ":" +
              parts[i].label + " -u " + n + ":" + parts[i].guid;
    }
    const slots_test::gpt_copy& table = slots_test::table_made_by_sgdisk(args, size);
    disk_path_ = file("virtio-disk.img");
    int fd = ::open(disk_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
    ASSERT_EQ(::pwrite(fd, table.head.data(), table.head.size(), 0), ssize_t(table.head.size()));
    ASSERT_EQ(::pwrite(fd, table.tail.data(), table.tail.size(), off_t(size - table.tail.size())),
              ssize_t(table.tail.size()));
    ::close(fd);

    machine::bus_reset();
    disk_fd_ = ::open(disk_path_.c_str(), O_RDWR);
    ASSERT_GE(disk_fd_, 0);
    machine::virtio_blk::settings s;
    s.fd = disk_fd_;
    s.size = size;
    s.block_size = 512;
    s.id = "avb-verify";
    device_ = std::make_unique<machine::virtio_blk>(s);
    ASSERT_TRUE(device_->attach(machine::VIRTIO_BLK_PCI_DEVICE, machine::VIRTIO_BLK_PCI_FUNCTION));
    tessaro::boot_storage_get()->disk_bus = machine::VIRTIO_BLK_DISK_BUS;
    ASSERT_EQ(tessaro::storage_virtual_media_init(ST), EFI_SUCCESS);
    media_started_ = true;
    gpt_forget_disk();

    AvbOps* real = uefi_avb_ops_create();
    ASSERT_NE(real, nullptr);
    ops_ = *real;
    FreePool(real);
    ops_.context = &ops_;
    ops_.check_vbmeta_public_key = check_key;
    ops_.read_rollback_index = read_rollback;
    ops_.read_is_unlocked = read_unlocked;
  }

  void stop_disk() {
    if (media_started_) EXPECT_EQ(tessaro::storage_virtual_media_exit(ST), EFI_SUCCESS);
    media_started_ = false;
    gpt_forget_disk();
    device_.reset();
    machine::bus_reset();
    if (disk_fd_ >= 0) ::close(disk_fd_);
    disk_fd_ = -1;
  }

  // Byte offset of partition index i (0-based) of make_disk: 1 MiB, then each after the
  // one before.
  UINT64 partition_offset(size_t i) const {
    UINT64 at = MIB;
    for (size_t k = 0; k < i; k++) at += parts_[k].size;
    return at;
  }
  size_t index_of(const std::string& label) const {
    for (size_t i = 0; i < parts_.size(); i++)
      if (parts_[i].label == label) return i;
    ADD_FAILURE() << "no partition " << label;
    return 0;
  }
  UINT64 partition_size(const std::string& label) const { return parts_[index_of(label)].size; }

  // Writes data at offset of the partition with that label (straight into the file).
  void put(const std::string& label, const bytes& data, UINT64 offset = 0) {
    UINT64 at = partition_offset(index_of(label)) + offset;
    ASSERT_EQ(::pwrite(disk_fd_, data.data(), data.size(), off_t(at)), ssize_t(data.size()));
  }
  bytes get(const std::string& label, UINT64 offset, size_t size) {
    bytes out(size);
    UINT64 at = partition_offset(index_of(label)) + offset;
    EXPECT_EQ(::pread(disk_fd_, out.data(), size, off_t(at)), ssize_t(size));
    return out;
  }

  // A file in the test's folder holding data.
  std::string file_with(const std::string& name, const bytes& data) {
    std::string path = file(name);
    write_all(path, data);
    return path;
  }
  // The public-key blob of a key of keys/.
  bytes public_key(const std::string& key) {
    std::string out = file(key + ".bin");
    tool({"public-key", "--key", key_path(key), "--output", out});
    return read_all(out);
  }
  // A vbmeta image made by vbmeta_tool make-vbmeta with args (the output is added).
  bytes vbmeta(const std::string& name, std::vector<std::string> args) {
    std::string out = file(name + ".vbmeta");
    args.insert(args.begin(), {"make-vbmeta", "--output", out});
    tool(args);
    return read_all(out);
  }
  // content with vbmeta appended and a footer at the end of a partition of size bytes.
  bytes with_footer(const std::string& name, const bytes& content, const bytes& vbmeta_image,
                    UINT64 size) {
    std::string image = file_with(name + ".img", content);
    std::string meta = file_with(name + ".footer-vbmeta", vbmeta_image);
    tool({"add-footer", "--image", image, "--vbmeta", meta, "--partition-size",
          std::to_string(size)});
    return read_all(image);
  }

  AvbSlotVerifyResult verify(const std::vector<const char*>& requested, const char* suffix,
                             AvbSlotVerifyFlags flags = AVB_SLOT_VERIFY_FLAGS_NONE,
                             AvbVerityErrorMode mode = VERITY_RESTART) {
    std::vector<const char*> list = requested;
    list.push_back(nullptr);
    slot_data_free(data_);
    data_ = nullptr;
    return avb_slot_verify(&ops_, list.data(), suffix, flags, mode, &data_);
  }

  static bytes pattern(size_t size, unsigned seed) {
    bytes out(size);
    for (size_t i = 0; i < size; i++) out[i] = uint8_t((i * 131 + (i >> 8) * 7 + seed) & 0xFF);
    return out;
  }

  platform platform_;
  AvbOps ops_{};
  AvbSlotData* data_ = nullptr;
  std::vector<part> parts_;
  std::string disk_path_;
  int disk_fd_ = -1;
  std::unique_ptr<machine::virtio_blk> device_;
  bool media_started_ = false;
};

}  // namespace avb_verify_test
