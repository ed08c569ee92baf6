// The base library on the real environment layer: its serial console, variable store and
// SMBIOS tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libvantorel/log.h"
#include "libvantorel/vars.h"
#include "machine/runtime/boot_end.h"
#include "tessaro/tessaro.h"

namespace {

// Runs the log, variable, settings and identity functions against an initialised tessaro layer.
// Set-up starts the layer, points the gnu-efi globals at it and clears the library's log and
// variable state; teardown clears that state while the layer is still up and only then shuts it
// down. The tests write through the library and read variables back as text, so contents and
// attributes are checked as the layer returns them.
class on_tessaro : public testing::Test {
 protected:
  void SetUp() override {
    // The pointers refer to the characters inside words_, so that vector must not grow or change
    // its strings while the layer may use them.
    for (std::string& w : words_) pointers_.push_back(w.data());
    ASSERT_EQ(tessaro::tessaro_layer_init(static_cast<int>(pointers_.size()), pointers_.data(),
                                          &st_, &image_),
              EFI_SUCCESS);
    // gnu-efi sets most of itself up once per process, and a later call still reads
    // variables through its globals: point them at this layer first.
    ST = st_;
    BS = st_->BootServices;
    RT = st_->RuntimeServices;
    InitializeLib(image_, st_);
    // The library's state lives outside the fixture, so values left by an earlier test have to be
    // dropped here.
    log_exit();
    vars_exit();
  }
  void TearDown() override {
    log_exit();
    vars_exit();
    EXPECT_EQ(tessaro::tessaro_layer_exit(image_), EFI_SUCCESS);
  }

  // Any read error gives "<absent>", not just a missing variable. The text is built from the
  // reported size, so a stored terminator stays part of the result. The returned buffer belongs to
  // the caller and is freed here.
  std::string stored(const CHAR16* name, EFI_GUID* guid, UINT32* attributes = nullptr) {
    UINTN size = 0;
    void* data = nullptr;
    if (EFI_ERROR(get_efi_variable(guid, name, &size, &data, attributes))) return "<absent>";
    std::string text(static_cast<char*>(data), size);
    FreePool(data);
    return text;
  }

  std::vector<std::string> words_{"HFW.bdev=VIRTUAL"};
  std::vector<char*> pointers_;
  EFI_SYSTEM_TABLE* st_ = nullptr;
  EFI_HANDLE image_ = nullptr;
};

TEST_F(on_tessaro, LogGoesToTheSerialConsoleAndIntoTheVariable) {
  testing::internal::CaptureStdout();
  log_printf(W("hello %d from %a\n"), 7, "loader");
  // Buffered console text has to reach stdout before the capture ends.
  machine::console_flush();
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("hello 7 from loader"), std::string::npos) << console;

  ASSERT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(stored(W("VantorelLogs"), &loader_guid, &attributes), "hello 7 from loader\r\n");
  EXPECT_EQ(attributes,
            static_cast<UINT32>(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                EFI_VARIABLE_RUNTIME_ACCESS));
  // The layer refuses an attribute change on a live variable, so this needs the delete.
  ASSERT_EQ(log_flush_to_var(FALSE), EFI_SUCCESS);
  EXPECT_EQ(stored(W("VantorelLogs"), &loader_guid, &attributes), "hello 7 from loader\r\n");
  EXPECT_EQ(attributes,
            static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));
}

TEST_F(on_tessaro, EmptyLogDeletesTheVariable) {
  const char old[] = "old";
  ASSERT_EQ(set_efi_variable(&loader_guid, W("VantorelLogs"), sizeof(old), old, TRUE, TRUE),
            EFI_SUCCESS);
  // Set-up left the log empty, so this save has no text to write and must remove the old value.
  EXPECT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  EXPECT_EQ(stored(W("VantorelLogs"), &loader_guid), "<absent>");
}

TEST_F(on_tessaro, SettingsAndErase) {
  ASSERT_EQ(set_off_mode_charge(FALSE), EFI_SUCCESS);
  ASSERT_EQ(set_slot_fallback(TRUE), EFI_SUCCESS);
  ASSERT_EQ(set_reboot_reason(W("watchdog")), EFI_SUCCESS);
  const char lock[] = "1";
  ASSERT_EQ(set_efi_variable(&fastboot_guid, W("OEMLock"), sizeof(lock), lock, TRUE, FALSE),
            EFI_SUCCESS);
  // Dropping the library's state makes the getters below depend on what was stored.
  vars_exit();
  EXPECT_FALSE(get_off_mode_charge());
  ASSERT_NE(get_reboot_reason(), nullptr);
  EXPECT_EQ(StrCmp(get_reboot_reason(), W("watchdog")), 0);

  // The erase covers names under both GUIDs, yet OEMLock survives although it shares fastboot_guid
  // with two of the erased settings.
  ASSERT_EQ(erase_loader_variables(), EFI_SUCCESS);
  EXPECT_EQ(stored(W("off-mode-charge"), &fastboot_guid), "<absent>");
  EXPECT_EQ(stored(W("SlotFallback"), &fastboot_guid), "<absent>");
  EXPECT_EQ(stored(W("LoaderEntryRebootReason"), &loader_guid), "<absent>");
  // The length 2 takes in the literal's terminator, matching the sizeof(lock) bytes written above.
  EXPECT_EQ(stored(W("OEMLock"), &fastboot_guid), std::string("1", 2));
}

TEST_F(on_tessaro, IdentityStringsFromTheLayersSmbios) {
  EXPECT_STREQ(smbios_get_string(0, 4), "zepra");
  EXPECT_STREQ(smbios_get_string(2, 5), "quilvane_ref");
  EXPECT_STREQ(smbios_get_string(3, 7), "N/A");
  // The part before "_fastboot" derives from the BIOS version string, in lower case.
  EXPECT_STREQ(get_bootloader_version(), "tessaro-02_02-userdebug_fastboot-vqrt-1_0-userdebug");
  // The layer's system serial number is "N/A" by default.
  EXPECT_STREQ(get_serial_number(), "00badbios00badbios00");
}

}  // namespace
