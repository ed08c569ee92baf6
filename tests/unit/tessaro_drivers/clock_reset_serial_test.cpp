// The clock, reset and serial drivers.
#include <cstring>
#include <ctime>
#include <vector>

#include "driver_env.h"
#include "machine/config.h"
#include "machine/devices/devices.h"
#include "runtime/runtime.h"
#include "tessaro/drivers/drivers.h"

namespace {

// Runs three small drivers against the devices or clock they use. Clock and reset are tested by
// their effect on the runtime table: init replaces an unsupported entry, exit puts it back, and
// the header CRC must be valid after both. Reset is checked twice, first with reset_recorder for
// the exact port accesses and then with the machine's own port for the resulting boot end. The
// serial test reads the UART's register and sends text through it. Tests that change shared
// devices restore the port or console path at their end.
TEST(Lprtc, GetTimeFromTheRuntimeClock) {
  EFI_SYSTEM_TABLE* st = driver_test::fresh_system_table();
  EFI_TIME t = {};
  EXPECT_EQ(st->RuntimeServices->GetTime(&t, nullptr), EFI_UNSUPPORTED);
  ASSERT_EQ(tessaro::lprtc_init(st), EFI_SUCCESS);
  EXPECT_TRUE(driver_test::header_crc_ok(&st->RuntimeServices->Hdr, 136));
  EXPECT_EQ(st->RuntimeServices->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
  rt::rtc_time before = {}, after = {};
  ASSERT_EQ(rt::rtc_read_clock(&before), 0);
  // Filled with a pattern so that fields the driver fails to write, such as the pads or
  // nanoseconds, do not pass as zero by chance.
  memset(&t, 0xA5, sizeof(t));
  EFI_TIME_CAPABILITIES caps;
  ASSERT_EQ(st->RuntimeServices->GetTime(&t, &caps), EFI_SUCCESS);
  ASSERT_EQ(rt::rtc_read_clock(&after), 0);
  // The clock is read before and after the call, and either reading may match, so a date change
  // during the test does not fail it. Years count from 1900 and months from 0: year 124, mon 0
  // means January 2024.
  EXPECT_TRUE(t.Year == 1900 + before.year || t.Year == 1900 + after.year);
  EXPECT_TRUE(t.Month == before.mon + 1 || t.Month == after.mon + 1);
  EXPECT_TRUE(t.Day == before.mday || t.Day == after.mday);
  EXPECT_GE(t.Month, 1);
  EXPECT_LE(t.Month, 12);
  EXPECT_LE(t.Hour, 23);
  EXPECT_LE(t.Minute, 59);
  EXPECT_LE(t.Second, 59);
  EXPECT_EQ(t.Nanosecond, 0u);
  // 0x07FF is UEFI's value for an unspecified time zone, meaning local time.
  EXPECT_EQ(t.TimeZone, 0x07FF);
  EXPECT_EQ(t.Daylight, 0);
  EXPECT_EQ(t.Pad1, 0);
  EXPECT_EQ(t.Pad2, 0);
  ASSERT_EQ(tessaro::lprtc_exit(st), EFI_SUCCESS);
  EXPECT_EQ(st->RuntimeServices->GetTime(&t, nullptr), EFI_UNSUPPORTED);
  EXPECT_TRUE(driver_test::header_crc_ok(&st->RuntimeServices->Hdr, 136));
  EXPECT_EQ(tessaro::lprtc_init(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::lprtc_exit(nullptr), EFI_INVALID_PARAMETER);
}

// Records every access to the reset port.
class reset_recorder final : public machine::io_device {
 public:
  // Holds the last byte written and is what reads return. Tests preset it to choose what the
  // driver finds in the port.
  uint8_t value = 0;
  std::vector<std::pair<char, uint8_t>> log;
  uint32_t io_read(uint16_t, unsigned) override {
    log.push_back({'r', value});
    return value;
  }
  void io_write(uint16_t, unsigned, uint32_t v) override {
    value = uint8_t(v);
    log.push_back({'w', value});
  }
};

TEST(Cf9, ResetSequences) {
  EFI_SYSTEM_TABLE* st = driver_test::fresh_system_table();
  EXPECT_EQ(st->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr),
            EFI_UNSUPPORTED);
  // The machine's own reset port has to give up 0xCF9 before the recorder can be registered there.
  machine::reset_port_destroy();
  reset_recorder recorder;
  ASSERT_TRUE(machine::io_register(0xCF9, 1, &recorder));
  ASSERT_EQ(tessaro::cf9_init(st), EFI_SUCCESS);
  EXPECT_TRUE(driver_test::header_crc_ok(&st->RuntimeServices->Hdr, 136));

  struct {
    EFI_RESET_TYPE type;
    uint8_t initial;
    EFI_STATUS status;
    // Expected accesses in order. Cold reset on 0xFF clears 0x0E, giving 0xF1, sets 0x02 for 0xF3,
    // then adds 0x0C for 0xFF. Warm reset on 0x0C clears 0x06, giving 0x08, sets 0x02 for 0x0A,
    // then adds 0x04 for 0x0E. Unsupported types must not touch the port at all.
    std::vector<std::pair<char, uint8_t>> log;
  } cases[] = {
      {EfiResetCold, 0x00, EFI_DEVICE_ERROR, {{'r', 0x00}, {'w', 0x02}, {'w', 0x0E}}},
      {EfiResetWarm, 0x00, EFI_DEVICE_ERROR, {{'r', 0x00}, {'w', 0x02}, {'w', 0x06}}},
      // Chosen bits are cleared first; other bits are kept.
      {EfiResetCold, 0xFF, EFI_DEVICE_ERROR, {{'r', 0xFF}, {'w', 0xF3}, {'w', 0xFF}}},
      {EfiResetWarm, 0x0C, EFI_DEVICE_ERROR, {{'r', 0x0C}, {'w', 0x0A}, {'w', 0x0E}}},
      {EfiResetShutdown, 0x00, EFI_UNSUPPORTED, {}},
      {static_cast<EFI_RESET_TYPE>(3), 0x00, EFI_UNSUPPORTED, {}},
  };
  for (const auto& c : cases) {
    recorder.value = c.initial;
    recorder.log.clear();
    // The recorder resets nothing, so ResetSystem comes back, which it reports as
    // EFI_DEVICE_ERROR.
    EXPECT_EQ(st->RuntimeServices->ResetSystem(c.type, EFI_SUCCESS, 0, nullptr), c.status)
        << "type " << c.type;
    EXPECT_EQ(recorder.log, c.log) << "type " << c.type;
  }
  ASSERT_EQ(tessaro::cf9_exit(st), EFI_SUCCESS);
  EXPECT_EQ(st->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr),
            EFI_UNSUPPORTED);
  EXPECT_TRUE(driver_test::header_crc_ok(&st->RuntimeServices->Hdr, 136));
  // The recorder is a local object, so the port must let go of it before the test returns.
  machine::io_unregister(&recorder);
  EXPECT_EQ(tessaro::cf9_init(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::cf9_exit(nullptr), EFI_INVALID_PARAMETER);
}

machine::boot_end last_end;
int ends = 0;
// Returns to its caller, so the machine runs on and the test can look at the result.
void record_end(machine::boot_end how) {
  last_end = how;
  ends++;
}

TEST(Cf9, ResetsTheMachine) {
  EFI_SYSTEM_TABLE* st = driver_test::fresh_system_table();
  machine::reset_port_destroy();
  ASSERT_TRUE(machine::reset_port_create(machine::config{}));
  // The handler is shared by the whole process; the previous one is put back below for later
  // tests.
  machine::boot_end_handler previous = machine::set_boot_end_handler(record_end);
  ASSERT_EQ(tessaro::cf9_init(st), EFI_SUCCESS);
  const std::pair<EFI_RESET_TYPE, machine::boot_end> cases[] = {
      {EfiResetCold, machine::boot_end::reset_cold}, {EfiResetWarm, machine::boot_end::reset_warm}};
  for (const auto& [type, how] : cases) {
    ends = 0;
    EXPECT_EQ(st->RuntimeServices->ResetSystem(type, EFI_SUCCESS, 0, nullptr), EFI_DEVICE_ERROR)
        << "the handler let the machine run on";
    // The driver writes the port twice per reset, yet the boot must end once: the first write just
    // prepares the reset.
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(last_end, how);
  }
  EXPECT_EQ(tessaro::cf9_exit(st), EFI_SUCCESS);
  machine::set_boot_end_handler(previous);
  machine::reset_port_destroy();
}

TEST(S8250mem32, SetsUpTheUartAt3F8) {
  machine::uart_destroy();
  ASSERT_TRUE(machine::uart_create(machine::config{}));
  // Clears line control first, so the 0x03 read below must have been written by the driver's init.
  rt::outb(0x3F8 + 3, 0x00);
  EXPECT_EQ(tessaro::s8250mem32_init(nullptr), EFI_SUCCESS) << "the table is not looked at";
  // The runtime's serial driver programmed line control (8N1) through port 0x3FB.
  EXPECT_EQ(rt::inb(0x3F8 + 3), 0x03);
  {
    driver_test::console_capture out;
    // Captured text shows that console output still arrives once it goes through the emulated
    // UART.
    rt::console_printf("tessaro: through the uart\n");
    EXPECT_EQ(out.text(), "tessaro: through the uart\n");
  }
  // Back to the direct console path for the other tests.
  rt::serial_set_config({0x3F8, false, 1, 0});
  // Destroyed last, after the console has stopped using it.
  machine::uart_destroy();
}

}  // namespace
