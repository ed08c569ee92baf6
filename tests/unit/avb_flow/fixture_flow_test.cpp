// The A/B flow with the real slot verification and the table's own key check over a
// virtio disk: images signed with the development key that the built-in key area holds
// verify; images signed with another key are rejected, or booted with the error reported
// when errors are allowed.
#include "avb/ab/avb_ab_flow.h"
#include "avb/ab/avb_ab_metadata.h"
#include "machine/disk_image.h"
#include "unit/avb_verify/verify_env.h"

#include <cstring>

namespace avb_flow_test {
namespace {

using avb_verify_test::bytes;
using avb_verify_test::MIB;
using slots_test::ab_record;
using slots_test::default_record;

std::string dev_key() {
  return std::string(VANTOREL_SOURCE_DIR) + "/tests/fixtures/keys/dev_rsa4096.pem";
}

AvbIOResult no_rollback_write(AvbOps*, size_t, uint64_t) { return IO_ERROR_IO; }

class fixture_flow : public avb_verify_test::verify_env {
 protected:
  void SetUp() override {
    verify_env::SetUp();
    make_disk({{"misc", MIB, "11111111-2222-3333-4444-555555555500"},
               {"vbmeta_a", MIB, "11111111-2222-3333-4444-555555555501"},
               {"vbmeta_b", MIB, "11111111-2222-3333-4444-555555555502"},
               {"boot_a", MIB, "11111111-2222-3333-4444-555555555503"},
               {"boot_b", MIB, "11111111-2222-3333-4444-555555555504"},
               // The command line names the system partition by its GUID.
               {"system_a", MIB, "11111111-2222-3333-4444-555555555505"},
               {"system_b", MIB, "11111111-2222-3333-4444-555555555506"}});
    // The table's own key check, against the built-in key area; rollback index 0
    // throughout, so nothing may be written.
    AvbOps* real = uefi_avb_ops_create();
    ASSERT_NE(real, nullptr);
    ops_.check_vbmeta_public_key = real->check_vbmeta_public_key;
    FreePool(real);
    ops_.write_rollback_index = no_rollback_write;
    ab_ops_ = {&ops_, ab_metadata_read, ab_metadata_write};
  }
  // boot_<slot> content and a vbmeta_<slot> image over it signed with key.
  void sign_slot(const std::string& slot, const std::string& key, unsigned seed) {
    bytes boot = pattern(100 * 1024 + seed, seed);
    put("boot_" + slot, boot);
    std::string hash =
        "name=boot,image=" + file_with("boot_" + slot + ".bin", boot) + ",alg=sha256,salt=00ff";
    put("vbmeta_" + slot,
        vbmeta("vbmeta_" + slot, {"--algorithm", "SHA256_RSA4096", "--key", key, "--hash", hash}));
  }
  AvbABFlowResult run(AvbSlotVerifyFlags flags, AvbSlotData** out) {
    static const char* const requested[] = {"boot", nullptr};
    return avb_ab_flow(&ab_ops_, requested, flags, VERITY_RESTART, out);
  }
  bytes record() { return get("misc", 2048, 32); }

  AvbABMetadataOps ab_ops_{};
};

TEST_F(fixture_flow, built_in_key_verifies_and_another_key_is_rejected) {
  put("misc", default_record(), 2048);
  sign_slot("a", dev_key(), 1);
  sign_slot("b", avb_verify_test::key_path("rsa4096"), 2);

  AvbSlotData* out = nullptr;
  EXPECT_EQ(run(AVB_SLOT_VERIFY_FLAGS_NONE, &out), AB_FLOW_OK) << log_text();
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out->ab_suffix, "_a");
  ASSERT_EQ(out->num_loaded_partitions, 1u);
  EXPECT_EQ(out->loaded_partitions[0].data_size, 100u * 1024 + 1);
  slot_data_free(out);
  EXPECT_EQ(record(), ab_record({15, 6, 0, 0}, {0, 0, 0, 0}));
  std::string log = log_text();
  EXPECT_NE(log.find("vbmeta_b: Public key used to sign data rejected.\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Error verifying slot_b with result ERROR_PUBLIC_KEY_REJECTED - setting "
                     "unbootable.\n"),
            std::string::npos)
      << log;
}

TEST_F(fixture_flow, foreign_key_boots_with_the_error_when_allowed) {
  put("misc", ab_record({10, 3, 0, 0}, {11, 3, 0, 0}), 2048);
  sign_slot("a", dev_key(), 1);
  sign_slot("b", avb_verify_test::key_path("rsa4096"), 2);

  AvbSlotData* out = nullptr;
  EXPECT_EQ(run(ALLOW_VERIFICATION_ERROR, &out), AB_FLOW_OK_WITH_VERIFICATION_ERROR) << log_text();
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out->ab_suffix, "_b");
  slot_data_free(out);
  EXPECT_EQ(record(), ab_record({10, 3, 0, 0}, {11, 2, 0, 0}));
}

// The size of a partition of the machine's default disk.
UINT64 default_layout_size(const char* label) {
  for (unsigned i = 0; i < machine::DEFAULT_DISK_LAYOUT_COUNT; i++)
    if (std::strcmp(machine::DEFAULT_DISK_LAYOUT[i].name, label) == 0)
      return machine::DEFAULT_DISK_LAYOUT[i].size_mib * MIB;
  ADD_FAILURE() << label << " is not in the default layout";
  return MIB;
}

// An unlocked device loads the boot partition whole after a fastboot run: the engine held
// its download buffer (the largest of its sizes that the pool gives, 64 MiB here), copied
// the downloaded image out and released the buffer. The default disk's boot partition must
// then fit in the pool, whose large blocks come from its top so that the freed buffer is
// one whole hole; otherwise the flow runs out of memory and the kernel gets no verified
// command line.
TEST_F(fixture_flow, default_boot_partition_loads_whole_after_a_fastboot_run) {
  const UINT64 boot_size = default_layout_size("boot_a");
  stop_disk();
  make_disk({{"misc", MIB, "11111111-2222-3333-4444-555555555500"},
             {"vbmeta_a", MIB, "11111111-2222-3333-4444-555555555501"},
             {"boot_a", boot_size, "11111111-2222-3333-4444-555555555503"},
             {"system_a", MIB, "11111111-2222-3333-4444-555555555505"}},
            boot_size + 8 * MIB);
  put("misc", ab_record({15, 7, 0, 0}, {0, 0, 0, 0}), 2048);
  sign_slot("a", avb_verify_test::key_path("rsa4096"), 1);

  void* download = nullptr;
  for (UINTN size : {256 * MIB, 128 * MIB, 64 * MIB, 32 * MIB, 16 * MIB, 8 * MIB}) {
    if (!EFI_ERROR(BS->AllocatePool(EfiBootServicesData, size, &download))) break;
    download = nullptr;
  }
  ASSERT_NE(download, nullptr);
  // The run copies the downloaded boot image out, allocates small things meanwhile, and
  // releases its buffer when it ends.
  void* image_copy = nullptr;
  ASSERT_FALSE(EFI_ERROR(BS->AllocatePool(EfiBootServicesData, 4 * MIB, &image_copy)));
  void* small = nullptr;
  ASSERT_FALSE(EFI_ERROR(BS->AllocatePool(EfiBootServicesData, 4096, &small)));
  BS->FreePool(download);

  AvbSlotData* out = nullptr;
  EXPECT_EQ(run(ALLOW_VERIFICATION_ERROR, &out), AB_FLOW_OK_WITH_VERIFICATION_ERROR) << log_text();
  BS->FreePool(small);
  BS->FreePool(image_copy);
  ASSERT_NE(out, nullptr) << log_text();
  ASSERT_EQ(out->num_loaded_partitions, 1u);
  EXPECT_EQ(out->loaded_partitions[0].data_size, boot_size);
  EXPECT_NE(out->cmdline, nullptr);
  slot_data_free(out);
  EXPECT_EQ(record(), ab_record({15, 6, 0, 0}, {0, 0, 0, 0}));
}

}  // namespace
}  // namespace avb_flow_test
