// Flashing lock and unlock through the engine, driven by a scripted host over a disk
// partitioned by sgdisk: the state changes with and without the user-data wipe, failed
// wipes and state writes, the unlock ability in the last byte of "persistent" and the
// refusal it makes, disks without "persistent" or user data, and the flashing list's
// own refusals.
#include "fastboot/flashing.h"
#include "fastboot/fastboot.h"
#include "fastboot/flash.h"
#include "fastboot/transport/transport.h"
#include "libvantorel/security.h"
#include "libvantorel/targets.h"
#include "unit/common/fastboot_double.h"
#include "unit/seams/lock_record.h"
#include "unit/storage/storage_env.h"

namespace storage_test {
namespace {

using namespace fastboot_double;

constexpr UINT64 BS = 512;

// A clock that always reads the same second, so the engine's time reads succeed.
EFI_STATUS EFIAPI fixed_time(EFI_TIME* time, EFI_TIME_CAPABILITIES*) {
  *time = EFI_TIME{};
  time->Year = 2024;
  time->Month = 1;
  time->Day = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI no_heartbeat(ioc_uefi_interface*, UINT32) { return EFI_SUCCESS; }
ioc_uefi_interface ioc = {no_heartbeat, nullptr, nullptr};

// ---- the lock record in secure storage ----

struct record_double {
  bool present = false;  // false: nothing recorded, the device is provisioning
  UINT8 state = 0;
  EFI_STATUS put_result = EFI_SUCCESS;
  EFI_STATUS writable = EFI_SUCCESS;  // what the check before a change answers
  int puts = 0;
} record;

EFI_STATUS record_get(UINT8* state) {
  if (!record.present) return EFI_NOT_FOUND;
  *state = record.state;
  return EFI_SUCCESS;
}
EFI_STATUS record_put(UINT8 state) {
  record.puts++;
  if (EFI_ERROR(record.put_result)) return record.put_result;
  record.present = true;
  record.state = state;
  return EFI_SUCCESS;
}
EFI_STATUS record_writable() { return record.writable; }
const lock_record_ops RECORD_OPS = {record_get, record_put, record_writable};

// ---- the disk ----

constexpr part_spec DEFAULT_LAYOUT[] = {
    {2048, 2055, "persistent"}, {2056, 2119, "userdata"}, {2120, 2127, "misc"}};
constexpr UINT8 USER_DATA = 0x5A;

enum class start { provisioning, locked, unlocked };

std::vector<std::string> with_okay(std::vector<std::string> lines) {
  lines.push_back("OKAY");
  return lines;
}

// The answers to the lock variables and to an erase, as a device in state reads them.
std::vector<std::string> state_answers(INT32 state) {
  bool locked = state == LOCKED;
  return {locked ? "OKAYyes" : "OKAYno", locked ? "OKAYno" : "OKAYyes",
          locked ? "OKAYlocked" : "OKAYunlocked",
          locked ? "FAILcommand not allowed in locked state" : "OKAY"};
}
const std::vector<std::string> STATE_QUERIES = {"getvar:secure", "getvar:unlocked",
                                                "getvar:device-state", "erase:misc"};

class fb_flashing : public env_test {
 protected:
  void SetUp() override {
    env_test::SetUp();
    flash_exit();
    record = record_double{};
    // One command per read, each answer completed at once.
    behaviour = {100000, true};
    EFI_HANDLE ioc_handle = nullptr;
    install(&ioc_handle, ioc_uefi_protocol_guid, &ioc);
    saved_get_time = RT->GetTime;
    RT->GetTime = fixed_time;
  }
  void TearDown() override {
    if (disk) disk->d.dio.ReadDisk = saved_read_disk;
    RT->GetTime = saved_get_time;
    use_lock_record(nullptr);
    flash_exit();
    env_test::TearDown();
  }

  // A disk with these partitions; the user data (and any other partition) hold USER_DATA,
  // the last byte of "persistent" holds ability_byte.
  void make_disk(const std::vector<part_spec>& parts, UINT8 ability_byte) {
    disk = new_disk("disk.img", 4096);
    saved_read_disk = disk->d.dio.ReadDisk;
    std::string out = sgdisk_partition("-o", parts, disk->path);
    ASSERT_NE(out.find("operation has completed successfully"), std::string::npos) << out;
    disk->write(2048 * BS, std::vector<UINT8>(80 * BS, USER_DATA));
    for (const part_spec& p : parts)
      if (std::string(p.name) == "persistent") disk->write((p.last + 1) * BS - 1, {ability_byte});
    add_disk(disk, virtual_path());
  }
  void make_default_disk(UINT8 ability_byte = 1) {
    make_disk({std::begin(DEFAULT_LAYOUT), std::end(DEFAULT_LAYOUT)}, ability_byte);
  }

  // A fresh boot: the lock state is read again from the record.
  void boot(start s) {
    record.present = s != start::provisioning;
    record.state = s == start::unlocked ? 1 : 0;
    record.puts = 0;
    use_lock_record(&RECORD_OPS);
  }

  // One run serving these commands, then "reboot"; the answers before the reboot's.
  std::vector<std::string> serve(const std::vector<std::string>& commands) {
    host = host_double{};
    queue_messages(commands);
    queue_messages({"reboot"});
    android_boot* boot = nullptr;
    void* efiimage = nullptr;
    UINTN size = 0;
    boot_target target = TARGET_NONE;
    EXPECT_EQ(fastboot_start(&boot, &efiimage, &size, &target), EFI_SUCCESS);
    EXPECT_EQ(target, NORMAL_BOOT);
    std::vector<std::string> answers;
    for (const std::string& w : host.written) answers.push_back(text_of(w));
    EXPECT_FALSE(answers.empty());
    if (!answers.empty()) answers.pop_back();
    return answers;
  }

  // The whole user-data partition (blocks 2056 to 2119) holds only this byte.
  bool user_data_is(UINT8 value) {
    for (UINT8 b : disk->read(2056 * BS, 64 * BS))
      if (b != value) return false;
    return true;
  }

  std::string log_now() {
    log_flush_to_var(FALSE);
    return saved_log();
  }

  disk_double* disk = nullptr;
  EFI_GET_TIME saved_get_time = nullptr;
  EFI_STATUS(EFIAPI* saved_read_disk)(EFI_DISK_IO*, UINT32, UINT64, UINTN, VOID*) = nullptr;
};

// ---- state changes ----

struct change_case {
  const char* name;
  start from;
  const char* command;
  bool wiped;
  bool recorded;  // a new state was written
  INT32 after;
};

class state_changes : public fb_flashing, public testing::WithParamInterface<change_case> {};

TEST_P(state_changes, wipe_record_and_republish) {
  const change_case& c = GetParam();
  make_default_disk();
  boot(c.from);
  // A saved log from before the change.
  log_error(W("an earlier error\n"));
  ASSERT_NE(saved_log(), "<absent>");

  EXPECT_EQ(serve({c.command}), std::vector<std::string>{"OKAY"});
  // A change drops the saved log; a refusal to change saves it with its message.
  std::string saved = saved_log();
  if (c.recorded) {
    EXPECT_EQ(saved, "<absent>");
  } else {
    EXPECT_NE(saved.find("Device is already in the required state."), std::string::npos) << saved;
  }

  // The next commands are judged by the new state.
  std::vector<std::string> want = state_answers(c.after);
  EXPECT_EQ(serve(STATE_QUERIES), want);

  EXPECT_EQ(user_data_is(0), c.wiped);
  if (!c.wiped) EXPECT_TRUE(user_data_is(USER_DATA));
  EXPECT_EQ(record.puts, c.recorded ? 1 : 0);
  if (c.recorded) EXPECT_EQ(record.state, c.after == UNLOCKED ? 1 : 0);

  std::string log = log_now();
  EXPECT_EQ(log.find("Erasing userdata...") != std::string::npos, c.wiped) << log;

  // The state survives into the next boot.
  boot(record.present ? (record.state ? start::unlocked : start::locked) : start::provisioning);
  EXPECT_EQ(serve({"getvar:device-state"}),
            std::vector<std::string>{c.after == LOCKED ? "OKAYlocked" : "OKAYunlocked"});
}

INSTANTIATE_TEST_SUITE_P(
    fb_flashing, state_changes,
    testing::Values(
        // A provisioning device records its state without wiping.
        change_case{"lock_while_provisioning", start::provisioning, "flashing lock", false, true,
                    LOCKED},
        change_case{"unlock_while_provisioning", start::provisioning, "flashing unlock", false,
                    true, UNLOCKED},
        change_case{"unlock_a_locked_device", start::locked, "flashing unlock", true, true,
                    UNLOCKED},
        change_case{"lock_an_unlocked_device", start::unlocked, "flashing lock", true, true,
                    LOCKED},
        change_case{"lock_a_locked_device", start::locked, "flashing lock", false, false, LOCKED},
        change_case{"unlock_an_unlocked_device", start::unlocked, "flashing unlock", false, false,
                    UNLOCKED}),
    [](const testing::TestParamInfo<change_case>& info) { return info.param.name; });

TEST_F(fb_flashing, a_provisioning_device_reads_unlocked) {
  make_default_disk();
  boot(start::provisioning);
  EXPECT_EQ(serve(STATE_QUERIES), state_answers(UNLOCKED));
  EXPECT_TRUE(device_is_provisioning());
}

// ---- failures ----

struct failure_case {
  start from;
  const char* command;
};

TEST_F(fb_flashing, a_failed_wipe_keeps_the_old_state) {
  make_default_disk();
  const failure_case cases[] = {{start::locked, "flashing unlock"},
                                {start::unlocked, "flashing lock"}};
  for (const failure_case& c : cases) {
    boot(c.from);
    disk->fail_block_writes = true;
    disk->fail_disk_writes = true;
    INT32 before = c.from == start::locked ? LOCKED : UNLOCKED;
    std::vector<std::string> commands = {c.command};
    commands.insert(commands.end(), STATE_QUERIES.begin(), STATE_QUERIES.end() - 1);
    std::vector<std::string> want = {"FAILFailed to wipe data."};
    for (const std::string& a : state_answers(before)) want.push_back(a);
    want.pop_back();
    EXPECT_EQ(serve(commands), want) << c.command;
    EXPECT_EQ(record.puts, 0) << c.command;
    EXPECT_EQ(record.state, before == UNLOCKED ? 1 : 0);
    disk->fail_block_writes = false;
    disk->fail_disk_writes = false;
    EXPECT_TRUE(user_data_is(USER_DATA)) << c.command;
  }
}

TEST_F(fb_flashing, a_failed_state_write_leaves_the_data_wiped_and_the_state_unchanged) {
  make_default_disk();
  boot(start::locked);
  record.put_result = EFI_DEVICE_ERROR;
  std::vector<std::string> commands = {"flashing unlock"};
  commands.insert(commands.end(), STATE_QUERIES.begin(), STATE_QUERIES.end());
  std::vector<std::string> want = {"FAILFailed to change the device state"};
  for (const std::string& a : state_answers(LOCKED)) want.push_back(a);
  EXPECT_EQ(serve(commands), want);
  EXPECT_TRUE(user_data_is(0));
  EXPECT_EQ(record.state, 0);
  EXPECT_NE(log_now().find("Failed to set OEMLock variable: Device Error"), std::string::npos);
}

// A store that cannot take the new state (its key wiped, the store gone) refuses the
// change before anything is erased, in every direction and also while provisioning.
TEST_F(fb_flashing, an_unwritable_store_refuses_before_the_wipe) {
  make_default_disk();
  const failure_case cases[] = {{start::locked, "flashing unlock"},
                                {start::unlocked, "flashing lock"},
                                {start::provisioning, "flashing lock"}};
  for (const failure_case& c : cases) {
    boot(c.from);
    record.writable = EFI_ACCESS_DENIED;
    INT32 before = c.from == start::locked ? LOCKED : UNLOCKED;
    std::vector<std::string> commands = {c.command};
    commands.insert(commands.end(), STATE_QUERIES.begin(), STATE_QUERIES.end() - 1);
    std::vector<std::string> answers = serve(commands);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0].rfind("FAILCannot write lock state to ", 0), 0u) << answers[0];
    EXPECT_NE(answers[0].find("Access Denied"), std::string::npos) << answers[0];
    std::vector<std::string> want = state_answers(before);
    want.pop_back();
    EXPECT_EQ(std::vector<std::string>(answers.begin() + 1, answers.end()), want) << c.command;
    EXPECT_EQ(record.puts, 0) << c.command;
    EXPECT_TRUE(user_data_is(USER_DATA)) << c.command;
  }
}

// ---- the unlock ability ----

struct ability_case {
  UINT8 byte;
  bool allowed;
};

const std::vector<std::string> DISABLED_LINES = {
    "INFOUnlock is disabled.", "INFOTo enable it, go in the Android Developer Options menu",
    "INFOand activate 'Enable OEM Unlock'."};

// What "flashing unlock" answers on a locked device whose ability refuses.
std::vector<std::string> refused_unlock() {
  if (FLASHING_UNLOCK_IGNORES_ABILITY)
    return {"INFOUnlock protection is set", "INFOUnlocking anyway since this is not a User build",
            "OKAY"};
  return {"INFOTo enable it, go in the Android Developer Options menu",
          "INFOand activate 'Enable OEM Unlock'.", "FAILUnlock is disabled."};
}

TEST_F(fb_flashing, the_last_byte_of_persistent_decides_whether_unlocking_is_allowed) {
  const ability_case cases[] = {{1, true}, {0, false}, {2, false}, {0xFF, false}};
  for (const ability_case& c : cases) {
    SCOPED_TRACE(int(c.byte));
    remove_everything_installed();
    make_default_disk(c.byte);
    EFI_HANDLE ioc_handle = nullptr;
    install(&ioc_handle, ioc_uefi_protocol_guid, &ioc);
    boot(start::locked);
    EXPECT_EQ(
        serve({"flashing get_unlock_ability"}),
        c.allowed ? with_okay({"INFOThe device can be unlocked."}) : with_okay(DISABLED_LINES));

    bool unlocks = c.allowed || FLASHING_UNLOCK_IGNORES_ABILITY;
    std::vector<std::string> want = c.allowed ? std::vector<std::string>{"OKAY"} : refused_unlock();
    want.push_back(unlocks ? "OKAYyes" : "OKAYno");
    EXPECT_EQ(serve({"flashing unlock", "getvar:unlocked"}), want);
    EXPECT_EQ(user_data_is(0), unlocks);
    EXPECT_EQ(record.puts, unlocks ? 1 : 0);
  }
}

TEST_F(fb_flashing, a_provisioning_device_can_always_be_unlocked) {
  make_default_disk(0);
  boot(start::provisioning);
  EXPECT_EQ(serve({"flashing get_unlock_ability", "flashing unlock"}),
            (std::vector<std::string>{"INFOThe device can be unlocked.", "OKAY", "OKAY"}));
  EXPECT_EQ(record.state, 1);
  EXPECT_TRUE(user_data_is(USER_DATA));
}

// A one-byte read is the ability's; the GPT is read in blocks.
EFI_STATUS EFIAPI failing_byte_read(EFI_DISK_IO*, UINT32, UINT64, UINTN, VOID*) {
  return EFI_DEVICE_ERROR;
}
EFI_STATUS(EFIAPI* real_read_disk)(EFI_DISK_IO*, UINT32, UINT64, UINTN, VOID*);
EFI_STATUS EFIAPI read_all_but_bytes(EFI_DISK_IO* self, UINT32 id, UINT64 offset, UINTN size,
                                     VOID* buffer) {
  if (size == 1) return failing_byte_read(self, id, offset, size, buffer);
  return real_read_disk(self, id, offset, size, buffer);
}

TEST_F(fb_flashing, an_unreadable_ability_byte_disables_unlocking) {
  make_default_disk(1);
  boot(start::locked);
  real_read_disk = saved_read_disk;
  disk->d.dio.ReadDisk = read_all_but_bytes;
  EXPECT_EQ(serve({"flashing get_unlock_ability"}), with_okay(DISABLED_LINES));
  EXPECT_NE(log_now().find("Couldn't read persistent partition: Device Error"), std::string::npos);
  std::vector<std::string> want = refused_unlock();
  EXPECT_EQ(serve({"flashing unlock"}), want);
}

// ---- other disks ----

TEST_F(fb_flashing, without_persistent_unlocking_is_allowed_without_warnings) {
  make_disk({{2056, 2119, "userdata"}, {2120, 2127, "misc"}}, 0);
  boot(start::locked);
  EXPECT_EQ(serve({"flashing get_unlock_ability", "flashing unlock"}),
            (std::vector<std::string>{"INFOThe device can be unlocked.", "OKAY", "OKAY"}));
  EXPECT_TRUE(user_data_is(0));
  EXPECT_EQ(record.state, 1);
}

TEST_F(fb_flashing, user_data_named_data_is_wiped_too) {
  make_disk({{2048, 2055, "persistent"}, {2056, 2119, "data"}}, 1);
  boot(start::unlocked);
  EXPECT_EQ(serve({"flashing lock"}), std::vector<std::string>{"OKAY"});
  EXPECT_TRUE(user_data_is(0));
  EXPECT_EQ(record.state, 0);
}

TEST_F(fb_flashing, without_user_data_the_state_still_changes) {
  make_disk({{2048, 2055, "persistent"}, {2120, 2127, "misc"}}, 1);
  boot(start::locked);
  EXPECT_EQ(serve({"flashing unlock", "getvar:unlocked"}),
            (std::vector<std::string>{"OKAY", "OKAYyes"}));
  EXPECT_EQ(record.state, 1);
  std::string log = log_now();
  EXPECT_NE(log.find("Erasing userdata..."), std::string::npos) << log;
  EXPECT_NE(log.find("No userdata partition to erase."), std::string::npos) << log;
  // The blocks between the partitions were left alone.
  EXPECT_TRUE(user_data_is(USER_DATA));
}

// ---- the flashing list ----

TEST_F(fb_flashing, flashing_needs_a_known_sub_command) {
  make_default_disk();
  boot(start::locked);
  EXPECT_EQ(
      serve({"flashing", "flashing foo", "flashing LOCK", "flashing:get_unlock_ability"}),
      (std::vector<std::string>{"FAILInvalid parameter", "FAILunknown command",
                                "FAILunknown command", "INFOThe device can be unlocked.", "OKAY"}));
  EXPECT_NE(log_now().find("unknown command 'foo'"), std::string::npos);
  EXPECT_EQ(record.puts, 0);
}

}  // namespace
}  // namespace storage_test
