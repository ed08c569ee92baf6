// The dumps' ACPI lookup (adb_acpi_table) over a table set built here and handed to it
// through a system table of its own: the DSDT through the FACP's 64-bit field first, then
// its 32-bit one; broken root pointers and checksums.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "adb/services.h"

namespace {

// Tables live in static storage so that their addresses fit the 32-bit DSDT field.
alignas(16) UINT8 rsdp[36];
// The standard 36-byte header is followed by two 8-byte table addresses, at offsets 36 (FACP) and
// 44 (SSDT).
alignas(16) UINT8 xsdt[36 + 8 * 2];
alignas(16) UINT8 facp[268];
alignas(16) UINT8 dsdt32[40];
alignas(16) UINT8 dsdt64[40];
alignas(16) UINT8 ssdt[40];

void put32(UINT8* p, UINT32 v) { memcpy(p, &v, 4); }
void put64(UINT8* p, UINT64 v) { memcpy(p, &v, 8); }
UINT64 address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Sets byte 9 so that the first length bytes add up to 0 modulo 256. The old checksum is cleared
// first, or it would count in the new sum: a sum of 0x30 gives 0xD0. The length at offset 4 must
// already be set, and any later change to the table needs another seal.
void seal(UINT8* table) {
  UINT32 length;
  memcpy(&length, table + 4, 4);
  table[9] = 0;
  UINT8 sum = 0;
  for (UINT32 i = 0; i < length; ++i) sum = UINT8(sum + table[i]);
  table[9] = UINT8(-sum);
}

void make_sdt(UINT8* table, const char* signature, UINT32 length) {
  memset(table, 0, length);
  memcpy(table, signature, 4);
  put32(table + 4, length);
  memcpy(table + 10, "OTHER ", 6);  // the dumps follow any platform's FACP
  for (UINT32 i = 36; i < length; ++i) table[i] = UINT8(i * 5);
  seal(table);
}

class acpi_lookup : public testing::Test {
 protected:
  void SetUp() override {
    make_sdt(dsdt32, "DSDT", sizeof(dsdt32));
    make_sdt(dsdt64, "DSDT", sizeof(dsdt64));
    make_sdt(ssdt, "SSDT", sizeof(ssdt));
    set_facp(sizeof(facp), address(dsdt32), address(dsdt64));
    make_sdt(xsdt, "XSDT", sizeof(xsdt));
    put64(xsdt + 36, address(facp));
    put64(xsdt + 44, address(ssdt));
    // make_sdt sealed the table before its two addresses were filled in, so the checksum has to be
    // made again.
    seal(xsdt);
    memset(rsdp, 0, sizeof(rsdp));
    memcpy(rsdp, "RSD PTR ", 8);
    put64(rsdp + 24, address(xsdt));

    entry_ = {ACPI_20_TABLE_GUID, rsdp};
    table_ = {};
    table_.NumberOfTableEntries = 1;
    table_.ConfigurationTable = &entry_;
    saved_ = ST;
    ST = &table_;
  }
  void TearDown() override { ST = saved_; }

  // The 64-bit field covers bytes 140 to 147, hence the limit of 148. The 32-bit address is
  // written at offset 40 even into a 40-byte FACP, where it lies past the table's end but inside
  // the array: a lookup that ignored the length would find dsdt32 there, while the test expects
  // EFI_NOT_FOUND.
  static void set_facp(UINT32 length, UINT64 dsdt, UINT64 x_dsdt) {
    make_sdt(facp, "FACP", length);
    put32(facp + 40, UINT32(dsdt));
    if (length >= 148) put64(facp + 140, x_dsdt);
    seal(facp);
  }

  EFI_CONFIGURATION_TABLE entry_;
  EFI_SYSTEM_TABLE table_;
  EFI_SYSTEM_TABLE* saved_ = nullptr;
};

TEST_F(acpi_lookup, FindsTablesAndTheDsdtThroughTheFacp) {
  // set_facp cuts the address to 32 bits, so above 4 GiB the cases that use the 32-bit field would
  // fail for a reason outside the lookup.
  ASSERT_LT(address(dsdt32), UINT64{1} << 32);
  struct {
    const char* name;
    UINT32 facp_length;
    UINT64 dsdt, x_dsdt;
    const char* signature;
    EFI_STATUS status;
    const void* expected;
  } cases[] = {
      {"listed table", 268, address(dsdt32), address(dsdt64), "SSDT", EFI_SUCCESS, ssdt},
      {"the FACP", 268, address(dsdt32), address(dsdt64), "FACP", EFI_SUCCESS, facp},
      {"the XSDT itself", 268, address(dsdt32), address(dsdt64), "XSDT", EFI_SUCCESS, xsdt},
      {"table not listed", 268, address(dsdt32), address(dsdt64), "APIC", EFI_NOT_FOUND, nullptr},
      {"64-bit field first", 268, address(dsdt32), address(dsdt64), "DSDT", EFI_SUCCESS, dsdt64},
      {"64-bit field 0", 268, address(dsdt32), 0, "DSDT", EFI_SUCCESS, dsdt32},
      {"FACP without the 64-bit field", 116, address(dsdt32), address(dsdt64), "DSDT", EFI_SUCCESS,
       dsdt32},
      {"no DSDT address", 268, 0, 0, "DSDT", EFI_NOT_FOUND, nullptr},
      {"FACP without either field", 40, address(dsdt32), address(dsdt64), "DSDT", EFI_NOT_FOUND,
       nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_facp(c.facp_length, c.dsdt, c.x_dsdt);
    void* table = nullptr;
    EXPECT_EQ(adb_acpi_table(c.signature, &table), c.status);
    EXPECT_EQ(table, c.expected);
  }
}

TEST_F(acpi_lookup, BrokenTablesAndArguments) {
  void* table = nullptr;
  for (const char* signature : {"SSDTX", "SSD", "", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(adb_acpi_table(signature, &table), EFI_INVALID_PARAMETER)
        << (signature ? signature : "(null)");
  }
  EXPECT_EQ(adb_acpi_table("SSDT", nullptr), EFI_INVALID_PARAMETER);

  // A table whose checksum fails is handed out all the same.
  ssdt[20] ^= 0xFF;
  // Inverting a byte changes the sum by an odd amount, so the checksum is certain to fail.
  EXPECT_EQ(adb_acpi_table("SSDT", &table), EFI_CRC_ERROR);
  EXPECT_EQ(table, ssdt);
  // A length of 0 is not checked.
  put32(ssdt + 4, 0);
  // The byte inverted above is still wrong, so success here shows that the sum was skipped, not
  // that it came out right.
  EXPECT_EQ(adb_acpi_table("SSDT", &table), EFI_SUCCESS);

  // Each case overwrites a few bytes, looks up both the FACP and the DSDT, which is reached
  // through the FACP, and puts the bytes back so that the next case has one fault alone. The short
  // XSDT claims 0x20 = 32 bytes, less than its 36-byte header. The checksum case turns a 0 at
  // offset 24 into 1 without sealing again.
  struct {
    const char* name;
    UINT8* table;
    UINTN offset;
    std::string bytes;
    EFI_STATUS status;
  } cases[] = {
      {"root pointer signature", rsdp, 0, "RSD PTX ", EFI_COMPROMISED_DATA},
      {"XSDT signature", xsdt, 0, "RSDT", EFI_COMPROMISED_DATA},
      {"XSDT shorter than its header", xsdt, 4, std::string("\x20\x00\x00\x00", 4),
       EFI_COMPROMISED_DATA},
      {"XSDT checksum", xsdt, 24, std::string(1, '\x01'), EFI_CRC_ERROR},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string saved(reinterpret_cast<char*>(c.table + c.offset), c.bytes.size());
    memcpy(c.table + c.offset, c.bytes.data(), c.bytes.size());
    table = nullptr;
    EXPECT_EQ(adb_acpi_table("FACP", &table), c.status);
    EXPECT_EQ(adb_acpi_table("DSDT", &table), c.status);
    EXPECT_EQ(table, nullptr);
    memcpy(c.table + c.offset, saved.data(), saved.size());
  }

  // Without the ACPI entry, or with an entry that holds no table, there is nothing to find.
  entry_.VendorTable = nullptr;
  EXPECT_EQ(adb_acpi_table("FACP", &table), EFI_NOT_FOUND);
  table_.NumberOfTableEntries = 0;
  table_.ConfigurationTable = nullptr;
  EXPECT_EQ(adb_acpi_table("FACP", &table), EFI_NOT_FOUND);
}

}  // namespace
