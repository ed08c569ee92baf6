// The machine's side of the RPMB: its factory and file, and the device key that the
// host-firmware model puts into the device-security-information block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "machine/devices/devices.h"
#include "machine/firmware/device_key.h"
#include "machine/firmware/host_firmware.h"
#include "machine/runtime/memory.h"
#include "rpmb_env.h"

namespace rpmb_test {
namespace {

// Checks the machine's RPMB from the host's side, without a guest driver: what a config creates,
// which magic and permissions the backing files get, and where the key ends up in machine memory.
// Each test compares what a machine function reports with the bytes and mode bits found in its own
// temporary directory. The bus, the device instance and the machine's memory are shared state, so
// the tests that use them set them up first, and the factory test also clears them at the end.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The fchmod is needed because open() applies the umask and ignores its mode for a file that
// already exists. The ASSERTs leave this helper only, so a caller runs on after a failure here.
void write_file(const std::string& path, const std::vector<uint8_t>& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

TEST(machine_rpmb, factory_follows_the_rpmb_setting) {
  temp_dir dir;
  machine::bus_reset();
  machine::config c;
  c.rpmb_path = dir.file("r.bin");
  c.rpmb = false;
  // Switching the RPMB off is a valid set-up and not an error: the factory returns true and the
  // null instance shows that nothing was made.
  ASSERT_TRUE(machine::virtio_rpmb_create(c));
  EXPECT_EQ(machine::virtio_rpmb_instance(), nullptr);
  EXPECT_NE(::access(c.rpmb_path.c_str(), F_OK), 0);  // no file either

  c.rpmb = true;
  ASSERT_TRUE(machine::virtio_rpmb_create(c));
  ASSERT_NE(machine::virtio_rpmb_instance(), nullptr);
  uint8_t device = 0, function = 0;
  EXPECT_TRUE(machine::pci_find(tessaro::VIRTIO_RPMB_VENDOR_ID, tessaro::VIRTIO_RPMB_DEVICE_ID, 0,
                                &device, &function));
  EXPECT_EQ(device, machine::VIRTIO_RPMB_PCI_DEVICE);
  EXPECT_EQ(mode_of(c.rpmb_path), 0600u);
  std::vector<uint8_t> header = virtio_test::read_file(c.rpmb_path, 0, 24);
  EXPECT_EQ(std::string(header.begin(), header.begin() + 8), "VTRPMB01");
  // The instance outlives the local config, so it is destroyed before the bus is cleared.
  machine::virtio_rpmb_destroy();
  machine::bus_reset();
}

TEST(machine_rpmb, files_that_are_no_rpmb_are_refused) {
  temp_dir dir;
  struct bad_file {
    const char* name;
    std::vector<uint8_t> content;
  };
  // A header page with the right magic and a count of 16384 blocks, but without the 16384 * 256
  // bytes (4 MiB) of data that must follow it.
  std::vector<uint8_t> truncated(4096, 0);
  std::memcpy(truncated.data(), "VTRPMB01", 8);
  uint32_t blocks = 16384;
  std::memcpy(&truncated[8], &blocks, 4);
  const bad_file cases[] = {
      {"empty", {}},
      {"garbage", std::vector<uint8_t>(8192, 0x5A)},
      {"blocks missing", truncated},
  };
  for (const bad_file& b : cases) {
    SCOPED_TRACE(b.name);
    std::string path = dir.file(b.name);
    write_file(path, b.content, 0600);
    machine::rpmb_store store;
    std::string error;
    EXPECT_FALSE(store.open(path, machine::rpmb_store::DEFAULT_BLOCKS, &error));
    EXPECT_NE(error.find("vantorel-vm: virtio-rpmb: "), std::string::npos) << error;
    EXPECT_EQ(virtio_test::read_file(path, 0, b.content.size()), b.content);  // left alone
  }
}

TEST(machine_rpmb, device_key_is_created_once_and_kept_private) {
  temp_dir dir;
  std::string path = dir.file("r.bin.key");
  uint8_t first[32] = {}, again[32] = {};
  std::string error;
  ASSERT_TRUE(machine::device_key_load(path, first, &error)) << error;
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(virtio_test::read_file(path, 0, 32), std::vector<uint8_t>(first, first + 32));
  // The second load has to read the file back; drawing a fresh key would make every MAC made under
  // the first one fail.
  ASSERT_TRUE(machine::device_key_load(path, again, &error)) << error;
  EXPECT_EQ(0, std::memcmp(first, again, 32));

  // A different device gets a different key.
  uint8_t other[32] = {};
  ASSERT_TRUE(machine::device_key_load(dir.file("other.key"), other, &error)) << error;
  EXPECT_NE(0, std::memcmp(first, other, 32));

  // An open key file is restricted; a file of the wrong size is refused.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(machine::device_key_load(path, again, &error)) << error;
  EXPECT_EQ(mode_of(path), 0600u);
  write_file(dir.file("short.key"), std::vector<uint8_t>(31, 1), 0600);
  EXPECT_FALSE(machine::device_key_load(dir.file("short.key"), again, &error));
  EXPECT_NE(error.find("32-byte key"), std::string::npos) << error;
}

TEST(machine_rpmb, security_block_carries_the_device_key_as_candidate_zero) {
  // The block is read below through its machine address used as a plain pointer, so that memory
  // must be mapped before the block is placed.
  machine::memory_setup();
  temp_dir dir;
  machine::config c;
  c.rpmb_path = dir.file("r.bin");
  ASSERT_TRUE(machine::place_device_security_info(c));
  const uint8_t* block = reinterpret_cast<const uint8_t*>(uintptr_t(machine::DEV_SEC_INFO_ADDRESS));
  uint32_t size = 0;
  std::memcpy(&size, block, 4);
  EXPECT_EQ(size, 1816u);
  // The config names just the RPMB file; the key file's path is that name with ".key" added.
  std::vector<uint8_t> key = virtio_test::read_file(c.rpmb_path + ".key", 0, 32);
  EXPECT_EQ(std::vector<uint8_t>(block + 1384, block + 1384 + 32), key);
  EXPECT_EQ(std::vector<uint8_t>(block + 1448, block + 1448 + 32),
            std::vector<uint8_t>(32, 0));  // one key
  EXPECT_EQ(mode_of(c.rpmb_path + ".key"), 0600u);

  // A broken key file leaves the loader without the block.
  machine::config broken;
  broken.rpmb_path = dir.file("x.bin");
  // Three bytes instead of 32, so loading the key fails and the failure has to reach the caller.
  write_file(broken.rpmb_path + ".key", {1, 2, 3}, 0600);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(machine::place_device_security_info(broken));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("does not hold a 32-byte key"),
            std::string::npos);
}

}  // namespace
}  // namespace rpmb_test
