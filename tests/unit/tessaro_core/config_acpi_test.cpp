// The configuration table and the ACPI table lookup over a small table set built here.
#include <algorithm>
#include <cstring>

#include "core_env.h"

namespace {

using core_test::console_capture;
using core_test::header_crc_ok;
using core_test::test_guid;

// Checks tessaro's configuration table functions and its ACPI table lookup against structures
// whose right answers are known. The config_table tests add and remove entries in the started
// layer's system table, or in small local ones, and compare order, count and header CRC. The acpi
// fixture builds a root pointer, an XSDT and four tables in static arrays, then registers the root
// pointer as a configuration table entry, so a lookup runs from that entry to the XSDT and on to
// the tables. Tests damage single bytes and expect a given status and log text. The arrays are
// shared, but SetUp rebuilds them before each acpi test.
std::vector<EFI_GUID> guids(const EFI_SYSTEM_TABLE& table) {
  std::vector<EFI_GUID> out;
  for (UINTN i = 0; i < table.NumberOfTableEntries; ++i) {
    out.push_back(table.ConfigurationTable[i].VendorGuid);
  }
  return out;
}
bool same(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

class config_table : public core_test::layer_test {};

TEST_F(config_table, AddAppendsAndRemoveKeepsTheOrderOfTheOthers) {
  UINTN base = st_->NumberOfTableEntries;  // the SMBIOS entry
  EFI_GUID g1 = test_guid(1), g2 = test_guid(2), g3 = test_guid(3);
  // Never read or set: only their addresses matter, as three distinct VendorTable values.
  int t1, t2, t3;
  EFI_CONFIGURATION_TABLE* entry = nullptr;
  for (auto [guid, table] : {std::pair{&g1, &t1}, {&g2, &t2}, {&g3, &t3}}) {
    ASSERT_EQ(tessaro::config_table_add(st_, guid, &entry), EFI_SUCCESS);
    EXPECT_TRUE(same(entry->VendorGuid, *guid));
    // The add call fills in the GUID only as far as checked here; the table pointer is the
    // caller's to set through the returned entry. The entries lie in an array outside the system
    // table, so this write does not upset the header CRC.
    entry->VendorTable = table;
  }
  ASSERT_EQ(st_->NumberOfTableEntries, base + 3);
  // The entry count and array pointer are the last fields of the 120-byte system table and so are
  // covered by its CRC. An add or remove that did not recompute it would fail here.
  EXPECT_TRUE(header_crc_ok(&st_->Hdr, 120));

  ASSERT_EQ(tessaro::config_table_remove(st_, &g2), EFI_SUCCESS);
  std::vector<EFI_GUID> now = guids(*st_);
  ASSERT_EQ(now.size(), base + 2);
  // With the middle entry gone, g3 must move down from base + 2 to base + 1. The VendorTable
  // checks below show that whole entries move, not the GUIDs alone.
  EXPECT_TRUE(same(now[base], g1));
  EXPECT_TRUE(same(now[base + 1], g3));
  EXPECT_EQ(st_->ConfigurationTable[base].VendorTable, &t1);
  EXPECT_EQ(st_->ConfigurationTable[base + 1].VendorTable, &t3);
  EXPECT_TRUE(header_crc_ok(&st_->Hdr, 120));

  EXPECT_EQ(tessaro::config_table_remove(st_, &g2), EFI_NOT_FOUND);
  EXPECT_EQ(tessaro::config_table_remove(st_, &g1), EFI_SUCCESS);
  EXPECT_EQ(tessaro::config_table_remove(st_, &g3), EFI_SUCCESS);
  // Back at the starting count, so the layer's exit in TearDown finds the table as it was after
  // start-up.
  EXPECT_EQ(st_->NumberOfTableEntries, base);
}

TEST_F(config_table, BadArgumentsAndInconsistentTables) {
  EFI_GUID g = test_guid(1);
  EFI_CONFIGURATION_TABLE* entry = nullptr;
  EXPECT_EQ(tessaro::config_table_add(nullptr, &g, &entry), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::config_table_add(st_, nullptr, &entry), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::config_table_add(st_, &g, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::config_table_remove(nullptr, &g), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::config_table_remove(st_, nullptr), EFI_INVALID_PARAMETER);

  EFI_CONFIGURATION_TABLE one = {g, nullptr};
  struct {
    const char* name;
    UINTN count;
    EFI_CONFIGURATION_TABLE* array;
    EFI_STATUS add, remove;
  } cases[] = {
      {"count without array", 1, nullptr, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"array without count", 0, &one, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"empty", 0, nullptr, EFI_SUCCESS, EFI_INVALID_PARAMETER},
  };
  // Each row gets a fresh local table. Remove runs before add because a successful add would
  // change the state that the row describes.
  for (auto& c : cases) {
    EFI_SYSTEM_TABLE table = {};
    table.NumberOfTableEntries = c.count;
    table.ConfigurationTable = c.array;
    // A table with no entries answers EFI_INVALID_PARAMETER here, whereas a filled table that
    // lacks the GUID answers EFI_NOT_FOUND.
    EXPECT_EQ(tessaro::config_table_remove(&table, &g), c.remove) << c.name;
    EXPECT_EQ(tessaro::config_table_add(&table, &g, &entry), c.add) << c.name;
    if (c.add == EFI_SUCCESS) {
      EXPECT_EQ(table.NumberOfTableEntries, 1u);
      EXPECT_EQ(tessaro::config_table_remove(&table, &g), EFI_SUCCESS);
      EXPECT_EQ(table.NumberOfTableEntries, 0u);
      // The pointer must go back to null with the last entry: a count of 0 beside a non-null array
      // is the second row above, which both functions refuse.
      EXPECT_EQ(table.ConfigurationTable, nullptr);
    }
  }
}

// ---- ACPI ----

// Tables live in static storage so that their addresses fit the 32-bit DSDT field.
alignas(16) UINT8 rsdp[36];
// A 36-byte header and four 8-byte addresses, 68 bytes in all. The entries start at offset 36 and
// are not 8-byte aligned, which is why they are written with memcpy.
alignas(16) UINT8 xsdt[36 + 8 * 4];
alignas(16) UINT8 facp[116];
alignas(16) UINT8 dsdt[40];
alignas(16) UINT8 ssdt1[40];
alignas(16) UINT8 ssdt2[40];

// Makes the bytes add up to 0 modulo 256. The checksum byte is cleared first so that its old value
// does not count; a remaining sum of 0xF0 then stores 0x10. Call it after the last change to a
// table, since any later write makes the sum wrong again.
void fix_checksum(UINT8* table, UINT32 length, UINTN checksum_offset = 9) {
  table[checksum_offset] = 0;
  UINT8 sum = 0;
  for (UINT32 i = 0; i < length; ++i) sum = UINT8(sum + table[i]);
  table[checksum_offset] = UINT8(-sum);
}

// Writes a 36-byte header, a patterned body and a valid checksum. The pattern also covers FACP
// offset 40, so the DSDT address has to be written after this call and the checksum fixed again.
void make_sdt(UINT8* table, const char* signature, UINT32 length) {
  memset(table, 0, length);
  memcpy(table, signature, 4);
  memcpy(table + 4, &length, 4);
  table[8] = 2;  // revision
  // The DSDT lookup accepts a FACP only with this OEM id and the table id below;
  // DsdtNeedsTheKnownPlatformIdentity changes each in turn.
  memcpy(table + 10, "ZEPRA ", 6);
  memcpy(table + 16, "EDK2    ", 8);
  // Some body bytes so that a checksum means something.
  for (UINT32 i = 36; i < length; ++i) table[i] = UINT8(i * 7);
  fix_checksum(table, length);
}

class acpi : public core_test::layer_test {
 protected:
  void SetUp() override {
    layer_test::SetUp();
    make_sdt(dsdt, "DSDT", sizeof(dsdt));
    make_sdt(ssdt1, "SSDT", sizeof(ssdt1));
    make_sdt(ssdt2, "SSDT", sizeof(ssdt2));
    make_sdt(facp, "FACP", sizeof(facp));
    // The FACP field written below holds 32 bits, so a higher address would be cut off and point
    // elsewhere.
    ASSERT_LT(reinterpret_cast<uintptr_t>(dsdt), uintptr_t{1} << 32);
    UINT32 dsdt_address = UINT32(reinterpret_cast<uintptr_t>(dsdt));
    memcpy(facp + 40, &dsdt_address, 4);
    fix_checksum(facp, sizeof(facp));
    make_sdt(xsdt, "XSDT", sizeof(xsdt));
    // The order matters: ssdt1 stands before ssdt2, so a search for SSDT has to return the first
    // match. The DSDT is listed too, yet a lookup must not take it from here when the FACP is
    // unsuitable.
    UINT8* entries[] = {facp, ssdt1, dsdt, ssdt2};
    for (int i = 0; i < 4; ++i) {
      UINT64 address = reinterpret_cast<uintptr_t>(entries[i]);
      memcpy(xsdt + 36 + 8 * i, &address, 8);
    }
    fix_checksum(xsdt, sizeof(xsdt));
    memset(rsdp, 0, sizeof(rsdp));
    memcpy(rsdp, "RSD PTR ", 8);
    rsdp[15] = 2;
    UINT64 xsdt_address = reinterpret_cast<uintptr_t>(xsdt);
    memcpy(rsdp + 24, &xsdt_address, 8);

    EFI_CONFIGURATION_TABLE* entry = nullptr;
    ASSERT_EQ(tessaro::config_table_add(st_, &acpi_guid_, &entry), EFI_SUCCESS);
    entry->VendorTable = rsdp;
  }
  void TearDown() override {
    // Expects the entry to be present still, so a test that removes it has to add it again before
    // it ends.
    EXPECT_EQ(tessaro::config_table_remove(st_, &acpi_guid_), EFI_SUCCESS);
    layer_test::TearDown();
  }

  // Runs one lookup with the console captured and leaves its log in output_, replacing the text of
  // the previous call.
  EFI_STATUS lookup(const char* signature, void** table) {
    console_capture capture;
    EFI_STATUS status = tessaro::acpi_get_table(signature, table);
    // The loader's log writes line ends as CR LF; compare the texts alone.
    output_ = capture.text();
    output_.erase(std::remove(output_.begin(), output_.end(), '\r'), output_.end());
    return status;
  }

  EFI_GUID acpi_guid_ = ACPI_20_TABLE_GUID;
  std::string output_;
};

TEST_F(acpi, FindsTablesThroughTheXsdt) {
  struct {
    const char* signature;
    void* expected;
  } cases[] = {{"SSDT", ssdt1}, {"XSDT", xsdt}, {"FACP", facp}, {"DSDT", dsdt}};
  for (auto& c : cases) {
    void* table = nullptr;
    EXPECT_EQ(lookup(c.signature, &table), EFI_SUCCESS) << c.signature;
    EXPECT_EQ(table, c.expected) << c.signature;
    EXPECT_EQ(output_, "") << c.signature;
  }
  void* table = nullptr;
  EXPECT_EQ(lookup("APIC", &table), EFI_NOT_FOUND);
}

TEST_F(acpi, SignatureAndOutPointerAreChecked) {
  void* table = nullptr;
  // Only a signature of exactly four characters passes: these have five, three and none, and the
  // last is null. The cast gives the list a single element type.
  for (const char* signature : {"SSDTX", "SSD", "", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(tessaro::acpi_get_table(signature, &table), EFI_INVALID_PARAMETER)
        << (signature ? signature : "(null)");
  }
  EXPECT_EQ(tessaro::acpi_get_table("SSDT", nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(acpi, DsdtNeedsTheKnownPlatformIdentity) {
  struct {
    const char* name;
    UINTN offset;
    std::string bytes;
  } cases[] = {
      {"other OEM id", 10, "OTHER "},
      {"other OEM table id", 16, "EDK3    "},
      {"revision above 5", 8, std::string(1, '\x06')},
      {"too short for the DSDT field", 4, std::string("\x2B\x00\x00\x00", 4)},
  };
  // The FACP is rebuilt for each row, so damage from the row before does not carry over. In the
  // last row the length is 0x2B, or 43 bytes, while the DSDT field takes bytes 40 to 43 and needs
  // 44.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_sdt(facp, "FACP", sizeof(facp));
    UINT32 dsdt_address = UINT32(reinterpret_cast<uintptr_t>(dsdt));
    memcpy(facp + 40, &dsdt_address, 4);
    memcpy(facp + c.offset, c.bytes.data(), c.bytes.size());
    fix_checksum(facp, sizeof(facp));
    tessaro::acpi_forget();
    void* table = nullptr;
    EXPECT_EQ(lookup("DSDT", &table), EFI_NOT_FOUND);
    EXPECT_EQ(output_, "Failed to match a supported ACPI table entry\n");
    EXPECT_EQ(table, nullptr);
  }
}

TEST_F(acpi, DsdtFieldOfZeroIsNotFollowed) {
  memset(facp + 40, 0, 4);
  // With the checksum valid again, the zero address is the only reason left for the lookup to
  // fail.
  fix_checksum(facp, sizeof(facp));
  void* table = nullptr;
  EXPECT_EQ(lookup("DSDT", &table), EFI_NOT_FOUND);
  EXPECT_EQ(output_, "Failed to match a supported ACPI table entry\n");
}

TEST_F(acpi, ChecksumFailures) {
  // A bad table is still handed out.
  ssdt1[20] ^= 0xFF;
  void* table = nullptr;
  EXPECT_EQ(lookup("SSDT", &table), EFI_CRC_ERROR);
  EXPECT_EQ(table, ssdt1);
  EXPECT_EQ(output_, "Invalid checksum for SSDT table\n");

  // A length of 0 is not checked.
  memset(ssdt1 + 4, 0, 4);
  EXPECT_EQ(lookup("SSDT", &table), EFI_SUCCESS);

  // Byte 40 lies inside the first XSDT entry. ssdt1 still has length 0 and passes unchecked, so
  // this error can come only from the XSDT, and here no table is handed out.
  xsdt[40] ^= 0x01;
  table = nullptr;
  EXPECT_EQ(lookup("SSDT", &table), EFI_CRC_ERROR);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(output_, "Invalid checksum for XSDT table\n");
}

TEST_F(acpi, BrokenRootPointers) {
  struct {
    const char* name;
    UINT8* table;
    UINTN offset;
    std::string bytes;
  } cases[] = {
      {"root pointer signature", rsdp, 0, "RSD PTX "},
      {"XSDT signature", xsdt, 0, "RSDT"},
      {"XSDT shorter than its header", xsdt, 4, std::string("\x20\x00\x00\x00", 4)},
  };
  for (auto& c : cases) {
    // 36 bytes cover the whole root pointer or the XSDT header, which is all that a row changes.
    // Putting them back keeps the rows independent.
    std::vector<UINT8> saved(c.table, c.table + 36);
    memcpy(c.table + c.offset, c.bytes.data(), c.bytes.size());
    void* table = nullptr;
    // The checksums are not fixed after the damage, yet the status is not EFI_CRC_ERROR: a wrong
    // signature is reported ahead of a wrong sum.
    EXPECT_EQ(lookup("SSDT", &table), EFI_COMPROMISED_DATA) << c.name;
    memcpy(c.table, saved.data(), saved.size());
  }

  // Without the ACPI entry in the configuration table the lookup fails as it is.
  ASSERT_EQ(tessaro::config_table_remove(st_, &acpi_guid_), EFI_SUCCESS);
  void* table = nullptr;
  EXPECT_EQ(lookup("SSDT", &table), EFI_NOT_FOUND);
  EFI_CONFIGURATION_TABLE* entry = nullptr;
  ASSERT_EQ(tessaro::config_table_add(st_, &acpi_guid_, &entry), EFI_SUCCESS);
  entry->VendorTable = rsdp;
}

}  // namespace
