// Block I/O and Disk I/O of the virtual-media driver, through the layer and the driver
// against the machine's virtio-blk device on a temporary disk file.
#include "machine/config.h"
#include "runtime/runtime.h"
#include "tessaro/drivers/virtual_media/VirtioBlk.h"
#include "virtio_env.h"

namespace virtio_test {
namespace {

// Drives the virtual-media driver from the side its callers use, Block I/O and Disk I/O, and
// checks the outcome from the other side, in the disk file and in the counters of the device.
// start() of the fixture fills a file with a pattern, puts a device over it and then starts the
// driver; each step needs the one before it, and TearDown undoes driver and device in reverse.
// Tests compare transferred data with the file and its surroundings with the pattern. A derived
// fixture injects disk faults through the machine's configuration. The last tests set up the
// pieces themselves to watch start-up failures and unregistering.
constexpr uint64_t SMALL_DISK = 4 << 20;

// Device and driver are made in start() and not on construction, so that a test can choose size,
// block size and write access. Until start() has run, bio() and dio() have no environment to ask.
class media_test : public testing::Test {
 protected:
  void start(uint64_t size, uint32_t block_size = 512, bool read_only = false) {
    fill_pattern(path_, size);
    disk_ = std::make_unique<disk_device>(path_, block_size, read_only);
    env_ = std::make_unique<media_env>();
    ASSERT_EQ(env_->status(), EFI_SUCCESS);
  }
  // The driver goes first, while the device it works on still exists.
  void TearDown() override {
    env_.reset();
    disk_.reset();
  }
  // The file's bytes [offset, offset + size) still hold the fill pattern.
  void expect_pattern(uint64_t offset, size_t size) {
    std::vector<uint8_t> data = read_file(path_, offset, size);
    // Stops at the first changed byte instead of reporting thousands. Neighbouring 512-byte blocks
    // differ by 7, modulo 256, at the same position, so data from the block next door is noticed.
    for (size_t i = 0; i < size; ++i)
      ASSERT_EQ(data[i], pattern_byte(offset + i)) << "byte " << offset + i << " changed";
  }
  EFI_BLOCK_IO_PROTOCOL* bio() { return env_->block_io(); }
  EFI_DISK_IO_PROTOCOL* dio() { return env_->disk_io(); }

  temp_dir dir_;
  // Initialized from dir_, so it must stay declared after it. The same order lets the directory
  // outlive the device and the driver on destruction.
  std::string path_ = dir_.file("disk.img");
  std::unique_ptr<disk_device> disk_;
  std::unique_ptr<media_env> env_;
};

TEST_F(media_test, registers_one_medium_with_four_interfaces) {
  start(SMALL_DISK);
  EXPECT_EQ(tessaro::boot_storage_get()->type, 5u);
  EFI_HANDLE handle = tessaro::virtual_media_handle();
  EFI_GUID media_guid = tessaro::MEDIA_PROTOCOL_GUID;
  EFI_GUID path_guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  void* media = nullptr;
  UINT8* path = nullptr;
  ASSERT_EQ(env_->st()->BootServices->HandleProtocol(handle, &media_guid, &media), EFI_SUCCESS);
  ASSERT_EQ(
      env_->st()->BootServices->HandleProtocol(handle, &path_guid, reinterpret_cast<void**>(&path)),
      EFI_SUCCESS);
  auto* ops = static_cast<tessaro::media_ops*>(media);
  EXPECT_EQ(ops->block_count, SMALL_DISK / 512);
  EXPECT_EQ(ops->block_size, 512u);

  // The function number stands before the device number. Both come from the machine's constants,
  // so the expected path follows when the device moves on the bus.
  const UINT8 expected_path[26] = {1,
                                   1,
                                   6,
                                   0,
                                   machine::VIRTIO_BLK_PCI_FUNCTION,
                                   machine::VIRTIO_BLK_PCI_DEVICE,
                                   1,
                                   5,
                                   8,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   3,
                                   0x20,
                                   8,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0x7F,
                                   0xFF,
                                   4,
                                   0};
  EXPECT_EQ(std::vector<UINT8>(path, path + 26),
            std::vector<UINT8>(expected_path, expected_path + 26));

  EFI_BLOCK_IO_MEDIA* m = bio()->Media;
  EXPECT_EQ(bio()->Revision, 0x0002001Fu);
  EXPECT_EQ(dio()->Revision, 0x00010000u);
  EXPECT_GE(m->MediaId, 1u);
  EXPECT_EQ(m->MediaPresent, 1);
  EXPECT_EQ(m->RemovableMedia, 0);
  EXPECT_EQ(m->ReadOnly, 0);
  EXPECT_EQ(m->BlockSize, 512u);
  // LastBlock is an index and not a count: 4 MiB holds 8192 blocks, so the last one is 8191.
  EXPECT_EQ(m->LastBlock, SMALL_DISK / 512 - 1);
  EXPECT_EQ(bio()->Reset(bio(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(bio()->FlushBlocks(bio()), EFI_SUCCESS);
}

TEST_F(media_test, media_ids_count_up_per_registration) {
  start(SMALL_DISK);
  // The disk device stays up and only the driver is started anew. The environment is destroyed in
  // between, so the id count has to outlive it. An id kept from the first registration then no
  // longer matches, and Block I/O answers such an id with EFI_MEDIA_CHANGED.
  UINT32 first = env_->media_id();
  env_.reset();
  env_ = std::make_unique<media_env>();
  ASSERT_EQ(env_->status(), EFI_SUCCESS);
  EXPECT_EQ(env_->media_id(), first + 1);
}

TEST_F(media_test, block_round_trip_leaves_neighbours_alone) {
  start(SMALL_DISK);
  std::vector<uint8_t> out(3 * 512);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_EQ(bio()->WriteBlocks(bio(), env_->media_id(), 10, out.size(), out.data()), EFI_SUCCESS);
  std::vector<uint8_t> in(out.size());
  ASSERT_EQ(bio()->ReadBlocks(bio(), env_->media_id(), 10, in.size(), in.data()), EFI_SUCCESS);
  EXPECT_EQ(in, out);
  // Reading back through the driver would also succeed if reads and writes were shifted alike; the
  // file shows where the data really went.
  EXPECT_EQ(read_file(path_, 10 * 512, out.size()), out);
  // The write covers bytes 5120 to 6655, so all blocks before 10 and the 64 blocks from 13 on must
  // be untouched.
  expect_pattern(0, 10 * 512);
  expect_pattern(13 * 512, 64 * 512);
  // The read was the last request. With blocks of 512 bytes the LBA equals the sector number the
  // device sees.
  EXPECT_EQ(disk_->device().last_sector(), 10u);
}

TEST_F(media_test, block_io_statuses) {
  start(SMALL_DISK);
  UINT32 id = env_->media_id();
  EFI_LBA last = bio()->Media->LastBlock;
  std::vector<uint8_t> buffer(4096, 0xEE);
  // The refused cases each spoil one argument. Running past the end means 1024 bytes from block
  // 8191, one block too many. For the huge LBA, adding one block wraps to 0, so a range check by
  // plain addition would let it through.
  struct status_case {
    const char* name;
    EFI_BLOCK_IO_PROTOCOL* self;
    UINT32 media_id;
    EFI_LBA lba;
    UINTN size;
    void* buffer;
    EFI_STATUS status;
  } cases[] = {
      {"null interface", nullptr, id, 0, 512, buffer.data(), EFI_INVALID_PARAMETER},
      {"other media id", bio(), id + 1, 0, 512, buffer.data(), EFI_MEDIA_CHANGED},
      {"unaligned size", bio(), id, 0, 100, buffer.data(), EFI_BAD_BUFFER_SIZE},
      {"starts past the end", bio(), id, last + 1, 512, buffer.data(), EFI_INVALID_PARAMETER},
      {"runs past the end", bio(), id, last, 1024, buffer.data(), EFI_INVALID_PARAMETER},
      {"huge lba", bio(), id, ~0ull, 512, buffer.data(), EFI_INVALID_PARAMETER},
      {"null buffer", bio(), id, 0, 512, nullptr, EFI_INVALID_PARAMETER},
      {"nothing to do", bio(), id, 0, 0, buffer.data(), EFI_SUCCESS},
      {"last block", bio(), id, last, 512, buffer.data(), EFI_SUCCESS},
  };
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before both calls, so one comparison covers the refused read and the refused write.
    uint64_t requests = disk_->device().requests();
    EXPECT_EQ(bio()->ReadBlocks(c.self, c.media_id, c.lba, c.size, c.buffer), c.status);
    // The write gets a copy of what the buffer holds after the read, so in the last-block case a
    // successful write puts back the bytes that were already on the disk.
    std::vector<uint8_t> data(buffer.begin(), buffer.begin() + 4096);
    EFI_STATUS write =
        bio()->WriteBlocks(c.self, c.media_id, c.lba, c.size, c.buffer ? data.data() : nullptr);
    EXPECT_EQ(write, c.status);
    // A refused request never reaches the device.
    if (EFI_ERROR(c.status)) EXPECT_EQ(disk_->device().requests(), requests);
  }
  // Several refused writes aimed at block 0 while the buffer still held 0xEE, so one that got
  // through would show here.
  expect_pattern(0, 64 * 512);
}

TEST_F(media_test, disk_io_unaligned_reads) {
  start(SMALL_DISK);
  // The fourth range shows the split: of 1536 bytes from offset 3684, 412 finish block 7, blocks 8
  // and 9 are whole and give 1024, and the last 100 come from block 10.
  struct range {
    UINT64 offset;
    UINTN size;
  } cases[] = {
      {510, 10},                 // blocks 0 and 1 through the one-block buffer
      {0, 512},                  // one aligned block
      {3, 5},                    // inside one block
      {512 * 7 + 100, 3 * 512},  // head, middle, tail
      {512 * 9, 1000},           // aligned start, short tail
      {SMALL_DISK - 3, 3},       // the last bytes of the medium
  };
  for (const range& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> in(c.size);
    ASSERT_EQ(dio()->ReadDisk(dio(), env_->media_id(), c.offset, c.size, in.data()), EFI_SUCCESS);
    for (size_t i = 0; i < c.size; ++i) ASSERT_EQ(in[i], pattern_byte(c.offset + i)) << i;
  }
}

TEST_F(media_test, disk_io_unaligned_writes_change_exactly_their_range) {
  start(SMALL_DISK);
  struct range {
    UINT64 offset;
    UINTN size;
  } cases[] = {
      {510, 10},        {700, 1500},     {4096, 8192},
      {5 * 512 + 1, 1}, {20 * 512, 700}, {30 * 512 + 300, 212},
  };
  uint8_t tag = 1;
  for (const range& c : cases) {
    SCOPED_TRACE(c.offset);
    // Restores the whole pattern, because the ranges overlap and the margins checked below reach
    // into earlier ones: bytes 510 to 519 of the first case lie in the margin before offset 700.
    fill_pattern(path_, SMALL_DISK);
    std::vector<uint8_t> out(c.size, tag++);
    ASSERT_EQ(dio()->WriteDisk(dio(), env_->media_id(), c.offset, c.size, out.data()), EFI_SUCCESS);
    EXPECT_EQ(read_file(path_, c.offset, c.size), out);
    // Clamped because the offsets are unsigned: 510 - 2048 would wrap to a huge value. For offset
    // 4096 the margin starts at 2048.
    uint64_t before = c.offset > 2048 ? c.offset - 2048 : 0;
    expect_pattern(before, c.offset - before);
    expect_pattern(c.offset + c.size, 2048);
  }
}

TEST_F(media_test, disk_io_statuses) {
  start(SMALL_DISK);
  UINT32 id = env_->media_id();
  std::vector<uint8_t> buffer(1024);
  // A wrong media id is an invalid parameter here, where Block I/O reports a media change. The
  // overflow case starts 3 bytes below 2^64, so offset plus size wraps to 7, which would look like
  // a range inside the disk.
  struct status_case {
    const char* name;
    EFI_DISK_IO_PROTOCOL* self;
    UINT32 media_id;
    UINT64 offset;
    UINTN size;
    void* buffer;
    EFI_STATUS status;
  } cases[] = {
      {"null interface", nullptr, id, 0, 10, buffer.data(), EFI_INVALID_PARAMETER},
      {"null buffer", dio(), id, 0, 10, nullptr, EFI_INVALID_PARAMETER},
      {"other media id", dio(), id + 1, 0, 10, buffer.data(), EFI_INVALID_PARAMETER},
      {"past the end", dio(), id, SMALL_DISK - 5, 10, buffer.data(), EFI_INVALID_PARAMETER},
      {"offset overflow", dio(), id, ~0ull - 2, 10, buffer.data(), EFI_INVALID_PARAMETER},
      {"empty", dio(), id, 17, 0, buffer.data(), EFI_SUCCESS},
  };
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t requests = disk_->device().requests();
    EXPECT_EQ(dio()->ReadDisk(c.self, c.media_id, c.offset, c.size, c.buffer), c.status);
    EXPECT_EQ(dio()->WriteDisk(c.self, c.media_id, c.offset, c.size, c.buffer), c.status);
    // This holds for the empty transfer too: it succeeds without a request, though its offset of
    // 17 is not aligned.
    EXPECT_EQ(disk_->device().requests(), requests);
  }
  // The past-the-end case starts 5 bytes before the end of the disk, so a write cut short at the
  // end instead of refused would show here.
  expect_pattern(SMALL_DISK - 4096, 4096);
}

TEST_F(media_test, read_only_disk_reads_but_refuses_writes) {
  start(SMALL_DISK, 512, true);
  std::vector<uint8_t> data(1024, 0x11);
  // Both protocols report the refused write as a device error, while the driver function called at
  // the end of this test returns EFI_WRITE_PROTECTED.
  EXPECT_EQ(bio()->WriteBlocks(bio(), env_->media_id(), 2, data.size(), data.data()),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(dio()->WriteDisk(dio(), env_->media_id(), 2 * 512, data.size(), data.data()),
            EFI_DEVICE_ERROR);
  // Ten bytes inside a block can be written only after the block has been read. Reads work on this
  // disk, so the error has to come from the write that follows.
  EXPECT_EQ(dio()->WriteDisk(dio(), env_->media_id(), 100, 10, data.data()), EFI_DEVICE_ERROR);
  expect_pattern(0, 8 * 512);
  ASSERT_EQ(dio()->ReadDisk(dio(), env_->media_id(), 1000, 10, data.data()), EFI_SUCCESS);
  EXPECT_EQ(data[0], pattern_byte(1000));
  tessaro::virtio_blk_dev* blk = tessaro::virtual_media_block_device();
  ASSERT_NE(blk, nullptr);
  EXPECT_TRUE(blk->read_only);
  EXPECT_EQ(tessaro::VirtioBlkWriteBlocks(blk, 0, 512, data.data(), nullptr), EFI_WRITE_PROTECTED);
}

TEST_F(media_test, flush_reaches_the_device) {
  start(SMALL_DISK);
  tessaro::virtio_blk_dev* blk = tessaro::virtual_media_block_device();
  ASSERT_NE(blk, nullptr);
  EXPECT_TRUE(blk->flush_supported);
  // The status alone would not prove that anything was sent; the counter and the type of the last
  // request do.
  uint64_t flushes = disk_->device().flushes();
  EXPECT_EQ(tessaro::VirtioBlkFlush(blk), EFI_SUCCESS);
  EXPECT_EQ(disk_->device().flushes(), flushes + 1);
  EXPECT_EQ(disk_->device().last_type(), machine::virtio_blk::T_FLUSH);
}

// The machine's injected disk faults (--fault): the request they meet fails through Block
// I/O, a short read included, which the device reports as a success of fewer bytes; a
// failed write changes at most the first half of its range, and the disk serves again.
struct disk_fault_case {
  const char* faults;
  bool write;
  int failing;             // the request (from 1) that fails
  uint64_t written_bytes;  // of the failing write that reach the file
};

// GoogleTest finds this through argument-dependent lookup and prints the fault list instead of the
// raw bytes of the structure.
void PrintTo(const disk_fault_case& c, std::ostream* os) { *os << c.faults; }

class disk_faults : public media_test, public testing::WithParamInterface<disk_fault_case> {
 protected:
  // The configuration is restored before the driver and the device go, so the injected faults do
  // not last into the next test.
  void TearDown() override {
    machine::set_config(saved_);
    media_test::TearDown();
  }
  // Builds on the saved configuration, so a new list replaces an earlier one instead of adding to
  // it. Call it after start(): requests made while the driver starts then come before the faults
  // are set. faults_start() comes last, once the list and the arming path are in place.
  void use_faults(const std::string& list, const std::string& arm_path = "") {
    machine::config c = saved_;
    std::string error;
    ASSERT_TRUE(machine::parse_faults(list, &c.faults, &error)) << error;
    c.fault_arm_path = arm_path;
    machine::set_config(c);
    machine::faults_start();
  }
  // A copy taken when the fixture is constructed, before a test can change the configuration.
  machine::config saved_ = machine::current_config();
};

TEST_P(disk_faults, fail_their_request_only) {
  const disk_fault_case& c = GetParam();
  start(SMALL_DISK);
  use_faults(c.faults);
  constexpr UINTN size = 8 * 512;
  for (int request = 1; request <= 3; ++request) {
    SCOPED_TRACE(request);
    // The requests start at blocks 110, 120 and 130 and take eight blocks each, so the ranges do
    // not touch and each still holds the fill pattern when its turn comes.
    UINT64 lba = 100 + 10 * UINT64(request);
    std::vector<uint8_t> data(size, uint8_t(0x40 + request));
    EFI_STATUS want = request == c.failing ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    // Captured for each request separately, so a fault message can be tied to the request that
    // caused it.
    testing::internal::CaptureStderr();
    if (c.write) {
      EXPECT_EQ(bio()->WriteBlocks(bio(), env_->media_id(), lba, size, data.data()), want);
      // A failing write has a known effect: no bytes for an injected error, the first 4 of 8
      // blocks for a short write. In the short case 2048 bytes hold the new data and the other
      // 2048 the pattern. After a success the pattern check covers 0 bytes.
      uint64_t written = request == c.failing ? c.written_bytes : size;
      EXPECT_EQ(read_file(path_, lba * 512, written),
                std::vector<uint8_t>(data.begin(), data.begin() + written));
      expect_pattern(lba * 512 + written, size - written);
    } else {
      std::vector<uint8_t> in(size, 0xEE);
      EXPECT_EQ(bio()->ReadBlocks(bio(), env_->media_id(), lba, size, in.data()), want);
      // After a failed read nothing is asked of the buffer, only that the file is unchanged.
      if (want == EFI_SUCCESS) EXPECT_EQ(in, read_file(path_, lba * 512, size));
      expect_pattern(lba * 512, size);
    }
    std::string err = testing::internal::GetCapturedStderr();
    // Compares two booleans: the message must appear for the failing request and be absent for the
    // other two.
    EXPECT_EQ(err.find("vantorel-vm: fault: ") != std::string::npos, request == c.failing) << err;
  }
  EXPECT_FALSE(disk_->device().needs_reset());
}

// The failure falls on the first, the second or the third request, so good requests are seen both
// before and after one.
INSTANTIATE_TEST_SUITE_P(media, disk_faults,
                         testing::Values(disk_fault_case{"disk-read-error@1", false, 1, 0},
                                         disk_fault_case{"disk-read-short@2", false, 2, 0},
                                         disk_fault_case{"disk-write-error@2", true, 2, 0},
                                         disk_fault_case{"disk-write-short@1", true, 1, 4 * 512},
                                         // Each kind counts its own requests.
                                         disk_fault_case{"disk-read-error@1,disk-write-short@3",
                                                         true, 3, 4 * 512}));

TEST_F(disk_faults, count_from_the_arming_file_on) {
  start(SMALL_DISK);
  std::string arm = dir_.file("arm");
  // With an arming path, counting waits for that file. The write to block 5 passes uncounted, the
  // write to block 6 is number 1 and fails, and the write to block 7 works again.
  use_faults("disk-write-error@1", arm);
  std::vector<uint8_t> data(512, 0x77);
  EXPECT_EQ(bio()->WriteBlocks(bio(), env_->media_id(), 5, 512, data.data()), EFI_SUCCESS);
  // The file stays empty: its existence is enough to arm the faults.
  int fd = ::open(arm.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Keeps the expected fault message out of the test's output; the text itself is not checked
  // here.
  testing::internal::CaptureStderr();
  EXPECT_EQ(bio()->WriteBlocks(bio(), env_->media_id(), 6, 512, data.data()), EFI_DEVICE_ERROR);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(bio()->WriteBlocks(bio(), env_->media_id(), 7, 512, data.data()), EFI_SUCCESS);
  EXPECT_EQ(read_file(path_, 5 * 512, 512), data);
  expect_pattern(6 * 512, 512);
  EXPECT_EQ(read_file(path_, 7 * 512, 512), data);
}

TEST_F(media_test, large_blocks_and_transfers_across_the_bounce_buffer) {
  constexpr uint64_t size = 16 << 20;
  start(size, 4096);
  EXPECT_EQ(bio()->Media->BlockSize, 4096u);
  EXPECT_EQ(bio()->Media->LastBlock, size / 4096 - 1);

  // 5 MiB is 1280 blocks of 4096 bytes, 256 more than the 1024 that fit into one request.
  constexpr size_t five_mib = 5 << 20;
  std::vector<uint8_t> out(five_mib);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((i >> 12) ^ (i * 13));
  uint64_t requests = disk_->device().requests();
  ASSERT_EQ(bio()->WriteBlocks(bio(), env_->media_id(), 3, out.size(), out.data()), EFI_SUCCESS);
  // Two requests: 4 MiB, then 1 MiB starting at block 3 + 1024 (sector field x8).
  EXPECT_EQ(disk_->device().requests(), requests + 2);
  // The device counts in sectors of 512 bytes, so block 1027 is sector 8216.
  EXPECT_EQ(disk_->device().last_sector(), (3 + 1024) * 8u);
  EXPECT_EQ(read_file(path_, 3 * 4096, out.size()), out);
  expect_pattern(0, 3 * 4096);
  expect_pattern(3 * 4096 + five_mib, 4 * 4096);

  std::vector<uint8_t> in(five_mib);
  requests = disk_->device().requests();
  ASSERT_EQ(bio()->ReadBlocks(bio(), env_->media_id(), 3, in.size(), in.data()), EFI_SUCCESS);
  // Reads are split at 4 MiB just as writes are.
  EXPECT_EQ(disk_->device().requests(), requests + 2);
  EXPECT_EQ(in, out);

  // A 512-byte-aligned size that is not a whole 4096-byte block is refused.
  EXPECT_EQ(bio()->ReadBlocks(bio(), env_->media_id(), 0, 512, in.data()), EFI_BAD_BUFFER_SIZE);
  // Disk I/O crosses 4096-byte block boundaries through its one-block buffer.
  std::vector<uint8_t> small(5000, 0x42);
  // Covers bytes 4000 to 8999: the last 96 of block 0, all 4096 of block 1 and the first 808 of
  // block 2.
  ASSERT_EQ(dio()->WriteDisk(dio(), env_->media_id(), 4000, small.size(), small.data()),
            EFI_SUCCESS);
  EXPECT_EQ(read_file(path_, 4000, small.size()), small);
  expect_pattern(3000, 1000);
}

TEST(media_driver_start, fails_without_a_usable_device) {
  temp_dir dir;
  std::string empty = dir.file("empty.img");
  fill_pattern(empty, 0);
  {
    // No virtio block device at all.
    machine::bus_reset();
    media_env env;
    EXPECT_EQ(env.status(), EFI_UNSUPPORTED);
    EXPECT_EQ(tessaro::virtual_media_handle(), nullptr);
  }
  {
    // A capacity of 0: the set-up fails and leaves the device marked failed.
    disk_device disk(empty, 512, false);
    // Declared after the disk, so the driver's environment is destroyed while the device still
    // exists.
    media_env env;
    EXPECT_EQ(env.status(), EFI_DEVICE_ERROR);
    EXPECT_EQ(tessaro::virtual_media_handle(), nullptr);
    EXPECT_EQ(disk.device().device_status(), 0x83);

    // Repeats the set-up by hand to tell its steps apart. Finding the device works, and its I/O
    // base matches; setting up the block device is what fails, with EFI_UNSUPPORTED. Starting the
    // whole driver on the same disk reports EFI_DEVICE_ERROR.
    tessaro::virtio_device transport{};
    rt::pci_address address{0, machine::VIRTIO_BLK_PCI_DEVICE, machine::VIRTIO_BLK_PCI_FUNCTION};
    ASSERT_EQ(tessaro::VirtioPciInit(address, &transport), EFI_SUCCESS);
    EXPECT_EQ(transport.io_base, disk.device().io_base());
    tessaro::virtio_blk_dev blk{};
    EXPECT_EQ(tessaro::VirtioBlkInit(&transport, &blk), EFI_UNSUPPORTED);
  }
}

TEST(media_register_failure, removes_what_was_installed_in_reverse) {
  temp_dir dir;
  std::string path = dir.file("disk.img");
  fill_pattern(path, SMALL_DISK);
  disk_device disk(path, 512, false);
  EFI_SYSTEM_TABLE* st = fresh_system_table();
  // Leave room for two interfaces only: "blockio" is the first that cannot be installed.
  std::vector<EFI_HANDLE> fillers;
  EFI_GUID filler_guid = {0x1234, 0x5678, 0x9abc, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Its address is the interface pointer of every filler, and uninstalling has to name the same
  // pointer again.
  static int dummy;
  // Installs until the table refuses. A null handle asks for a new one, so each filler adds one
  // interface on a handle of its own.
  for (;;) {
    EFI_HANDLE h = nullptr;
    if (EFI_ERROR(st->BootServices->InstallProtocolInterface(&h, &filler_guid, EFI_NATIVE_INTERFACE,
                                                             &dummy)))
      break;
    fillers.push_back(h);
  }
  // The loop below calls back() and pop_back() twice, which needs two entries.
  ASSERT_GE(fillers.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(st->BootServices->UninstallProtocolInterface(fillers.back(), &filler_guid, &dummy),
              EFI_SUCCESS);
    fillers.pop_back();
  }
  console_capture console;
  // The media interface and the device path take the two free slots, so Block I/O meets a full
  // table and the start has to undo both.
  EXPECT_EQ(tessaro::storage_virtual_media_init(st), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(console.text().find("tessaro: Failed to register blockio interface\n"),
            std::string::npos)
      << console.text();
  // The media and device-path interfaces are gone again: two slots are free.
  EFI_GUID media_guid = tessaro::MEDIA_PROTOCOL_GUID;
  EFI_HANDLE handles[4];
  UINTN size = sizeof handles;
  EXPECT_EQ(st->BootServices->LocateHandle(ByProtocol, &media_guid, nullptr, &size, handles),
            EFI_NOT_FOUND);
  // Installing two fillers again proves that both slots came back, including that of the device
  // path, which the search above does not cover.
  for (int i = 0; i < 2; ++i) {
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(
        st->BootServices->InstallProtocolInterface(&h, &filler_guid, EFI_NATIVE_INTERFACE, &dummy),
        EFI_SUCCESS);
    fillers.push_back(h);
  }
  // The device was released: it was reset.
  EXPECT_EQ(disk.device().device_status(), 0);
  // Takes out every filler, the two just added included, so the table has its room back.
  for (EFI_HANDLE h : fillers)
    EXPECT_EQ(st->BootServices->UninstallProtocolInterface(h, &filler_guid, &dummy), EFI_SUCCESS);
}

TEST(media_unregister, removes_all_four_interfaces) {
  temp_dir dir;
  std::string path = dir.file("disk.img");
  fill_pattern(path, SMALL_DISK);
  disk_device disk(path, 512, false);
  EFI_SYSTEM_TABLE* st = fresh_system_table();
  ASSERT_EQ(tessaro::storage_virtual_media_init(st), EFI_SUCCESS);
  // Fetched before the exit, because the lookups below need the handle the interfaces were
  // installed on.
  EFI_HANDLE handle = tessaro::virtual_media_handle();
  ASSERT_EQ(tessaro::storage_virtual_media_exit(st), EFI_SUCCESS);
  // The disk offers write-zeroes, so Erase Block was installed too.
  EFI_GUID guids[] = {tessaro::MEDIA_PROTOCOL_GUID, EFI_DEVICE_PATH_PROTOCOL_GUID,
                      EFI_BLOCK_IO_PROTOCOL_GUID, EFI_DISK_IO_PROTOCOL_GUID,
                      EFI_ERASE_BLOCK_PROTOCOL_GUID};
  for (EFI_GUID& g : guids) {
    void* interface = nullptr;
    EXPECT_EQ(st->BootServices->HandleProtocol(handle, &g, &interface), EFI_NOT_FOUND);
  }
  // Unregistering resets the device, just as the failed registration does.
  EXPECT_EQ(disk.device().device_status(), 0);
}

}  // namespace
}  // namespace virtio_test
