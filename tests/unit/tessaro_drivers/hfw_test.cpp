// The host-firmware hand-off: the CMOS reboot record, the variable hook and the capsule
// request.
#include <cstring>

#include "driver_env.h"
#include "machine/config.h"
#include "machine/devices/devices.h"
#include "runtime/runtime.h"
#include "tessaro/drivers/drivers.h"
#include "tessaro/drivers/hfw/hfw.h"

namespace {

using driver_test::console_capture;
using driver_test::host_words;

// CRC-32C computed independently of the driver: table driven.
uint32_t reference_crc32c(const uint8_t* bytes, size_t size) {
  static uint32_t table[256];
  static bool ready = false;
  // The table is built on the first call and kept in function statics for later calls. Entry i is
  // the effect of shifting byte i through the CRC register, so the main loop needs one lookup per
  // input byte instead of eight bit steps.
  if (!ready) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      // Bits leave at the low end, so 0x82F63B78 is the Castagnoli polynomial in its bit-reversed
      // form.
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; i++) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc;  // no final inversion
}

// Reads CMOS bank-1 bytes 0x10..0x1D through the machine's index/data ports.
std::vector<uint8_t> read_cmos_record() {
  std::vector<uint8_t> bytes;
  // Fourteen bytes make up the whole record: ten of payload and four of CRC. The index goes to
  // port 0x74 before each access to data port 0x75, because the data port acts on the byte
  // selected last.
  for (uint8_t k = 0; k < 14; k++) {
    rt::outb(0x74, uint8_t(0x10 + k));
    bytes.push_back(rt::inb(0x75));
  }
  return bytes;
}

// Gives the record area a known pattern, so that a test can tell "nothing was written" from a real
// record. A record starts with 0x12, so it can't be mistaken for a run of 0xAA.
void fill_cmos_record(uint8_t value) {
  for (uint8_t k = 0; k < 14; k++) {
    rt::outb(0x74, uint8_t(0x10 + k));
    rt::outb(0x75, value);
  }
}

// Builds the full 14-byte record for one target code. The code sits at offset 7, the CRC covers
// only the ten bytes before it, and its low byte comes first: a CRC of 0x11223344 would be
// appended as 44 33 22 11.
std::vector<uint8_t> expected_record(uint8_t code) {
  std::vector<uint8_t> r = {0x12, 0x0E, 0x08, 0x00, 0xD0, 0x04, 0xE1, code, 0x00, 0x00};
  uint32_t crc = reference_crc32c(r.data(), r.size());
  for (int i = 0; i < 4; i++) r.push_back(uint8_t(crc >> (8 * i)));
  return r;
}

// Gives each test a newly created CMOS device whose record bytes hold 0xAA. Tests that expect no
// write compare against that pattern.
class Cmos : public testing::Test {
 protected:
  void SetUp() override {
    machine::cmos_destroy();
    ASSERT_TRUE(machine::cmos_create(machine::config{}));
    fill_cmos_record(0xAA);
  }
  void TearDown() override { machine::cmos_destroy(); }
};

// The driver returns the CRC register as it stands after the last byte, so the published check
// value is compared inverted: ~0xE3069283 is 0x1CF96D7C. The length of 9 leaves out the string's
// NUL.
TEST(Crc32c, MatchesKnownCheckValue) {
  const char* text = "123456789";
  // The standard CRC-32C check value 0xE3069283 includes the final inversion.
  EXPECT_EQ(tessaro::hfw_crc32c(reinterpret_cast<const UINT8*>(text), 9), ~0xE3069283u);
  // With no bytes to process the initial all-ones value comes back, and a null pointer is accepted
  // for size 0.
  EXPECT_EQ(tessaro::hfw_crc32c(nullptr, 0), 0xFFFFFFFFu);
}

// One target name with the status and record code it must give. The two are separate because
// success does not imply a write: "boot" and the empty name succeed and leave the record alone.
struct target_case {
  const CHAR16* name;
  EFI_STATUS status;
  int code;  // -1: nothing written
};

// Names have to match in full and in case, so "recoveryx" and "Recovery" are refused although
// "recovery" is valid. "bootloader" and "fastboot" share code 1.
TEST_F(Cmos, RebootTargetRecord) {
  const target_case cases[] = {
      {W("recovery"), EFI_SUCCESS, 3},
      {W("bootloader"), EFI_SUCCESS, 1},
      {W("fastboot"), EFI_SUCCESS, 1},
      {W("dnx"), EFI_SUCCESS, 5},
      {W("boot"), EFI_SUCCESS, -1},
      {W(""), EFI_SUCCESS, -1},
      {W("crashmode"), EFI_INVALID_PARAMETER, -1},
      {W("charging"), EFI_INVALID_PARAMETER, -1},
      {W("recoveryx"), EFI_INVALID_PARAMETER, -1},
      {W("Recovery"), EFI_INVALID_PARAMETER, -1},
  };
  for (const target_case& c : cases) {
    // Refilled in each round because the cases share one device. Without it the record with code 5
    // from "dnx" would still be there when "boot" is checked for writing nothing.
    fill_cmos_record(0xAA);
    console_capture out;
    EXPECT_EQ(tessaro::set_reboot_target(c.name), c.status);
    std::vector<uint8_t> bytes = read_cmos_record();
    if (c.code < 0) {
      EXPECT_EQ(bytes, std::vector<uint8_t>(14, 0xAA));
    } else {
      EXPECT_EQ(bytes, expected_record(uint8_t(c.code)));
    }
    // A refusal must name the problem on the console and an accepted name must print nothing. Only
    // the text around the name is compared here, as the name changes with the case.
    if (EFI_ERROR(c.status)) {
      EXPECT_NE(out.text().find("tessaro: Error in set_reboot_target: '"), std::string::npos);
      EXPECT_NE(out.text().find("' is not a valid target\n"), std::string::npos);
    } else {
      EXPECT_EQ(out.text(), "");
    }
  }
}

// Pins the recovery bytes as literals, independent of expected_record, so a mistake in that helper
// can't hide one in the driver.
TEST_F(Cmos, RecoveryRecordBytes) {
  ASSERT_EQ(tessaro::set_reboot_target(W("recovery")), EFI_SUCCESS);
  std::vector<uint8_t> bytes = read_cmos_record();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 6, bytes.begin() + 10),
            (std::vector<uint8_t>{0xE1, 0x03, 0x00, 0x00}));
  uint32_t crc;
  std::memcpy(&crc, bytes.data() + 10, 4);
  // The CRC covers offsets 0 to 9 and is stored at 10 to 13, outside its own range.
  EXPECT_EQ(crc, reference_crc32c(bytes.data(), 10));
}

// The target name is a wide string while the console text is compared as narrow characters. The
// whole output is matched, so a name printed as a pointer or cut after its first character would
// fail.
TEST_F(Cmos, InvalidTargetIsPrintedAsText) {
  console_capture out;
  EXPECT_EQ(tessaro::set_reboot_target(W("crashmode")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(out.text(), "tessaro: Error in set_reboot_target: 'crashmode' is not a valid target\n");
}

// ---- the variable hook, through SetVariable ----

class HfwVariables : public Cmos {
 protected:
  // The CMOS device has to exist before a hook can write to it, so the base set-up runs first. The
  // same system table then goes to both init calls, and set() later calls through it.
  void SetUp() override {
    Cmos::SetUp();
    st_ = driver_test::fresh_system_table();
    ASSERT_EQ(tessaro::smbios_init(st_), EFI_SUCCESS);
    ASSERT_EQ(tessaro::hfw_init(st_), EFI_SUCCESS);
  }
  // Undoes SetUp in reverse order, with the stored variables freed once the hook is gone. hfw_exit
  // must succeed here, so a test that has already called it has to run hfw_init again before it
  // ends.
  void TearDown() override {
    EXPECT_EQ(tessaro::hfw_exit(st_), EFI_SUCCESS);
    tessaro::variables_free_all();
    EXPECT_EQ(tessaro::smbios_exit(st_), EFI_SUCCESS);
    Cmos::TearDown();
  }
  // Calls SetVariable as firmware clients do, with size counted in bytes, not characters. The
  // casts only satisfy the non-const parameters of the UEFI signature.
  EFI_STATUS set(const CHAR16* name, UINT32 attributes, const void* data, UINTN size) {
    EFI_GUID guid = {0x4a67b082, 0x0a4c, 0x41cf, {0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f}};
    return st_->RuntimeServices->SetVariable(const_cast<CHAR16*>(name), &guid, attributes, size,
                                             const_cast<void*>(data));
  }
  EFI_SYSTEM_TABLE* st_ = nullptr;
};

// The attributes for a variable that is expected to be forwarded. The volatile case passes
// boot-service access alone.
constexpr UINT32 NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Follows the whole path from SetVariable through the hook to the CMOS record. sizeof counts the
// terminator too: nine characters, 18 bytes.
TEST_F(HfwVariables, OneShotTargetReachesCmos) {
  const char16_t recovery[] = u"recovery";
  EXPECT_EQ(set(W("LoaderEntryOneShot"), NV_BS_RT, recovery, sizeof(recovery)), EFI_SUCCESS);
  EXPECT_EQ(read_cmos_record(), expected_record(3));
}

// The data is exactly six bytes with no NUL behind it, so the end of the name has to come from the
// size. Code that searched for a terminator would read past the array.
TEST_F(HfwVariables, OneShotWithoutTerminatorIsStillRead) {
  const char16_t dnx[] = {u'd', u'n', u'x'};
  EXPECT_EQ(set(W("LoaderEntryOneShot"), NV_BS_RT, dnx, sizeof(dnx)), EFI_SUCCESS);
  EXPECT_EQ(read_cmos_record(), expected_record(5));
}

// A bad target has to surface as an error from SetVariable itself, though the exact status is left
// open. The later "boot" call shows that a refusal does not block the next set.
TEST_F(HfwVariables, RefusedTargetFailsSetVariableAndWritesNothing) {
  const char16_t crashmode[] = u"crashmode";
  console_capture out;
  EXPECT_TRUE(EFI_ERROR(set(W("LoaderEntryOneShot"), NV_BS_RT, crashmode, sizeof(crashmode))));
  EXPECT_EQ(read_cmos_record(), std::vector<uint8_t>(14, 0xAA));
  const char16_t boot[] = u"boot";
  EXPECT_EQ(set(W("LoaderEntryOneShot"), NV_BS_RT, boot, sizeof(boot)), EFI_SUCCESS);
  EXPECT_EQ(read_cmos_record(), std::vector<uint8_t>(14, 0xAA));
}

// Uses the value that does reach CMOS in OneShotTargetReachesCmos and changes one condition at a
// time: first the attributes, then the name. Both calls still succeed, since not being forwarded
// is no error.
TEST_F(HfwVariables, VolatileAndOtherVariablesAreNotForwarded) {
  const char16_t recovery[] = u"recovery";
  EXPECT_EQ(
      set(W("LoaderEntryOneShot"), EFI_VARIABLE_BOOTSERVICE_ACCESS, recovery, sizeof(recovery)),
      EFI_SUCCESS);
  EXPECT_EQ(set(W("SomethingElse"), NV_BS_RT, recovery, sizeof(recovery)), EFI_SUCCESS);
  EXPECT_EQ(read_cmos_record(), std::vector<uint8_t>(14, 0xAA));
}

// Calls the hook directly to reach inputs that SetVariable may not pass on. The last two checks
// use the same empty data: it is an error under the one-shot name but ignored under another, so
// the name decides first.
TEST_F(HfwVariables, HookArguments) {
  EXPECT_EQ(tessaro::hfw_variable_set_hook(nullptr), EFI_INVALID_PARAMETER);
  char16_t name[] = u"LoaderEntryOneShot";
  tessaro::env_variable v = {};
  v.name = reinterpret_cast<CHAR16*>(name);
  EXPECT_EQ(tessaro::hfw_variable_set_hook(&v), EFI_INVALID_PARAMETER) << "no data";
  char16_t other[] = u"Other";
  v.name = reinterpret_cast<CHAR16*>(other);
  EXPECT_EQ(tessaro::hfw_variable_set_hook(&v), EFI_SUCCESS);
}

// Once the hook is unregistered the variable is still accepted, but a valid target no longer
// reaches CMOS.
TEST_F(HfwVariables, ExitUnregistersTheHook) {
  EXPECT_EQ(tessaro::hfw_exit(st_), EFI_SUCCESS);
  const char16_t recovery[] = u"recovery";
  EXPECT_EQ(set(W("LoaderEntryOneShot"), NV_BS_RT, recovery, sizeof(recovery)), EFI_SUCCESS);
  EXPECT_EQ(read_cmos_record(), std::vector<uint8_t>(14, 0xAA));
  ASSERT_EQ(tessaro::hfw_init(st_), EFI_SUCCESS);  // for TearDown
}

// Built on Cmos instead of HfwVariables because hfw_init has to fail here.
TEST_F(Cmos, FailedInitLeavesNoHook) {
  EFI_SYSTEM_TABLE* st = driver_test::fresh_system_table();
  ASSERT_EQ(tessaro::smbios_init(st), EFI_SUCCESS);
  {
    // A serial number of 32 characters is too long for the driver and makes hfw_init fail. The
    // inner block limits these host words to that one call.
    host_words words({"androidboot.serialno=" + std::string(32, '9')});
    EXPECT_EQ(tessaro::hfw_init(st), EFI_BUFFER_TOO_SMALL);
  }
  EFI_GUID guid = {};
  char16_t recovery[] = u"recovery";
  EXPECT_EQ(st->RuntimeServices->SetVariable(const_cast<CHAR16*>(W("LoaderEntryOneShot")), &guid,
                                             NV_BS_RT, sizeof(recovery), recovery),
            EFI_SUCCESS);
  // The same set would have written code 3 if the failed init had left its hook registered.
  EXPECT_EQ(read_cmos_record(), std::vector<uint8_t>(14, 0xAA));
  tessaro::variables_free_all();
  EXPECT_EQ(tessaro::smbios_exit(st), EFI_SUCCESS);
}

// ---- capsule requests ----

// A HECI interface that records what it was sent.
struct fake_heci {
  // Everything is static because the protocol's callbacks carry no context pointer. The state
  // therefore outlives a test and has to be cleared with reset().
  static inline std::vector<uint8_t> request;
  static inline UINT32 length;
  // The value of *reply_length on entry, which tells the callee how much room the reply has.
  static inline UINT32 reply_room;
  static inline UINT8 host, engine;
  static inline int sends;
  // From here on the fields are answers that a test sets before the call; those above record what
  // the driver sent.
  static inline UINT32 mode;
  static inline EFI_STATUS mode_status, send_status;
  static inline UINT8 result;

  static EFI_STATUS EFIAPI send(void* buffer, UINT32 len, UINT32* reply_length, UINT8 h, UINT8 e) {
    sends++;
    auto* b = static_cast<uint8_t*>(buffer);
    // The reply is written into the same buffer, so the request is copied first. Otherwise byte 3
    // of the recorded header would show the result.
    request.assign(b, b + len);
    length = len;
    reply_room = *reply_length;
    host = h;
    engine = e;
    b[3] = result;
    *reply_length = 4;
    return send_status;
  }
  static EFI_STATUS EFIAPI get_sec_mode(UINT32* out) {
    *out = mode;
    return mode_status;
  }
  // Host and engine start at 0xFF because 0 is an expected host address, and a send that never
  // happened must not look like a match.
  static void reset() {
    request.clear();
    length = reply_room = 0;
    host = engine = 0xFF;
    sends = 0;
    mode = 0;
    mode_status = send_status = EFI_SUCCESS;
    result = 0;
  }
};

// Starts without a HECI protocol, so that each test chooses whether to call install_heci(). The
// boot storage identity is global and is cleared on both sides of a test.
class Capsule : public testing::Test {
 protected:
  void SetUp() override {
    st_ = driver_test::fresh_system_table();
    fake_heci::reset();
    *tessaro::boot_storage_get() = {};
  }
  void TearDown() override {
    // The handle stays null unless install_heci() ran. The interface is a member of the fixture,
    // so it must be withdrawn before the fixture is destroyed.
    if (heci_handle_ != nullptr) {
      EFI_GUID guid = HECI_PROTOCOL_GUID;
      EXPECT_EQ(st_->BootServices->UninstallProtocolInterface(heci_handle_, &guid, &heci_),
                EFI_SUCCESS);
    }
    *tessaro::boot_storage_get() = {};
  }
  void install_heci() {
    heci_.heci_send_with_ack = fake_heci::send;
    heci_.heci_get_sec_mode = fake_heci::get_sec_mode;
    EFI_GUID guid = HECI_PROTOCOL_GUID;
    // The handle is null at this point, which makes InstallProtocolInterface create a new one and
    // store it.
    ASSERT_EQ(st_->BootServices->InstallProtocolInterface(&heci_handle_, &guid,
                                                          EFI_NATIVE_INTERFACE, &heci_),
              EFI_SUCCESS);
  }
  EFI_SYSTEM_TABLE* st_ = nullptr;
  tessaro::heci_interface heci_ = {};
  EFI_HANDLE heci_handle_ = nullptr;
};

// A well-formed request with no engine to send it to counts as success and leaves only a console
// message.
TEST_F(Capsule, WithoutHeciOnlyPrints) {
  console_capture out;
  EXPECT_EQ(tessaro::capsule_store("m1:@0x100"), EFI_SUCCESS);
  EXPECT_EQ(out.text(), "tessaro: Failed to get heciprotocol\n");
}

// The '@' must directly follow the colon: "m1:x@5" has one, but too late. HECI is installed so
// that the zero send count is due to the refusal and not to an absent protocol.
TEST_F(Capsule, LocationWithoutAtSignIsRefused) {
  install_heci();
  const char* values[] = {"m1:capsule.bin", "m1:", "m1", "", "m1:x@5"};
  for (const char* v : values) {
    console_capture out;
    EXPECT_EQ(tessaro::capsule_store(v), EFI_INVALID_PARAMETER) << v;
    EXPECT_EQ(out.text(), "tessaro: Error in capsule_store: create capsule command failed!\n");
  }
  EXPECT_EQ(fake_heci::sends, 0);
  EXPECT_EQ(tessaro::capsule_store(nullptr), EFI_INVALID_PARAMETER);
}

// The storage type and disk bus are inputs placed in the boot storage identity; the fields after
// them are what the request must contain.
struct capsule_case {
  const char* value;
  uint32_t storage_type;
  uint32_t disk_bus;
  uint8_t host_type;
  uint8_t instance;
  uint8_t byte7;
  uint32_t block;
};

// The instance is the digit in the value, and byte 7 is 3 for "m" and 0 for "u" or "s". The host
// type follows the detected storage, not the letter. Block numbers take C prefixes: "010" is 8,
// "0x123456789" keeps its low 32 bits, 0x23456789, and nothing after '@' gives 0.
TEST_F(Capsule, RequestLayout) {
  install_heci();
  const capsule_case cases[] = {
      {"m1:@0x100", 0, 0x1C00, 2, 1, 3, 0x100},
      {"u0:@4096", 1, 0x1200, 3, 0, 0, 4096},
      {"m2:@010", 4, 0x0300, 6, 2, 3, 8},
      {"s3:@0x123456789", 3, 0, 0, 3, 0, 0x23456789},
      {"m1:@", 5, 0x20, 0, 1, 3, 0},
      {"m9:@77", 2, 1, 1, 9, 3, 77},
  };
  for (const capsule_case& c : cases) {
    SCOPED_TRACE(c.value);
    fake_heci::reset();
    *tessaro::boot_storage_get() = {c.storage_type, c.disk_bus};
    console_capture out;
    ASSERT_EQ(tessaro::capsule_store(c.value), EFI_SUCCESS);
    EXPECT_EQ(out.text(), "");
    ASSERT_EQ(fake_heci::sends, 1);
    EXPECT_EQ(fake_heci::length, 133u);
    EXPECT_EQ(fake_heci::reply_room, 4u);
    EXPECT_EQ(fake_heci::host, 0);
    EXPECT_EQ(fake_heci::engine, 7);
    const std::vector<uint8_t>& r = fake_heci::request;
    // Stops before the fixed offsets below are read from a request that is too short.
    ASSERT_EQ(r.size(), 133u);
    uint32_t header;
    std::memcpy(&header, r.data(), 4);
    EXPECT_EQ(header, 0x00000720u);
    EXPECT_EQ(r[4], 1);
    // The 133 bytes are a four-byte header, one more byte and a 128-byte block that starts here.
    const uint8_t* cfgd = r.data() + 5;
    EXPECT_EQ(std::memcmp(cfgd, "CFGD", 4), 0);
    uint32_t words[4];
    // Copied out because the words start at offset 13 of the request, which is not aligned for a
    // uint32_t.
    std::memcpy(words, cfgd + 8, 16);
    EXPECT_EQ(cfgd[4], 0x10);
    EXPECT_EQ(cfgd[5] | cfgd[6] | cfgd[7], 0);
    EXPECT_EQ(words[0], 52u);
    EXPECT_EQ(words[1], 128u);
    EXPECT_EQ(words[2], 0x08010091u);
    EXPECT_EQ(words[3], 0xFFFFFFFFu);
    // The command follows 24 bytes of block header and is 28 bytes long, which gives the 52 in
    // words[0]. The block number fills its last four bytes.
    const uint8_t* cmd = cfgd + 24;
    uint32_t bus, block;
    std::memcpy(&bus, cmd, 4);
    std::memcpy(&block, cmd + 24, 4);
    EXPECT_EQ(bus, c.disk_bus);
    EXPECT_EQ(cmd[4], c.host_type);
    EXPECT_EQ(cmd[5], 0);
    EXPECT_EQ(cmd[6], c.instance);
    EXPECT_EQ(cmd[7], c.byte7);
    EXPECT_EQ(std::vector<uint8_t>(cmd + 8, cmd + 24), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(block, c.block);
    // Everything after those 52 bytes must be zero: 133 - 5 - 52 leaves 76.
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 5 + 52, r.end()), std::vector<uint8_t>(76, 0));
  }
}

// Engine trouble is reported on the console while capsule_store still returns success. The mode is
// queried first, so a failed query or a non-zero mode means no send at all.
TEST_F(Capsule, EngineFailuresArePrintedOnly) {
  install_heci();
  struct {
    const char* name;
    UINT32 mode;
    EFI_STATUS mode_status;
    EFI_STATUS send_status;
    UINT8 result;
    int sends;
    const char* message;
  } cases[] = {
      {"sec mode fails", 0, EFI_DEVICE_ERROR, EFI_SUCCESS, 0, 0,
       "tessaro: Failed to get hecisecmode\n"},
      {"sec mode not 0", 3, EFI_SUCCESS, EFI_SUCCESS, 0, 0, "tessaro: Failed to get hecisecmode\n"},
      {"send fails", 0, EFI_SUCCESS, EFI_TIMEOUT, 0, 1, "tessaro: Heci send fail: "},
      {"command refused", 0, EFI_SUCCESS, EFI_SUCCESS, 0x5a, 1, "tessaro: Send cmd fail: 5a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_heci::reset();
    fake_heci::mode = c.mode;
    fake_heci::mode_status = c.mode_status;
    fake_heci::send_status = c.send_status;
    fake_heci::result = c.result;
    console_capture out;
    EXPECT_EQ(tessaro::capsule_store("m1:@5"), EFI_SUCCESS);
    EXPECT_EQ(fake_heci::sends, c.sends);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // It leaves open the status text that follows "Heci send fail: ".
    EXPECT_EQ(out.text().rfind(c.message, 0), 0u) << out.text();
  }
}

TEST_F(Capsule, ThroughSetVariable) {
  ASSERT_EQ(tessaro::hfw_init(st_), EFI_SUCCESS);
  // Installed after hfw_init on purpose or not, this order works only if the protocol is looked up
  // when the variable is set.
  install_heci();
  *tessaro::boot_storage_get() = {1, 0x1C00};
  EFI_GUID guid = {};
  char value[] = "u0:@0x40";  // stored without its NUL
  EXPECT_EQ(st_->RuntimeServices->SetVariable(const_cast<CHAR16*>(W("IfwiCapsuleUpdate")), &guid,
                                              NV_BS_RT, std::strlen(value), value),
            EFI_SUCCESS);
  ASSERT_EQ(fake_heci::sends, 1);
  uint32_t block;
  // The block number lies at 5 + 24 + 24 = 53: request prefix, block header, then the offset
  // within the command.
  std::memcpy(&block, fake_heci::request.data() + 5 + 24 + 24, 4);
  EXPECT_EQ(block, 0x40u);
  // There is no '@' after the colon, and the refusal has to come back through SetVariable.
  char bad[] = "u0:name";
  EXPECT_TRUE(EFI_ERROR(st_->RuntimeServices->SetVariable(
      const_cast<CHAR16*>(W("IfwiCapsuleUpdate")), &guid, NV_BS_RT, std::strlen(bad), bad)));
  EXPECT_EQ(tessaro::hfw_exit(st_), EFI_SUCCESS);
  tessaro::variables_free_all();
}

}  // namespace
