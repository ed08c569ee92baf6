// Erasing through the virtual-media driver: Erase Block over the device's write-zeroes
// requests, split by the limits the device announces, and no Erase Block at all on a
// device without them. Checked against the disk file: what reads back, which bytes
// changed and how much space the file still takes.
#include "machine/config.h"
#include "runtime/runtime.h"
#include "tessaro/drivers/virtual_media/VirtioBlk.h"
#include "virtio_env.h"

namespace virtio_test {
namespace {

using machine::virtio_blk;

constexpr uint64_t DISK_SIZE = 8 << 20;

struct device_kind {
  uint32_t block_size = 512;
  bool discard = true;
  uint32_t max_sectors = 1u << 22;
  uint32_t max_segments = 8;
  bool read_only = false;
};

class zeroing : public testing::Test {
 protected:
  void start(const device_kind& kind) {
    env_.reset();
    disk_.reset();
    fill_pattern(path_, DISK_SIZE);
    disk_ = std::make_unique<disk_device>(path_, kind.block_size, kind.read_only,
                                          [&](virtio_blk::settings& s) {
                                            s.discard = kind.discard;
                                            s.max_zero_sectors = kind.max_sectors;
                                            s.max_zero_segments = kind.max_segments;
                                          });
    env_ = std::make_unique<media_env>();
    ASSERT_EQ(env_->status(), EFI_SUCCESS);
  }
  void TearDown() override {
    machine::set_config(saved_);
    env_.reset();
    disk_.reset();
  }
  EFI_ERASE_BLOCK_PROTOCOL* erase_block() {
    EFI_GUID guid = EFI_ERASE_BLOCK_PROTOCOL_GUID;
    void* interface = nullptr;
    EFI_STATUS status = env_->st()->BootServices->HandleProtocol(tessaro::virtual_media_handle(),
                                                                 &guid, &interface);
    return EFI_ERROR(status) ? nullptr : static_cast<EFI_ERASE_BLOCK_PROTOCOL*>(interface);
  }
  // The file reads zeros over [first, last] bytes and the fill pattern elsewhere.
  void expect_zeros_only(uint64_t first, uint64_t end) {
    std::vector<uint8_t> disk = read_file(path_, 0, DISK_SIZE);
    for (uint64_t at = 0; at < DISK_SIZE; ++at)
      ASSERT_EQ(disk[at], at >= first && at < end ? 0 : pattern_byte(at)) << "byte " << at;
  }
  void use_faults(const std::string& list) {
    machine::config c = saved_;
    std::string error;
    ASSERT_TRUE(machine::parse_faults(list, &c.faults, &error)) << error;
    machine::set_config(c);
    machine::faults_start();
  }

  temp_dir dir_;
  std::string path_ = dir_.file("disk.img");
  std::unique_ptr<disk_device> disk_;
  std::unique_ptr<media_env> env_;
  machine::config saved_ = machine::current_config();
};

// Ranges split into segments of at most the device's sectors, at most its segments per
// request; the last request carries what is left.
struct split_case {
  const char* name;
  device_kind kind;
  EFI_LBA lba;
  uint64_t blocks;
  uint64_t requests;       // write-zeroes requests sent
  uint32_t last_segments;  // segments of the last one
};

TEST_F(zeroing, erase_block_zeros_its_range_in_as_few_requests_as_the_device_allows) {
  const split_case cases[] = {
      {"one segment", {}, 2048, 4096, 1, 1},
      {"one block", {}, 7, 1, 1, 1},
      {"segments of 64 sectors, 3 per request", {512, true, 64, 3}, 100, 64 * 7 + 5, 3, 2},
      {"a multiple of the request", {512, true, 64, 2}, 0, 64 * 4, 2, 2},
      // 4096-byte blocks: a segment limit of 100 sectors is used as 96 (12 whole blocks).
      {"4096-byte blocks", {4096, true, 100, 1}, 10, 25, 3, 1},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.kind);
    EFI_ERASE_BLOCK_PROTOCOL* erase = erase_block();
    ASSERT_NE(erase, nullptr);
    EXPECT_EQ(erase->EraseLengthGranularity, 1u);
    uint64_t allocated = allocated_bytes(path_);
    uint64_t requests = disk_->device().requests();
    uint64_t bytes = c.blocks * c.kind.block_size;
    ASSERT_EQ(erase->EraseBlocks(erase, env_->media_id(), c.lba, nullptr, bytes), EFI_SUCCESS);
    EXPECT_EQ(disk_->device().requests() - requests, c.requests);
    EXPECT_EQ(disk_->device().last_type(), virtio_blk::T_WRITE_ZEROES);
    EXPECT_EQ(disk_->device().last_segments(), c.last_segments);
    EXPECT_TRUE(disk_->device().violations().empty());
    expect_zeros_only(c.lba * c.kind.block_size, c.lba * c.kind.block_size + bytes);
    // The unmap flag let the device punch holes: each segment frees the file-system
    // blocks it covers whole (all but at most one 4 KiB block at either end).
    uint64_t per_segment = c.kind.max_sectors / (c.kind.block_size / 512) * c.kind.block_size;
    uint64_t segments = (bytes + per_segment - 1) / per_segment;
    if (bytes > 8192 * segments)
      EXPECT_LE(allocated_bytes(path_), allocated - (bytes - 8192 * segments));
    // And the zeros read back through Block I/O too.
    std::vector<uint8_t> in(bytes, 0xEE);
    ASSERT_EQ(
        env_->block_io()->ReadBlocks(env_->block_io(), env_->media_id(), c.lba, bytes, in.data()),
        EFI_SUCCESS);
    EXPECT_EQ(in, std::vector<uint8_t>(bytes, 0));
  }
}

TEST_F(zeroing, erase_block_statuses_touch_nothing) {
  start({});
  EFI_ERASE_BLOCK_PROTOCOL* erase = erase_block();
  ASSERT_NE(erase, nullptr);
  UINT32 id = env_->media_id();
  UINT64 blocks = DISK_SIZE / 512;
  uint64_t requests = disk_->device().requests();
  EXPECT_EQ(erase->EraseBlocks(erase, id + 1, 0, nullptr, 512), EFI_MEDIA_CHANGED);
  EXPECT_EQ(erase->EraseBlocks(erase, id, 0, nullptr, 511), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(erase->EraseBlocks(erase, id, blocks - 1, nullptr, 1024), EFI_INVALID_PARAMETER);
  EXPECT_EQ(erase->EraseBlocks(erase, id, ~0ull, nullptr, 512), EFI_INVALID_PARAMETER);
  EXPECT_EQ(erase->EraseBlocks(nullptr, id, 0, nullptr, 512), EFI_INVALID_PARAMETER);
  EXPECT_EQ(erase->EraseBlocks(erase, id, 0, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(disk_->device().requests(), requests);
  expect_zeros_only(0, 0);
  // The last block is inside the medium.
  ASSERT_EQ(erase->EraseBlocks(erase, id, blocks - 1, nullptr, 512), EFI_SUCCESS);
  expect_zeros_only(DISK_SIZE - 512, DISK_SIZE);
}

TEST_F(zeroing, device_without_zeroing_gets_no_erase_block) {
  start({512, false});
  EXPECT_EQ(erase_block(), nullptr);
  tessaro::virtio_blk_dev* blk = tessaro::virtual_media_block_device();
  ASSERT_NE(blk, nullptr);
  uint64_t requests = disk_->device().requests();
  EXPECT_EQ(tessaro::VirtioBlkWriteZeroes(blk, 0, 8), EFI_UNSUPPORTED);
  EXPECT_EQ(tessaro::VirtioBlkDiscard(blk, 0, 8), EFI_UNSUPPORTED);
  EXPECT_EQ(disk_->device().requests(), requests);
  expect_zeros_only(0, 0);
}

TEST_F(zeroing, limits_a_driver_cannot_use_leave_the_feature_untaken) {
  // A segment limit below one 4096-byte block.
  start({4096, true, 4, 8});
  EXPECT_EQ(erase_block(), nullptr);
  EXPECT_EQ(tessaro::VirtioBlkWriteZeroes(tessaro::virtual_media_block_device(), 0, 1),
            EFI_UNSUPPORTED);
  start({512, true, 64, 0});  // no segment per request
  EXPECT_EQ(erase_block(), nullptr);
}

TEST_F(zeroing, read_only_device_refuses_zeroing) {
  start({512, true, 1u << 22, 8, true});
  tessaro::virtio_blk_dev* blk = tessaro::virtual_media_block_device();
  ASSERT_NE(blk, nullptr);
  EXPECT_EQ(tessaro::VirtioBlkWriteZeroes(blk, 0, 8), EFI_WRITE_PROTECTED);
  EXPECT_EQ(tessaro::VirtioBlkDiscard(blk, 0, 8), EFI_WRITE_PROTECTED);
  expect_zeros_only(0, 0);
}

TEST_F(zeroing, discard_frees_its_range) {
  start({});
  tessaro::virtio_blk_dev* blk = tessaro::virtual_media_block_device();
  ASSERT_NE(blk, nullptr);
  uint64_t allocated = allocated_bytes(path_);
  ASSERT_EQ(tessaro::VirtioBlkDiscard(blk, 1024, 2048), EFI_SUCCESS);
  EXPECT_EQ(disk_->device().last_type(), virtio_blk::T_DISCARD);
  EXPECT_LE(allocated_bytes(path_), allocated - 2048 * 512);
  EXPECT_TRUE(disk_->device().violations().empty());
}

// A failing request ends the erase with a device error: the success of the requests
// before it is not reported as the whole erase's.
TEST_F(zeroing, device_error_fails_the_erase) {
  start({512, true, 64, 1});
  use_faults("disk-zero-error@2");
  EFI_ERASE_BLOCK_PROTOCOL* erase = erase_block();
  ASSERT_NE(erase, nullptr);
  uint64_t requests = disk_->device().requests();
  testing::internal::CaptureStderr();
  EXPECT_EQ(erase->EraseBlocks(erase, env_->media_id(), 0, nullptr, 3 * 64 * 512),
            EFI_DEVICE_ERROR);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("vantorel-vm: fault: disk-zero-error@2"), std::string::npos) << err;
  EXPECT_EQ(disk_->device().requests() - requests, 2u);  // the third was not sent
  expect_zeros_only(0, 64 * 512);
  // The device serves again.
  EXPECT_FALSE(disk_->device().needs_reset());
  ASSERT_EQ(erase->EraseBlocks(erase, env_->media_id(), 0, nullptr, 3 * 64 * 512), EFI_SUCCESS);
  expect_zeros_only(0, 3 * 64 * 512);
}

}  // namespace
}  // namespace virtio_test
