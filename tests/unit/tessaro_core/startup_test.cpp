// Start-up and shutdown: the core modules, the driver list and tessaro_main's sequence,
// with their failure paths and messages.
#include <stdlib.h>

#include <cstring>

#include "core_env.h"
#include "machine/config.h"
#include "machine/devices/devices.h"
#include "runtime/runtime.h"

namespace {

using core_test::console_capture;

// ---- a scripted driver list ----

struct driver_calls {
  // Names in the order the steps ran, failed steps included. Tests compare the whole list, so a
  // missing, extra or reordered call shows up.
  std::vector<std::string> calls;
  // Must equal a step name exactly, such as "second init". Left unset, it matches no step and all
  // of them succeed.
  std::string failing_init;
  std::string failing_exit;
};
// Driver callbacks receive just the system table, so the record is reached through this global. It
// must point to a live driver_calls before any scripted driver runs.
driver_calls* seen;

// Records the name before deciding the result, so a step told to fail still appears in the list.
EFI_STATUS step(const std::string& name) {
  seen->calls.push_back(name);
  if (name == seen->failing_init || name == seen->failing_exit) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}
EFI_STATUS first_init(EFI_SYSTEM_TABLE*) { return step("first init"); }
EFI_STATUS first_exit(EFI_SYSTEM_TABLE*) { return step("first exit"); }
EFI_STATUS second_init(EFI_SYSTEM_TABLE*) { return step("second init"); }
EFI_STATUS second_exit(EFI_SYSTEM_TABLE*) { return step("second exit"); }
EFI_STATUS third_init(EFI_SYSTEM_TABLE*) { return step("third init"); }
EFI_STATUS third_exit(EFI_SYSTEM_TABLE*) { return step("third exit"); }

// A row of null pointers ends the list. The middle driver has no exit function, which must be
// skipped and not called; its init is logged as "second init".
const tessaro::tessaro_driver SCRIPTED_DRIVERS[] = {
    {"first", "first driver", first_init, first_exit},
    {"noexit", "a driver without exit", second_init, nullptr},
    {"third", "third driver", third_init, third_exit},
    {nullptr, nullptr, nullptr, nullptr},
};
// Here the middle driver does have an exit, so a test can prove whether it was called or left out.
const tessaro::tessaro_driver FAILING_SECOND[] = {
    {"first", "first driver", first_init, first_exit},
    {"broken", "a driver that cannot start", second_init, second_exit},
    {"third", "third driver", third_init, third_exit},
    {nullptr, nullptr, nullptr, nullptr},
};

class driver_list : public core_test::layer_test {
 protected:
  // GoogleTest builds a new fixture object for each test, so calls_ starts empty and seen has to
  // be pointed at it again.
  void SetUp() override {
    layer_test::SetUp();
    seen = &calls_;
  }
  driver_calls calls_;
};

TEST_F(driver_list, RunsInitsAndExitsInListOrder) {
  EXPECT_EQ(tessaro::tessaro_drivers_init(st_, SCRIPTED_DRIVERS), EFI_SUCCESS);
  EXPECT_EQ(tessaro::tessaro_drivers_exit(st_, SCRIPTED_DRIVERS), EFI_SUCCESS);
  // Three inits but two exits, because the middle driver has none. Exits follow list order too,
  // not the reverse.
  EXPECT_EQ(calls_.calls, (std::vector<std::string>{"first init", "second init", "third init",
                                                    "first exit", "third exit"}));
}

// The failing driver's own exit must not run, since it never started, and the third driver is not
// touched. The caller gets the driver's status unchanged.
TEST_F(driver_list, FailingInitUndoesTheDriversBeforeIt) {
  calls_.failing_init = "second init";
  console_capture capture;
  EXPECT_EQ(tessaro::tessaro_drivers_init(st_, FAILING_SECOND), EFI_DEVICE_ERROR);
  EXPECT_EQ(capture.text(), "tessaro: Failed to initialize 'broken' driver\n");
  EXPECT_EQ(calls_.calls, (std::vector<std::string>{"first init", "second init", "first exit"}));
}

TEST_F(driver_list, ExitStopsAtTheFirstFailure) {
  calls_.failing_exit = "second exit";
  // failing_init is unset, so all three drivers start although the list is named for a failure.
  ASSERT_EQ(tessaro::tessaro_drivers_init(st_, FAILING_SECOND), EFI_SUCCESS);
  // Drops the init records, so the comparison below covers the exit pass alone. "third exit" must
  // be missing from it.
  calls_.calls.clear();
  EXPECT_EQ(tessaro::tessaro_drivers_exit(st_, FAILING_SECOND), EFI_DEVICE_ERROR);
  EXPECT_EQ(calls_.calls, (std::vector<std::string>{"first exit", "second exit"}));
}

TEST_F(driver_list, NoListIsUnsupported) {
  EXPECT_EQ(tessaro::tessaro_drivers_init(st_, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(tessaro::tessaro_drivers_exit(st_, nullptr), EFI_UNSUPPORTED);
}

TEST_F(driver_list, TheMachineDriversStartAndStop) {
  // The machine of one boot, with its disk in a temporary directory.
  char directory[] = "/tmp/vt-core-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why the path is a writable array and not
  // a string literal.
  ASSERT_NE(mkdtemp(directory), nullptr);
  machine::config settings;
  settings.disk_path = std::string(directory) + "/disk.img";
  settings.rpmb = false;
  machine::set_config(settings);
  ASSERT_TRUE(machine::create_boot_devices(settings));
  // A failed ASSERT returns from the test at once. Putting the teardown in a destructor makes it
  // run on that path too, once the object below exists.
  struct cleanup {
    std::string directory;
    ~cleanup() {
      // The devices go before the directory that holds their disk image.
      machine::destroy_boot_devices();
      // Back to the direct console path that the other tests capture.
      rt::serial_set_config({0x3F8, false, 1, 0});
      std::system(("rm -rf '" + directory + "'").c_str());
    }
  } remove_machine{directory};

  // Declared after the cleanup object and therefore destroyed first, so capturing has ended when
  // the serial path is reset.
  console_capture capture;
  ASSERT_EQ(tessaro::tessaro_drivers_init(st_, tessaro::TESSARO_DEFAULT_DRIVERS), EFI_SUCCESS)
      << capture.text();
  // The clock driver has replaced GetTime, and patched tables keep valid CRCs.
  EFI_TIME time = {};
  EXPECT_EQ(rt_->GetTime(&time, nullptr), EFI_SUCCESS);
  EXPECT_GE(time.Year, 2000);
  EXPECT_TRUE(core_test::header_crc_ok(&rt_->Hdr, 136));
  EXPECT_TRUE(core_test::header_crc_ok(&bs_->Hdr, 376));
  EXPECT_EQ(tessaro::tessaro_drivers_exit(st_, tessaro::TESSARO_DEFAULT_DRIVERS), EFI_SUCCESS);
  EFI_TIME after = {};
  // Exit has to put the unsupported entry back, or later tests that expect GetTime to be refused
  // would see the clock driver.
  EXPECT_EQ(rt_->GetTime(&after, nullptr), EFI_UNSUPPORTED);
}

// ---- the layer itself ----

// Handles installed under a protocol (0 when none).
size_t handles_with(const EFI_GUID& guid) {
  // One place per protocol slot, so the lookup has room for a full registry.
  EFI_HANDLE buffer[tessaro::PROTOCOL_SLOT_COUNT];
  // In bytes both ways: the buffer's size going in, the used part coming out. Two 8-byte handles
  // come back as 16, and 16 / 8 = 2.
  UINTN size = sizeof(buffer);
  EFI_GUID g = guid;
  EFI_STATUS status = tessaro::locate_handle(ByProtocol, &g, nullptr, &size, buffer);
  return status == EFI_SUCCESS ? size / sizeof(EFI_HANDLE) : 0;
}
// Counts the handles of the whole registry; any lookup error counts as 0. Tests take this number
// before and after an operation to find leftover handles.
size_t used_slots() {
  EFI_HANDLE buffer[tessaro::PROTOCOL_SLOT_COUNT];
  UINTN size = sizeof(buffer);
  // An AllHandles search does not select by protocol, so the GUID serves merely as a valid
  // argument.
  EFI_GUID any = core_test::test_guid(0);
  EFI_STATUS status = tessaro::locate_handle(AllHandles, &any, nullptr, &size, buffer);
  return status == EFI_SUCCESS ? size / sizeof(EFI_HANDLE) : 0;
}

TEST(layer, InitRefusesMissingArguments) {
  EFI_SYSTEM_TABLE* st = nullptr;
  EFI_HANDLE image = nullptr;
  // A count of 1 with no argument array is refused. A count of 0 with a null array is valid, as
  // the tests below rely on.
  EXPECT_EQ(tessaro::tessaro_layer_init(1, nullptr, &st, &image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::tessaro_layer_init(0, nullptr, nullptr, &image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::tessaro_layer_init(0, nullptr, &st, nullptr), EFI_INVALID_PARAMETER);
}

TEST(layer, InitAndExitLeaveNothingBehindAndCanRepeat) {
  size_t before = used_slots();
  // The second round would fail on state that the first exit left behind, which a single round
  // could miss.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EFI_SYSTEM_TABLE* st = nullptr;
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(tessaro::tessaro_layer_init(0, nullptr, &st, &image), EFI_SUCCESS);
    EXPECT_EQ(handles_with(tessaro::LOADED_IMAGE_GUID), 1u);
    EXPECT_EQ(handles_with(tessaro::LAYER_VERSION_GUID), 1u);
    ASSERT_EQ(tessaro::tessaro_layer_exit(image), EFI_SUCCESS);
    EXPECT_EQ(used_slots(), before);
    // The system table is still readable after exit, but its console pointers and table entries
    // must have been cleared.
    EXPECT_EQ(st->ConIn, nullptr);
    EXPECT_EQ(st->ConOut, nullptr);
    EXPECT_EQ(st->NumberOfTableEntries, 0u);
  }
}

TEST(layer, ExitFreesEveryVariable) {
  EFI_SYSTEM_TABLE* st = nullptr;
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(tessaro::tessaro_layer_init(0, nullptr, &st, &image), EFI_SUCCESS);
  std::u16string name = u"Leftover";
  EFI_GUID guid = core_test::test_guid(5);
  char data = 1;
  // Stored through the runtime table with attributes 0. Non-null data makes this a creation and
  // not a deletion.
  ASSERT_EQ(st->RuntimeServices->SetVariable(core_test::c16(name), &guid, 0, 1, &data),
            EFI_SUCCESS);
  ASSERT_EQ(tessaro::tessaro_layer_exit(image), EFI_SUCCESS);
  // The variable can be looked for only through a running layer, so it is started again before the
  // check.
  ASSERT_EQ(tessaro::tessaro_layer_init(0, nullptr, &st, &image), EFI_SUCCESS);
  UINT32 attributes;
  // Large enough for the one stored byte, so a surviving variable would be returned with success.
  UINTN size = 1;
  EXPECT_EQ(
      st->RuntimeServices->GetVariable(core_test::c16(name), &guid, &attributes, &size, &data),
      EFI_NOT_FOUND);
  ASSERT_EQ(tessaro::tessaro_layer_exit(image), EFI_SUCCESS);
}

// Fills the registry until only `free` slots remain; returns what to uninstall.
std::vector<EFI_HANDLE> fill_registry(size_t free, const EFI_GUID& guid) {
  // Its address alone matters, as a non-null interface pointer to register.
  static int filler;
  std::vector<EFI_HANDLE> handles;
  EFI_GUID g = guid;
  for (unsigned n = 0; n < tessaro::PROTOCOL_SLOT_COUNT; ++n) {
    // With free = 2 this stops once all but two slots are used. The loop bound ends the filling
    // even if the count never gets there.
    if (used_slots() >= tessaro::PROTOCOL_SLOT_COUNT - free) break;
    // A null handle asks for a new one, so each install adds a separate handle to the registry.
    EFI_HANDLE h = nullptr;
    EFI_STATUS status = tessaro::install_protocol_interface(&h, &g, EFI_NATIVE_INTERFACE, &filler);
    EXPECT_EQ(status, EFI_SUCCESS);
    // EXPECT does not leave the function, so this keeps a failed install from adding a null handle
    // to the result.
    if (EFI_ERROR(status)) break;
    handles.push_back(h);
  }
  return handles;
}
// Undoes fill_registry. A failing ASSERT leaves this helper but not the calling test, which
// therefore compares the slot count itself.
void empty_registry(const std::vector<EFI_HANDLE>& handles, const EFI_GUID& guid) {
  static int filler;
  EFI_GUID g = guid;
  (void)filler;
  for (EFI_HANDLE h : handles) {
    void* interface = nullptr;
    // Uninstalling needs the interface pointer that was registered, and that is asked from the
    // registry.
    ASSERT_EQ(tessaro::handle_protocol(h, &g, &interface), EFI_SUCCESS);
    ASSERT_EQ(tessaro::uninstall_protocol_interface(h, &g, interface), EFI_SUCCESS);
  }
}

TEST(layer, FailingCoreModuleIsNamedAndTheModulesBeforeItUndone) {
  struct {
    // Chooses which module fails, as each one before it takes a slot. With 0 free, console in
    // fails; with 1, console in fits and console out fails; with 2, both consoles fit and serial
    // fails.
    size_t free_slots;
    // Compared with the entire console output, so a change in wording or a further message fails
    // the row.
    std::string message;
  } cases[] = {
      {0, "tessaro: console in failed to initilized\n"},
      {1, "tessaro: console out failed to initilized\n"},
      {2, "tessaro: serial failed to initilized\n"},
  };
  EFI_GUID filler_guid = core_test::test_guid(6);
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Taken before the fillers go in. The row ends by returning to this count, so the next row
    // starts from the same registry.
    size_t before = used_slots();
    std::vector<EFI_HANDLE> fillers = fill_registry(c.free_slots, filler_guid);
    EFI_SYSTEM_TABLE* st = nullptr;
    EFI_HANDLE image = nullptr;
    console_capture capture;
    EXPECT_EQ(tessaro::tessaro_layer_init(0, nullptr, &st, &image), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(capture.text(), c.message);
    // The consoles installed before the failure are gone again.
    EXPECT_EQ(used_slots(), tessaro::PROTOCOL_SLOT_COUNT - c.free_slots);
    empty_registry(fillers, filler_guid);
    EXPECT_EQ(used_slots(), before);
  }
}

TEST(layer, FailureAfterTheModulesUndoesTheImageProtocolsAndModules) {
  // Words already stored make the host-parameter step fail, after the image protocols.
  std::string word = "HFW.bdev=UFS";
  // The argument array wants writable char pointers, so it points into the string, which must
  // outlive the calls.
  char* words[] = {word.data()};
  ASSERT_EQ(tessaro::host_params_store(1, words), EFI_SUCCESS);
  size_t before = used_slots();
  EFI_SYSTEM_TABLE* st = nullptr;
  EFI_HANDLE image = nullptr;
  // The status comes from the second store of the words, which shows that start-up got as far as
  // that step before undoing its work.
  EXPECT_EQ(tessaro::tessaro_layer_init(1, words, &st, &image), EFI_ALREADY_STARTED);
  EXPECT_EQ(used_slots(), before);
  EXPECT_EQ(handles_with(tessaro::LOADED_IMAGE_GUID), 0u);
  EXPECT_EQ(handles_with(tessaro::LAYER_VERSION_GUID), 0u);
  EXPECT_EQ(tessaro::loaded_image()->LoadOptions, nullptr);
  EXPECT_EQ(tessaro::system_table()->NumberOfTableEntries, 0u);  // SMBIOS entry removed
  // The words were stored by the test and not by the failed start. If they stayed, the next start
  // with arguments would fail in the same way.
  tessaro::host_params_forget();
}

// ---- tessaro_main ----

TEST(layer_main, DriverFailureStopsBeforeTheLoader) {
  // This test has no driver_list fixture, so it supplies its own record and points seen at it.
  driver_calls calls;
  calls.failing_init = "second init";
  seen = &calls;
  std::string word = "quiet";
  char* words[] = {word.data()};
  std::string output;
  {
    // The inner scope ends the capture before the checks, so their own failure messages are not
    // swallowed.
    console_capture capture;
    EXPECT_EQ(tessaro::tessaro_run(1, words, FAILING_SECOND), 1);
    output = capture.text();
  }
  // Nothing after the two messages: the loader never ran.
  EXPECT_EQ(output,
            "tessaro: Failed to initialize 'broken' driver\n"
            "tessaro: drivers initialization failed\n");
  EXPECT_EQ(calls.calls, (std::vector<std::string>{"first init", "second init", "first exit"}));

  // The layer stays up after this failure; stop it for the tests that follow.
  EFI_HANDLE image = nullptr;
  // tessaro_run does not hand out the image handle, so it is found through its protocol. There is
  // room for exactly one handle; a second loaded image would make the lookup fail.
  UINTN size = sizeof(image);
  EFI_GUID guid = tessaro::LOADED_IMAGE_GUID;
  ASSERT_EQ(tessaro::locate_handle(ByProtocol, &guid, nullptr, &size, &image), EFI_SUCCESS);
  EXPECT_EQ(tessaro::tessaro_layer_exit(image), EFI_SUCCESS);
}

TEST(layer_main, LayerFailureIsReported) {
  std::string word = "HFW.bdev=UFS";
  char* words[] = {word.data()};
  // Storing the words beforehand makes layer start-up fail at its host-parameter step, the same
  // way as in the layer test above.
  ASSERT_EQ(tessaro::host_params_store(1, words), EFI_SUCCESS);
  console_capture capture;
  // No shutdown follows, unlike after a driver failure, because a failed layer start undoes
  // itself.
  EXPECT_EQ(tessaro::tessaro_main(1, words), 1);
  EXPECT_EQ(capture.text(), "tessaro: tessaro library initialization failed\n");
  tessaro::host_params_forget();
}

}  // namespace
