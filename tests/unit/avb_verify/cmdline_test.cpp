// The kernel command line of a verified slot: the option order, the digest of the vbmeta
// images (against sha256sum and sha512sum of the same bytes), the verity modes, the
// device state and the GUID substitution.
#include "avb/lib/avb_cmdline.h"
#include "verify_env.h"

namespace avb_verify_test {
namespace {

// The tests compare the command line in data_->cmdline with strings built from these GUIDs and
// from the exact image bytes. SetUp creates the disk first, because images() then writes signed
// vbmeta images into its partitions, trusts the signing key and keeps the image bytes in top_ and
// vendor_. verify() runs on that state, and the expected size and digest are computed from the
// kept bytes by an external tool. The append and substitution tests call their helper functions
// directly, without a verified slot.
constexpr const char* VBMETA_GUID = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* BOOT_GUID = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* SYSTEM_GUID = "aaaaaaaa-0000-4000-8000-000000000003";
constexpr const char* VENDOR_GUID = "aaaaaaaa-0000-4000-8000-000000000004";

class cmdline : public verify_env {
 protected:
  void SetUp() override {
    verify_env::SetUp();
    make_disk({{"vbmeta_a", MIB, VBMETA_GUID},
               {"boot_a", MIB, BOOT_GUID},
               {"system_a", MIB, SYSTEM_GUID},
               {"vendor_a", MIB, VENDOR_GUID}});
  }
  // The hex digest that sha256sum (or sha512sum) prints for data.
  std::string digest_by_tool(const std::string& tool_name, const bytes& data) {
    // The tools print the digest, a space and then the file name, so the text before the first
    // space is the digest alone.
    std::string path = file_with("digest-input.bin", data);
    std::string out = storage_test::run(tool_name + " " + shell_quoted(path));
    return out.substr(0, out.find(' '));
  }
  // A top-level image with one fragment, and with a chained vendor image when asked.
  void images(const std::string& algorithm, const std::string& key, bool chained,
              std::vector<std::string> extra = {}) {
    // The placeholders go into the signed image unexpanded. Verification replaces them, which is
    // why the tests can expect GUIDs that the image never held.
    std::vector<std::string> args = {
        "--algorithm", algorithm,   "--key",
        key_path(key), "--cmdline", "dm=$(ANDROID_VERITY_MODE) root=$(ANDROID_SYSTEM_PARTUUID)"};
    if (chained) {
      // The result is dropped here: the call is made for rsa2048.bin, which the --chain argument
      // below names.
      public_key("rsa2048");
      vendor_ = vbmeta("vendor", {"--algorithm", "SHA256_RSA2048", "--key", key_path("rsa2048"),
                                  "--cmdline", "vendor=$(ANDROID_BOOT_PARTUUID)"});
      // The vendor image lies behind 8192 bytes of content and is found through the footer.
      // vendor_ keeps just the vbmeta bytes, since neither content nor footer counts towards the
      // digest.
      put("vendor_a", with_footer("vendor", pattern(8192, 2), vendor_, partition_size("vendor_a")));
      args.insert(args.end(), {"--chain", "name=vendor,location=1,key=" + file("rsa2048.bin")});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    top_ = vbmeta("top", args);
    put("vbmeta_a", top_);
    // Trust goes to the key that signed the top-level image. The chained image needs no entry
    // here, as its key is named in the chain descriptor.
    platform_.trusted_key = public_key(key);
  }
  // The images exactly as built, without partition padding. vendor_ is filled only when images()
  // is called with chained set.
  bytes top_, vendor_;
};

TEST_F(cmdline, option_order_and_digest_of_one_image) {
  images("SHA256_RSA4096", "rsa4096", false);
  ASSERT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_OK) << log_text();
  // The fragment comes first and the generated options follow in a fixed order. The size is that
  // of the image, not of its 1 MiB partition.
  std::string expected = std::string("dm=restart_on_corruption root=") + SYSTEM_GUID +
                         " androidboot.vbmeta.device=PARTUUID=" + VBMETA_GUID +
                         " androidboot.vbmeta.avb_version=1.1"
                         " androidboot.vbmeta.device_state=locked"
                         " androidboot.vbmeta.hash_alg=sha256"
                         " androidboot.vbmeta.size=" +
                         std::to_string(top_.size()) +
                         " androidboot.vbmeta.digest=" + digest_by_tool("sha256sum", top_) +
                         " androidboot.veritymode=enforcing";
  EXPECT_EQ(std::string(data_->cmdline), expected);
}

TEST_F(cmdline, digest_covers_every_image_in_order) {
  // The vendor image is SHA256_RSA2048 in both cases, so the sha512 case shows that the top-level
  // algorithm picks the hash for all images together.
  struct digest_case {
    const char* algorithm;
    const char* key;
    const char* tool;
    const char* name;
  } cases[] = {
      {"SHA256_RSA2048", "rsa2048", "sha256sum", "sha256"},
      {"SHA512_RSA4096", "rsa4096", "sha512sum", "sha512"},
  };
  for (const digest_case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    images(c.algorithm, c.key, true);
    // Unlocking changes the device_state word. The result stays OK because both keys are still the
    // right ones.
    platform_.unlocked = true;
    ASSERT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_OK) << log_text();
    // Top-level bytes first, then vendor's, with nothing between them. Another order would give
    // another digest, and the size option is the sum of both.
    bytes both = top_;
    both.insert(both.end(), vendor_.begin(), vendor_.end());
    std::string line = data_->cmdline;
    std::string options =
        std::string(" androidboot.vbmeta.device=PARTUUID=") + VBMETA_GUID +
        " androidboot.vbmeta.avb_version=1.1 androidboot.vbmeta.device_state=unlocked"
        " androidboot.vbmeta.hash_alg=" +
        c.name + " androidboot.vbmeta.size=" + std::to_string(both.size()) +
        " androidboot.vbmeta.digest=" + digest_by_tool(c.tool, both) +
        " androidboot.veritymode=enforcing";
    // The two fragments are joined by one space in image order, ahead of the options.
    EXPECT_EQ(line, std::string("dm=restart_on_corruption root=") + SYSTEM_GUID +
                        " vendor=" + BOOT_GUID + options);
  }
}

struct mode_case {
  const char* name;
  AvbVerityErrorMode mode;
  AvbSlotVerifyFlags flags;
  // The word that must replace $(ANDROID_VERITY_MODE).
  const char* dm_word;
  // The text the line must end with, leading space included, so that an option name is matched
  // from its start.
  const char* tail;
};

class cmdline_modes : public cmdline, public testing::WithParamInterface<mode_case> {};

TEST_P(cmdline_modes, verity_mode_words) {
  const mode_case& c = GetParam();
  images("SHA256_RSA2048", "rsa2048", false);
  // The logging row carries ALLOW_VERIFICATION_ERROR because that mode is an invalid argument
  // without it.
  ASSERT_EQ(verify({"boot"}, "_a", c.flags, c.mode), AVB_SLOT_VERIFY_RESULT_OK) << log_text();
  std::string line = data_->cmdline;
  // Position 0 means the line starts with this text, and the trailing space makes the whole word
  // match, not a prefix of a longer one.
  EXPECT_EQ(line.find(std::string("dm=") + c.dm_word + " "), 0u) << line;
  std::string tail = c.tail;
  // The sizes are unsigned, so a line shorter than the tail would wrap the subtraction below.
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  // Both sides are booleans: the option must be present in the one mode and absent in the others.
  EXPECT_EQ(line.find("invalidate_on_error") != std::string::npos,
            c.mode == VERITY_RESTART_AND_INVALIDATE);
}

// The last row casts 7, which is no named mode, and expects the same words as VERITY_RESTART. Row
// names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    modes, cmdline_modes,
    testing::Values(
        mode_case{"restart_and_invalidate", VERITY_RESTART_AND_INVALIDATE,
                  AVB_SLOT_VERIFY_FLAGS_NONE, "restart_on_corruption",
                  " androidboot.vbmeta.invalidate_on_error=yes androidboot.veritymode=enforcing"},
        mode_case{"restart", VERITY_RESTART, AVB_SLOT_VERIFY_FLAGS_NONE, "restart_on_corruption",
                  " androidboot.veritymode=enforcing"},
        mode_case{"eio", VERITY_EIO, AVB_SLOT_VERIFY_FLAGS_NONE, "ignore_zero_blocks",
                  " androidboot.veritymode=eio"},
        mode_case{"logging", VERITY_LOGGING, ALLOW_VERIFICATION_ERROR, "ignore_corruption",
                  " androidboot.veritymode=logging"},
        mode_case{"above_three", AvbVerityErrorMode(7), AVB_SLOT_VERIFY_FLAGS_NONE,
                  "restart_on_corruption", " androidboot.veritymode=enforcing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(cmdline, append_option_from_nothing_and_after_text) {
  // The braces leave cmdline null, so the first append has to create the string and must not put a
  // space before it.
  AvbSlotData slot{};
  ASSERT_TRUE(cmdline_append_option(&slot, "a", "1"));
  EXPECT_STREQ(slot.cmdline, "a=1");
  // The value holds an equals sign itself and is expected unchanged.
  ASSERT_TRUE(cmdline_append_option(&slot, "b", "x=y"));
  EXPECT_STREQ(slot.cmdline, "a=1 b=x=y");
  // The slot is a local, so the test frees the string itself, and does so before the pointer is
  // replaced.
  avb_free(slot.cmdline);
  slot.cmdline = static_cast<char*>(avb_alloc_zero(1));  // empty, not absent
  ASSERT_TRUE(cmdline_append_option(&slot, "c", "3"));
  EXPECT_STREQ(slot.cmdline, "c=3");
  avb_free(slot.cmdline);
}

TEST_F(cmdline, substitution) {
  struct substitute_case {
    const char* name;
    const char* suffix;
    // When true, the vbmeta placeholder takes the GUID of the boot partition, as the second row
    // expects.
    bool in_boot;
    const char* text;
    std::string expected;  // empty: the substitution fails
    const char* message;
  } cases[] = {
      {"all three, twice", "_a", false,
       "s=$(ANDROID_SYSTEM_PARTUUID) b=$(ANDROID_BOOT_PARTUUID) v=$(ANDROID_VBMETA_PARTUUID) "
       "s=$(ANDROID_SYSTEM_PARTUUID)",
       std::string("s=") + SYSTEM_GUID + " b=" + BOOT_GUID + " v=" + VBMETA_GUID +
           " s=" + SYSTEM_GUID,
       nullptr},
      {"vbmeta in boot", "_a", true, "v=$(ANDROID_VBMETA_PARTUUID) b=$(ANDROID_BOOT_PARTUUID)",
       std::string("v=") + BOOT_GUID + " b=" + BOOT_GUID, nullptr},
      {"no placeholders", "_a", false, "quiet", "quiet", nullptr},
      {"suffix of 30 characters", "_abcdefghijklmnopqrstuvwxyz012", false, "quiet", "",
       "Partition name and suffix does not fit.\n"},
      {"no such slot", "_b", false, "quiet", "", "Error getting unique GUID for partition.\n"},
  };
  // The failing rows use plain "quiet", which has no placeholder: the partition GUIDs are looked
  // up whatever the text says, so a missing slot fails even then.
  for (const substitute_case& c : cases) {
    SCOPED_TRACE(c.name);
    char* out = cmdline_substitute(&ops_, c.text, c.suffix, c.in_boot);
    // message is null in the succeeding rows and may be read in this branch alone.
    if (c.expected.empty()) {
      EXPECT_EQ(out, nullptr);
      EXPECT_NE(log_text().find(c.message), std::string::npos) << log_text();
    } else {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::string(out), c.expected);
    }
    // The caller owns the returned string. In the failing rows this frees a null pointer.
    avb_free(out);
  }
}

TEST_F(cmdline, a_slot_without_system_cannot_produce_a_command_line) {
  // SetUp has already started a disk with system_a, so it is stopped before one without that
  // partition replaces it.
  stop_disk();
  make_disk({{"vbmeta_a", MIB, VBMETA_GUID}, {"boot_a", MIB, BOOT_GUID}});
  images("SHA256_RSA2048", "rsa2048", false);
  // The images themselves are valid. The failed GUID lookup for system_a surfaces as ERROR_OOM,
  // with no slot data.
  EXPECT_EQ(verify({"boot"}, "_a"), AVB_SLOT_VERIFY_RESULT_ERROR_OOM);
  EXPECT_EQ(data_, nullptr);
}

}  // namespace
}  // namespace avb_verify_test
