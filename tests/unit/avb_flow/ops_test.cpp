// The verification operations that answer from the program itself: the key check against
// the built-in key area (and where that area ends up in both builds), the unlock query
// over the forced lock states, and the loader's once-made table.
#include "avb/lib/avb_oem_key.h"
#include "avb/lib/uefi_avb_ops.h"
#include "libvantorel/security.h"
#include "unit/seams/lock_record.h"
#include "unit/slots/slots_env.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>

#include <unistd.h>

namespace avb_flow_test {
namespace {

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class avb_ops_own : public slots_test::slots_env {
 protected:
  void SetUp() override {
    slots_env::SetUp();
    disk = disk_with({"misc", "boot_a", "boot_b"});
    ops = uefi_avb_ops_create();
    ASSERT_NE(ops, nullptr);
  }
  void TearDown() override {
    if (ops) FreePool(ops);
    slots_env::TearDown();
  }
  storage_test::disk_double* disk = nullptr;
  AvbOps* ops = nullptr;
};

const std::vector<uint8_t> built_in(AVB_OEM_KEY_BLOB, AVB_OEM_KEY_BLOB + AVB_OEM_KEY_BLOB_SIZE);

TEST(oem_key_area, holds_the_configured_blob_then_zeros) {
  ASSERT_EQ(sizeof(avb_oem_key_area), 4096u);
  ASSERT_EQ(AVB_OEM_KEY_BLOB_SIZE, 1032u);  // an RSA-4096 key in the vbmeta layout
  EXPECT_EQ(std::vector<uint8_t>(avb_oem_key_area.bytes, avb_oem_key_area.bytes + 1032), built_in);
  EXPECT_EQ(std::vector<uint8_t>(avb_oem_key_area.bytes + 1032, avb_oem_key_area.bytes + 4096),
            std::vector<uint8_t>(4096 - 1032, 0));
  // The default build input is the development key's blob.
  std::vector<uint8_t> dev_key =
      read_file(std::string(VANTOREL_SOURCE_DIR) + "/tests/fixtures/keys/dev_rsa4096.pubkey.bin");
  if (dev_key.empty()) GTEST_SKIP() << "no development key in this tree";
  EXPECT_EQ(built_in, dev_key);
}

// Where the area sits in the programs: its own ".oemkeys" section in the hosted one, and
// inside the mapped data of the UEFI image, whose converter keeps only named sections.
TEST(oem_key_area, is_a_section_of_its_own_and_survives_into_the_uefi_image) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  std::string out;
  {
    FILE* p = popen(("objdump -h '" + std::string(self) + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    while (fgets(line, sizeof(line), p)) out += line;
    pclose(p);
  }
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\.oemkeys\s+00001000\s)"))) << out;

  std::vector<uint8_t> image =
      read_file(std::string(VANTOREL_BINARY_DIR) + "/efi-app/vantorel.efi");
  if (image.empty()) GTEST_SKIP() << "vantorel.efi is not built here";
  std::vector<uint8_t> area(avb_oem_key_area.bytes, avb_oem_key_area.bytes + 4096);
  EXPECT_NE(std::search(image.begin(), image.end(), area.begin(), area.end()), image.end())
      << "the key area is missing from vantorel.efi";
}

struct key_case {
  const char* name;
  std::vector<uint8_t> key;
  bool trusted;
};

std::vector<uint8_t> changed(std::vector<uint8_t> key, size_t at) {
  key[at] ^= 0x01;
  return key;
}
std::vector<uint8_t> padded(std::vector<uint8_t> key, size_t size) {
  key.resize(size, 0);
  return key;
}

class key_check : public avb_ops_own, public testing::WithParamInterface<key_case> {};

TEST_P(key_check, trusts_only_the_built_in_key) {
  const key_case& c = GetParam();
  bool trusted = !c.trusted;
  EXPECT_EQ(ops->check_vbmeta_public_key(ops, c.key.data(), c.key.size(), nullptr, 0, &trusted),
            IO_OK);
  EXPECT_EQ(trusted, c.trusted);
  // The metadata plays no part.
  const uint8_t metadata[] = {1, 2, 3};
  trusted = !c.trusted;
  EXPECT_EQ(ops->check_vbmeta_public_key(ops, c.key.data(), c.key.size(), metadata,
                                         sizeof(metadata), &trusted),
            IO_OK);
  EXPECT_EQ(trusted, c.trusted);
}

INSTANTIATE_TEST_SUITE_P(
    cases, key_check,
    testing::ValuesIn(std::vector<key_case>{
        {"the_built_in_key", built_in, true},
        {"first_byte_changed", changed(built_in, 0), false},
        {"modulus_byte_changed", changed(built_in, 500), false},
        {"last_byte_changed", changed(built_in, 1031), false},
        {"longer_than_the_area", padded(built_in, 4097), false},
        {"the_whole_area", padded(built_in, 4096), true},
        {"blob_with_a_stray_byte_after_it", changed(padded(built_in, 1033), 1032), false},
    }),
    [](const testing::TestParamInfo<key_case>& info) { return std::string(info.param.name); });

TEST_F(avb_ops_own, key_check_refuses_a_missing_key) {
  bool trusted = true;
  EXPECT_EQ(ops->check_vbmeta_public_key(ops, nullptr, 1032, nullptr, 0, &trusted), IO_ERROR_IO);
  EXPECT_FALSE(trusted);
  trusted = true;
  EXPECT_EQ(ops->check_vbmeta_public_key(ops, built_in.data(), 0, nullptr, 0, &trusted),
            IO_ERROR_IO);
  EXPECT_FALSE(trusted);
  EXPECT_EQ(
      ops->check_vbmeta_public_key(ops, built_in.data(), built_in.size(), nullptr, 0, nullptr),
      IO_ERROR_IO);
}

// The lock record the tests force.
struct forced_lock {
  EFI_STATUS status = EFI_SUCCESS;
  UINT8 stored = 0;
} lock;

EFI_STATUS forced_get(UINT8* state) {
  if (!EFI_ERROR(lock.status)) *state = lock.stored;
  return lock.status;
}
EFI_STATUS forced_put(UINT8) { return EFI_SUCCESS; }
EFI_STATUS forced_writable() { return EFI_SUCCESS; }
const lock_record_ops FORCED_OPS = {forced_get, forced_put, forced_writable};

struct lock_case {
  const char* name;
  EFI_STATUS status;
  UINT8 stored;
  bool unlocked;
};

class unlock_query : public avb_ops_own, public testing::WithParamInterface<lock_case> {
 protected:
  void TearDown() override {
    use_lock_record(nullptr);
    avb_ops_own::TearDown();
  }
};

TEST_P(unlock_query, answers_the_lock_state) {
  const lock_case& c = GetParam();
  lock = {c.status, c.stored};
  use_lock_record(&FORCED_OPS);
  bool unlocked = !c.unlocked;
  EXPECT_EQ(ops->read_is_unlocked(ops, &unlocked), IO_OK);
  EXPECT_EQ(unlocked, c.unlocked);
  EXPECT_EQ(ops->read_is_unlocked(ops, nullptr), IO_ERROR_IO);
}

INSTANTIATE_TEST_SUITE_P(
    cases, unlock_query,
    testing::ValuesIn(std::vector<lock_case>{
        {"unlocked_record", EFI_SUCCESS, 1, true},
        {"locked_record", EFI_SUCCESS, 0, false},
        // No record at all: a device being provisioned (no life-cycle service here).
        {"no_record", EFI_NOT_FOUND, 0, true},
        // A record that cannot be read counts as locked, and the query still answers.
        {"unreadable_record", EFI_DEVICE_ERROR, 1, false},
    }),
    [](const testing::TestParamInfo<lock_case>& info) { return std::string(info.param.name); });

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(avb_ops_own, loader_table_is_made_once_and_announced_every_time) {
  AvbOps* first = avb_init();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->context, first);
  EXPECT_NE(first, ops);  // independent of any other table
  AvbOps* second = avb_init();
  EXPECT_EQ(second, first);
  EXPECT_EQ(count_of(log_text(), "UEFI AVB-based bootloader\n"), 2u);
  // It reaches the partitions of the disk.
  uint64_t size = 0;
  EXPECT_EQ(second->get_size_of_partition(second, "boot_b", &size), IO_OK);
  EXPECT_EQ(size, slots_test::MIB);
}

}  // namespace
}  // namespace avb_flow_test
