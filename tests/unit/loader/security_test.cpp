// Lock state, boot-state names, secure boot, life cycle and the device-security import.
#include "loader_double.h"
#include "unit/seams/lock_record.h"

#include "libvantorel/rpmb.h"
#include "libvantorel/security.h"
#include "libvantorel/vars.h"

#include <gtest/gtest.h>

#include <cstring>

namespace loader_test {
namespace {

EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;

// The lock record the tests force, and what the code did with it.
struct forced_record {
  // The defaults describe a device without a lock record whose writes succeed.
  EFI_STATUS get_status = EFI_NOT_FOUND;
  UINT8 stored = 0;
  EFI_STATUS put_status = EFI_SUCCESS;
  int gets = 0;
  std::vector<UINT8> puts;
} record;

// Writes *state only when the forced status is not an error, so code that uses the value after a
// failed read gets no help from the double.
EFI_STATUS forced_get(UINT8* state) {
  record.gets++;
  if (!EFI_ERROR(record.get_status)) *state = record.stored;
  return record.get_status;
}
// Logs the attempt even when it is set to fail, and leaves stored alone. A later read therefore
// still returns the old value, which the refresh tests depend on.
EFI_STATUS forced_put(UINT8 state) {
  record.puts.push_back(state);
  return record.put_status;
}
EFI_STATUS forced_writable() { return EFI_SUCCESS; }
const lock_record_ops FORCED_OPS = {forced_get, forced_put, forced_writable};

// A life-cycle service with a chosen revision, answer and state.
struct fake_life_cycle {
  // Must stay the first member: get_life_cycle_call casts the interface pointer back to the whole
  // structure to reach status and state.
  life_cycle_interface interface;
  EFI_STATUS status;
  UINT32 state;
};
EFI_STATUS EFIAPI get_life_cycle_call(life_cycle_interface* self, UINT32* state) {
  auto* lc = reinterpret_cast<fake_life_cycle*>(self);
  *state = lc->state;
  return lc->status;
}

// Gives each test a freshly installed double and a default lock record behind FORCED_OPS. The
// life-cycle service is prepared but not registered, so a test that needs it has to call
// offer_life_cycle.
class DeviceState : public ::testing::Test {
 protected:
  void SetUp() override {
    uefi.install();
    record = forced_record{};
    use_lock_record(&FORCED_OPS);
    life_cycle = fake_life_cycle{{1, get_life_cycle_call}, EFI_SUCCESS, 0};
  }
  // Takes FORCED_OPS out again, so the forced record does not stay in use after the test.
  void TearDown() override { use_lock_record(nullptr); }

  // Adds a registry entry on each call, and all of them point at the same life_cycle object.
  // Remove the earlier entry first when offering the service again.
  void offer_life_cycle(UINT32 revision, EFI_STATUS status, UINT32 state) {
    life_cycle.interface.Revision = revision;
    life_cycle.status = status;
    life_cycle.state = state;
    uefi.add_protocol(life_cycle_protocol_guid, &life_cycle.interface);
  }

  uefi_double uefi;
  fake_life_cycle life_cycle;
};

enum class life_cycle_offer { none, ok, fails, wrong_revision };

// One row of the lock-state table: what the record and the life-cycle service answer, then the
// state, provisioning flag, text and log message expected from them. A null message means that
// nothing at all may be logged.
struct lock_case {
  const char* name;
  EFI_STATUS get_status;
  UINT8 stored;
  life_cycle_offer offer;
  INT32 state;
  bool provisioning;
  const char* text;
  const char* message;  // logged, or null
};

// A readable record decides by its lowest bit: 0xFF & 1 is 1, unlocked, while 0xFE & 1 is 0,
// locked. Without a record the device counts as unlocked and provisioning if the life-cycle
// service is absent or answers, but a failing service or one of another revision locks it. A
// record that cannot be read locks it too. Provisioning is never reported while a record exists.
TEST_F(DeviceState, LockStateRules) {
  const lock_case cases[] = {
      {"no record, no life-cycle service", EFI_NOT_FOUND, 0, life_cycle_offer::none, UNLOCKED, true,
       "unlocked", nullptr},
      {"no record, life-cycle answers", EFI_NOT_FOUND, 0, life_cycle_offer::ok, UNLOCKED, true,
       "unlocked", nullptr},
      {"no record, life-cycle fails", EFI_NOT_FOUND, 0, life_cycle_offer::fails, LOCKED, false,
       "locked", "Failed to get life cycle state: Device Error\n"},
      {"no record, life-cycle of another revision", EFI_NOT_FOUND, 0,
       life_cycle_offer::wrong_revision, LOCKED, false, "locked", nullptr},
      {"unreadable record", EFI_DEVICE_ERROR, 0, life_cycle_offer::none, LOCKED, false, "locked",
       "Couldn't read OEMLock, assuming locked\n"},
      {"record unlocked", EFI_SUCCESS, 1, life_cycle_offer::none, UNLOCKED, false, "unlocked",
       nullptr},
      {"record locked", EFI_SUCCESS, 0, life_cycle_offer::none, LOCKED, false, "locked", nullptr},
      {"only bit 0 counts (set)", EFI_SUCCESS, 0xFF, life_cycle_offer::none, UNLOCKED, false,
       "unlocked", nullptr},
      {"only bit 0 counts (clear)", EFI_SUCCESS, 0xFE, life_cycle_offer::none, LOCKED, false,
       "locked", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all rows, so the service offered by the previous row has to go
    // first.
    uefi.remove_protocol(life_cycle_protocol_guid);
    uefi.serial_output.clear();
    // Setting the operations again must also drop the state cached by the previous row; otherwise
    // gets would stay 0 and the last check of the loop would fail.
    use_lock_record(&FORCED_OPS);
    record = forced_record{};
    record.get_status = c.get_status;
    record.stored = c.stored;
    switch (c.offer) {
      case life_cycle_offer::none:
        break;
      case life_cycle_offer::ok:
        offer_life_cycle(1, EFI_SUCCESS, 0);
        break;
      case life_cycle_offer::fails:
        offer_life_cycle(1, EFI_DEVICE_ERROR, 0);
        break;
      case life_cycle_offer::wrong_revision:
        offer_life_cycle(2, EFI_SUCCESS, 0);
        break;
    }
    EXPECT_EQ(get_current_state(), c.state);
    EXPECT_EQ(device_is_provisioning(), c.provisioning);
    EXPECT_EQ(device_is_unlocked(), c.state == UNLOCKED);
    EXPECT_EQ(device_is_locked(), c.state == LOCKED);
    EXPECT_STREQ(get_current_state_string(), c.text);
    if (c.message) {
      EXPECT_NE(uefi.log_text().find(c.message), std::string::npos) << uefi.log_text();
    } else {
      EXPECT_TRUE(uefi.serial_output.empty()) << uefi.log_text();
    }
    // Five queries were made above, yet only the first may reach the record.
    EXPECT_EQ(record.gets, 1) << "the state is read once and cached";
  }
}

// Follows the cache through writes: a good write updates it without another read, a failed one
// leaves it alone, and only a refresh goes back to the record.
TEST_F(DeviceState, SetAndRefresh) {
  record.get_status = EFI_SUCCESS;
  record.stored = 0;
  EXPECT_EQ(get_current_state(), LOCKED);

  // Values other than LOCKED and UNLOCKED are turned down before the record is touched, so puts
  // stays empty and the cached state holds.
  EXPECT_EQ(set_current_state(2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(set_current_state(-1), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(record.puts.empty());
  EXPECT_EQ(get_current_state(), LOCKED);

  EXPECT_EQ(set_current_state(UNLOCKED), EFI_SUCCESS);
  EXPECT_EQ(record.puts, std::vector<UINT8>{1});
  EXPECT_TRUE(device_is_unlocked());
  // Still one read: the new state came from the successful write, not from reading the record
  // back.
  EXPECT_EQ(record.gets, 1);

  record.put_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(set_current_state(LOCKED), EFI_DEVICE_ERROR);
  EXPECT_NE(uefi.log_text().find("Failed to set OEMLock variable: Device Error\n"),
            std::string::npos);
  EXPECT_TRUE(device_is_unlocked()) << "a failed write leaves the cache";

  // The record still says locked: refreshing reads it again.
  refresh_current_state();
  // forced_put never changed stored, so the second read finds 0 and the unlocked state in the
  // cache gives way to locked.
  EXPECT_EQ(record.gets, 2);
  EXPECT_TRUE(device_is_locked());
}

// Reading the record again (after a change of the boot storage) never opens a locked
// device, whatever the store says now; an unlocked device takes the new reading.
TEST_F(DeviceState, RefreshNeverOpensALockedDevice) {
  const struct {
    const char* name;
    EFI_STATUS get_status;
    UINT8 stored;
  } readings[] = {{"unlocked record", EFI_SUCCESS, 1}, {"no record", EFI_NOT_FOUND, 0}};
  // Both readings would give an unlocked device on a first read, and the missing record would also
  // make it provisioning. Each pass therefore caches a locked state first and changes the record
  // only afterwards.
  for (const auto& r : readings) {
    record = forced_record{};
    use_lock_record(&FORCED_OPS);
    record.get_status = EFI_SUCCESS;
    record.stored = 0;
    // This check is also the step that fills the cache; without it the refresh would have no
    // locked state to protect.
    ASSERT_TRUE(device_is_locked()) << r.name;
    record.get_status = r.get_status;
    record.stored = r.stored;
    refresh_current_state();
    EXPECT_TRUE(device_is_locked()) << r.name;
    EXPECT_FALSE(device_is_provisioning()) << r.name;
    EXPECT_NE(uefi.log_text().find("the device stays locked"), std::string::npos) << r.name;
  }
  // The opposite direction: from unlocked, a refresh accepts the stricter reading and locks the
  // device.
  record = forced_record{};
  use_lock_record(&FORCED_OPS);
  record.get_status = EFI_SUCCESS;
  record.stored = 1;
  ASSERT_TRUE(device_is_unlocked());
  record.stored = 0;
  refresh_current_state();
  EXPECT_TRUE(device_is_locked());
}

TEST_F(DeviceState, DeleteOemLock) {
  uefi.put(u"OEMLock", fastboot_guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  EXPECT_EQ(delete_oem_lock_variable(), EFI_SUCCESS);
  EXPECT_EQ(uefi.find(u"OEMLock", fastboot_guid), nullptr);
  // Deleting again must still succeed, although set_variable answers EFI_NOT_FOUND when asked to
  // delete a variable that is not there.
  EXPECT_EQ(delete_oem_lock_variable(), EFI_SUCCESS);
}

// Names exist for 0 to 3 only. The value just past them, one further on and the largest UINT8 must
// all give the fallback name.
TEST_F(DeviceState, BootStateNames) {
  const struct {
    UINT8 state;
    std::u16string name;
  } cases[] = {{0, u"green"},   {1, u"yellow"},  {2, u"orange"},   {3, u"red"},
               {4, u"unknown"}, {7, u"unknown"}, {255, u"unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(u16(boot_state_to_string(c.state)), c.name);
  }
}

TEST_F(DeviceState, SecureBoot) {
  // With no variable stored, the answer is false and the failed lookup is logged.
  EXPECT_FALSE(is_platform_secure_boot_enabled());
  EXPECT_NE(uefi.log_text().find("Failed to get secure boot var: Not Found\n"), std::string::npos);

  ASSERT_EQ(set_platform_secure_boot(1), EFI_SUCCESS);
  variable* v = uefi.find(u"SecureBoot", global_guid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->data, std::vector<uint8_t>{1});
  EXPECT_EQ(v->attributes, static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS));
  EXPECT_TRUE(is_platform_secure_boot_enabled());

  // The setter accepts 2, but the reader must not take it for enabled, so a plain test for
  // non-zero would fail here.
  ASSERT_EQ(set_platform_secure_boot(2), EFI_SUCCESS);
  EXPECT_FALSE(is_platform_secure_boot_enabled());
}

TEST_F(DeviceState, LifeCycle) {
  bool eom = true;
  // A missing service is reported through the status alone; nothing is logged at this level. The
  // caller tested in EndOfManufacturingAndSecureBoot does log it.
  EXPECT_EQ(get_life_cycle_state(&eom), EFI_NOT_FOUND);
  EXPECT_TRUE(uefi.serial_output.empty());

  offer_life_cycle(2, EFI_SUCCESS, 1);
  EXPECT_EQ(get_life_cycle_state(&eom), EFI_INCOMPATIBLE_VERSION);
  // Searches return entries in registration order, so the revision 2 entry would otherwise still
  // be found ahead of the next one.
  uefi.remove_protocol(life_cycle_protocol_guid);

  offer_life_cycle(1, EFI_SUCCESS, 1);
  EXPECT_EQ(get_life_cycle_state(&eom), EFI_SUCCESS);
  EXPECT_TRUE(eom);
  // Changing the state behind the registered service shows that each call asks the service again
  // and does not reuse the earlier answer.
  life_cycle.state = 0;
  EXPECT_EQ(get_life_cycle_state(&eom), EFI_SUCCESS);
  EXPECT_FALSE(eom);
}

// The result is true only if the service reports state 1 and SecureBoot is 1. Each other row
// breaks one of the two conditions, and a source that is missing is logged as well as giving
// false.
TEST_F(DeviceState, EndOfManufacturingAndSecureBoot) {
  const struct {
    const char* name;
    bool service;
    UINT32 life_state;
    int secure_boot;  // -1: no variable
    bool expected;
    const char* message;
  } cases[] = {
      {"no life-cycle service", false, 1, 1, false, "Failed to get eom var: Not Found\n"},
      {"no SecureBoot", true, 1, -1, false, "Failed to get secure boot var: Not Found\n"},
      {"both set", true, 1, 1, true, nullptr},
      {"not end of manufacturing", true, 0, 1, false, nullptr},
      {"secure boot off", true, 1, 0, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Service, variables and log all carry over between rows, so each of them is cleared before
    // the row sets up its own.
    uefi.remove_protocol(life_cycle_protocol_guid);
    uefi.variables.clear();
    uefi.serial_output.clear();
    if (c.service) offer_life_cycle(1, EFI_SUCCESS, c.life_state);
    if (c.secure_boot >= 0)
      uefi.put(u"SecureBoot", global_guid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
               {static_cast<uint8_t>(c.secure_boot)});
    EXPECT_EQ(is_eom_and_secureboot_enabled(), c.expected);
    // A null message is not checked here, unlike in LockStateRules, where it demands an empty log.
    if (c.message) EXPECT_NE(uefi.log_text().find(c.message), std::string::npos);
  }
}

// A block as the host firmware leaves it, with keys filled with their index + 1.
struct sec_info_block {
  // The 64 bytes beyond the block are a guard: the tests compare the whole array, so a write past
  // the declared size shows up as a difference.
  alignas(8) uint8_t bytes[DEVICE_SEC_INFO_SIZE + 64];
  explicit sec_info_block(UINT32 size, int keys) {
    // A non-zero filler makes stray clearing visible outside the key entries. The size then goes
    // into the first four bytes, where the import checks it.
    memset(bytes, 0x5C, sizeof(bytes));
    memcpy(bytes, &size, sizeof(size));
    // With keys = 3, entries 0, 1 and 2 are filled with 1, 2 and 3, and the remaining entries are
    // zero, which marks them as empty. Distinct values tell the entries apart.
    for (size_t i = 0; i < DEVICE_SEC_INFO_MAX_KEYS; i++)
      memset(key(i), i < static_cast<size_t>(keys) ? static_cast<int>(i + 1) : 0,
             DEVICE_SEC_INFO_KEY_SIZE);
  }
  // Entries are a stride apart, while only the key size is filled or compared; any bytes between
  // two keys keep the filler.
  uint8_t* key(size_t i) {
    return bytes + DEVICE_SEC_INFO_KEYS_OFFSET + i * DEVICE_SEC_INFO_KEY_STRIDE;
  }
  UINTN address() { return reinterpret_cast<UINTN>(bytes); }
};

bool all(const uint8_t* p, size_t n, uint8_t value) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != value) return false;
  return true;
}

TEST_F(DeviceState, DeviceSecurityInfoImport) {
  for (int keys : {0, 1, 3, 6}) {
    SCOPED_TRACE(keys);
    // Keys held by the RPMB layer outlive one pass and even the fixture, so each pass starts by
    // wiping them and the test wipes them again at its end.
    rpmb_keys_wipe();
    sec_info_block block(DEVICE_SEC_INFO_SIZE, keys);
    // Entry 0 is empty here and entry 1 is not. The import has to stop at entry 0 and leave entry
    // 1 as it is, so skipping over gaps would fail.
    if (keys == 0) memset(block.key(1), 0x22, DEVICE_SEC_INFO_KEY_SIZE);  // after the end
    // The import changes the block in place, so the comparison needs a copy taken beforehand.
    sec_info_block before = block;

    ASSERT_EQ(import_device_security_info(block.address()), EFI_SUCCESS);

    // The keys up to the first empty entry are taken out of the host's block; nothing else
    // in the block changes.
    for (size_t i = 0; i < DEVICE_SEC_INFO_MAX_KEYS; i++) {
      if (i < static_cast<size_t>(keys))
        EXPECT_TRUE(all(block.key(i), DEVICE_SEC_INFO_KEY_SIZE, 0)) << i;
      else
        EXPECT_EQ(memcmp(block.key(i), before.key(i), DEVICE_SEC_INFO_KEY_SIZE), 0) << i;
      // Puts the original key back once it has been checked, so that the comparison after the loop
      // covers the whole block and can differ only where something outside the keys was changed.
      memcpy(block.key(i), before.key(i), DEVICE_SEC_INFO_KEY_SIZE);
    }
    EXPECT_EQ(memcmp(block.bytes, before.bytes, sizeof(block.bytes)), 0);

    // The RPMB layer receives one entry: the fixed fill.
    UINT8* list = nullptr;
    UINT8 count = 0;
    ASSERT_EQ(get_rpmb_derived_key(&list, &count), EFI_SUCCESS);
    // The count is 1 for every pass, including the one without host keys, so it does not follow
    // the number of keys in the block.
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(all(list, DEVICE_SEC_INFO_KEY_SIZE, DEVICE_SEC_INFO_KEY_FILL));
  }
  rpmb_keys_wipe();
}

// Generic firmware hands over no device security information: the simulated store gets
// the key an import gives, keys that were handed over stay, and a physical RPMB gets none.
TEST_F(DeviceState, SimulatedStoreKeyWithoutDeviceSecurityInfo) {
  rpmb_keys_wipe();
  UINT8* list = nullptr;
  UINT8 count = 0;
  // The false argument stands for a physical RPMB: the call is refused, and the lookup that
  // follows confirms that no key was left behind.
  EXPECT_EQ(provide_simulated_store_key(false), EFI_UNSUPPORTED);
  EXPECT_EQ(get_rpmb_derived_key(&list, &count), EFI_NOT_FOUND);

  ASSERT_EQ(provide_simulated_store_key(true), EFI_SUCCESS);
  ASSERT_EQ(get_rpmb_derived_key(&list, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(all(list, DEVICE_SEC_INFO_KEY_SIZE, DEVICE_SEC_INFO_KEY_FILL));

  rpmb_keys_wipe();
  UINT8 handed[2 * RPMB_KEY_SIZE];
  memset(handed, 0x5A, sizeof(handed));
  ASSERT_EQ(rpmb_derived_keys_store(handed, sizeof(handed), 2), EFI_SUCCESS);
  // Keys already present win: the call reports EFI_ALREADY_STARTED, and the lookup still finds
  // both handed-over keys instead of the single fixed one.
  EXPECT_EQ(provide_simulated_store_key(true), EFI_ALREADY_STARTED);
  ASSERT_EQ(get_rpmb_derived_key(&list, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(all(list, RPMB_KEY_SIZE, 0x5A));
  rpmb_keys_wipe();
}

// The size must match exactly. The list tries zero, one below, one above and the largest UINT32,
// so a check with only a lower or an upper bound would let some of them through.
TEST_F(DeviceState, DeviceSecurityInfoRefused) {
  EXPECT_EQ(import_device_security_info(0), EFI_INVALID_PARAMETER);
  for (UINT32 size : {0u, DEVICE_SEC_INFO_SIZE - 1, DEVICE_SEC_INFO_SIZE + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    rpmb_keys_wipe();
    uefi.serial_output.clear();
    sec_info_block block(size, 2);
    sec_info_block before = block;
    EXPECT_EQ(import_device_security_info(block.address()), EFI_INVALID_PARAMETER);
    // A refused block stays byte for byte as it was, including its two keys; they may be cleared
    // only after the size has been accepted.
    EXPECT_EQ(memcmp(block.bytes, before.bytes, sizeof(block.bytes)), 0);
    EXPECT_NE(uefi.log_text().find("size of device_sec_info_t is not matching : Success\n"),
              std::string::npos);
    UINT8* list = nullptr;
    UINT8 count = 0;
    // Nothing may reach the RPMB layer from a refused block, not even the fixed key that a
    // successful import stores.
    EXPECT_EQ(get_rpmb_derived_key(&list, &count), EFI_NOT_FOUND);
  }
}

}  // namespace
}  // namespace loader_test
