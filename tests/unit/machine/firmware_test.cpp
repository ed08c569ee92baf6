/*
 * Checks the host side of the machine, from the command line to what happens after a boot ends.
 * Options and fault lists are parsed into a config, from which the host words and the device
 * security block are made. When a boot's child ends, its wait status becomes a boot_result, and
 * after_boot combines that with the reboot record taken from CMOS to choose between another boot
 * and an exit status. Most tests pass plain values through tables; the CMOS test has to build the
 * boot devices first, and the security block test writes to a fixed address and a temporary
 * folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machine/bus.h"
#include "machine/devices/cmos.h"
#include "machine/devices/devices.h"
#include "machine/firmware/host_firmware.h"
#include "machine/firmware/options.h"
#include "machine/firmware/reboot_record.h"
#include "machine/runtime/boot_end.h"
#include "runtime/runtime.h"

#include <csignal>

namespace {

using namespace machine;

// CRC-32C computed independently of the machine: table driven, Castagnoli polynomial
// 0x1EDC6F41 reflected, no final inversion.
uint32_t reference_crc32c(const uint8_t* p, size_t n) {
  // Filled on the first call and kept for later ones.
  static uint32_t table[256];
  static bool built = false;
  if (!built) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // 0x82F63B78 is 0x1EDC6F41 with its 32 bits in reverse order, as a loop that shifts right
      // and tests the lowest bit needs.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      table[i] = c;
    }
    built = true;
  }
  uint32_t crc = 0xFFFFFFFFu;
  // Each input byte is folded into the low byte of the running value, which picks the table entry,
  // while the other three bytes move down.
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Builds a record whose checksum is right: ten head bytes with the target code at index 7, then
// the CRC of those ten. The array reference makes the compiler check the size of the buffer.
void make_record(uint8_t code, uint8_t (&out)[REBOOT_RECORD_SIZE]) {
  const uint8_t head[10] = {0x12, 0x0E, 0x08, 0x00, 0xD0, 0x04, 0xE1, code, 0, 0};
  std::memcpy(out, head, 10);
  uint32_t crc = reference_crc32c(out, 10);
  // The CRC is stored lowest byte first, so 0x11223344 would be written as 44 33 22 11.
  for (int i = 0; i < 4; ++i) out[10 + i] = uint8_t(crc >> (8 * i));
}

TEST(Crc32c, MatchesTheStandardCheckValue) {
  const char* check = "123456789";
  // The published CRC-32C check value 0xE3069283 includes the final inversion.
  EXPECT_EQ(crc32c(reinterpret_cast<const uint8_t*>(check), 9), ~0xE3069283u);
  // With no input the start value comes back unchanged, and a null pointer is acceptable at length
  // 0.
  EXPECT_EQ(crc32c(nullptr, 0), 0xFFFFFFFFu);
}

TEST(RebootRecord, Decoding) {
  struct record_case {
    const char* name;
    int corrupt_byte;  // -1: none
    uint8_t code;
    record_status expect;
  };
  const record_case cases[] = {
      {"fastboot", -1, 1, record_status::valid},    {"recovery", -1, 3, record_status::valid},
      {"dnx", -1, 5, record_status::valid},         {"header", 1, 3, record_status::bad},
      {"marker", 6, 3, record_status::bad},         {"padding", 9, 3, record_status::bad},
      {"code after crc", 7, 3, record_status::bad}, {"crc", 12, 3, record_status::bad},
  };
  for (const record_case& c : cases) {
    uint8_t r[REBOOT_RECORD_SIZE];
    make_record(c.code, r);
    // One bit is flipped after the CRC was computed. In the "code after crc" row the code goes
    // from 3 to 2 and no longer matches the checksum; in the "crc" row the head is intact and the
    // stored checksum is wrong.
    if (c.corrupt_byte >= 0) r[c.corrupt_byte] ^= 0x01;
    reboot_record got = decode_reboot_record(r);
    EXPECT_EQ(got.status, c.expect) << c.name;
    // The target is checked for valid records alone, since a refused record has no target to rely
    // on.
    if (c.expect == record_status::valid) {
      EXPECT_EQ(got.target, c.code) << c.name;
    }
  }
  // All zeros means that no record was written, which must stay distinct from a damaged one:
  // after_boot boots again after a reset without a record but stops on a bad one.
  uint8_t zero[REBOOT_RECORD_SIZE] = {};
  EXPECT_EQ(decode_reboot_record(zero).status, record_status::none);
}

// The record written through the ports, as the layer writes it, is taken once.
TEST(RebootRecord, TakenFromCmosAndCleared) {
  bus_reset();
  config c;
  ASSERT_TRUE(create_boot_devices(c));
  uint8_t r[REBOOT_RECORD_SIZE];
  make_record(3, r);
  // Byte k goes to index 0x10 + k through the 0x74/0x75 pair. The index has to be written again
  // for each byte, because it selects where the data write lands.
  for (size_t k = 0; k < REBOOT_RECORD_SIZE; ++k) {
    rt::outb(0x74, uint8_t(0x10 + k));
    rt::outb(0x75, r[k]);
  }
  reboot_record got = take_reboot_record();
  EXPECT_EQ(got.status, record_status::valid);
  EXPECT_EQ(got.target, 3);
  // The first take cleared the record, so a later reset without a new one is not sent to the old
  // target again.
  EXPECT_EQ(take_reboot_record().status, record_status::none);
  // This test has no fixture, so it takes down the devices and the bus itself before other tests
  // use them.
  destroy_boot_devices();
  bus_reset();
}

TEST(HostFirmware, ChildExitCodes) {
  struct code_case {
    int code;
    boot_outcome outcome;
    int detail;
  };
  // The detail tells a warm reset (1) from a cold one (0). An exit code the machine does not
  // define, such as 77, counts as a crash with detail 0, since no signal was involved.
  const code_case cases[] = {{CHILD_RETURNED_SUCCESS, boot_outcome::returned_success, 0},
                             {CHILD_RETURNED_FAILURE, boot_outcome::returned_failure, 0},
                             {CHILD_RESET, boot_outcome::reset, 0},
                             {CHILD_RESET_WARM, boot_outcome::reset, 1},
                             {CHILD_HALTED, boot_outcome::halted, 0},
                             {CHILD_SETUP_FAILED, boot_outcome::setup_failed, 0},
                             {77, boot_outcome::crashed, 0}};
  for (const code_case& c : cases) {
    // A wait status holds the exit code in its second byte, so code 77 becomes 0x4D00. A signal
    // number sits in the low seven bits instead, which is why SIGSEGV is passed unshifted below.
    boot_result r = decode_wait_status(c.code << 8);  // as waitpid reports an exit
    EXPECT_EQ(r.outcome, c.outcome) << c.code;
    EXPECT_EQ(r.detail, c.detail) << c.code;
  }
  boot_result killed = decode_wait_status(SIGSEGV);  // terminated by a signal
  EXPECT_EQ(killed.outcome, boot_outcome::crashed);
  EXPECT_EQ(killed.detail, SIGSEGV);
}

TEST(HostFirmware, WhatFollowsABoot) {
  struct step_case {
    const char* name;
    boot_outcome outcome;
    record_status status;
    uint8_t code;
    bool once;
    bool again;
    int exit_status;
  };
  // After a reset, a missing record or code 1 boots again, while codes 3 and 5 stop with
  // EXIT_STOPPED and an unknown code is treated like a damaged record. The once flag turns the two
  // restarting cases into a stop. Outcomes other than a reset end the run whatever the record
  // says.
  const step_case cases[] = {
      {"reset, no record", boot_outcome::reset, record_status::none, 0, false, true, 0},
      {"reset to fastboot", boot_outcome::reset, record_status::valid, 1, false, true, 0},
      {"reset to recovery", boot_outcome::reset, record_status::valid, 3, false, false,
       EXIT_STOPPED},
      {"reset to dnx", boot_outcome::reset, record_status::valid, 5, false, false, EXIT_STOPPED},
      {"unknown code", boot_outcome::reset, record_status::valid, 9, false, false, EXIT_BAD_RECORD},
      {"bad record", boot_outcome::reset, record_status::bad, 0, false, false, EXIT_BAD_RECORD},
      {"once, fastboot", boot_outcome::reset, record_status::valid, 1, true, false, EXIT_STOPPED},
      {"once, no record", boot_outcome::reset, record_status::none, 0, true, false, EXIT_STOPPED},
      {"returned", boot_outcome::returned_success, record_status::none, 0, false, false,
       EXIT_LOADER_RETURNED},
      {"layer failed", boot_outcome::returned_failure, record_status::none, 0, false, false,
       EXIT_LOADER_RETURNED},
      {"halted", boot_outcome::halted, record_status::none, 0, false, false, EXIT_HALTED},
      {"crashed", boot_outcome::crashed, record_status::none, 0, false, false, EXIT_MACHINE_FAILED},
  };
  for (const step_case& c : cases) {
    // Each row passes 11 as the detail; it matters for the crash, where it is the signal number
    // that the message reports.
    next_step s = after_boot({c.outcome, 11}, {c.status, c.code}, c.once);
    EXPECT_EQ(s.boot_again, c.again) << c.name;
    // The exit status has a meaning only when the machine stops, so it is not compared for rows
    // that boot again.
    if (!c.again) {
      EXPECT_EQ(s.exit_status, c.exit_status) << c.name;
    }
    EXPECT_FALSE(s.message.empty()) << c.name;
  }
  EXPECT_NE(after_boot({boot_outcome::reset, 0}, {record_status::valid, 3}, false)
                .message.find("recovery"),
            std::string::npos);
  EXPECT_NE(after_boot({boot_outcome::crashed, 11}, {record_status::none, 0}, false)
                .message.find("signal 11"),
            std::string::npos);
}

TEST(HostFirmware, HostWords) {
  config c;
  c.disk_path = "/tmp/some-disk.img";
  c.extra_words = {"HFW.boot=3", "foo=bar"};
  std::vector<std::string> w = build_host_words(c, start_reason::power_on);
  // Captures w by reference, so the checks after each later assignment look at the new list and
  // not the first one.
  auto has = [&](const std::string& word) {
    return std::find(w.begin(), w.end(), word) != w.end();
  };
  EXPECT_TRUE(has("HFW.bdev=VIRTUAL"));
  EXPECT_TRUE(has("HFW.reset=power_on"));
  EXPECT_TRUE(has("dev_sec_info.param_addr=0x100000"));
  EXPECT_FALSE(has("HFW.boot_target=CRASHMODE"));
  EXPECT_TRUE(std::none_of(w.begin(), w.end(), [](const std::string& word) {
    return word.rfind("HFW.idle_timeout=", 0) == 0;  // only when an idle timeout is given
  }));
  // Extra words follow the machine's own and keep the order they were given in.
  EXPECT_EQ(w[w.size() - 2], "HFW.boot=3");
  EXPECT_EQ(w.back(), "foo=bar");
  std::string serial = "androidboot.serialno=" + derived_serial_number(c);
  EXPECT_TRUE(has(serial));
  // SMBIOS slots hold 1 to 31 characters.
  EXPECT_GE(derived_serial_number(c).size(), 1u);
  EXPECT_LE(derived_serial_number(c).size(), 31u);
  for (const std::string& word : w) {
    size_t eq = word.find('=');
    // A word needs a "=" to have a value at all. The limit applies to what follows the first one:
    // "foo=bar" has 7 - 3 - 1 = 3 characters.
    ASSERT_NE(eq, std::string::npos) << word;
    EXPECT_LE(word.size() - eq - 1, 31u) << word;
  }
  config other = c;
  other.disk_path = "/tmp/other-disk.img";
  // The serial number depends on the disk path: another path gives another number, while the same
  // config gives the same number on each call, so a device keeps its identity between runs.
  EXPECT_NE(derived_serial_number(c), derived_serial_number(other));
  EXPECT_EQ(derived_serial_number(c), derived_serial_number(c));

  // An extra word replaces the built-in word of the same name instead of standing beside it. Words
  // it does not name, such as HFW.version, stay.
  c.extra_words = {"HFW.bdev=UFS", "androidboot.serialno=ABC"};
  w = build_host_words(c, start_reason::power_on);
  EXPECT_FALSE(has("HFW.bdev=VIRTUAL"));
  EXPECT_FALSE(has(serial));
  EXPECT_TRUE(has("HFW.bdev=UFS"));
  EXPECT_TRUE(has("HFW.version=vantorel-vm-0.1"));

  c.extra_words.clear();
  // Zero is a timeout that was given, so its word must appear; a test for nonzero would wrongly
  // drop it.
  c.idle_timeout = 0;
  w = build_host_words(c, start_reason::power_on);
  EXPECT_TRUE(has("HFW.idle_timeout=0"));
  c.idle_timeout = 90;
  c.extra_words = {"HFW.idle_timeout=5"};  // an extra word replaces it
  w = build_host_words(c, start_reason::power_on);
  EXPECT_FALSE(has("HFW.idle_timeout=90"));
  EXPECT_TRUE(has("HFW.idle_timeout=5"));

  c.extra_words.clear();
  c.crashmode = true;
  c.extra_words = {"HFW.boot=3"};
  w = build_host_words(c, start_reason::power_on);
  // The crash mode word comes after even the extra words.
  EXPECT_EQ(w.back(), "HFW.boot_target=CRASHMODE");
  EXPECT_TRUE(has("HFW.boot=3"));
  // Crash mode is how the machine powers on: after a reset the reboot record decides
  // (a boot-loader target starts fastboot).
  w = build_host_words(c, start_reason::cold_reset);
  EXPECT_FALSE(has("HFW.boot_target=CRASHMODE"));
  EXPECT_TRUE(has("HFW.boot=3"));
  EXPECT_TRUE(has("HFW.reset=cold"));
}

TEST(HostFirmware, DeviceSecurityInformationBlock) {
  config c;
  // The per-device key is kept beside the RPMB file: keep both out of the working folder.
  char dir[] = "/tmp/vantorel-dsi-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  c.rpmb_path = std::string(dir) + "/rpmb.bin";
  ASSERT_TRUE(place_device_security_info(c));
  // rmdir removes only an empty folder, so the key file has to go first. The block is already in
  // memory and does not need the file any more.
  std::remove((c.rpmb_path + ".key").c_str());
  rmdir(dir);
  // The same address that the host words announce as dev_sec_info.param_addr; the two have to
  // change together.
  const uint8_t* block = reinterpret_cast<const uint8_t*>(uintptr_t(0x100000));
  uint32_t size;
  // The block begins with its own size in four bytes.
  std::memcpy(&size, block, 4);
  EXPECT_EQ(size, 1816u);
  bool key_nonzero = false;
  // One nonzero byte among the 32 from offset 1384 is enough to show that a key was placed. The
  // bytes checked after it start at offset 1448 and have to stay zero.
  for (int i = 0; i < 32; ++i) key_nonzero = key_nonzero || block[1384 + i] != 0;
  EXPECT_TRUE(key_nonzero);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(block[1384 + 64 + i], 0);  // one key only
}

// The arguments leave out the program name; the loop that uses these rows puts it in front.
struct options_case {
  std::vector<const char*> args;
  parse_status expect;
};

TEST(Options, GoodCommandLines) {
  config c;
  std::string error;
  // Mixes both ways to give a value, "--adb-port 1" and "--adb-port=1" in form, with switches that
  // take none. What follows "--" goes to the extra words untouched.
  const char* argv1[] = {"vantorel-vm",
                         "--disk",
                         "d.img",
                         "--disk-size",
                         "64M",
                         "--disk-block-size",
                         "4096",
                         "--no-rpmb",
                         "--bind",
                         "127.0.0.2",
                         "--fastboot-port",
                         "15554",
                         "--adb-port=15555",
                         "--crashmode",
                         "--serial",
                         "s.log",
                         "--once",
                         "--handover-report",
                         "h.txt",
                         "--usb",
                         "--idle-timeout",
                         "7",
                         "--",
                         "HFW.boot=3",
                         "x=y"};
  ASSERT_EQ(parse_options(int(std::size(argv1)), argv1, &c, &error), parse_status::run) << error;
  EXPECT_EQ(c.disk_path, "d.img");
  // The suffix M multiplies by 2^20, so 64M is 67108864 bytes.
  EXPECT_EQ(c.disk_size, 64ull << 20);
  EXPECT_EQ(c.disk_block_size, 4096u);
  EXPECT_FALSE(c.rpmb);
  EXPECT_EQ(c.bind_address, "127.0.0.2");
  EXPECT_EQ(c.fastboot_port, 15554);
  EXPECT_EQ(c.adb_port, 15555);
  EXPECT_TRUE(c.crashmode);
  EXPECT_EQ(c.serial_path, "s.log");
  EXPECT_TRUE(c.once);
  EXPECT_EQ(c.handover_report_path, "h.txt");
  EXPECT_TRUE(c.usb);
  EXPECT_EQ(c.idle_timeout, 7);
  EXPECT_EQ(c.extra_words, (std::vector<std::string>{"HFW.boot=3", "x=y"}));

  const char* argv2[] = {"vantorel-vm"};
  config d;
  // With the program name alone, the config keeps its defaults. Rows in the bad command line table
  // depend on these ports, for example on 5554 and 25554 being taken already.
  ASSERT_EQ(parse_options(1, argv2, &d, &error), parse_status::run);
  EXPECT_EQ(d.disk_path, "vantorel-disk.img");
  EXPECT_EQ(d.disk_size, 8ull << 30);
  EXPECT_EQ(d.fastboot_port, 5554);
  EXPECT_TRUE(d.rpmb);
  EXPECT_FALSE(d.usb);
  EXPECT_EQ(d.usb_fastboot_port, 25554);
  EXPECT_EQ(d.usb_adb_port, 25555);

  const char* argv3[] = {"vantorel-vm", "--usb", "--usb-fastboot-port", "7000",
                         "--usb-adb-port=7001"};
  config u;
  ASSERT_EQ(parse_options(int(std::size(argv3)), argv3, &u, &error), parse_status::run) << error;
  EXPECT_TRUE(u.usb);
  EXPECT_EQ(u.usb_fastboot_port, 7000);
  EXPECT_EQ(u.usb_adb_port, 7001);
  // -1 means that no idle timeout was given, which keeps it apart from a timeout of 0.
  EXPECT_EQ(d.idle_timeout, -1);
  EXPECT_FALSE(d.make_disk);

  const char* argv4[] = {"vantorel-vm", "--make-disk", "--disk", "new.img"};
  config m;
  ASSERT_EQ(parse_options(int(std::size(argv4)), argv4, &m, &error), parse_status::run) << error;
  EXPECT_TRUE(m.make_disk);
  EXPECT_EQ(m.disk_path, "new.img");
  // A switch refuses an attached value. The config was used by the parse above, so only the
  // returned status is checked here.
  const char* argv5[] = {"vantorel-vm", "--make-disk=1"};
  EXPECT_EQ(parse_options(int(std::size(argv5)), argv5, &m, &error), parse_status::error);

  struct size_case {
    const char* text;
    uint64_t value;
  };
  // Suffixes are powers of 1024 and may be in either case: "3m" is 3 * 1048576 = 3145728. Without
  // a suffix the number is in bytes.
  const size_case sizes[] = {
      {"4096", 4096}, {"1K", 1024}, {"3m", 3 << 20}, {"2G", 2ull << 30}, {"1T", 1ull << 40}};
  for (const size_case& s : sizes) {
    uint64_t v = 0;
    EXPECT_TRUE(parse_size(s.text, &v)) << s.text;
    EXPECT_EQ(v, s.value) << s.text;
  }
}

TEST(Options, FaultLists) {
  // A fault is written as a kind, an optional exchange after ":", the occurrence after "@" and,
  // for rpmb-result, a result after "=". Repeated options add to one list, and the trailing comma
  // adds no empty entry.
  const char* argv[] = {
      "vantorel-vm", "--fault", "disk-read-short@3,rpmb-bad-mac@2", "--fault=rpmb-result:key@1=7,",
      "--fault-arm", "armed"};
  config c;
  std::string error;
  ASSERT_EQ(parse_options(int(std::size(argv)), argv, &c, &error), parse_status::run) << error;
  ASSERT_EQ(c.faults.size(), 3u);
  EXPECT_EQ(c.faults[0].kind, fault_kind::disk_read_short);
  EXPECT_EQ(c.faults[0].at, 3u);
  EXPECT_EQ(c.faults[1].kind, fault_kind::rpmb_bad_mac);
  // Without a named exchange, a bad MAC applies to the counter, read and write exchanges. The key
  // exchange is left out because its answer carries no MAC.
  EXPECT_EQ(c.faults[1].exchanges,
            uint32_t(RPMB_EXCHANGE_COUNTER | RPMB_EXCHANGE_READ | RPMB_EXCHANGE_WRITE));
  EXPECT_EQ(c.faults[2].kind, fault_kind::rpmb_result);
  EXPECT_EQ(c.faults[2].exchanges, uint32_t(RPMB_EXCHANGE_KEY));
  EXPECT_EQ(c.faults[2].result, 7);
  // The entry keeps its own text without the comma that separated it.
  EXPECT_EQ(c.faults[2].text, "rpmb-result:key@1=7");
  EXPECT_EQ(c.fault_arm_path, "armed");

  // The environment's list comes after the options'; a bad one is refused.
  ASSERT_TRUE(add_environment_faults("rpmb-stale-counter:write@4", &c, &error));
  ASSERT_EQ(c.faults.size(), 4u);
  EXPECT_EQ(c.faults[3].exchanges, uint32_t(RPMB_EXCHANGE_WRITE));
  // An unset or empty variable is no error and adds nothing to the list.
  EXPECT_TRUE(add_environment_faults(nullptr, &c, &error));
  EXPECT_TRUE(add_environment_faults("", &c, &error));
  EXPECT_FALSE(add_environment_faults("rpmb-bad-nonce:key@1", &c, &error));
  // The message names the variable, so the user can tell a fault from the environment apart from
  // one on the command line.
  EXPECT_NE(error.find("VANTOREL_FAULTS"), std::string::npos) << error;

  // At most MAX_FAULTS in one run.
  std::string many;
  // The loop runs once more than MAX_FAULTS, so the list is one entry too long and must be
  // refused.
  for (size_t i = 0; i <= MAX_FAULTS; ++i) many += "disk-read-error@1,";
  std::vector<fault_spec> out;
  EXPECT_FALSE(parse_faults(many, &out, &error));
}

TEST(Options, BadCommandLinesAndHelp) {
  // Conflicts are judged on the whole line: "--usb-adb-port" may come before "--usb", and a port
  // clashes with the default of an option not given. Two ports of 0 do not clash, as each asks for
  // a free one. 17179869184T is 2^34 * 2^40 = 2^74 and overflows 64 bits, while 6K is 6144 and not
  // a multiple of 4096. 4294967295 is the largest idle timeout, and the next value is refused.
  const options_case cases[] = {
      {{"--help"}, parse_status::help},
      {{"--disk", "x", "--help"}, parse_status::help},
      {{"--bogus"}, parse_status::error},
      {{"disk.img"}, parse_status::error},
      {{"--disk"}, parse_status::error},
      {{"--disk="}, parse_status::error},
      {{"--disk-size", "0"}, parse_status::error},
      {{"--disk-size", "12X"}, parse_status::error},
      {{"--disk-size", "G"}, parse_status::error},
      {{"--disk-size", "-1G"}, parse_status::error},
      {{"--disk-size", "99999999999999999999"}, parse_status::error},
      {{"--disk-size", "17179869184T"}, parse_status::error},
      {{"--disk-size", "1000"}, parse_status::error},  // not a multiple of 512
      {{"--disk-size", "1M", "--disk-block-size", "4096"}, parse_status::run},
      {{"--disk-size", "6K", "--disk-block-size", "4096"}, parse_status::error},
      {{"--disk-block-size", "1024"}, parse_status::error},
      {{"--fastboot-port", "0"}, parse_status::run},  // a free port, chosen at the start
      {{"--fastboot-port", "0", "--adb-port", "0"}, parse_status::run},
      {{"--fastboot-port", "65536"}, parse_status::error},
      {{"--adb-port", "12a"}, parse_status::error},
      {{"--fastboot-port", "6000", "--adb-port", "6000"}, parse_status::error},
      {{"--usb-fastboot-port", "7000"}, parse_status::error},  // needs --usb
      {{"--usb-adb-port", "7000", "--usb"}, parse_status::run},
      {{"--usb", "--usb-adb-port", "0"}, parse_status::run},  // a free port, as for TCP
      {{"--usb", "--usb-fastboot-port", "0", "--usb-adb-port", "0", "--fastboot-port", "0"},
       parse_status::run},
      {{"--usb", "--usb-fastboot-port", "5554"}, parse_status::error},  // the TCP port
      {{"--usb", "--usb-adb-port", "25554"}, parse_status::error},      // the other bridge
      {{"--usb", "--adb-port", "25555"}, parse_status::error},
      {{"--usb=1"}, parse_status::error},
      {{"--bind", "localhost"}, parse_status::error},
      {{"--bind", "300.1.1.1"}, parse_status::error},
      {{"--once=yes"}, parse_status::error},
      {{"--serial"}, parse_status::error},
      {{"--idle-timeout", "0"}, parse_status::run},
      {{"--idle-timeout=4294967295"}, parse_status::run},
      {{"--idle-timeout", "4294967296"}, parse_status::error},
      {{"--idle-timeout", "-1"}, parse_status::error},
      {{"--idle-timeout", "1m"}, parse_status::error},
      {{"--idle-timeout"}, parse_status::error},
      {{"--", "two words"}, parse_status::error},
      {{"--", ""}, parse_status::error},
      {{"--", "--bogus"}, parse_status::run},  // after "--" everything is a host word
      {{"--fault", "disk-write-error@1,rpmb-result:write@2=5"}, parse_status::run},
      {{"--fault="}, parse_status::error},
      {{"--fault", "disk-write-error"}, parse_status::error},
      {{"--fault", "disk-write-error@0"}, parse_status::error},
      {{"--fault", "disk-write-error@x"}, parse_status::error},
      {{"--fault", "disk-write-error:write@1"}, parse_status::error},
      {{"--fault", "disk-melt@1"}, parse_status::error},
      {{"--fault", "rpmb-bad-mac:erase@1"}, parse_status::error},
      {{"--fault", "rpmb-bad-mac:key@1"}, parse_status::error},  // no MAC in that answer
      {{"--fault", "rpmb-bad-nonce:write@1"}, parse_status::error},
      {{"--fault", "rpmb-stale-counter:read@1"}, parse_status::error},
      {{"--fault", "rpmb-result@1"}, parse_status::error},
      {{"--fault", "rpmb-result@1=0"}, parse_status::error},
      {{"--fault", "rpmb-result@1=65536"}, parse_status::error},
      {{"--fault", "disk-read-error@1=2"}, parse_status::error},
      {{"--fault-arm"}, parse_status::error},
  };
  for (const options_case& c : cases) {
    std::vector<const char*> argv = {"vantorel-vm"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A new config for each row keeps ports and switches from one command line out of the next,
    // where they could cause or hide a conflict.
    config out;
    std::string error;
    parse_status got = parse_options(int(argv.size()), argv.data(), &out, &error);
    // Rebuilds the command line as text, so that a failure names the row it came from.
    std::string joined;
    for (const char* a : c.args) joined += std::string(a) + " ";
    EXPECT_EQ(got, c.expect) << joined;
    if (got == parse_status::error) {
      // A refused command line must come with a message, or the user would see a failure without a
      // reason.
      EXPECT_FALSE(error.empty()) << joined;
    }
  }
}

}  // namespace
