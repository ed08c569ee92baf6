// The machine's ACPI tables enter and leave the configuration table through the system
// table alone: the other entries keep their order and the header CRC stays right.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "machine/platform/acpi.h"
#include "unit/common/tessaro_env.h"

namespace {

// Walks one system table through adding, installing and removing entries, and checks its count,
// order and CRC along the way. The steps build on each other: a foreign entry goes in first, then
// the ACPI one, then a second foreign entry, so that the uninstall has to take an entry out of the
// middle. Entries are told apart by comparing GUID bytes, and the table is then emptied to cover
// the case where ACPI is the sole entry.
bool same(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

std::vector<EFI_GUID> guids(const EFI_SYSTEM_TABLE* st) {
  std::vector<EFI_GUID> out;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    out.push_back(st->ConfigurationTable[i].VendorGuid);
  }
  return out;
}

TEST(PlatformAcpi, InstallAppendsTheRootPointerAndUninstallTakesOnlyIt) {
  EFI_SYSTEM_TABLE* st = test_common::fresh_system_table();
  ASSERT_NE(machine::acpi_root_pointer(), nullptr);
  const EFI_GUID acpi = ACPI_20_TABLE_GUID;
  EFI_GUID before = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  EFI_GUID after = {0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};
  int before_table = 0, after_table = 0;
  EFI_CONFIGURATION_TABLE* entry = nullptr;
  // The add hands back the new slot through entry, and the test fills in its VendorTable
  // afterwards. That write leaves the header CRC valid, because the CRC covers the system table
  // with its count and array pointer, not the array's contents.
  ASSERT_EQ(tessaro::config_table_add(st, &before, &entry), EFI_SUCCESS);
  entry->VendorTable = &before_table;

  machine::acpi_install(st);
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_TRUE(same(st->ConfigurationTable[0].VendorGuid, before));
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &before_table);
  EXPECT_TRUE(same(st->ConfigurationTable[1].VendorGuid, acpi));
  EXPECT_EQ(st->ConfigurationTable[1].VendorTable, machine::acpi_root_pointer());
  EXPECT_TRUE(test_common::header_crc_ok(&st->Hdr, sizeof(EFI_SYSTEM_TABLE)));

  ASSERT_EQ(tessaro::config_table_add(st, &after, &entry), EFI_SUCCESS);
  entry->VendorTable = &after_table;
  machine::acpi_uninstall(st);
  std::vector<EFI_GUID> now = guids(st);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_TRUE(same(now[0], before));
  EXPECT_TRUE(same(now[1], after));
  // The entry moved from index 2 to 1, and its table pointer has to move with its GUID.
  EXPECT_EQ(st->ConfigurationTable[1].VendorTable, &after_table);
  EXPECT_TRUE(test_common::header_crc_ok(&st->Hdr, sizeof(EFI_SYSTEM_TABLE)));

  // A second uninstall finds nothing to take.
  machine::acpi_uninstall(st);
  EXPECT_EQ(st->NumberOfTableEntries, 2u);

  // Alone in the table: in and out again leaves it empty.
  ASSERT_EQ(tessaro::config_table_remove(st, &before), EFI_SUCCESS);
  ASSERT_EQ(tessaro::config_table_remove(st, &after), EFI_SUCCESS);
  machine::acpi_install(st);
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_TRUE(same(st->ConfigurationTable[0].VendorGuid, acpi));
  machine::acpi_uninstall(st);
  EXPECT_EQ(st->NumberOfTableEntries, 0u);
  EXPECT_EQ(st->ConfigurationTable, nullptr);
  EXPECT_TRUE(test_common::header_crc_ok(&st->Hdr, sizeof(EFI_SYSTEM_TABLE)));
}

}  // namespace
