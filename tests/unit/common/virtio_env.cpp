// The virtio tests' set-up of virtio/virtio_env.h.
#include "unit/virtio/virtio_env.h"

namespace virtio_test {

// Builds the throwaway directories, patterned disk files, virtio block devices and firmware
// environment that the virtio tests run on, each released again by its destructor. A test
// typically fills a file, attaches it through disk_device, which clears the bus first, and then
// brings up media_env to reach Block I/O and Disk I/O on the virtual medium.
temp_dir::temp_dir() {
  char name[] = "/tmp/vt-virtio-XXXXXX";
  path_ = mkdtemp(name);
}

temp_dir::~temp_dir() {
  std::string command = "rm -rf '" + path_ + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

void fill_pattern(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t at = 0; at < size; at += chunk.size()) {
    // The last chunk is cut to what remains: a size of 1.5 MiB gives one write of 1048576 bytes
    // and one of 524288.
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
    for (size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(at + i);
    ASSERT_EQ(::pwrite(fd, chunk.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  }
  ::close(fd);
}

std::vector<uint8_t> read_file(const std::string& path, uint64_t offset, size_t size) {
  std::vector<uint8_t> data(size);
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, data.data(), size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
  ::close(fd);
  return data;
}

disk_device::disk_device(const std::string& path, uint32_t block_size, bool read_only,
                         const std::function<void(machine::virtio_blk::settings&)>& adjust) {
  machine::bus_reset();
  fd_ = ::open(path.c_str(), read_only ? O_RDONLY : O_RDWR);
  EXPECT_GE(fd_, 0) << path;
  machine::virtio_blk::settings s;
  s.fd = fd_;
  s.size = static_cast<uint64_t>(::lseek(fd_, 0, SEEK_END));
  s.block_size = block_size;
  s.read_only = read_only;
  s.id = "test-disk";
  // Runs after the defaults are filled in, so a test can override any of them before the device is
  // built.
  if (adjust) adjust(s);
  device_ = std::make_unique<machine::virtio_blk>(s);
  EXPECT_TRUE(device_->attach(machine::VIRTIO_BLK_PCI_DEVICE, machine::VIRTIO_BLK_PCI_FUNCTION));
  EXPECT_NE(device_->io_base(), 0);
}

disk_device::~disk_device() {
  // The device works on fd_, so it goes before the descriptor is closed.
  device_.reset();
  machine::bus_reset();
  ::close(fd_);
}

media_env::media_env(uint32_t disk_bus) {
  st_ = fresh_system_table();
  tessaro::boot_storage_get()->type = 0;
  tessaro::boot_storage_get()->disk_bus = disk_bus;
  status_ = tessaro::storage_virtual_media_init(st_);
  // On failure the two protocol pointers are not fetched, and the destructor skips the exit call.
  if (EFI_ERROR(status_)) return;
  EFI_HANDLE handle = tessaro::virtual_media_handle();
  EFI_GUID block_guid = EFI_BLOCK_IO_PROTOCOL_GUID;
  EFI_GUID disk_guid = EFI_DISK_IO_PROTOCOL_GUID;
  EXPECT_EQ(
      st_->BootServices->HandleProtocol(handle, &block_guid, reinterpret_cast<void**>(&block_io_)),
      EFI_SUCCESS);
  EXPECT_EQ(
      st_->BootServices->HandleProtocol(handle, &disk_guid, reinterpret_cast<void**>(&disk_io_)),
      EFI_SUCCESS);
}

media_env::~media_env() {
  if (!EFI_ERROR(status_)) EXPECT_EQ(tessaro::storage_virtual_media_exit(st_), EFI_SUCCESS);
}

}  // namespace virtio_test
