// Slot verification over a virtio disk with vbmeta images made by vbmeta_tool: the
// algorithms, trusted and untrusted keys, chained partitions, rollback indexes, the
// verification and hashtree flags, vbmeta kept in "boot", hash descriptors against the
// partition's bytes, and the command line with its digest checked by sha256sum.
#include "avb/lib/avb_cmdline.h"
#include "verify_env.h"

namespace avb_verify_test {
namespace {

// Each test lays out a disk, writes vbmeta images made from tool arguments into its partitions,
// sets what the platform trusts or has stored, and then compares the result of verify() with data_
// and the log. The disk must exist before boot_hash() and signed_vbmeta(), since both write to
// partitions by name. boot_hash() also leaves the content in boot_ for later comparison, and
// signed_vbmeta() sets the trusted key, so a test that wants another key sets it afterwards. Many
// tests pass ALLOW_VERIFICATION_ERROR to separate errors that still deliver data from those that
// never do.
constexpr const char* VBMETA_GUID = "11111111-2222-3333-4444-555555555501";
constexpr const char* BOOT_GUID = "11111111-2222-3333-4444-555555555502";
constexpr const char* SYSTEM_GUID = "11111111-2222-3333-4444-555555555503";
constexpr const char* VENDOR_GUID = "11111111-2222-3333-4444-555555555504";

// 307217 bytes: 75 blocks of 4096 and 17 bytes more, so the content ends inside a block and the
// tail must be read and hashed correctly too.
constexpr size_t BOOT_CONTENT_SIZE = 300 * 1024 + 17;

class slot_verify : public verify_env {
 protected:
  // "vbmeta_a", "boot_a" (4 MiB), "system_a", "vendor_a".
  void standard_disk() {
    // This is not done in SetUp because some tests need another layout and some run without a
    // disk.
    make_disk({{"vbmeta_a", MIB, VBMETA_GUID},
               {"boot_a", 4 * MIB, BOOT_GUID},
               {"system_a", MIB, SYSTEM_GUID},
               {"vendor_a", MIB, VENDOR_GUID}});
  }
  // The boot content and its hash descriptor argument.
  std::string boot_hash(const std::string& alg = "sha256", const std::string& extra = "") {
    // The call does more than build a string: it replaces boot_ and rewrites the start of boot_a.
    // Tests that alter the partition must do so after it.
    boot_ = pattern(BOOT_CONTENT_SIZE, 3);
    put("boot_a", boot_);
    // extra is appended as it is, so it must begin with a comma. For example, ",flags=1" gives
    // "...,salt=0011aabb,flags=1".
    return "name=boot,image=" + file_with("boot.bin", boot_) + ",alg=" + alg + ",salt=0011aabb" +
           extra;
  }
  // A signed top-level image in "vbmeta_a", its key trusted.
  bytes signed_vbmeta(const std::string& algorithm, const std::string& key,
                      std::vector<std::string> extra = {}, const std::string& label = "vbmeta_a") {
    std::vector<std::string> args = {"--algorithm", algorithm, "--key", key_path(key)};
    args.insert(args.end(), extra.begin(), extra.end());
    bytes image = vbmeta("top", args);
    put(label, image);
    // This overwrites any key set earlier. A test for an untrusted key has to assign its own key
    // after this call.
    platform_.trusted_key = public_key(key);
    // The exact image bytes, for tests that check vbmeta_size.
    return image;
  }
  std::string log() { return log_text(); }

  // The content boot_a is expected to hold. It is empty until boot_hash() or the test itself fills
  // it.
  bytes boot_;
};

// ---- algorithms ----

struct algorithm_case {
  const char* algorithm;
  const char* key;
  // Used for the hash descriptor's alg value. The expected command line word is taken from the
  // algorithm instead.
  const char* digest;  // hash descriptor's and the command line's
};

class slot_verify_algorithms : public slot_verify,
                               public testing::WithParamInterface<algorithm_case> {};

TEST_P(slot_verify_algorithms, verifies_and_loads_boot) {
  const algorithm_case& c = GetParam();
  standard_disk();
  signed_vbmeta(c.algorithm, c.key, {"--hash", boot_hash(c.digest)});
  ASSERT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_OK) << log();
  ASSERT_NE(data_, nullptr);
  EXPECT_STREQ(data_->ab_suffix, "_a");
  ASSERT_EQ(data_->num_vbmeta_images, 1u);
  EXPECT_STREQ(data_->vbmeta_images[0].partition_name, "vbmeta");
  EXPECT_EQ(data_->vbmeta_images[0].verify_result, AVB_VBMETA_VERIFY_RESULT_OK);
  // The 1 MiB partition is larger than the biggest allowed image, so a full-size read succeeds and
  // this field holds the bytes read, not the image's own length.
  EXPECT_EQ(data_->vbmeta_images[0].vbmeta_data_size, AVB_VBMETA_IMAGE_MAX_SIZE);
  ASSERT_EQ(data_->num_loaded_partitions, 1u);
  EXPECT_STREQ(data_->loaded_partitions[0].partition_name, "boot");
  EXPECT_FALSE(data_->loaded_partitions[0].preloaded);
  // This must stop the test on a mismatch, because the next check reads boot_.size() bytes from
  // the buffer.
  ASSERT_EQ(data_->loaded_partitions[0].data_size, boot_.size());
  EXPECT_EQ(
      bytes(data_->loaded_partitions[0].data, data_->loaded_partitions[0].data + boot_.size()),
      boot_);
  // The word follows the signature algorithm and not the descriptor: the SHA256_RSA4096 row hashes
  // boot with sha512 and still expects hash_alg=sha256.
  std::string alg = std::string("androidboot.vbmeta.hash_alg=") +
                    (std::string(c.algorithm).find("SHA512") == 0 ? "sha512" : "sha256");
  EXPECT_NE(std::string(data_->cmdline).find(alg), std::string::npos) << data_->cmdline;
}

// The rows pair both hashes with three RSA sizes. The descriptor digest is sometimes the other
// hash, so that mixing the two up would be noticed.
INSTANTIATE_TEST_SUITE_P(types, slot_verify_algorithms,
                         testing::Values(algorithm_case{"SHA256_RSA2048", "rsa2048", "sha256"},
                                         algorithm_case{"SHA256_RSA4096", "rsa4096", "sha512"},
                                         algorithm_case{"SHA256_RSA8192", "rsa8192", "sha256"},
                                         algorithm_case{"SHA512_RSA2048", "rsa2048", "sha512"},
                                         algorithm_case{"SHA512_RSA4096", "rsa4096", "sha256"},
                                         algorithm_case{"SHA512_RSA8192", "rsa8192", "sha512"}),
                         [](const auto& info) { return std::string(info.param.algorithm); });

TEST_F(slot_verify, unsigned_image_is_a_verification_error) {
  standard_disk();
  // signed_vbmeta() is not used, as there is no key to sign with or to trust. The descriptor
  // matches boot_a, which leaves the absent signature as the reason for the error.
  put("vbmeta_a", vbmeta("top", {"--algorithm", "NONE", "--hash", boot_hash()}));
  EXPECT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_ERROR_VERIFICATION);
  EXPECT_EQ(data_, nullptr);
  // A source line number stands between the file name and the message, so the two parts are
  // searched for separately and the test does not depend on it.
  EXPECT_NE(log().find("avb_slot_verify.cpp:"), std::string::npos);
  EXPECT_NE(log().find(": ERROR: vbmeta_a: Error verifying vbmeta image: OK_NOT_SIGNED\n"),
            std::string::npos)
      << log();
  // Allowed: the data comes with the error, and the digest is SHA-256 for ALG_NONE.
  EXPECT_EQ(verify({"boot"}, "_a", ALLOW_VERIFICATION_ERROR),
            AVB_SLOT_VERIFY_RESULT_ERROR_VERIFICATION);
  ASSERT_NE(data_, nullptr);
  // The image's own result tells why the slot failed, while the slot result is the general
  // verification error.
  EXPECT_EQ(data_->vbmeta_images[0].verify_result, AVB_VBMETA_VERIFY_RESULT_OK_NOT_SIGNED);
  EXPECT_EQ(data_->num_loaded_partitions, 1u);
  EXPECT_NE(std::string(data_->cmdline).find("hash_alg=sha256"), std::string::npos);
}

// ---- keys ----

TEST_F(slot_verify, untrusted_key_is_rejected_unless_allowed) {
  standard_disk();
  signed_vbmeta("SHA256_RSA2048", "rsa2048", {"--hash", boot_hash()});
  // This replaces the key that signed_vbmeta() has just trusted. The signature itself stays valid.
  platform_.trusted_key = public_key("other2048");
  EXPECT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_ERROR_PUBLIC_KEY_REJECTED);
  EXPECT_EQ(data_, nullptr);
  EXPECT_NE(log().find("vbmeta_a: Public key used to sign data rejected.\n"), std::string::npos)
      << log();
  EXPECT_EQ(verify({"boot"}, "_a", ALLOW_VERIFICATION_ERROR),
            AVB_SLOT_VERIFY_RESULT_ERROR_PUBLIC_KEY_REJECTED);
  // The error code and the data arrive together here, so a non-null data_ does not mean that the
  // slot verified.
  ASSERT_NE(data_, nullptr);
  EXPECT_EQ(data_->num_loaded_partitions, 1u);

  // A key check that fails is an I/O error whatever the flag.
  platform_.key_check_result = IO_ERROR_IO;
  // The flag forgives a negative answer about the key. It does not cover a check that gave no
  // answer.
  EXPECT_EQ(verify({"boot"}, "_a", ALLOW_VERIFICATION_ERROR), AVB_SLOT_VERIFY_RESULT_ERROR_IO);
  EXPECT_EQ(data_, nullptr);
  EXPECT_NE(log().find("vbmeta_a: Error while checking public key used to sign data.\n"),
            std::string::npos);
}

// ---- chained partitions ----

struct chain_case {
  const char* name;
  const char* signer;  // key that signs vendor's image
  const char* named;   // key the chain descriptor names
  // Value for --flags in vendor's image. Non-zero flags are accepted in the top-level image but
  // not in a chained one.
  uint32_t vendor_flags;
  bool allow;
  // The flag does not change this code: the two wrong_key rows expect the same error and differ in
  // whether data is delivered.
  AvbSlotVerifyResult result;
  // Null when the log is not checked.
  const char* message;
};

class slot_verify_chain : public slot_verify, public testing::WithParamInterface<chain_case> {};

TEST_P(slot_verify_chain, follows_the_chain_descriptor) {
  const chain_case& c = GetParam();
  standard_disk();
  bytes vendor_content = pattern(20000, 9);
  bytes vendor_image = vbmeta(
      "vendor", {"--algorithm", "SHA256_RSA2048", "--key", key_path(c.signer), "--rollback-index",
                 "7", "--flags", std::to_string(c.vendor_flags), "--cmdline", "vendor=1"});
  // The footer sits at the very end of the partition, so with_footer() needs the partition's size
  // as well as the content.
  put("vendor_a", with_footer("vendor", vendor_content, vendor_image, partition_size("vendor_a")));
  // Called for the key file that the chain descriptor below names. It is the named key, which in
  // the wrong_key rows is not the one that signed vendor's image.
  public_key(c.named);
  // The platform trusts just the rsa4096 key after this. Vendor's rsa2048 signature passes because
  // a chained key is compared with the descriptor and not with the platform's key.
  bytes top = signed_vbmeta(
      "SHA256_RSA4096", "rsa4096",
      {"--rollback-index", "3", "--cmdline", "top=1", "--chain",
       "name=vendor,location=1,key=" + file(std::string(c.named) + ".bin"), "--hash", boot_hash()});
  AvbSlotVerifyResult r =
      verify({"boot"}, "_a", c.allow ? ALLOW_VERIFICATION_ERROR : AVB_SLOT_VERIFY_FLAGS_NONE);
  EXPECT_EQ(r, c.result) << log();
  if (c.message) EXPECT_NE(log().find(c.message), std::string::npos) << log();
  // No data comes back either when an error is not allowed or when the metadata is invalid. The
  // chained_flags row takes the second way: allow is true and data_ is still null.
  if ((r != AVB_SLOT_VERIFY_RESULT_OK && !c.allow) ||
      r == AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA) {
    EXPECT_EQ(data_, nullptr);
    return;
  }
  ASSERT_NE(data_, nullptr);
  ASSERT_EQ(data_->num_vbmeta_images, 2u);
  // Entry 0 is the top-level image and chained ones follow. The name has no suffix here, although
  // log messages say "vendor_a".
  EXPECT_STREQ(data_->vbmeta_images[1].partition_name, "vendor");
  EXPECT_EQ(data_->vbmeta_images[1].vbmeta_size, vendor_image.size());
  // The array is indexed by rollback location: the top-level image uses 0, and location=1 in the
  // descriptor puts vendor's 7 in entry 1.
  EXPECT_EQ(data_->rollback_indexes[0], 3u);
  EXPECT_EQ(data_->rollback_indexes[1], 7u);
  // The fragments appear in image order, top-level first, before the first generated option.
  EXPECT_EQ(std::string(data_->cmdline).find("top=1 vendor=1 androidboot.vbmeta.device="), 0u)
      << data_->cmdline;
  // The chained partition adds a vbmeta image but no loaded partition, since just boot was
  // requested.
  EXPECT_EQ(data_->num_loaded_partitions, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    keys, slot_verify_chain,
    testing::Values(chain_case{"right_key", "rsa2048", "rsa2048", 0, false,
                               AVB_SLOT_VERIFY_RESULT_OK, nullptr},
                    chain_case{"wrong_key", "other2048", "rsa2048", 0, false,
                               AVB_SLOT_VERIFY_RESULT_ERROR_PUBLIC_KEY_REJECTED,
                               "vendor_a: Public key used to sign data does not match key in chain "
                               "partition descriptor.\n"},
                    chain_case{"wrong_key_allowed", "other2048", "rsa2048", 0, true,
                               AVB_SLOT_VERIFY_RESULT_ERROR_PUBLIC_KEY_REJECTED, nullptr},
                    chain_case{"chained_flags", "rsa2048", "rsa2048", 1, true,
                               AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA,
                               "vendor_a: chained vbmeta image has non-zero flags\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(slot_verify, chain_inside_a_chained_image_is_invalid) {
  standard_disk();
  public_key("rsa2048");
  std::string key = file("rsa2048.bin");
  // Vendor's own image chains on to system at location 2. Nothing is written to system_a, because
  // the descriptor itself is the error.
  bytes vendor_image =
      vbmeta("vendor", {"--algorithm", "SHA256_RSA2048", "--key", key_path("rsa2048"), "--chain",
                        "name=system,location=2,key=" + key});
  put("vendor_a",
      with_footer("vendor", pattern(4096, 1), vendor_image, partition_size("vendor_a")));
  signed_vbmeta("SHA256_RSA2048", "rsa2048", {"--chain", "name=vendor,location=1,key=" + key});
  // The flag is given to show that it does not forgive a nested chain.
  EXPECT_EQ(verify({"boot"}, "_a", ALLOW_VERIFICATION_ERROR),
            AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA);
  EXPECT_NE(log().find("vendor_a: Encountered chain descriptor not in main image.\n"),
            std::string::npos)
      << log();
}

TEST_F(slot_verify, footer_problems) {
  standard_disk();
  public_key("rsa2048");
  signed_vbmeta("SHA256_RSA2048", "rsa2048",
                {"--chain", "name=vendor,location=1,key=" + file("rsa2048.bin")});
  bytes vendor_image =
      vbmeta("vendor", {"--algorithm", "SHA256_RSA2048", "--key", key_path("rsa2048")});
  // A valid partition image that each case copies before changing one field, so that no case sees
  // the damage of another.
  bytes good = with_footer("vendor", pattern(4096, 1), vendor_image, partition_size("vendor_a"));
  struct footer_case {
    const char* name;
    size_t field;  // offset in the footer
    // Written over eight bytes from field onwards. In the "bad magic" row the shift puts the four
    // magic bytes first, followed by four zero bytes.
    uint64_t value;
    // The offset rows expect an I/O error because such a footer still validates and the failure
    // comes when the image is read. As a signed number the last offset is -64.
    AvbSlotVerifyResult result;
    const char* message;
  } cases[] = {
      {"vbmeta size 65537", 28, 65537, AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA,
       "vendor_a: Invalid vbmeta size in footer.\n"},
      {"bad magic", 0, 0x41564246ull << 32, AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA,
       "vendor_a: Error validating footer.\n"},
      {"offset beyond the partition", 20, partition_size("vendor_a") + 1,
       AVB_SLOT_VERIFY_RESULT_ERROR_IO, "vendor_a: Error loading vbmeta data.\n"},
      {"offset negative as signed", 20, 0xFFFFFFFFFFFFFFC0ull, AVB_SLOT_VERIFY_RESULT_ERROR_IO,
       "vendor_a: Error loading vbmeta data.\n"},
  };
  for (const footer_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes image = good;
    // The footer is the last 64 bytes of the partition. The size field at 28, for example, starts
    // 36 bytes before the end.
    size_t at = image.size() - 64 + c.field;
    // The most significant byte goes first: i = 0 shifts by 56 and i = 7 by 0, so 65537 becomes 00
    // 00 00 00 00 01 00 01.
    for (int i = 0; i < 8; i++) image[at + i] = uint8_t(c.value >> (56 - 8 * i));
    put("vendor_a", image);
    // Even with the flag a bad footer gives no data, as there is no image to hand over.
    EXPECT_EQ(verify({"boot"}, "_a", ALLOW_VERIFICATION_ERROR), c.result);
    EXPECT_EQ(data_, nullptr);
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
  }
}

// ---- rollback indexes ----

struct rollback_case {
  const char* name;
  size_t location;  // 0: top-level image, 1: the chained one
  // Index that the platform reports for that location. Both images carry 5, so 4, 5 and 6 are
  // below, equal and above.
  uint64_t stored;
  bool allow;
  AvbSlotVerifyResult result;
};

class slot_verify_rollback : public slot_verify,
                             public testing::WithParamInterface<rollback_case> {};

TEST_P(slot_verify_rollback, compares_with_the_stored_index) {
  const rollback_case& c = GetParam();
  standard_disk();
  public_key("rsa2048");
  bytes vendor_image = vbmeta("vendor", {"--algorithm", "SHA256_RSA2048", "--key",
                                         key_path("rsa2048"), "--rollback-index", "5"});
  put("vendor_a",
      with_footer("vendor", pattern(4096, 1), vendor_image, partition_size("vendor_a")));
  signed_vbmeta(
      "SHA256_RSA2048", "rsa2048",
      {"--rollback-index", "5", "--chain", "name=vendor,location=1,key=" + file("rsa2048.bin")});
  // One location is set per case, so that the error can be traced to the image it belongs to.
  platform_.stored[c.location] = c.stored;
  EXPECT_EQ(verify({"boot"}, "_a", c.allow ? ALLOW_VERIFICATION_ERROR : AVB_SLOT_VERIFY_FLAGS_NONE),
            c.result);
  if (c.result == AVB_SLOT_VERIFY_RESULT_ERROR_ROLLBACK_INDEX) {
    // The log uses the partition name with its suffix.
    std::string who = c.location == 0 ? "vbmeta_a" : "vendor_a";
    EXPECT_NE(log().find(who + ": Image rollback index is less than the stored rollback index.\n"),
              std::string::npos)
        << log();
  }
  if (c.result == AVB_SLOT_VERIFY_RESULT_OK || c.allow) {
    ASSERT_NE(data_, nullptr);
    // The data reports the indexes from the images and not the stored ones: chained_above_allowed
    // stores 9 and still expects 5.
    EXPECT_EQ(data_->rollback_indexes[0], 5u);
    EXPECT_EQ(data_->rollback_indexes[1], 5u);
  } else {
    EXPECT_EQ(data_, nullptr);
  }
}

// Equality passes, since an image is refused when its index is less than the stored one: 5 against
// 5 is accepted and 5 against 6 is not.
INSTANTIATE_TEST_SUITE_P(
    indexes, slot_verify_rollback,
    testing::Values(
        rollback_case{"top_below", 0, 4, false, AVB_SLOT_VERIFY_RESULT_OK},
        rollback_case{"top_equal", 0, 5, false, AVB_SLOT_VERIFY_RESULT_OK},
        rollback_case{"top_above", 0, 6, false, AVB_SLOT_VERIFY_RESULT_ERROR_ROLLBACK_INDEX},
        rollback_case{"top_above_allowed", 0, 6, true, AVB_SLOT_VERIFY_RESULT_ERROR_ROLLBACK_INDEX},
        rollback_case{"chained_equal", 1, 5, false, AVB_SLOT_VERIFY_RESULT_OK},
        rollback_case{"chained_above", 1, 6, false, AVB_SLOT_VERIFY_RESULT_ERROR_ROLLBACK_INDEX},
        rollback_case{"chained_above_allowed", 1, 9, true,
                      AVB_SLOT_VERIFY_RESULT_ERROR_ROLLBACK_INDEX}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(slot_verify, rollback_read_failure_is_an_io_error) {
  standard_disk();
  signed_vbmeta("SHA256_RSA2048", "rsa2048");
  // This makes the lookup itself fail. As with the key check, the flag does not turn a failed
  // lookup into an accepted one.
  platform_.rollback_result = IO_ERROR_IO;
  EXPECT_EQ(verify({"boot"}, "_a", ALLOW_VERIFICATION_ERROR), AVB_SLOT_VERIFY_RESULT_ERROR_IO);
  EXPECT_NE(log().find("vbmeta_a: Error getting rollback index for location.\n"),
            std::string::npos);
}

// ---- hash descriptors ----

TEST_F(slot_verify, hash_descriptor_against_the_partition_bytes) {
  standard_disk();
  signed_vbmeta("SHA256_RSA2048", "rsa2048", {"--hash", boot_hash("sha512")});
  ASSERT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_OK) << log();

  // One byte of boot changed on the disk.
  bytes changed = boot_;
  // The last content byte, at offset 307216, is flipped, so a hash that stopped at a block
  // boundary would miss the change.
  changed[BOOT_CONTENT_SIZE - 1] ^= 0x40;
  put("boot_a", changed);
  EXPECT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_ERROR_VERIFICATION);
  EXPECT_EQ(data_, nullptr);
  EXPECT_NE(log().find("boot_a: Hash of data does not match digest in descriptor.\n"),
            std::string::npos);

  // Allowed: the whole partition is loaded and handed over with the error.
  EXPECT_EQ(verify({"boot"}, "_a", ALLOW_VERIFICATION_ERROR),
            AVB_SLOT_VERIFY_RESULT_ERROR_VERIFICATION);
  ASSERT_NE(data_, nullptr);
  ASSERT_EQ(data_->num_loaded_partitions, 1u);
  // This is 4 MiB and not the 307217 bytes of the described image, so a caller that allows errors
  // cannot take data_size for the content length.
  EXPECT_EQ(data_->loaded_partitions[0].data_size, partition_size("boot_a"));
  // The comparison covers the content alone, because the test makes no claim about the rest of the
  // partition.
  EXPECT_EQ(
      bytes(data_->loaded_partitions[0].data, data_->loaded_partitions[0].data + changed.size()),
      changed);

  // Bytes past the described image size are not hashed.
  put("boot_a", boot_);
  // The byte goes to offset 307217, the first one after the content. The original content was put
  // back just before, so this is the one difference left to detect.
  put("boot_a", bytes{0x55}, BOOT_CONTENT_SIZE);
  EXPECT_EQ(verify({"boot"}, "_a", ALLOW_VERIFICATION_ERROR), AVB_SLOT_VERIFY_RESULT_OK) << log();
}

TEST_F(slot_verify, only_requested_partitions_are_loaded) {
  standard_disk();
  bytes system = pattern(5000, 4);
  put("system_a", system);
  // System's descriptor stands before boot's, which shows that an unrequested one is passed over
  // and not loaded into the first entry.
  signed_vbmeta(
      "SHA256_RSA2048", "rsa2048",
      {"--hash", "name=system,image=" + file_with("system.bin", system), "--hash", boot_hash()});
  ASSERT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_OK);
  ASSERT_EQ(data_->num_loaded_partitions, 1u);
  EXPECT_STREQ(data_->loaded_partitions[0].partition_name, "boot");
  // A requested partition that no descriptor covers is neither loaded nor an error.
  ASSERT_EQ(verify({"dtbo", "system"}, "_a"), AVB_SLOT_VERIFY_RESULT_OK);
  // The disk has no dtbo_a either, and that raises no error: loading follows the descriptors, and
  // the request list merely filters them.
  ASSERT_EQ(data_->num_loaded_partitions, 1u);
  EXPECT_STREQ(data_->loaded_partitions[0].partition_name, "system");
  EXPECT_EQ(data_->loaded_partitions[0].data_size, system.size());
}

TEST_F(slot_verify, malformed_hash_descriptors) {
  standard_disk();
  struct hash_case {
    const char* name;
    // Starts with a comma because boot_hash() appends it directly to its argument.
    std::string spec_extra;
    AvbSlotVerifyResult result;
    const char* message;
  } cases[] = {
      {"persistent digest with a suffix", ",digest=none",
       AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA, "Cannot use A/B with a persistent digest.\n"},
      // Without A/B the name is used without suffix, and this disk has no "boot".
      {"name without suffix", ",flags=1", AVB_SLOT_VERIFY_RESULT_ERROR_IO,
       "boot: Error determining partition size.\n"},
      {"digest of the wrong size", ",digest=00112233",
       AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA,
       "boot_a: Digest in descriptor not of expected size.\n"},
  };
  for (const hash_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The image is rebuilt and signed with a trusted key in each round, so the descriptor is what
    // causes the failure. The short digest is 4 bytes long, where sha256 needs 32.
    signed_vbmeta("SHA256_RSA2048", "rsa2048", {"--hash", boot_hash("sha256", c.spec_extra)});
    // All three errors persist with the flag set, unlike a digest that has the right size but does
    // not match.
    EXPECT_EQ(verify({"boot"}, "_a", ALLOW_VERIFICATION_ERROR), c.result);
    EXPECT_EQ(data_, nullptr);
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
  }
}

TEST_F(slot_verify, device_without_slots_and_persistent_digest) {
  // The partition names carry no suffix, which matches the empty suffix passed to verify() below.
  make_disk({{"vbmeta", MIB, VBMETA_GUID}, {"boot", MIB, BOOT_GUID}, {"system", MIB, SYSTEM_GUID}});
  // boot_hash() cannot be used here, because it writes to boot_a and this disk has just "boot".
  bytes content = pattern(1000, 8);
  put("boot", content);
  std::string image = file_with("boot.bin", content);
  signed_vbmeta("SHA256_RSA2048", "rsa2048", {"--hash", "name=boot,image=" + image}, "vbmeta");
  ASSERT_EQ(verify({"boot"}, ""), AVB_SLOT_VERIFY_RESULT_OK) << log();
  EXPECT_STREQ(data_->ab_suffix, "");
  EXPECT_NE(std::string(data_->cmdline).find(std::string("device=PARTUUID=") + VBMETA_GUID),
            std::string::npos);
  // Without a suffix the A/B objection to digest=none does not apply, so verification gets as far
  // as the persistent value itself and refuses that.
  signed_vbmeta("SHA256_RSA2048", "rsa2048", {"--hash", "name=boot,digest=none,image=" + image},
                "vbmeta");
  EXPECT_EQ(verify({"boot"}, "", ALLOW_VERIFICATION_ERROR),
            AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA);
  EXPECT_NE(log().find("boot: Persistent values are not implemented.\n"), std::string::npos)
      << log();
}

TEST_F(slot_verify, persistent_root_digest_is_refused) {
  standard_disk();
  // The descriptor is for system while boot is the requested partition: hashtree descriptors are
  // checked whatever was requested.
  signed_vbmeta("SHA256_RSA2048", "rsa2048",
                {"--hashtree", "name=system,image-size=4096,root=none"});
  EXPECT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA);
  EXPECT_NE(log().find("Cannot use A/B with a persistent root digest.\n"), std::string::npos)
      << log();
  // With flags=1 the name is used without a suffix, so the A/B refusal is passed and the next one
  // is reached. The log accordingly says "system" and not "system_a".
  signed_vbmeta("SHA256_RSA2048", "rsa2048",
                {"--hashtree", "name=system,image-size=4096,root=none,flags=1"});
  EXPECT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA);
  EXPECT_NE(log().find("system: Persistent values are not implemented.\n"), std::string::npos)
      << log();
  // A hashtree descriptor with its root digest needs nothing here.
  signed_vbmeta("SHA256_RSA2048", "rsa2048", {"--hashtree", "name=system,image-size=4096"});
  EXPECT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_OK) << log();
}

// ---- flags ----

TEST_F(slot_verify, verification_disabled_loads_whole_partitions) {
  standard_disk();
  public_key("rsa2048");
  // Descriptors are not looked at: this hash descriptor does not match, the chained
  // partition does not exist.
  signed_vbmeta("SHA256_RSA2048", "rsa2048",
                {"--flags", "2", "--rollback-index", "4", "--hash",
                 boot_hash("sha256", ",digest=" + std::string(64, '0')), "--cmdline", "ignored=1",
                 "--chain", "name=nothere,location=1,key=" + file("rsa2048.bin")});
  // The top-level flags value 2 turns verification off. The digest of 64 zeros has the right
  // length for sha256, so it would be a mismatch and not a malformed descriptor if it were looked
  // at.
  ASSERT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_OK) << log();
  // The whole line is compared: neither the "ignored=1" fragment nor a generated androidboot
  // option may appear.
  EXPECT_EQ(std::string(data_->cmdline), std::string("root=PARTUUID=") + SYSTEM_GUID);
  // The image carries index 4, but it is not reported, so a caller cannot take a rollback index
  // from a slot in this state.
  for (uint64_t index : data_->rollback_indexes) EXPECT_EQ(index, 0u);
  ASSERT_EQ(data_->num_loaded_partitions, 1u);
  // With descriptors ignored there is no image size to go by, so the full 4 MiB partition is
  // loaded.
  EXPECT_EQ(data_->loaded_partitions[0].data_size, partition_size("boot_a"));
  EXPECT_EQ(
      bytes(data_->loaded_partitions[0].data, data_->loaded_partitions[0].data + boot_.size()),
      boot_);
}

TEST_F(slot_verify, hashtree_disabled_picks_fragments_and_keeps_the_mode_placeholder) {
  standard_disk();
  // One unconditional fragment and two conditional ones. As the checks below show, condition 1
  // selects a fragment while the hashtree is enabled and condition 2 while it is disabled.
  std::vector<std::string> fragments = {"--cmdline",
                                        "dm=\"$(ANDROID_VERITY_MODE)\"",
                                        "--cmdline-with-flags",
                                        "1",
                                        "only_if_enabled=1",
                                        "--cmdline-with-flags",
                                        "2",
                                        "only_if_disabled=1"};
  std::vector<std::string> disabled = fragments;
  // This 1 is the image's own flag that disables the hashtree, and is separate from the 1 given to
  // --cmdline-with-flags.
  disabled.insert(disabled.begin(), {"--flags", "1"});
  signed_vbmeta("SHA256_RSA2048", "rsa2048", disabled);
  ASSERT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_OK) << log();
  std::string line = data_->cmdline;
  // The placeholder stays as literal text in this state, and the fragment for an enabled hashtree
  // is dropped without leaving an extra space.
  EXPECT_EQ(
      line.find("dm=\"$(ANDROID_VERITY_MODE)\" only_if_disabled=1 androidboot.vbmeta.device="), 0u)
      << line;
  EXPECT_EQ(line.find("only_if_enabled"), std::string::npos);
  // 32 is the length of the expected text with its leading space. The enforcing variant below is
  // one character longer, hence 33.
  EXPECT_EQ(line.substr(line.size() - 32), " androidboot.veritymode=disabled") << line;

  // The same fragments without the image flag: now the placeholder is replaced and the other
  // conditional fragment is chosen.
  signed_vbmeta("SHA256_RSA2048", "rsa2048", fragments);
  ASSERT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_OK) << log();
  line = data_->cmdline;
  EXPECT_EQ(line.find("dm=\"restart_on_corruption\" only_if_enabled=1 androidboot.vbmeta.device="),
            0u)
      << line;
  EXPECT_EQ(line.substr(line.size() - 33), " androidboot.veritymode=enforcing") << line;
}

// ---- where the top-level image lives ----

TEST_F(slot_verify, vbmeta_in_boot_when_there_is_no_vbmeta_partition) {
  // There is no vbmeta_a, so the top-level image has to be found through the footer of boot_a.
  make_disk({{"boot_a", 4 * MIB, BOOT_GUID}, {"system_a", MIB, SYSTEM_GUID}});
  // boot_ is filled here and not by boot_hash(), since the partition must hold content, vbmeta
  // image and footer together.
  boot_ = pattern(BOOT_CONTENT_SIZE, 5);
  // The descriptor covers the content alone. It could not cover the whole partition, because the
  // image that holds the digest is stored there as well.
  bytes top =
      vbmeta("boot-vbmeta",
             {"--algorithm", "SHA256_RSA4096", "--key", key_path("rsa4096"), "--rollback-index",
              "2", "--hash", "name=boot,image=" + file_with("boot.bin", boot_), "--cmdline",
              "boot=$(ANDROID_BOOT_PARTUUID) sys=$(ANDROID_SYSTEM_PARTUUID)"});
  put("boot_a", with_footer("boot", boot_, top, partition_size("boot_a")));
  platform_.trusted_key = public_key("rsa4096");
  ASSERT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_OK) << log();
  ASSERT_EQ(data_->num_vbmeta_images, 1u);
  EXPECT_STREQ(data_->vbmeta_images[0].partition_name, "boot");
  EXPECT_EQ(data_->vbmeta_images[0].vbmeta_size, top.size());
  // The footer gives the image's exact size, so no more than that is read. An image in its own
  // partition is read up to the maximum size instead.
  EXPECT_EQ(data_->vbmeta_images[0].vbmeta_data_size, top.size());
  EXPECT_EQ(data_->rollback_indexes[0], 2u);
  ASSERT_EQ(data_->num_loaded_partitions, 1u);
  EXPECT_EQ(data_->loaded_partitions[0].data_size, boot_.size());
  std::string line = data_->cmdline;
  // The device option names the GUID of boot_a, the partition that actually held the top-level
  // image.
  EXPECT_EQ(line.find(std::string("boot=") + BOOT_GUID + " sys=" + SYSTEM_GUID +
                      " androidboot.vbmeta.device=PARTUUID=" + BOOT_GUID + " "),
            0u)
      << line;
}

TEST_F(slot_verify, a_short_vbmeta_partition_is_read_as_far_as_it_goes) {
  // 4096 bytes is less than the maximum image size, so the full-size read runs into the end of the
  // partition.
  make_disk({{"vbmeta_a", 4096, VBMETA_GUID},
             {"boot_a", 4 * MIB, BOOT_GUID},
             {"system_a", MIB, SYSTEM_GUID}});
  bytes top = signed_vbmeta("SHA256_RSA2048", "rsa2048", {"--hash", boot_hash()});
  // Guards the setup: an image that did not fit would make the checks below meaningless.
  ASSERT_LT(top.size(), 4096u);
  ASSERT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_OK) << log();
  // The bytes actually read, while vbmeta_size below remains the length of the image within them.
  EXPECT_EQ(data_->vbmeta_images[0].vbmeta_data_size, 4096u);
  EXPECT_EQ(data_->vbmeta_images[0].vbmeta_size, top.size());
}

// ---- arguments and names ----

TEST_F(slot_verify, logging_mode_needs_the_allow_flag) {
  // Nothing is read: there is no disk at all.
  EXPECT_EQ(
      avb_slot_verify(&ops_, nullptr, "_a", AVB_SLOT_VERIFY_FLAGS_NONE, VERITY_LOGGING, &data_),
      AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_ARGUMENT);
  // Refused arguments leave no slot data. The logging mode with the flag set is covered by the
  // command line tests.
  EXPECT_EQ(data_, nullptr);
}

TEST_F(slot_verify, result_names) {
  // The position in this array is the numeric value of the result, so the order must stay that of
  // the enum. A new result needs an entry here and a higher bound in the loop.
  const char* names[] = {"OK",
                         "ERROR_OOM",
                         "ERROR_IO",
                         "ERROR_VERIFICATION",
                         "ERROR_ROLLBACK_INDEX",
                         "ERROR_PUBLIC_KEY_REJECTED",
                         "ERROR_INVALID_METADATA",
                         "ERROR_UNSUPPORTED_VERSION",
                         "ERROR_INVALID_ARGUMENT"};
  for (uint32_t i = 0; i < 9; i++)
    EXPECT_STREQ(slot_verify_result_name(AvbSlotVerifyResult(i)), names[i]);
  // 9 is the first value past the named ones. It yields a fixed string and not null, and the log
  // records the bad value.
  EXPECT_STREQ(slot_verify_result_name(AvbSlotVerifyResult(9)), "(unknown)");
  EXPECT_NE(log().find(": ERROR: Unknown AvbSlotVerifyResult value.\n"), std::string::npos);
}

TEST_F(slot_verify, names_that_do_not_fit) {
  standard_disk();
  signed_vbmeta("SHA256_RSA2048", "rsa2048");
  // "vbmeta" and a 26-character suffix make 32 characters.
  EXPECT_EQ(verify({"boot"}, std::string(26, 'x').c_str()),
            AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA);
  // One failure leaves two messages: the first for joining the strings, the second for the
  // partition name that could not be formed.
  EXPECT_NE(log().find("Insufficient buffer space.\n"), std::string::npos);
  EXPECT_NE(log().find("Partition name and suffix does not fit.\n"), std::string::npos);
}

}  // namespace
}  // namespace avb_verify_test
