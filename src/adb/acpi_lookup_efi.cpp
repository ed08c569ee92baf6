// ACPI tables on real firmware: the ACPI 2.0 root pointer of the configuration table
// leads to the XSDT, whose entries are searched by signature; the DSDT is the one the
// fixed description table (FACP) points at.
#include "adb/services.h"
#include "libvantorel/guid.h"

namespace {

// Field offsets count bytes from the start of a table. The length field covers the header too, so
// XSDT entries start at byte 36.
constexpr UINTN HEADER_LENGTH_OFFSET = 4;
constexpr UINTN SDT_HEADER_SIZE = 36;
constexpr UINTN RSDP_XSDT_OFFSET = 24;
constexpr UINTN FACP_DSDT_OFFSET = 40;
constexpr UINTN FACP_X_DSDT_OFFSET = 140;

// Copies the bytes because a table field may be unaligned: XSDT entries are 8 bytes wide but start
// at byte 36.
UINT32 read32(const UINT8* p) {
  UINT32 v;
  memcpy(&v, p, sizeof(v));
  return v;
}

UINT64 read64(const UINT8* p) {
  UINT64 v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// Address zero becomes a null pointer, which the callers test before use.
const UINT8* at(UINT64 address) {
  return reinterpret_cast<const UINT8*>(static_cast<uintptr_t>(address));
}

// The sum wraps modulo 256, so a table passes when its bytes add up to a multiple of 256.
bool sums_to_zero(const UINT8* table, UINT32 length) {
  UINT8 sum = 0;
  for (UINT32 i = 0; i < length; ++i) sum = static_cast<UINT8>(sum + table[i]);
  return sum == 0;
}

EFI_STATUS find_in_xsdt(const char* signature, const UINT8** table) {
  static const EFI_GUID acpi_20_guid = ACPI_20_TABLE_GUID;
  const UINT8* rsdp = nullptr;
  // The loop does not stop at a match, so the last matching entry wins.
  for (UINTN i = 0; i < ST->NumberOfTableEntries; ++i) {
    if (guid_equal(&ST->ConfigurationTable[i].VendorGuid, &acpi_20_guid))
      rsdp = static_cast<const UINT8*>(ST->ConfigurationTable[i].VendorTable);
  }
  if (!rsdp) return EFI_NOT_FOUND;
  if (memcmp(rsdp, "RSD PTR ", 8) != 0) return EFI_COMPROMISED_DATA;
  const UINT8* xsdt = at(read64(rsdp + RSDP_XSDT_OFFSET));
  if (!xsdt || memcmp(xsdt, "XSDT", 4) != 0) return EFI_COMPROMISED_DATA;
  UINT32 length = read32(xsdt + HEADER_LENGTH_OFFSET);
  // Without this test the unsigned subtraction in the entry loop would wrap for a length below 36
  // and give a huge count.
  if (length < SDT_HEADER_SIZE) return EFI_COMPROMISED_DATA;
  if (!sums_to_zero(xsdt, length)) return EFI_CRC_ERROR;
  if (memcmp(signature, "XSDT", 4) == 0) {
    *table = xsdt;
    return EFI_SUCCESS;
  }
  // Only whole entries count: a length of 64 gives (64 - 36) / 8 = 3, and the last 4 bytes are
  // ignored.
  for (UINT32 i = 0; i < (length - SDT_HEADER_SIZE) / 8; ++i) {
    const UINT8* entry = at(read64(xsdt + SDT_HEADER_SIZE + 8 * i));
    if (entry && memcmp(entry, signature, 4) == 0) {
      *table = entry;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS adb_acpi_table(const char* signature, void** table) {
  if (!signature || !table) return EFI_INVALID_PARAMETER;
  // Counting stops at 5, enough to refuse a longer text without reading on to its end.
  UINTN n = 0;
  while (n < 5 && signature[n]) ++n;
  if (n != 4) return EFI_INVALID_PARAMETER;

  const UINT8* found = nullptr;
  EFI_STATUS status;
  if (memcmp(signature, "DSDT", 4) == 0) {
    const UINT8* facp = nullptr;
    status = find_in_xsdt("FACP", &facp);
    if (EFI_ERROR(status)) return status;
    UINT32 length = read32(facp + HEADER_LENGTH_OFFSET);
    // The 64-bit field is read only from a table of at least 148 bytes. A shorter table, or a zero
    // field, falls back to the 32-bit one.
    if (length >= FACP_X_DSDT_OFFSET + 8) found = at(read64(facp + FACP_X_DSDT_OFFSET));
    if (!found && length >= FACP_DSDT_OFFSET + 4) found = at(read32(facp + FACP_DSDT_OFFSET));
    if (!found) return EFI_NOT_FOUND;
  } else {
    status = find_in_xsdt(signature, &found);
    if (EFI_ERROR(status)) return status;
  }
  *table = const_cast<UINT8*>(found);
  // The table is already handed out here, so the caller has it even when the result is
  // EFI_CRC_ERROR.
  UINT32 length = read32(found + HEADER_LENGTH_OFFSET);
  return length && !sums_to_zero(found, length) ? EFI_CRC_ERROR : EFI_SUCCESS;
}
