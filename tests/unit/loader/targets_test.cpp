// Boot targets, reboot, halt, pause and the IOC notifications.
#include "loader_double.h"

#include "libvantorel/targets.h"
#include "libvantorel/vars.h"

#include <gtest/gtest.h>

namespace loader_test {
namespace {

// gtest builds a new fixture for each test, so what the double records in one test does not carry
// over to the next. The double is installed before the test body makes its first loader call.
class Targets : public ::testing::Test {
 protected:
  void SetUp() override { uefi.install(); }
  uefi_double uefi;
};

// Names match exactly and by case: "Recovery" and "boot " with its trailing space both give
// TARGET_NONE. An empty string means NORMAL_BOOT, while a null pointer gives TARGET_NONE. The
// CHARGER target goes by "charging", so "charger" is refused.
TEST_F(Targets, NameToBootTarget) {
  const struct {
    const char16_t* text;
    boot_target target;
  } cases[] = {
      {u"", NORMAL_BOOT},        {u"boot", NORMAL_BOOT},  {u"bootloader", FASTBOOT},
      {u"fastboot", FASTBOOT},   {u"recovery", RECOVERY}, {u"Recovery", TARGET_NONE},
      {u"crashmode", CRASHMODE}, {u"dnx", DNX},           {u"charging", CHARGER},
      {u"charger", TARGET_NONE}, {u"boot ", TARGET_NONE}, {u"power_off", TARGET_NONE},
  };
  for (const auto& c : cases) {
    // Copying each char16_t into a char loses nothing here, because the names in the table are
    // plain ASCII.
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    EXPECT_EQ(name_to_boot_target(reinterpret_cast<const CHAR16*>(c.text)), c.target);
  }
  EXPECT_EQ(name_to_boot_target(nullptr), TARGET_NONE);
}

TEST_F(Targets, RebootRecordsTheTargetNameBeforeTheReset) {
  const struct {
    boot_target target;
    std::u16string name;
  } cases[] = {
      {NORMAL_BOOT, u""},      {FASTBOOT, u"bootloader"},
      {RECOVERY, u"recovery"}, {CRASHMODE, u"crashmode"},
      {DNX, u"dnx"},           {CHARGER, u"charging"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.target));
    // One double serves all the rows, so its records are emptied first. Otherwise the second row
    // would find two resets, and a variable left by the first could hide a missing write.
    uefi.variables.clear();
    uefi.events.clear();
    uefi.resets.clear();
    boot_target target = c.target;
    EXPECT_TRUE(runs_to_reset([target] { reboot_to_target(target, EfiResetWarm); }));
    variable* v = uefi.find(u"LoaderEntryOneShot", loader_guid);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->attributes,
              static_cast<UINT32>(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                  EFI_VARIABLE_RUNTIME_ACCESS));
    // The value is stored as UTF-16 with its terminator: "recovery" takes (8 + 1) * 2 = 18 bytes,
    // and the empty name of NORMAL_BOOT takes 2. This has to hold before the next check reads the
    // data up to its terminator.
    ASSERT_EQ(v->data.size(), (c.name.size() + 1) * 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(v->data.data())), c.name);
    ASSERT_EQ(uefi.resets.size(), 1u);
    EXPECT_EQ(uefi.resets[0].type, EfiResetWarm);
    EXPECT_EQ(uefi.resets[0].status, EFI_SUCCESS);
    EXPECT_EQ(uefi.resets[0].data_size, 0u);
    ASSERT_GE(uefi.events.size(), 2u);
    // The write must come directly before the reset, since the loader gets no chance to store the
    // name afterwards. Earlier events are allowed, so the check counts from the end.
    EXPECT_EQ(uefi.events[uefi.events.size() - 2], "set LoaderEntryOneShot");
    EXPECT_EQ(uefi.events.back(), "reset " + std::to_string(EfiResetWarm));
  }
}

TEST_F(Targets, TargetsWithoutANameAreRefused) {
  for (int value : {-1, 2, 6, 7, 8, 10, 11, 12, 100}) {
    SCOPED_TRACE(value);
    boot_target target = static_cast<boot_target>(value);
    // Starts as success so that EFI_UNSUPPORTED below can only come from the call having returned.
    // A refused target leaves no variable, no reset and no log text behind.
    EFI_STATUS status = EFI_SUCCESS;
    EXPECT_FALSE(
        runs_to_reset([&status, target] { status = reboot_to_target(target, EfiResetCold); }));
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    EXPECT_EQ(boot_target_name(target), nullptr);
  }
  EXPECT_EQ(uefi.find(u"LoaderEntryOneShot", loader_guid), nullptr);
  EXPECT_TRUE(uefi.resets.empty());
  EXPECT_TRUE(uefi.serial_output.empty());
}

TEST_F(Targets, RebootWithoutANameOnlyResets) {
  EXPECT_TRUE(runs_to_reset([] { reboot(nullptr, EfiResetCold); }));
  EXPECT_EQ(uefi.find(u"LoaderEntryOneShot", loader_guid), nullptr);
  ASSERT_EQ(uefi.resets.size(), 1u);
  EXPECT_EQ(uefi.resets[0].type, EfiResetCold);
  EXPECT_EQ(uefi.resets[0].data, nullptr);
}

// When the target name cannot be stored, a reset would lose the requested target. The call
// therefore logs the failure, waits, and shuts down instead of doing the cold reset it was asked
// for.
TEST_F(Targets, FailedOneShotWritePausesThenPowersOff) {
  uefi.set_fail = [](const std::u16string& name) {
    return name == u"LoaderEntryOneShot" ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  };
  EXPECT_TRUE(runs_to_reset([] { reboot_to_target(RECOVERY, EfiResetCold); }));
  EXPECT_NE(uefi.log_text().find("Unable to set LoaderEntryOneShot\n"), std::string::npos);
  ASSERT_EQ(uefi.stalls.size(), 1u);
  // Stalls are counted in microseconds, so this is a pause of 30 seconds.
  EXPECT_EQ(uefi.stalls[0], 30u * 1000000u);
  ASSERT_EQ(uefi.resets.size(), 1u);
  EXPECT_EQ(uefi.resets[0].type, EfiResetShutdown);
}

TEST_F(Targets, HaltAndPause) {
  EXPECT_TRUE(runs_to_reset([] { halt_system(); }));
  ASSERT_EQ(uefi.resets.size(), 1u);
  EXPECT_EQ(uefi.resets[0].type, EfiResetShutdown);
  EXPECT_EQ(uefi.resets[0].data, nullptr);

  pause(3);
  // One stall after both calls also shows that halt_system shut down without pausing first.
  ASSERT_EQ(uefi.stalls.size(), 1u);
  EXPECT_EQ(uefi.stalls[0], 3000000u);
}

// An IOC that records its calls and answers with the statuses it is given.
struct fake_ioc {
  // Must stay the first member: the callbacks receive a pointer to it and cast that pointer back
  // to the whole fake_ioc.
  ioc_uefi_interface interface;
  EFI_STATUS ready_status = EFI_SUCCESS;
  EFI_STATUS suppress_status = EFI_SUCCESS;
  int ready_calls = 0;
  std::vector<UINT32> suppressed;
};

EFI_STATUS EFIAPI ioc_set_cm_ready_call(ioc_uefi_interface* self) {
  auto* ioc = reinterpret_cast<fake_ioc*>(self);
  ioc->ready_calls++;
  return ioc->ready_status;
}
EFI_STATUS EFIAPI ioc_suppress_call(ioc_uefi_interface* self, UINT32 seconds) {
  auto* ioc = reinterpret_cast<fake_ioc*>(self);
  ioc->suppressed.push_back(seconds);
  return ioc->suppress_status;
}

TEST_F(Targets, IocMissing) {
  EXPECT_EQ(notify_ioc_ready(), EFI_NOT_FOUND);
  EXPECT_NE(uefi.log_text().find("Failed to get iocprotocol: Not Found\n"), std::string::npos);
  // Emptied so that the last check sees the second call alone. Without the protocol both calls
  // return EFI_NOT_FOUND, but suppress_ioc_heartbeat logs nothing.
  uefi.serial_output.clear();
  EXPECT_EQ(suppress_ioc_heartbeat(5), EFI_NOT_FOUND);
  EXPECT_TRUE(uefi.serial_output.empty());
}

TEST_F(Targets, IocPresent) {
  fake_ioc ioc{};
  ioc.interface.SetCmReady = ioc_set_cm_ready_call;
  ioc.interface.SuppressHeartBeatTimeout = ioc_suppress_call;
  uefi.add_protocol(ioc_uefi_protocol_guid, &ioc.interface);

  EXPECT_EQ(notify_ioc_ready(), EFI_SUCCESS);
  EXPECT_EQ(suppress_ioc_heartbeat(5), EFI_SUCCESS);
  EXPECT_EQ(ioc.ready_calls, 1);
  EXPECT_EQ(ioc.suppressed, std::vector<UINT32>{5});
  EXPECT_TRUE(uefi.serial_output.empty());

  // The fake stays registered, so new statuses change the next answers. Both calls must hand the
  // protocol's own status back unchanged and log it as text.
  ioc.ready_status = EFI_DEVICE_ERROR;
  ioc.suppress_status = EFI_TIMEOUT;
  EXPECT_EQ(notify_ioc_ready(), EFI_DEVICE_ERROR);
  EXPECT_EQ(suppress_ioc_heartbeat(5), EFI_TIMEOUT);
  EXPECT_NE(uefi.log_text().find("Failed to set CM ready to IOC: Device Error\n"),
            std::string::npos);
  EXPECT_NE(uefi.log_text().find("Failed to set suppress heart beat timeout: Time out\n"),
            std::string::npos);
}

}  // namespace
}  // namespace loader_test
