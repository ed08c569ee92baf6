// Shared set-up for the virtio tests: temporary disk files, the machine's virtio-blk
// device on the PCI bus, and the layer's virtual-media driver started against it. Part of
// the test-support library: the code is in tests/unit/common/virtio_env.cpp.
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

#include "machine/bus.h"
#include "machine/devices/virtio_blk.h"
#include "machine/runtime/boot_end.h"
#include "tessaro/core.h"
#include "tessaro/drivers/drivers.h"
#include "tessaro/drivers/virtual_media/virtual_media.h"
#include "tessaro/media.h"
#include "tessaro/tessaro.h"
#include "unit/common/tessaro_env.h"

namespace virtio_test {

using test_common::console_capture;
using test_common::fresh_system_table;

// A temporary directory removed with its files at the end of the test.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The byte at offset of a disk filled by fill_pattern.
inline uint8_t pattern_byte(uint64_t offset) {
  return static_cast<uint8_t>((offset * 131 + (offset >> 9) * 7 + 1) & 0xFF);
}

// A disk file of size bytes whose every byte is pattern_byte(offset).
void fill_pattern(const std::string& path, uint64_t size);

std::vector<uint8_t> read_file(const std::string& path, uint64_t offset, size_t size);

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
              const std::function<void(machine::virtio_blk::settings&)>& adjust = {});
  ~disk_device();
  machine::virtio_blk& device() { return *device_; }

 private:
  int fd_ = -1;
  std::unique_ptr<machine::virtio_blk> device_;
};

// The layer's virtual-media driver started on a disk device; Block I/O and Disk I/O of
// the registered medium.
class media_env {
 public:
  explicit media_env(uint32_t disk_bus = machine::VIRTIO_BLK_DISK_BUS);
  ~media_env();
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
