// The flash writer over a disk partitioned by sgdisk: bounds of writes, skips and fills on
// the current partition, raw images larger than their partition, lookups by label,
// erase, garbage fill and the special targets that are still refused.
#include "fastboot/flash.h"

#include <cctype>

#include "arch/arch.h"
#include "unit/common/fastboot_double.h"
#include "unit/common/sgdisk.h"
#include "unit/storage/storage_env.h"

namespace storage_test {
namespace {

using fastboot_double::part_spec;
using fastboot_double::sgdisk_image;

EFI_GUID erase_block_guid = EFI_ERASE_BLOCK_PROTOCOL_GUID;

constexpr UINT64 BS = 512;
// The layout written by sgdisk (first LBA, last LBA, name); the partitions follow each
// other without gaps so a write past one end lands in the next.
constexpr part_spec LAYOUT[] = {
    {2048, 2111, "android_system", "8300"}, {2112, 2175, "next", "8300"},
    {2176, 2183, "data", "8300"},           {2184, 2247, "esp", "ef00"},
    {2248, 2311, "misc", "8300"},
};
constexpr UINT64 SYSTEM_START = 2048 * BS;
constexpr UINT64 SYSTEM_SIZE = 64 * BS;
constexpr UINT64 NEXT_START = 2112 * BS;
constexpr UINT8 OLD = 0xAB;  // what every partition holds before a test writes

const CHAR16* c16(const char16_t* s) { return reinterpret_cast<const CHAR16*>(s); }

std::vector<UINT8> numbered(size_t size, UINT8 seed) {
  std::vector<UINT8> v(size);
  for (size_t i = 0; i < size; i++) v[i] = UINT8(i * 7 + seed + (i >> 9));
  return v;
}

class fb_flash : public env_test {
 protected:
  void SetUp() override {
    env_test::SetUp();
    flash_exit();
    disk = new_disk("disk.img", 8192);
    const std::vector<UINT8>& image = partitioned_image();
    ASSERT_FALSE(image.empty());
    disk->write(0, image);
    disk->write(LAYOUT[0].first * BS, std::vector<UINT8>((2312 - 2048) * BS, OLD));
    handle = add_disk(disk, virtual_path());
  }
  // The disk's bytes as sgdisk partitions them, made once per program (sgdisk waits a
  // second after each run).
  static const std::vector<UINT8>& partitioned_image() {
    static std::vector<UINT8> image;
    if (!image.empty()) return image;
    image = sgdisk_image(8192, BS, LAYOUT, 8192 * BS);
    return image;
  }
  void TearDown() override {
    flash_exit();
    env_test::TearDown();
  }

  // True when bytes [offset, offset + size) all hold value.
  bool bytes_are(UINT64 offset, size_t size, UINT8 value) {
    for (UINT8 b : disk->read(offset, size))
      if (b != value) return false;
    return true;
  }
  bool logged(const std::string& text) { return saved_log().find(text) != std::string::npos; }

  disk_double* disk = nullptr;
  EFI_HANDLE handle = nullptr;
};

// ---- bounds of the current partition ----

enum class op { write, skip, fill };
struct bounds_case {
  const char* name;
  UINT64 skip;  // from the partition start, before the operation
  op operation;
  UINT64 length;
  EFI_STATUS status;
  const char* message;  // expected in the log when the operation is refused
};

class bounds : public fb_flash, public testing::WithParamInterface<bounds_case> {};

TEST_P(bounds, operations_stay_inside_the_partition) {
  const bounds_case& c = GetParam();
  // Selecting the partition with an empty image leaves the offset at its start.
  ASSERT_EQ(flash_into_partition(nullptr, 0, W("system")), EFI_SUCCESS);
  ASSERT_EQ(flash_skip(c.skip), EFI_SUCCESS);
  std::vector<UINT8> data = numbered(c.length < (1u << 20) ? c.length : 1, 3);
  EFI_STATUS status = EFI_SUCCESS;
  switch (c.operation) {
    case op::write:
      status = flash_write(data.data(), c.length);
      break;
    case op::skip:
      status = flash_skip(c.length);
      break;
    case op::fill:
      status = flash_fill(0x04030201, c.length);
      break;
  }
  EXPECT_EQ(status, c.status);
  if (c.message) EXPECT_TRUE(logged(c.message)) << saved_log();

  // Nothing beyond the end, nothing before the start.
  EXPECT_TRUE(bytes_are(NEXT_START, 4096, OLD));
  EXPECT_TRUE(bytes_are(SYSTEM_START - 512, 512, 0));
  UINT64 at = SYSTEM_START + c.skip;
  if (EFI_ERROR(c.status) || c.operation == op::skip) {
    EXPECT_TRUE(bytes_are(SYSTEM_START, SYSTEM_SIZE, OLD));
  } else if (c.operation == op::write) {
    EXPECT_EQ(disk->read(at, c.length), data);
  } else {
    std::vector<UINT8> got = disk->read(at, c.length);
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], UINT8(i % 4 + 1)) << i;
  }
  // A successful operation moved the offset on by its length: the next byte is one past.
  if (!EFI_ERROR(c.status) && c.skip + c.length == SYSTEM_SIZE) {
    UINT8 one = 0;
    EXPECT_EQ(flash_write(&one, 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(flash_skip(1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(flash_skip(0), EFI_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(
    fb, bounds,
    testing::Values(
        bounds_case{"write_whole_partition", 0, op::write, SYSTEM_SIZE, EFI_SUCCESS, nullptr},
        bounds_case{"write_exactly_to_the_end", SYSTEM_SIZE - 100, op::write, 100, EFI_SUCCESS,
                    nullptr},
        bounds_case{"write_one_byte_past_the_end", SYSTEM_SIZE - 100, op::write, 101,
                    EFI_INVALID_PARAMETER,
                    "Attempt to write outside of partition [1048576 1081344] [1081244 1081345]"},
        bounds_case{"write_at_the_end", SYSTEM_SIZE, op::write, 1, EFI_INVALID_PARAMETER,
                    "Attempt to write outside of partition [1048576 1081344] [1081344 1081345]"},
        bounds_case{"write_length_that_wraps", 512, op::write, ~UINT64(0) - 10,
                    EFI_INVALID_PARAMETER, "Attempt to write outside of partition"},
        bounds_case{"skip_exactly_to_the_end", 0, op::skip, SYSTEM_SIZE, EFI_SUCCESS, nullptr},
        bounds_case{"skip_past_the_end", SYSTEM_SIZE - 512, op::skip, 513, EFI_INVALID_PARAMETER,
                    "Attempt to skip outside of partition [1048576 1081344] [1080832 1081345]"},
        bounds_case{"skip_that_wraps", 512, op::skip, ~UINT64(0), EFI_INVALID_PARAMETER,
                    "Attempt to skip outside of partition"},
        bounds_case{"fill_to_the_end", SYSTEM_SIZE - 1024, op::fill, 1024, EFI_SUCCESS, nullptr},
        bounds_case{"fill_whole_partition", 0, op::fill, SYSTEM_SIZE, EFI_SUCCESS, nullptr},
        bounds_case{"fill_past_the_end", SYSTEM_SIZE - 512, op::fill, 1024, EFI_INVALID_PARAMETER,
                    "Attempt to write outside of partition [1048576 1081344] [1080832 1081856]"},
        bounds_case{"fill_not_whole_blocks", 0, op::fill, 100, EFI_INVALID_PARAMETER, nullptr},
        bounds_case{"fill_nothing", 0, op::fill, 0, EFI_INVALID_PARAMETER, nullptr}),
    [](const testing::TestParamInfo<bounds_case>& info) { return std::string(info.param.name); });

TEST_F(fb_flash, no_current_partition_refuses_everything) {
  UINT8 byte = 1;
  EXPECT_EQ(flash_write(&byte, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(flash_skip(0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(flash_fill(0, 512), EFI_INVALID_PARAMETER);
  // A failed lookup forgets the partition of the one before.
  ASSERT_EQ(flash_into_partition(nullptr, 0, W("system")), EFI_SUCCESS);
  EXPECT_EQ(flash_into_partition(&byte, 1, W("vendor")), EFI_NOT_FOUND);
  EXPECT_EQ(flash_write(&byte, 1), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(bytes_are(SYSTEM_START, SYSTEM_SIZE, OLD));
  // Null data with a length.
  ASSERT_EQ(flash_into_partition(nullptr, 0, W("system")), EFI_SUCCESS);
  EXPECT_EQ(flash_write(nullptr, 1), EFI_INVALID_PARAMETER);
}

class big_partition : public fastboot_double::flash_env {};

TEST_F(big_partition, fill_larger_than_one_chunk_repeats_the_pattern) {
  // 4096 + 512 blocks: the fill needs a whole chunk of 4096 blocks and a part of one.
  disk_double* big = new_disk("big.img", 16384);
  std::string out = test_support::sgdisk("-o -a 1 -n 1:2048:6655 -c 1:system", big->path);
  ASSERT_NE(out.find("completed successfully"), std::string::npos) << out;
  add_disk(big, virtual_path());
  ASSERT_EQ(flash_into_partition(nullptr, 0, W("system")), EFI_SUCCESS);
  ASSERT_EQ(flash_fill(0xDDCCBBAA, 4608 * BS), EFI_SUCCESS);
  ASSERT_EQ(big->block_writes.size(), 0u);  // Disk I/O writes, not Block I/O
  std::vector<UINT8> got = big->read(2048 * BS, 4608 * BS);
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], UINT8(0xAA + i % 4 * 0x11)) << i;
  EXPECT_EQ(big->read(6656 * BS, 1)[0], 0);
}

// ---- raw images ----

TEST_F(fb_flash, raw_image_is_written_from_the_partition_start) {
  std::vector<UINT8> image = numbered(SYSTEM_SIZE - 512 - 7, 9);
  ASSERT_EQ(flash_partition(image.data(), image.size(), W("system")), EFI_SUCCESS);
  EXPECT_EQ(disk->read(SYSTEM_START, image.size()), image);
  EXPECT_TRUE(bytes_are(SYSTEM_START + image.size(), 519, OLD));
  EXPECT_TRUE(bytes_are(NEXT_START, 4096, OLD));
  // The offset stands behind the image.
  UINT8 tail[519];
  memset(tail, 0x11, sizeof tail);
  EXPECT_EQ(flash_write(tail, sizeof tail), EFI_SUCCESS);
  EXPECT_TRUE(bytes_are(SYSTEM_START + image.size(), 519, 0x11));
}

TEST_F(fb_flash, raw_image_larger_than_the_partition_writes_nothing) {
  for (UINT64 extra : {UINT64(1), UINT64(4096), UINT64(1) << 20}) {
    std::vector<UINT8> image = numbered(SYSTEM_SIZE + extra, 5);
    EXPECT_EQ(flash_partition(image.data(), image.size(), W("system")), EFI_INVALID_PARAMETER)
        << extra;
    std::string message = "Attempt to write outside of partition [1048576 1081344] [1048576 " +
                          std::to_string(SYSTEM_START + image.size()) + "]";
    EXPECT_TRUE(logged(message)) << saved_log();
    EXPECT_TRUE(bytes_are(SYSTEM_START, SYSTEM_SIZE, OLD)) << extra;
    EXPECT_TRUE(bytes_are(NEXT_START, 64 * BS, OLD)) << extra;
  }
  // Exactly the partition's size fits.
  std::vector<UINT8> image = numbered(SYSTEM_SIZE, 6);
  ASSERT_EQ(flash_partition(image.data(), image.size(), W("system")), EFI_SUCCESS);
  EXPECT_EQ(disk->read(SYSTEM_START, SYSTEM_SIZE), image);
  EXPECT_TRUE(bytes_are(NEXT_START, 64 * BS, OLD));
}

TEST_F(fb_flash, disk_write_failure_is_reported_and_the_offset_stays) {
  ASSERT_EQ(flash_into_partition(nullptr, 0, W("system")), EFI_SUCCESS);
  disk->fail_disk_writes = true;
  UINT8 data[512] = {1};
  EXPECT_EQ(flash_write(data, sizeof data), EFI_DEVICE_ERROR);
  EXPECT_TRUE(logged("Failed to write bytes: Device Error")) << saved_log();
  disk->fail_disk_writes = false;
  ASSERT_EQ(flash_write(data, sizeof data), EFI_SUCCESS);
  EXPECT_EQ(disk->read(SYSTEM_START, 1)[0], 1);
}

// ---- labels ----

struct label_case {
  const char16_t* label;
  UINT64 written_at;  // byte offset where the image must land; 0: nowhere
  EFI_STATUS status;
  const char* message;
};

class labels : public fb_flash, public testing::WithParamInterface<label_case> {};

TEST_P(labels, lookup_by_label) {
  const label_case& c = GetParam();
  std::vector<UINT8> image = numbered(1024, 1);
  EXPECT_EQ(flash_partition(image.data(), image.size(), c16(c.label)), c.status);
  if (c.written_at) EXPECT_EQ(disk->read(c.written_at, image.size()), image);
  if (c.message) EXPECT_TRUE(logged(c.message)) << saved_log();
  if (!c.written_at) EXPECT_TRUE(bytes_are(SYSTEM_START, (2312 - 2048) * BS, OLD));
}

INSTANTIATE_TEST_SUITE_P(
    fb, labels,
    testing::Values(
        label_case{u"system", SYSTEM_START, EFI_SUCCESS, nullptr},
        label_case{u"android_system", SYSTEM_START, EFI_SUCCESS, nullptr},
        label_case{u"next", NEXT_START, EFI_SUCCESS, nullptr},
        label_case{u"userdata", 2176 * BS, EFI_SUCCESS, nullptr},  // falls back to "data"
        label_case{u"data", 2176 * BS, EFI_SUCCESS, nullptr},
        label_case{u"System", 0, EFI_NOT_FOUND, "Failed to get partition System: Not Found"},
        label_case{u"vendor", 0, EFI_NOT_FOUND, "Failed to get partition vendor: Not Found"},
        label_case{u"", 0, EFI_NOT_FOUND, "Failed to get partition : Not Found"},
        // Near misses of the special targets are partition labels.
        label_case{u"/ESP", 0, EFI_NOT_FOUND, "Failed to get partition /ESP: Not Found"},
        label_case{u"gpt_a", 0, EFI_NOT_FOUND, "Failed to get partition gpt_a: Not Found"},
        label_case{u"MBR", 0, EFI_NOT_FOUND, "Failed to get partition MBR: Not Found"}),
    [](const testing::TestParamInfo<label_case>& info) {
      std::string name;
      for (const char16_t* p = info.param.label; *p; p++) name += isalnum(int(*p)) ? char(*p) : '_';
      return "label_" + name + "_" + std::to_string(info.index);
    });

// The special targets and "/ESP/" paths are matched before any partition lookup: whatever
// their own action answers, no partition of that name is looked for and none is written.
TEST_F(fb_flash, special_targets_are_not_partition_labels) {
  const char16_t* const specials[] = {u"gpt",     u"gpt-gpp1",   u"efirun",  u"mbr",
                                      u"sfu",     u"ifwi",       u"oemvars", u"kernel",
                                      u"ramdisk", u"bootloader", u"ioc",     u"/ESP/EFI/BOOT/x.efi",
                                      u"/ESP/"};
  // A 441-byte image: too large for "mbr", not a partition table, not a variable file.
  std::vector<UINT8> image = numbered(441, 1);
  for (const char16_t* label : specials) {
    flash_partition(image.data(), image.size(), c16(label));
    std::string ascii;
    for (const char16_t* p = label; *p; p++) ascii += char(*p);
    EXPECT_FALSE(logged("Failed to get partition " + ascii + ":")) << ascii << ": " << saved_log();
    EXPECT_TRUE(bytes_are(SYSTEM_START, (2312 - 2048) * BS, OLD)) << ascii;
  }
  EXPECT_EQ(flash_partition(image.data(), image.size(), W("mbr")), EFI_INVALID_PARAMETER);
}

TEST_F(fb_flash, null_arguments) {
  UINT8 byte = 0;
  EXPECT_EQ(flash_partition(&byte, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(flash_partition(nullptr, 1, W("system")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(flash_into_partition(&byte, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(erase_partition_by_label(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(bytes_are(SYSTEM_START, SYSTEM_SIZE, OLD));
}

TEST_F(fb_flash, esp_partition_write_forgets_the_table) {
  int flushes = disk->flushes;
  std::vector<UINT8> image = numbered(512, 2);
  ASSERT_EQ(flash_partition(image.data(), image.size(), W("esp")), EFI_SUCCESS);
  EXPECT_EQ(disk->read(2184 * BS, 512), image);
  EXPECT_GT(disk->flushes, flushes);  // gpt_refresh_disk flushed the disk
  flushes = disk->flushes;
  ASSERT_EQ(flash_partition(image.data(), image.size(), W("system")), EFI_SUCCESS);
  EXPECT_EQ(disk->flushes, flushes);
}

// ---- erase ----

TEST_F(fb_flash, erase_without_erase_support_writes_zeros_over_the_partition) {
  ASSERT_EQ(erase_partition_by_label(W("system")), EFI_SUCCESS);
  EXPECT_TRUE(bytes_are(SYSTEM_START, SYSTEM_SIZE, 0));
  EXPECT_TRUE(bytes_are(NEXT_START, 64 * BS, OLD));
  ASSERT_EQ(disk->block_writes.size(), 1u);
  EXPECT_EQ(disk->block_writes[0].lba, 2048u);
  EXPECT_EQ(disk->block_writes[0].blocks, 64u);
  // The erased partition is current, its offset at the start.
  UINT8 byte = 0x77;
  ASSERT_EQ(flash_write(&byte, 1), EFI_SUCCESS);
  EXPECT_EQ(disk->read(SYSTEM_START, 1)[0], 0x77);
}

struct erase_case {
  const char16_t* label;
  UINT64 first, last;
  UINT64 zero_last;  // the zero fill after a successful erase ends here
};

class erase_with_protocol : public fb_flash, public testing::WithParamInterface<erase_case> {};

TEST_P(erase_with_protocol, erases_then_zeros_the_first_blocks) {
  const erase_case& c = GetParam();
  erase_block_double eb(1);
  install(&handle, erase_block_guid, &eb);
  ASSERT_EQ(erase_partition_by_label(c16(c.label)), EFI_SUCCESS);
  ASSERT_EQ(eb.calls.size(), 1u);
  EXPECT_EQ(eb.calls[0].lba, c.first);
  EXPECT_EQ(eb.calls[0].size, (c.last - c.first + 1) * BS);
  ASSERT_EQ(disk->block_writes.size(), 1u);
  EXPECT_EQ(disk->block_writes[0].lba, c.first);
  EXPECT_EQ(disk->block_writes[0].blocks, c.zero_last - c.first + 1);
  EXPECT_TRUE(bytes_are(c.first * BS, (c.zero_last - c.first + 1) * BS, 0));
  if (c.zero_last < c.last)
    EXPECT_TRUE(bytes_are((c.zero_last + 1) * BS, (c.last - c.zero_last) * BS, OLD));
  EXPECT_TRUE(bytes_are((c.last + 1) * BS, BS, OLD));
}

INSTANTIATE_TEST_SUITE_P(fb, erase_with_protocol,
                         testing::Values(
                             // 4096 / 512 + 1 = 9 blocks past the start.
                             erase_case{u"system", 2048, 2111, 2057},
                             // 8 blocks: the limit lies past the last block.
                             erase_case{u"userdata", 2176, 2183, 2183}));

TEST_F(fb_flash, erase_failures) {
  EXPECT_EQ(erase_partition_by_label(W("vendor")), EFI_NOT_FOUND);
  EXPECT_TRUE(logged("Failed to get partition vendor: Not Found")) << saved_log();
  disk->fail_block_writes = true;
  EXPECT_EQ(erase_partition_by_label(W("misc")), EFI_DEVICE_ERROR);
  EXPECT_TRUE(logged("Failed to erase partition misc: Device Error")) << saved_log();
}

TEST_F(fb_flash, erase_of_the_esp_forgets_the_table) {
  int flushes = disk->flushes;
  ASSERT_EQ(erase_partition_by_label(W("esp")), EFI_SUCCESS);
  EXPECT_TRUE(bytes_are(2184 * BS, 64 * BS, 0));
  EXPECT_GT(disk->flushes, flushes);
}

// ---- garbage ----

TEST_F(fb_flash, garbage_disk_fills_the_whole_disk_with_random_bytes) {
  if (!arch::has_rdrand()) {
    EXPECT_EQ(garbage_disk(), EFI_UNSUPPORTED);
    EXPECT_TRUE(logged("Failed to generate random numbers: Unsupported")) << saved_log();
    EXPECT_TRUE(disk->block_writes.empty());
    GTEST_SKIP() << "processor without RDRAND";
  }
  ASSERT_EQ(garbage_disk(), EFI_SUCCESS);
  // 8192 blocks in chunks of 4096 blocks of one random chunk.
  ASSERT_EQ(disk->block_writes.size(), 2u);
  EXPECT_EQ(disk->block_writes[0].lba, 0u);
  EXPECT_EQ(disk->block_writes[1].lba, 4096u);
  EXPECT_EQ(disk->block_writes[1].blocks, 4096u);
  std::vector<UINT8> first = disk->read(0, 4096 * BS);
  EXPECT_EQ(disk->read(4096 * BS, 4096 * BS), first);
  size_t zeros = 0;
  for (UINT8 b : first) zeros += b == 0;
  EXPECT_LT(zeros, first.size() / 64);
  // The table is gone and forgotten: the partitions cannot be found any more.
  EXPECT_EQ(flash_into_partition(nullptr, 0, W("system")), EFI_NOT_FOUND);
}

TEST_F(fb_flash, garbage_disk_reports_a_failed_fill) {
  if (!arch::has_rdrand()) GTEST_SKIP() << "processor without RDRAND";
  disk->fail_block_writes = true;
  EXPECT_EQ(garbage_disk(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(logged("Failed to fill the disk with garbage: Device Error")) << saved_log();
}

}  // namespace
}  // namespace storage_test
