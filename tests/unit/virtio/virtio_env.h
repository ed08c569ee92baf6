// Shared set-up for the virtio tests: temporary disk files, the machine's virtio-blk
// device on the PCI bus, and the layer's virtual-media driver started against it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "unit/common/tessaro_env.h"
#include "machine/bus.h"
#include "machine/devices/virtio_blk.h"
#include "machine/runtime/boot_end.h"
#include "tessaro/core.h"
#include "tessaro/drivers/drivers.h"
#include "tessaro/drivers/virtual_media/virtual_media.h"
#include "tessaro/media.h"
#include "tessaro/tessaro.h"

namespace virtio_test {

using test_common::console_capture;
using test_common::fresh_system_table;

// A temporary directory removed with its files at the end of the test.
class temp_dir {
 public:
  temp_dir() {
    char name[] = "/tmp/vt-virtio-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~temp_dir() {
    std::string command = "rm -rf '" + path_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The byte at offset of a disk filled by fill_pattern.
inline uint8_t pattern_byte(uint64_t offset) {
  return static_cast<uint8_t>((offset * 131 + (offset >> 9) * 7 + 1) & 0xFF);
}

// A disk file of size bytes whose every byte is pattern_byte(offset).
inline void fill_pattern(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t at = 0; at < size; at += chunk.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
    for (size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(at + i);
    ASSERT_EQ(::pwrite(fd, chunk.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  }
  ::close(fd);
}

inline std::vector<uint8_t> read_file(const std::string& path, uint64_t offset, size_t size) {
  std::vector<uint8_t> data(size);
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, data.data(), size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
  ::close(fd);
  return data;
}

// Bytes the file system has allocated to a file (what du counts).
inline uint64_t allocated_bytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// The machine's virtio-blk device over a disk file, on the PCI bus.
class disk_device {
 public:
  // adjust (optional) changes the device's settings before it is made.
  disk_device(const std::string& path, uint32_t block_size, bool read_only,
              const std::function<void(machine::virtio_blk::settings&)>& adjust = {}) {
    machine::bus_reset();
    fd_ = ::open(path.c_str(), read_only ? O_RDONLY : O_RDWR);
    EXPECT_GE(fd_, 0) << path;
    machine::virtio_blk::settings s;
    s.fd = fd_;
    s.size = static_cast<uint64_t>(::lseek(fd_, 0, SEEK_END));
    s.block_size = block_size;
    s.read_only = read_only;
    s.id = "test-disk";
    if (adjust) adjust(s);
    device_ = std::make_unique<machine::virtio_blk>(s);
    EXPECT_TRUE(device_->attach(machine::virtio_blk_pci_device, machine::virtio_blk_pci_function));
    EXPECT_NE(device_->io_base(), 0);
  }
  ~disk_device() {
    device_.reset();
    machine::bus_reset();
    ::close(fd_);
  }
  machine::virtio_blk& device() { return *device_; }

 private:
  int fd_ = -1;
  std::unique_ptr<machine::virtio_blk> device_;
};

// The layer's virtual-media driver started on a disk device; Block I/O and Disk I/O of
// the registered medium.
class media_env {
 public:
  explicit media_env(uint32_t disk_bus = machine::virtio_blk_disk_bus) {
    st_ = fresh_system_table();
    tessaro::boot_storage_get()->type = 0;
    tessaro::boot_storage_get()->disk_bus = disk_bus;
    status_ = tessaro::storage_virtual_media_init(st_);
    if (EFI_ERROR(status_)) return;
    EFI_HANDLE handle = tessaro::virtual_media_handle();
    EFI_GUID block_guid = EFI_BLOCK_IO_PROTOCOL_GUID;
    EFI_GUID disk_guid = EFI_DISK_IO_PROTOCOL_GUID;
    EXPECT_EQ(st_->BootServices->HandleProtocol(handle, &block_guid, reinterpret_cast<void**>(&block_io_)),
              EFI_SUCCESS);
    EXPECT_EQ(st_->BootServices->HandleProtocol(handle, &disk_guid, reinterpret_cast<void**>(&disk_io_)),
              EFI_SUCCESS);
  }
  ~media_env() {
    if (!EFI_ERROR(status_)) EXPECT_EQ(tessaro::storage_virtual_media_exit(st_), EFI_SUCCESS);
  }
  EFI_STATUS status() const { return status_; }
  EFI_SYSTEM_TABLE* st() { return st_; }
  EFI_BLOCK_IO_PROTOCOL* block_io() { return block_io_; }
  EFI_DISK_IO_PROTOCOL* disk_io() { return disk_io_; }
  UINT32 media_id() { return block_io_->Media->MediaId; }

 private:
  EFI_SYSTEM_TABLE* st_ = nullptr;
  EFI_STATUS status_ = EFI_NOT_STARTED;
  EFI_BLOCK_IO_PROTOCOL* block_io_ = nullptr;
  EFI_DISK_IO_PROTOCOL* disk_io_ = nullptr;
};

}  // namespace virtio_test
