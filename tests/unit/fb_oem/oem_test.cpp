// The OEM commands through the engine and a scripted host: the argument checks and lock
// rules of every sub-command (a table), the settings and variables they write, the
// reboots they end the run with, the boot-storage choice, file deletion on an in-memory
// ESP, the saved log and the partition hashes reported as info lines.
#include "oem_env.h"

namespace oem_test {
namespace {

using answers = std::vector<std::string>;

// Helpers here reach the EFI variables directly, past the command engine, so a test can compare
// what a command answered with what is really stored under the loader and fastboot GUIDs. The
// fixture sits on top of oem_env, which supplies the disk, the scripted host and the forced lock
// state.
class oem : public oem_env {
 protected:
  // The variable's bytes, or nullopt-like empty with found = false.
  std::vector<UINT8> variable(EFI_GUID* guid, const char16_t* name, bool* found,
                              UINT32* attributes = nullptr) {
    // An empty vector is returned both for a missing variable and for one with no bytes, so
    // callers that care must look at found. The optional attributes pointer is simply passed on
    // and may stay null.
    UINTN size = 0;
    void* data = nullptr;
    EFI_STATUS s =
        get_efi_variable(guid, reinterpret_cast<const CHAR16*>(name), &size, &data, attributes);
    *found = !EFI_ERROR(s);
    if (EFI_ERROR(s)) return {};
    // The bytes are copied out first because the buffer handed back by get_efi_variable is pool
    // memory that this helper has to free.
    std::vector<UINT8> out(static_cast<UINT8*>(data), static_cast<UINT8*>(data) + size);
    FreePool(data);
    return out;
  }
  // For variables that must exist: a missing one is recorded as a test failure, and the empty
  // vector returned then usually makes the caller's comparison fail as well.
  std::vector<UINT8> variable(EFI_GUID* guid, const char16_t* name) {
    bool found = false;
    std::vector<UINT8> v = variable(guid, name, &found);
    EXPECT_TRUE(found) << "missing variable";
    return v;
  }
  bool has_variable(EFI_GUID* guid, const char16_t* name) {
    bool found = false;
    variable(guid, name, &found);
    return found;
  }
  // Stores exactly value.size() bytes, so there is no terminating NUL, unlike the text settings
  // that bytes() describes. The ASSERT leaves only this helper when it fails; the calling test
  // carries on.
  void set_variable(EFI_GUID* guid, const char16_t* name, const std::string& value) {
    ASSERT_EQ(set_efi_variable(guid, reinterpret_cast<const CHAR16*>(name), value.size(),
                               value.data(), TRUE, TRUE),
              EFI_SUCCESS);
  }
  // Builds the stored form of a text setting, which includes its terminator: "1" becomes the two
  // bytes 0x31 0x00.
  static std::vector<UINT8> bytes(const std::string& s, bool nul = true) {
    std::vector<UINT8> v(s.begin(), s.end());
    if (nul) v.push_back(0);
    return v;
  }
  // The refusal tests expect IfwiCapsuleUpdate and WatchdogCounterMax to be absent, so nothing set
  // by one test may reach the next. Results are ignored, since a test may have created none of
  // these. The deletions come before the base TearDown, while the environment is still up.
  void TearDown() override {
    for (const char16_t* n : {u"Foo", u"IfwiCapsuleUpdate", u"Keep"})
      del_efi_variable(&loader_guid, reinterpret_cast<const CHAR16*>(n));
    for (const char16_t* n : {u"off-mode-charge", u"CrashEventMenu", u"SlotFallback",
                              u"WatchdogCounterMax", u"OEMLock"})
      del_efi_variable(&fastboot_guid, reinterpret_cast<const CHAR16*>(n));
    vars_exit();
    oem_env::TearDown();
  }
};

// ---- argument checks and lock rules ----

struct refusal_case {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  std::string command;
  // Lock state forced for the run. A LOCKED entry that expects something other than NOT_ALLOWED
  // shows that the command gets past the lock rule and fails on its argument.
  UINT8 state;
  // Every answer before the closing "reboot", in order, INFO lines included.
  answers expected;
  const char* logged;  // expected in the log, or null
};

// Gets the variable helpers from oem and one table row per test from WithParamInterface.
class refusals : public oem, public testing::WithParamInterface<refusal_case> {};

TEST_P(refusals, are_answered) {
  const refusal_case& c = GetParam();
  // Must be set before the run, because SetUp has already forced UNLOCKED.
  forced_state = c.state;
  EXPECT_EQ(answers_to(c.command), c.expected);
  if (c.logged) EXPECT_TRUE(logged(c.logged)) << log_now();
  // A refused command changed no setting.
  EXPECT_FALSE(has_variable(&loader_guid, reinterpret_cast<const char16_t*>(u"IfwiCapsuleUpdate")));
  EXPECT_FALSE(has_variable(&fastboot_guid, u"WatchdogCounterMax"));
}

// With the four characters of "m1:/" this is 34 characters long, the shortest length refused;
// PATH33 below is the longest one accepted and is used by the test that stores the path.
const std::string PATH34 = "m1:/" + std::string(30, 'c');
const std::string PATH33 = "m1:/" + std::string(29, 'c');
const answers NOT_ALLOWED = {"FAILcommand not allowed in locked state"};
const answers INVALID = {"FAILInvalid parameter"};

// Rows sit on the edges of each check: 256 is the first counter value beyond one byte, and "m" and
// "m1" end before the characters that the path check looks at. In the eighth-word row the seven
// "sata" words are valid but no such disk exists, so the answer is "Failed to find valid storage";
// had "floppy" been read, it would have been "Unsupported storage", as in the row with "usb
// floppy".
INSTANTIATE_TEST_SUITE_P(
    fb_oem, refusals,
    testing::Values(
        refusal_case{"oem_alone", "oem", UNLOCKED, INVALID, nullptr},
        refusal_case{"unknown_sub_command",
                     "oem foo",
                     UNLOCKED,
                     {"FAILunknown command"},
                     "unknown command 'foo'"},
        refusal_case{"off_mode_charge_without_value", "oem off-mode-charge", UNLOCKED, INVALID,
                     nullptr},
        refusal_case{"off_mode_charge_two_values", "oem off-mode-charge 1 0", UNLOCKED, INVALID,
                     nullptr},
        refusal_case{"off_mode_charge_2",
                     "oem off-mode-charge 2",
                     UNLOCKED,
                     {"FAILInvalid value"},
                     "Please specify 1 or 0 to enable/disable off-mode-charge"},
        refusal_case{"crash_event_menu_yes",
                     "oem crash-event-menu yes",
                     LOCKED,
                     {"FAILInvalid value"},
                     "Please specify 1 or 0 to enable/disable crash-event-menu"},
        refusal_case{"slot_fallback_10",
                     "oem slot-fallback 10",
                     UNLOCKED,
                     {"FAILInvalid value"},
                     "Please specify 1 or 0 to enable/disable slot-fallback"},
        refusal_case{"setvar_without_name", "oem setvar", UNLOCKED, INVALID, nullptr},
        refusal_case{"setvar_too_many_words", "oem setvar Foo bar baz", UNLOCKED, INVALID, nullptr},
        refusal_case{"setvar_locked", "oem setvar Foo bar", LOCKED, NOT_ALLOWED, nullptr},
        refusal_case{"setvar_delete_locked", "oem setvar Foo", LOCKED, NOT_ALLOWED, nullptr},
        refusal_case{"garbage_disk_locked", "oem garbage-disk", LOCKED, NOT_ALLOWED, nullptr},
        refusal_case{"reboot_without_target", "oem reboot", UNLOCKED, INVALID, nullptr},
        refusal_case{"reboot_unknown_target",
                     "oem reboot nowhere",
                     UNLOCKED,
                     {"FAILUnknown nowhere boot target"},
                     nullptr},
        refusal_case{"reboot_case_sensitive",
                     "oem reboot Recovery",
                     UNLOCKED,
                     {"FAILUnknown Recovery boot target"},
                     nullptr},
        refusal_case{"fw_update_without_path", "oem fw-update", UNLOCKED, INVALID, nullptr},
        refusal_case{"fw_update_second_not_digit",
                     "oem fw-update x:1",
                     UNLOCKED,
                     {"FAILIllegal capsule buffer"},
                     nullptr},
        refusal_case{"fw_update_third_not_colon",
                     "oem fw-update m1/capsule",
                     UNLOCKED,
                     {"FAILIllegal capsule buffer"},
                     nullptr},
        refusal_case{"fw_update_one_character",
                     "oem fw-update m",
                     UNLOCKED,
                     {"FAILIllegal capsule buffer"},
                     nullptr},
        refusal_case{"fw_update_two_characters",
                     "oem fw-update m1",
                     UNLOCKED,
                     {"FAILIllegal capsule buffer"},
                     nullptr},
        refusal_case{"fw_update_34_characters",
                     "oem fw-update " + PATH34,
                     UNLOCKED,
                     {"FAILIllegal capsule buffer"},
                     nullptr},
        refusal_case{"fw_update_locked", "oem fw-update m1:/capsule.bin", LOCKED, NOT_ALLOWED,
                     nullptr},
        refusal_case{
            "set_storage_without_type",
            "oem set-storage",
            UNLOCKED,
            {"INFOSupported type: ufs emmc sata nvme sdcard",
             "INFOExample: fastboot oem set-storage ufs emmc", "FAILShould add one or more type"},
            nullptr},
        refusal_case{"set_storage_usb",
                     "oem set-storage usb",
                     UNLOCKED,
                     {"INFOUSB storage is unsupported", "FAILAll input types are skipped"},
                     nullptr},
        refusal_case{"set_storage_unknown_word",
                     "oem set-storage usb floppy",
                     UNLOCKED,
                     {"INFOUSB storage is unsupported", "FAILUnsupported storage"},
                     nullptr},
        refusal_case{"set_storage_case_sensitive",
                     "oem set-storage EMMC",
                     UNLOCKED,
                     {"FAILUnsupported storage"},
                     nullptr},
        // Words after the seventh type are not read.
        refusal_case{"set_storage_eighth_word_ignored",
                     "oem set-storage sata sata sata sata sata sata sata floppy",
                     UNLOCKED,
                     {"FAILFailed to find valid storage"},
                     nullptr},
        refusal_case{"rm_without_path", "oem rm", UNLOCKED, INVALID, nullptr},
        // Deleting files of the ESP changes a partition: not on a locked device.
        refusal_case{"rm_locked", "oem rm /ESP/EFI/BOOT/BOOTX64.EFI", LOCKED, NOT_ALLOWED, nullptr},
        // Clearing the records would drop the lock record itself.
        refusal_case{"clear_rpmb_locked", "oem clear-rpmb", LOCKED, NOT_ALLOWED, nullptr},
        refusal_case{"rm_outside_esp",
                     "oem rm /boot/x",
                     UNLOCKED,
                     {"FAILFile deletion is restricted to the ESP"},
                     nullptr},
        refusal_case{"rm_lower_case_prefix",
                     "oem rm /esp/x",
                     UNLOCKED,
                     {"FAILFile deletion is restricted to the ESP"},
                     nullptr},
        // No file system on the ESP here: the lookup is what fails.
        refusal_case{"rm_without_esp_file_system",
                     "oem rm /ESP/EFI/x.efi",
                     UNLOCKED,
                     {"FAILFailed to get partition ESP"},
                     "Failed to get ESP partition: "},
        refusal_case{"watchdog_without_value", "oem set-watchdog-counter-max", UNLOCKED, INVALID,
                     nullptr},
        refusal_case{"watchdog_256",
                     "oem set-watchdog-counter-max 256",
                     UNLOCKED,
                     {"FAILInvalid value"},
                     nullptr},
        refusal_case{"watchdog_12a",
                     "oem set-watchdog-counter-max 12a",
                     UNLOCKED,
                     {"FAILInvalid value"},
                     nullptr},
        refusal_case{"watchdog_negative",
                     "oem set-watchdog-counter-max -1",
                     UNLOCKED,
                     {"FAILInvalid value"},
                     nullptr},
        refusal_case{"watchdog_huge",
                     "oem set-watchdog-counter-max 99999999999999999999999",
                     UNLOCKED,
                     {"FAILInvalid value"},
                     nullptr},
        refusal_case{"erase_efivars_extra_word", "oem erase-efivars now", UNLOCKED, INVALID,
                     nullptr},
        refusal_case{"clear_rpmb_extra_word", "oem clear-rpmb now", UNLOCKED, INVALID, nullptr},
        refusal_case{"get_logs_extra_word", "oem get-provisioning-logs now", UNLOCKED, INVALID,
                     nullptr},
        refusal_case{"get_hashes_sha256",
                     "oem get-hashes sha256",
                     UNLOCKED,
                     {"FAILFail to set the algorithm, Unsupported"},
                     nullptr}),
    [](const testing::TestParamInfo<refusal_case>& info) { return std::string(info.param.name); });

// ---- settings ----

struct toggle_case {
  // The word typed after "oem". It is kept apart from the variable name because the two differ for
  // crash-event-menu and slot-fallback.
  const char* command;
  const char16_t* variable;
};

TEST_F(oem, toggles_store_their_settings) {
  const toggle_case cases[] = {
      {"off-mode-charge", u"off-mode-charge"},
      {"crash-event-menu", u"CrashEventMenu"},
      {"slot-fallback", u"SlotFallback"},
  };
  for (const toggle_case& c : cases) {
    // Writing "0" and then "1" makes the second run replace an existing value, so both creation
    // and overwriting are covered for each setting.
    for (const char* value : {"0", "1"}) {
      forced_state = LOCKED;  // allowed in both states
      std::string command = std::string("oem ") + c.command + " " + value;
      EXPECT_EQ(answers_to(command), answers{"OKAY"}) << command;
      EXPECT_EQ(variable(&fastboot_guid, c.variable), bytes(value)) << command;
    }
  }
}

TEST_F(oem, off_mode_charge_is_published_at_once) {
  // All six messages belong to one run, so the changed value must be visible to getvar without a
  // restart. The first "OKAY1" is the default, as no variable is stored yet.
  run_result r = serve({"getvar:off-mode-charge", "oem off-mode-charge 0", "getvar:off-mode-charge",
                        "oem off-mode-charge 1", "getvar:off-mode-charge", "reboot"});
  EXPECT_EQ(r.answers, (answers{"OKAY1", "OKAY", "OKAY0", "OKAY", "OKAY1", "OKAY"}));
  // The next run starts from the stored setting.
  EXPECT_EQ(answers_to("oem off-mode-charge 0"), answers{"OKAY"});
  // Drops the published variables between the runs, so the "0" read next has to come from the
  // stored setting and not from what the earlier run published.
  vars_exit();
  EXPECT_EQ(answers_to("getvar:off-mode-charge"), answers{"OKAY0"});
}

TEST_F(oem, setting_that_cannot_be_stored) {
  // A variable under the same name with other attributes that cannot be removed is what
  // the store refuses: the store is made to refuse every write instead.
  EFI_SET_VARIABLE saved = RT->SetVariable;
  // The lambda captures nothing, which is what lets it convert to the plain function pointer that
  // the runtime table holds.
  RT->SetVariable = [](CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*)
                        EFIAPI -> EFI_STATUS { return EFI_WRITE_PROTECTED; };
  EXPECT_EQ(answers_to("oem crash-event-menu 1"), answers{"FAILFailed to set crash-event-menu"});
  EXPECT_EQ(answers_to("oem slot-fallback 0"), answers{"FAILFailed to set slot-fallback"});
  // This answer also carries the text of the EFI status, "Write Protected", which comes from the
  // EFI_WRITE_PROTECTED returned by the replacement.
  EXPECT_EQ(answers_to("oem set-watchdog-counter-max 3"),
            answers{"FAILFailed to set watchdog counter max, Write Protected"});
  EXPECT_EQ(answers_to("oem setvar Foo bar"), answers{"FAILUnable to set 'Foo' variable"});
  EXPECT_EQ(answers_to("oem fw-update m1:/capsule.bin"),
            answers{"FAILUnable to set IfwiCapsuleUpdate"});
  // Puts the real service back so that TearDown can delete variables again. The checks above are
  // EXPECTs, not ASSERTs, so a mismatch cannot leave the test before this line.
  RT->SetVariable = saved;
}

TEST_F(oem, setvar_sets_and_deletes) {
  EXPECT_EQ(answers_to("oem setvar Foo bar"), answers{"OKAY"});
  UINT32 attributes = 0;
  bool found = false;
  // The value is stored as text with its NUL: "bar" takes four bytes.
  EXPECT_EQ(variable(&loader_guid, u"Foo", &found, &attributes), bytes("bar"));
  EXPECT_EQ(attributes, UINT32(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                               EFI_VARIABLE_RUNTIME_ACCESS));
  // With a name and no value the same command deletes, so the word count alone decides between
  // setting and removing.
  EXPECT_EQ(answers_to("oem setvar Foo"), answers{"OKAY"});
  EXPECT_FALSE(has_variable(&loader_guid, u"Foo"));
  // Deleting what is not there is no failure.
  EXPECT_EQ(answers_to("oem setvar Foo"), answers{"OKAY"});
}

TEST_F(oem, fw_update_stores_the_capsule_path) {
  // Covers both ends of the accepted length: "x0:" is the bare three-character prefix and PATH33
  // has 33 characters. "x0:" also shows that the first character need not be "m"; the refusal
  // table covers the digit and the colon.
  for (const std::string& path : {std::string("m1:/capsule.bin"), PATH33, std::string("x0:")}) {
    EXPECT_EQ(answers_to("oem fw-update " + path), answers{"OKAY"}) << path;
    UINT32 attributes = 0;
    bool found = false;
    EXPECT_EQ(variable(&loader_guid, u"IfwiCapsuleUpdate", &found, &attributes), bytes(path));
    EXPECT_EQ(attributes, UINT32(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                 EFI_VARIABLE_RUNTIME_ACCESS));
  }
}

TEST_F(oem, watchdog_counter_max_is_one_byte) {
  // The variable holds the number itself and not its text: "255" is stored as the single byte 0xFF
  // with no NUL. "007" is read as decimal with leading zeros and gives 7.
  for (const char* value : {"255", "0", "007"}) {
    EXPECT_EQ(answers_to(std::string("oem set-watchdog-counter-max ") + value), answers{"OKAY"});
    EXPECT_EQ(variable(&fastboot_guid, u"WatchdogCounterMax"),
              std::vector<UINT8>{UINT8(std::stoi(value))});
  }
}

TEST_F(oem, erase_efivars_keeps_lock_and_log) {
  set_variable(&loader_guid, u"Keep", "x");
  set_variable(&fastboot_guid, u"OEMLock", "1");
  // SlotFallback shares its GUID with OEMLock, yet only OEMLock may survive, so sparing everything
  // under the fastboot GUID would fail this test.
  set_variable(&fastboot_guid, u"SlotFallback", "1");
  EXPECT_EQ(answers_to("oem erase-efivars"), answers{"OKAY"});
  EXPECT_FALSE(has_variable(&loader_guid, u"Keep"));
  EXPECT_FALSE(has_variable(&fastboot_guid, u"SlotFallback"));
  EXPECT_TRUE(has_variable(&fastboot_guid, u"OEMLock"));
}

// ---- leaving the run ----

TEST_F(oem, reboot_and_reprovision_end_the_run) {
  // One command that ends the run, the boot target it must hand back, and a log text to look for,
  // or null to skip that check.
  struct reboot_case {
    std::string command;
    boot_target target;
    const char* logged;
  };
  const reboot_case cases[] = {
      {"oem reboot bootloader", FASTBOOT, "Rebooting to requested target ..."},
      {"oem reboot recovery", RECOVERY, nullptr},
      {"oem reboot charging", CHARGER, nullptr},
      {"oem reprovision", DNX, "Rebooting to dnx ..."},
      {"oem reprovision extra words", DNX, nullptr},
  };
  for (const reboot_case& c : cases) {
    // Written anew for each case, because a reprovision case removes it and the check at the end
    // of the loop needs it present beforehand.
    set_variable(&fastboot_guid, u"OEMLock", "1");
    // Only the first command is served; the run ends with it.
    run_result r = serve({c.command, "getvar:version"});
    EXPECT_EQ(r.status, EFI_SUCCESS) << c.command;
    EXPECT_EQ(r.target, c.target) << c.command;
    EXPECT_EQ(r.answers, answers{"OKAY"}) << c.command;
    // The "getvar:version" message is still queued, which proves that the engine stopped reading
    // after the first command.
    EXPECT_EQ(host.messages.size(), 1u) << c.command;
    if (c.logged) EXPECT_TRUE(logged(c.logged)) << c.command;
    // Reprovisioning (target DNX) drops the stored lock record, while a plain reboot to another
    // target must leave it alone.
    EXPECT_EQ(has_variable(&fastboot_guid, u"OEMLock"), c.target != DNX) << c.command;
  }
}

// ---- secure storage and the disk ----

TEST_F(oem, clear_rpmb_reports_the_store) {
  // No secure store was chosen in this environment.
  EXPECT_EQ(answers_to("oem clear-rpmb"),
            answers{"FAILCannot write secure records to no store: Not Ready"});
}

TEST_F(oem, garbage_disk_fills_the_disk) {
  // Taken before the command so the comparison does not depend on what the partition held. One
  // partition in the middle of the disk stands for the whole.
  std::vector<UINT8> before = bytes_of("system");
  answers a = answers_to("oem garbage-disk");
  // A processor without RDRAND has no source for the random fill. The command then reports
  // Unsupported, and the test is skipped instead of failing on such a machine.
  if (a == answers{"FAILGarbage disk failed, Unsupported"}) GTEST_SKIP() << "no RDRAND";
  EXPECT_EQ(a, answers{"OKAY"});
  EXPECT_NE(bytes_of("system"), before);
}

// ---- the boot storage ----

TEST_F(oem, set_storage_without_such_device_keeps_the_storage) {
  // The device boots from virtual media; no eMMC, UFS or SATA device exists. The failed
  // searches must not leave the device without storage.
  run_result r = serve({"oem set-storage emmc ufs sata", "getvar:partition-size:system", "reboot"});
  // The size answer proves that the partition table is still reachable after the failed search:
  // "system" spans blocks 2144 to 2271, so 128 * 512 = 65536 = 0x10000.
  EXPECT_EQ(r.answers, (answers{"FAILFailed to find valid storage", "OKAY0x10000", "OKAY"}));
  storage_type type;
  // An ASSERT, because type is uninitialized and must not be compared if the call fails.
  ASSERT_EQ(storage_boot_type(&type), EFI_SUCCESS);
  EXPECT_EQ(type, STORAGE_VIRTUAL);
}

// The same environment with the boot disk on an eMMC path, so that "emmc" names the storage
// already in use.
class oem_on_emmc : public oem {
 protected:
  // oem_env::SetUp calls this when it registers the disk, and install_esp uses the same path. The
  // override takes effect because SetUp runs after the object is fully constructed.
  std::vector<UINT8> disk_path() override {
    return path_builder().pci(0, 2).controller(0).msg(DP_SUBTYPE_EMMC).end();
  }
};

// The current type may come first, after a type with no device, or after a skipped one; each time
// the command keeps the storage and answers OKAY behind an info line.
TEST_F(oem_on_emmc, set_storage_of_the_current_type_changes_nothing) {
  for (const char* command :
       {"oem set-storage emmc ufs", "oem set-storage ufs emmc", "oem set-storage usb nvme emmc"}) {
    run_result r = serve({command, "getvar:partition-size:system", "reboot"});
    answers a = r.answers;
    // What comes before the answer: the info line of "usb", if any.
    if (std::string(command).find("usb") != std::string::npos) {
      ASSERT_FALSE(a.empty());
      EXPECT_EQ(a.front(), "INFOUSB storage is unsupported");
      // Removing the "usb" line lets all three commands share one expected list.
      a.erase(a.begin());
    }
    EXPECT_EQ(a, (answers{"INFOAlready use such type device", "OKAY", "OKAY0x10000", "OKAY"}))
        << command;
    storage_type type;
    ASSERT_EQ(storage_boot_type(&type), EFI_SUCCESS);
    EXPECT_EQ(type, STORAGE_EMMC) << command;
  }
}

TEST_F(oem_on_emmc, set_storage_moves_to_another_device) {
  // A SATA disk with its own table appears beside the eMMC.
  disk_double* sata = new_disk("sata.img", DISK_BLOCKS);
  // Copies the first 2048 blocks, 1 MiB, which hold the primary partition table and end just where
  // "boot" begins. Partition contents are not needed, as only a size is asked for.
  sata->write(0, disk->read(0, 2048 * BS));
  add_disk(sata, path_builder().pci(0, 5).sata(0, 0xFFFF).end());
  // No NVMe device exists, so the search has to pass over the first word and settle on the second.
  // The getvar that follows must then be answered from the new disk's table.
  run_result r = serve({"oem set-storage nvme sata", "getvar:partition-size:system", "reboot"});
  EXPECT_EQ(r.answers, (answers{"OKAY", "OKAY0x10000", "OKAY"}));
  storage_type type;
  ASSERT_EQ(storage_boot_type(&type), EFI_SUCCESS);
  EXPECT_EQ(type, STORAGE_SATA);
  // Compares handles as well as types, to show that the boot device itself was replaced and is no
  // longer the eMMC disk of SetUp.
  EXPECT_EQ(storage_boot_handle() != disk_handle, true);
}

// ---- files on the ESP ----

TEST_F(oem, rm_deletes_on_the_esp) {
  // The tree is built before the first command, and nodes are kept as pointers so that the test
  // can look at the same entries after each deletion.
  fake_fs fs;
  fake_node* efi = fs.root.add("EFI", true);
  efi->add("x.efi", false, {1, 2, 3});
  efi->add("keep.efi", false, {4})->undeletable = true;
  install_esp(&fs);

  EXPECT_EQ(answers_to("oem rm /ESP/EFI/x.efi"), answers{"OKAY"});
  // The "/ESP/" prefix is dropped and the remaining slashes become backslashes, the separator that
  // EFI file systems use.
  EXPECT_EQ(fs.opened.back(), "EFI\\x.efi");
  EXPECT_EQ(fs.deleted, std::vector<std::string>{"x.efi"});
  EXPECT_EQ(efi->find("x.efi"), nullptr);

  EXPECT_EQ(answers_to("oem rm /ESP/EFI/none.efi"),
            answers{"FAILFailed to delete file 'EFI\\none.efi', Not Found"});
  EXPECT_TRUE(logged("Failed to delete file EFI\\none.efi: Not Found")) << log_now();
  // A file the file system keeps is not reported deleted.
  answers a = answers_to("oem rm /ESP/EFI/keep.efi");
  ASSERT_EQ(a.size(), 1u);
  // Only the beginning is compared, which leaves the status text after the comma open.
  EXPECT_EQ(a[0].rfind("FAILFailed to delete file 'EFI\\keep.efi', ", 0), 0u) << a[0];
  EXPECT_NE(efi->find("keep.efi"), nullptr);
  // Every handle opened by the three commands must be closed again, on the failing paths too.
  EXPECT_EQ(fs.open_count(), 0u);
}

// ---- the saved log ----

EFI_SET_VARIABLE saved_set_variable = nullptr;

TEST_F(oem, provisioning_logs_are_sent_as_info_lines) {
  std::string long_line(130, 'x');
  // Letters that run through the alphabet make a cut at the wrong place visible: the second piece
  // starts at index 59 with 'h' (59 % 26 = 7) and the third at 118 with 'o' (118 % 26 = 14).
  for (size_t i = 0; i < long_line.size(); i++) long_line[i] = char('a' + i % 26);
  // Each part tries one rule: surrounding blanks are trimmed, an empty line sends nothing, a long
  // line is split, "%s %r" must arrive as plain text and not be taken as a format, and the last
  // line has no newline.
  std::string text = "  first line  \n\n" + long_line + "\n%s %r\nlast";
  // Has to happen before the replacement below, which would refuse this write as well.
  set_variable(&loader_guid, u"VantorelLogs", text);
  // The engine's own errors are saved into the same variable: the store keeps the text
  // written here for the length of the test.
  saved_set_variable = RT->SetVariable;
  RT->SetVariable = [](CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN size, VOID* data)
                        EFIAPI -> EFI_STATUS {
    // Only the log variable is protected; other writes go on to the real service. The saved
    // pointer lives at namespace scope because a lambda used as a plain function pointer cannot
    // capture it.
    if (narrow(name) == "VantorelLogs") return EFI_WRITE_PROTECTED;
    return saved_set_variable(name, guid, attributes, size, data);
  };
  run_result r = serve({"oem get-provisioning-logs", "reboot"});
  // The 130 characters arrive as 59 + 59 + 12. The two "OKAY" answers belong to the command and to
  // "reboot", since serve() keeps both.
  EXPECT_EQ(r.answers, (answers{"INFOfirst line", "INFO" + long_line.substr(0, 59),
                                "INFO" + long_line.substr(59, 59), "INFO" + long_line.substr(118),
                                "INFO%s %r", "INFOlast", "OKAY", "OKAY"}));
  // The real service is needed for a moment to delete the log. The refusal is then installed
  // again, so that saving the engine's own log cannot recreate the variable before the command
  // looks for it.
  RT->SetVariable = saved_set_variable;
  del_efi_variable(&loader_guid, W("VantorelLogs"));
  RT->SetVariable = [](CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN size, VOID* data)
                        EFIAPI -> EFI_STATUS {
    if (narrow(name) == "VantorelLogs") return EFI_WRITE_PROTECTED;
    return saved_set_variable(name, guid, attributes, size, data);
  };
  EXPECT_EQ(answers_to("oem get-provisioning-logs"),
            answers{"FAILfailed to get log buffer from variable, Not Found"});
  // Must be undone before TearDown, which deletes variables and expects the real service.
  RT->SetVariable = saved_set_variable;
}

// ---- partition hashes ----

std::vector<UINT8> numbered(size_t size, UINT8 seed) {
  std::vector<UINT8> v(size);
  // The low byte of i * 13 repeats every 256 bytes, so i >> 8 shifts each stretch by one: index 0
  // gives seed and index 256 gives seed + 1. Data read from the wrong 256-byte block therefore
  // changes the hash.
  for (size_t i = 0; i < size; i++) v[i] = UINT8(i * 13 + seed + (i >> 8));
  return v;
}

// Gives the hashed partitions known contents and builds the expected answers from the disk double
// itself.
class oem_hashes : public oem {
 protected:
  void SetUp() override {
    oem::SetUp();
    // Patterns go in first because the file-system marks are written over them. The name's first
    // letter is the seed, so vbmeta and vendor begin with the same pattern.
    for (const char* p : {"boot", "tos", "vbmeta", "system", "vendor"})
      put(p, 0, numbered(size_of(p), UINT8(p[0])));
    // ext4 on system, SquashFS on vendor.
    put("system", 1024 + 56, {0x53, 0xEF, 0x01, 0x00});
    // These bytes spell "hsqs", the SquashFS magic at the start of the image. The ext4 magic above
    // sits at offset 56 of a superblock that starts 1024 bytes into the partition.
    put("vendor", 0, {0x68, 0x73, 0x71, 0x73});
  }
  // Returns the two info lines expected for each partition. A length of 0 means the whole
  // partition, as in bytes_of(). The disk is read when this is called, so changes to its contents
  // must be made first.
  answers lines(bool md5, std::initializer_list<std::pair<std::string, UINT64>> parts) {
    answers out;
    for (const auto& [name, length] : parts) {
      std::vector<UINT8> data = bytes_of(name, length);
      out.push_back("INFOtarget: /" + name);
      out.push_back("INFOhash: " + hex(md5 ? md5_of(data) : sha1_of(data)));
    }
    return out;
  }
};

TEST_F(oem_hashes, main_partitions_are_hashed_in_order) {
  // Only the first 4096 bytes of vbmeta count, although the partition has 16 blocks, or 8192
  // bytes. The others are hashed over their full size.
  answers want =
      lines(false, {{"boot", 0}, {"tos", 0}, {"vbmeta", 4096}, {"system", 0}, {"vendor", 0}});
  want.push_back("OKAY");
  // Reading hashes changes nothing on the device, and the command is expected to work when locked.
  forced_state = LOCKED;
  EXPECT_EQ(answers_to("oem get-hashes"), want);
  // The ESP has no file system here: the boot-loader files are skipped as missing.
  EXPECT_TRUE(logged("Failed to get partition ESP: Not Found")) << log_now();
  EXPECT_TRUE(logged("Ext4 filesystem found")) << log_now();
  // Equals the full size of "system", 128 blocks of 512 bytes, which is why its expected hash
  // covers the whole partition.
  EXPECT_TRUE(logged("filesystem size 65536")) << log_now();

  // MD5 is chosen for this call and later ones; SHA-1 again when asked.
  answers md5 =
      lines(true, {{"boot", 0}, {"tos", 0}, {"vbmeta", 4096}, {"system", 0}, {"vendor", 0}});
  md5.push_back("OKAY");
  EXPECT_EQ(answers_to("oem get-hashes md5"), md5);
  // No algorithm is named here, so the result shows that the choice of MD5 outlived the run that
  // made it.
  EXPECT_EQ(answers_to("oem get-hashes"), md5);
  // "INFO" takes 4 characters, "hash: " takes 6 and an MD5 digest 32 hex digits; a SHA-1 digest
  // takes 40.
  EXPECT_EQ(md5[1].size(), 4 + 6 + 32u);
  EXPECT_EQ(answers_to("oem get-hashes sha1"), want);
  EXPECT_EQ(want[1].size(), 4 + 6 + 40u);
}

TEST_F(oem_hashes, vendor_without_file_system_fails) {
  // Wipes the SquashFS magic that SetUp wrote, leaving nothing by which a file system could be
  // recognized.
  put("vendor", 0, std::vector<UINT8>(4096, 0));
  answers want = lines(false, {{"boot", 0}, {"tos", 0}, {"vbmeta", 4096}, {"system", 0}});
  // The hashes of the four earlier partitions have already been sent as info lines, so the failure
  // follows them instead of replacing them.
  want.push_back("FAILFailed to get hash for vendor, Compromised Data");
  EXPECT_EQ(answers_to("oem get-hashes"), want);
  EXPECT_TRUE(logged("vendor partition does not contain a supported filesystem")) << log_now();
}

TEST_F(oem_hashes, bootloader_files_are_walked) {
  fake_fs fs;
  fs.root.add("a.efi", false, {1, 2, 3});
  fake_node* efi = fs.root.add("EFI", true);
  // Directories on a FAT volume list themselves and their parent this way. Neither name may appear
  // in the expected targets.
  efi->add(".", true);
  efi->add("..", true);
  fake_node* boot = efi->add("BOOT", true);
  boot->add("x.efi", false, numbered(5000, 1));
  // An empty file is still reported, with the hash of no data.
  boot->add("empty", false, {});
  efi->add("z.cfg", false, {'z'});
  // d1/d2/.../d10, a file in each: d10 is ten levels deep and is not entered.
  fake_node* d = &fs.root;
  // Each pass moves d one level down, and "f" is added before the next directory, so the file of a
  // level is reported ahead of anything deeper.
  for (int i = 1; i <= 10; i++) {
    d = d->add("d" + std::to_string(i), true);
    d->add("f", false, {UINT8(i)});
  }
  install_esp(&fs);

  answers a = answers_to("oem get-hashes");
  auto pair = [](const std::string& target, const std::vector<UINT8>& data) {
    return answers{"INFOtarget: " + target, "INFOhash: " + hex(sha1_of(data))};
  };
  // The boot-loader files are expected between tos and vbmeta, so the partition lines are built in
  // two halves around them.
  answers want = lines(false, {{"boot", 0}, {"tos", 0}});
  for (const answers& p :
       {pair("/bootloader/a.efi", {1, 2, 3}), pair("/bootloader/EFI/BOOT/x.efi", numbered(5000, 1)),
        pair("/bootloader/EFI/BOOT/empty", {}), pair("/bootloader/EFI/z.cfg", {'z'})})
    want.insert(want.end(), p.begin(), p.end());
  std::string path = "/bootloader/";
  // Stops at 9 because the file inside d10 must not be reported.
  for (int i = 1; i <= 9; i++) {
    path += "d" + std::to_string(i) + "/";
    // Info lines are cut at 59 characters.
    answers p = pair(path + "f", {UINT8(i)});
    p[0] = p[0].substr(0, 4 + 59);
    want.insert(want.end(), p.begin(), p.end());
  }
  answers rest = lines(false, {{"vbmeta", 4096}, {"system", 0}, {"vendor", 0}});
  want.insert(want.end(), rest.begin(), rest.end());
  want.push_back("OKAY");
  EXPECT_EQ(a, want);
  EXPECT_TRUE(logged("too much subdir, ignoring d10")) << log_now();
  EXPECT_TRUE(logged("Free path")) << log_now();
  // Leaving d10 out must not leave a directory handle open either.
  EXPECT_EQ(fs.open_count(), 0u);
}

// Three kinds of failure on one tree: an unreadable entry and an unopenable directory cost only
// part of the listing, while an unopenable file fails the command.
TEST_F(oem_hashes, bootloader_walk_failures) {
  fake_fs fs;
  fake_node* efi = fs.root.add("EFI", true);
  // An entry too long for the 600-byte entry buffer ends the listing of its directory.
  efi->add(std::string(300, 'n'), false, {1});
  // Comes after the oversized entry, whose 300 two-byte characters fill 600 bytes by themselves,
  // so it is never reached.
  efi->add("after-long", false, {2});
  fs.root.add("b.efi", false, {3});
  install_esp(&fs);
  answers a = answers_to("oem get-hashes");
  EXPECT_TRUE(logged("Cannot read directory entry: Buffer Too Small")) << log_now();
  answers b = {"INFOtarget: /bootloader/b.efi", "INFOhash: " + hex(sha1_of({3}))};
  // Looks for the two lines of b.efi next to each other anywhere in the answers. EFI is listed
  // before b.efi in the root, so finding them shows that the parent directory's walk went on after
  // the listing of EFI broke off.
  EXPECT_NE(std::search(a.begin(), a.end(), b.begin(), b.end()), a.end());
  EXPECT_EQ(a.back(), "OKAY");
  for (const std::string& line : a) EXPECT_EQ(line.find("after-long"), std::string::npos);
  EXPECT_EQ(fs.open_count(), 0u);

  // A file that cannot be opened ends the walk and the command.
  fs.root.find("b.efi")->unopenable = true;
  a = answers_to("oem get-hashes");
  // The status of the failed open is passed up to the final answer, and the handles opened on the
  // way down must still be closed.
  EXPECT_EQ(a.back(), "FAILFailed to get hash for bootloader, Access Denied");
  EXPECT_EQ(fs.open_count(), 0u);

  // A subdirectory that cannot be opened is left out; the walk goes on.
  fs.root.find("b.efi")->unopenable = false;
  // With b.efi readable again, the blocked directory is the only obstacle left; it appears in the
  // log and not in the command's result.
  efi->unopenable = true;
  a = answers_to("oem get-hashes");
  EXPECT_TRUE(logged("Cannot open directory /bootloader/EFI/: Access Denied")) << log_now();
  EXPECT_NE(std::search(a.begin(), a.end(), b.begin(), b.end()), a.end());
  EXPECT_EQ(a.back(), "OKAY");
  EXPECT_EQ(fs.open_count(), 0u);
}

}  // namespace
}  // namespace oem_test
