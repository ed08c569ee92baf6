// Files on the ESP through the engine and a scripted host: flash of "/ESP/..." paths, "sfu"
// and "ifwi" into an in-memory file system on the "bootloader" partition's handle, and
// "oem rm"; paths from the host that would open something else than they name are
// refused with the reason before the file system is touched.
#include "oem_env.h"

namespace oem_test {
namespace {

using answers = std::vector<std::string>;

// Each test installs its own in-memory file system, drives a whole fastboot session through flash
// or answers_to, then checks two things: the answers the host saw and the tree that was left
// behind.
class esp_files : public oem_env {
 protected:
  // One download of data, then the command.
  answers flash(const std::string& target, const std::string& data) {
    // Room for eight hex digits and the terminator; "new program" has 11 bytes and announces
    // itself as "0000000b".
    char size[16];
    snprintf(size, sizeof size, "%08zx", data.size());
    // The reboot ends the script, so its answer is the last one and can be cut off by position.
    run_result r = serve({std::string("download:") + size, data, "flash:" + target, "reboot"});
    EXPECT_EQ(r.status, EFI_SUCCESS) << target;
    // The download's "DATA" and "OKAY" answers, and the "OKAY" of reboot, are left out.
    EXPECT_GE(r.answers.size(), 3u) << target;
    // EXPECT_GE records the failure but does not return. With two answers, begin() + 2 would lie
    // behind end() - 1 and the range below would be invalid, so the raw list goes back to the
    // caller.
    if (r.answers.size() < 3) return r.answers;
    // INFO lines sent before the final OKAY or FAIL stay in the result; the full-ESP test compares
    // both.
    return answers(r.answers.begin() + 2, r.answers.end() - 1);
  }
  static std::vector<UINT8> bytes(const std::string& s) {
    return std::vector<UINT8>(s.begin(), s.end());
  }
};

// Only EFI exists at the start, so the first flash has to create BOOT as well as the file.
TEST_F(esp_files, flash_writes_files_on_the_esp) {
  fake_fs fs;
  fs.root.add("EFI", true);
  install_esp(&fs);

  EXPECT_EQ(flash("/ESP/EFI/BOOT/x.efi", "new program"), answers{"OKAY"});
  // ASSERT, because the next line dereferences the node and at() gives null for a path that is not
  // there.
  ASSERT_NE(fs.root.at("EFI/BOOT/x.efi"), nullptr);
  EXPECT_EQ(fs.root.at("EFI/BOOT/x.efi")->data, bytes("new program"));
  EXPECT_TRUE(fs.root.at("EFI/BOOT")->dir);

  // These two targets carry no path; each maps to a fixed name in the root directory.
  EXPECT_EQ(flash("sfu", "capsule"), answers{"OKAY"});
  EXPECT_EQ(fs.root.at("BIOSUPDATE.fv")->data, bytes("capsule"));
  EXPECT_EQ(flash("ifwi", "firmware image"), answers{"OKAY"});
  EXPECT_EQ(fs.root.at("ifwi.bin")->data, bytes("firmware image"));
  // A shorter file written over a longer one leaves exactly the new bytes.
  EXPECT_EQ(flash("ifwi", "short"), answers{"OKAY"});
  // Without truncation the 14 old bytes would show through as "shortare image".
  EXPECT_EQ(fs.root.at("ifwi.bin")->data, bytes("short"));
  EXPECT_EQ(fs.open_count(), 0u);
}

// One refused target: the text after "flash:" and the reason expected after "FAIL". The name also
// becomes the test's suffix, so it must be unique and hold only letters, digits and underscores.
struct path_case {
  const char* name;
  std::string target;
  const char* answer;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// path_case; without it a failure would print the struct's raw bytes.
void PrintTo(const path_case& c, std::ostream* os) { *os << c.name; }

class esp_path_refused : public esp_files, public testing::WithParamInterface<path_case> {};

TEST_P(esp_path_refused, before_the_file_system_is_touched) {
  const path_case& c = GetParam();
  fake_fs fs;
  // A path that was tidied up instead of refused would leave a trace here: "EFI//x.efi" would
  // overwrite these three bytes, and "EFI/../x.efi" would add a second entry to the root.
  fs.root.add("EFI", true)->add("x.efi", false, {1, 2, 3});
  install_esp(&fs);
  EXPECT_EQ(flash(c.target, "data"), answers{std::string("FAIL") + c.answer});
  // Not even the volume is opened, so the decision rests on the path text alone.
  EXPECT_EQ(fs.volumes_opened, 0);
  EXPECT_TRUE(fs.opens.empty());
  EXPECT_EQ(fs.root.at("EFI/x.efi")->data, (std::vector<UINT8>{1, 2, 3}));
  EXPECT_EQ(fs.root.children.size(), 1u);
}

// What follows "/ESP/" is judged: nothing at all is "empty", while "EFI/" has an empty last
// component. A backslash separates components just as a slash does. The nine-directory case is one
// above the limit of eight.
INSTANTIATE_TEST_SUITE_P(
    fb, esp_path_refused,
    testing::Values(
        path_case{"parent", "/ESP/EFI/../x.efi", "Invalid path: '.' or '..' component"},
        path_case{"parent_first", "/ESP/../x.efi", "Invalid path: '.' or '..' component"},
        path_case{"parent_backslash", "/ESP/EFI\\..\\x.efi", "Invalid path: '.' or '..' component"},
        path_case{"dot", "/ESP/./x.efi", "Invalid path: '.' or '..' component"},
        path_case{"empty", "/ESP/", "Invalid path: empty"},
        path_case{"double_slash", "/ESP/EFI//x.efi", "Invalid path: empty component"},
        path_case{"leading_slash", "/ESP//EFI/x.efi", "Invalid path: empty component"},
        path_case{"trailing_slash", "/ESP/EFI/", "Invalid path: empty component"},
        path_case{"nine_directories", "/ESP/1/2/3/4/5/6/7/8/9/x",
                  "Invalid path: more than 8 directories"},
        path_case{"wildcard", "/ESP/EFI/*.efi",
                  "Invalid path: character not allowed in file names"},
        path_case{"colon", "/ESP/c:x", "Invalid path: character not allowed in file names"},
        path_case{"trailing_dot", "/ESP/EFI/x.",
                  "Invalid path: blank at name start/end or '.' at end"}),
    [](const testing::TestParamInfo<path_case>& info) { return std::string(info.param.name); });

TEST_F(esp_files, rm_refuses_paths_that_name_something_else) {
  fake_fs fs;
  fake_node* efi = fs.root.add("EFI", true);
  efi->add("x.efi", false, {1});
  fs.root.add("top.efi", false, {2});
  install_esp(&fs);
  // Resolved loosely, the first path would reach top.efi and the second x.efi, both of which exist
  // and are looked up after the loop.
  const std::pair<const char*, const char*> cases[] = {
      {"oem rm /ESP/EFI/../top.efi", "FAILInvalid path: '.' or '..' component"},
      {"oem rm /ESP/EFI//x.efi", "FAILInvalid path: empty component"},
      {"oem rm /ESP/", "FAILInvalid path: empty"},
      {"oem rm /ESP/EFI/x.efi.", "FAILInvalid path: blank at name start/end or '.' at end"},
  };
  for (const auto& [command, answer] : cases) {
    EXPECT_EQ(answers_to(command), answers{answer}) << command;
    // Checked inside the loop, before the permitted delete further down opens anything.
    EXPECT_TRUE(fs.opens.empty()) << command;
  }
  EXPECT_NE(efi->find("x.efi"), nullptr);
  EXPECT_NE(fs.root.find("top.efi"), nullptr);
  // Nine directories are fine for a delete.
  fs.root.put("1/2/3/4/5/6/7/8/9/deep", {3});
  EXPECT_EQ(answers_to("oem rm /ESP/1/2/3/4/5/6/7/8/9/deep"), answers{"OKAY"});
  EXPECT_EQ(fs.root.at("1/2/3/4/5/6/7/8/9/deep"), nullptr);
  EXPECT_EQ(fs.open_count(), 0u);
}

// 900 of 1000 bytes are taken, so the 200 new ones cannot fit in the remaining 100. The failed
// write must leave neither the new file nor an open handle, and the old file must keep its
// content.
TEST_F(esp_files, full_esp_answers_fail_and_keeps_no_partial_file) {
  fake_fs fs;
  fs.root.add("old.bin", false, std::vector<UINT8>(900, 7));
  fs.capacity = 1000;
  install_esp(&fs);
  EXPECT_EQ(
      flash("/ESP/new.bin", std::string(200, 'n')),
      (answers{"INFOFailed to write file new.bin: Volume Full", "FAILFlash failure: Volume Full"}));
  EXPECT_EQ(fs.root.find("new.bin"), nullptr);
  EXPECT_EQ(fs.root.find("old.bin")->data, std::vector<UINT8>(900, 7));
  EXPECT_EQ(fs.open_count(), 0u);
}

}  // namespace
}  // namespace oem_test
