// The ACPI table walk through the configuration table: the ACPI 2.0 root pointer leads to
// the XSDT, whose 64-bit entries are searched by signature; the fixed description table
// (FACP) holds the DSDT's addresses. Header only, so that the environment layer and the
// loader's dumps walk the tables the same way without depending on each other; each adds
// its own policy (which DSDT address it follows, what it reports).
//
// Tables lie in memory the firmware gave (addresses are identity mapped). A table is seen
// as a view of the length its header gives; reads of fields go through that view.
#pragma once

#include "efi/bytes.h"
#include "efi/efi.h"

namespace acpi {

constexpr size_t SIGNATURE_SIZE = 4;
constexpr size_t HEADER_LENGTH_OFFSET = 4;
constexpr size_t SDT_HEADER_SIZE = 36;
constexpr size_t RSDP_XSDT_OFFSET = 24;
constexpr size_t FACP_DSDT_OFFSET = 40;
constexpr size_t FACP_X_DSDT_OFFSET = 140;

inline constexpr EFI_GUID ACPI_20_GUID = ACPI_20_TABLE_GUID;

// Whether text is a signature: exactly four characters.
inline bool is_signature(const char* text) {
  if (!text) return false;
  size_t length = 0;
  while (length <= SIGNATURE_SIZE && text[length]) ++length;
  return length == SIGNATURE_SIZE;
}

inline bool has_signature(const UINT8* table, const char* signature) {
  return __builtin_memcmp(table, signature, SIGNATURE_SIZE) == 0;
}

inline const UINT8* at(UINT64 address) {
  return reinterpret_cast<const UINT8*>(static_cast<uintptr_t>(address));
}

// The length field of a table's header.
inline UINT32 table_length(const UINT8* table) { return bytes::le32(table + HEADER_LENGTH_OFFSET); }

// The table as a view of the bytes its header's length covers.
inline byte_view table_view(const UINT8* table) { return byte_view(table, table_length(table)); }

// Whether the bytes add up to 0 modulo 256.
inline bool sums_to_zero(byte_view bytes) {
  UINT8 sum = 0;
  for (size_t i = 0; i < bytes.size(); ++i) sum = static_cast<UINT8>(sum + bytes[i]);
  return sum == 0;
}

// Whether the table's checksum holds; a table whose length is 0 is not checked.
inline bool checksum_ok(const UINT8* table) { return sums_to_zero(table_view(table)); }

// The ACPI 2.0 root pointer: the first configuration-table entry with its GUID.
// EFI_NOT_FOUND when there is none or it holds no table.
inline EFI_STATUS root_pointer(const EFI_SYSTEM_TABLE* st, const UINT8** rsdp) {
  for (UINTN i = 0; st->ConfigurationTable && i < st->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = st->ConfigurationTable[i];
    if (__builtin_memcmp(&entry.VendorGuid, &ACPI_20_GUID, sizeof(EFI_GUID)) != 0) continue;
    *rsdp = static_cast<const UINT8*>(entry.VendorTable);
    return *rsdp ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  return EFI_NOT_FOUND;
}

// The XSDT the root pointer leads to, as a view of its length. EFI_NOT_FOUND without a
// root pointer; EFI_COMPROMISED_DATA when the root pointer does not start "RSD PTR ", its
// table is not an XSDT or the XSDT is shorter than its header; EFI_CRC_ERROR when the
// XSDT's checksum fails.
inline EFI_STATUS root_table(const EFI_SYSTEM_TABLE* st, byte_view* xsdt) {
  const UINT8* rsdp = nullptr;
  EFI_STATUS status = root_pointer(st, &rsdp);
  if (EFI_ERROR(status)) return status;
  if (__builtin_memcmp(rsdp, "RSD PTR ", 8) != 0) return EFI_COMPROMISED_DATA;
  const UINT8* table = at(bytes::le64(rsdp + RSDP_XSDT_OFFSET));
  if (!table || !has_signature(table, "XSDT")) return EFI_COMPROMISED_DATA;
  // A root table too short for its own header has no entries to walk.
  if (table_length(table) < SDT_HEADER_SIZE) return EFI_COMPROMISED_DATA;
  if (!checksum_ok(table)) return EFI_CRC_ERROR;
  *xsdt = table_view(table);
  return EFI_SUCCESS;
}

// The first table with the signature among the XSDT's entries; the signature "XSDT" gives
// the XSDT itself. The errors of root_table, or EFI_NOT_FOUND.
inline EFI_STATUS find_table(const EFI_SYSTEM_TABLE* st, const char* signature,
                             const UINT8** table) {
  byte_view xsdt;
  EFI_STATUS status = root_table(st, &xsdt);
  if (EFI_ERROR(status)) return status;
  if (has_signature(reinterpret_cast<const UINT8*>(signature), "XSDT")) {
    *table = xsdt.data();
    return EFI_SUCCESS;
  }
  UINT64 address = 0;
  for (size_t offset = SDT_HEADER_SIZE; xsdt.le64(offset, &address); offset += 8) {
    const UINT8* entry = at(address);
    if (entry && has_signature(entry, signature)) {
      *table = entry;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The DSDT addresses of a fixed description table: the 32-bit field at offset 40 and the
// 64-bit one at offset 140; 0 when the field lies outside the table's length.
inline UINT64 facp_dsdt(const UINT8* facp) {
  UINT32 address = 0;
  return table_view(facp).le32(FACP_DSDT_OFFSET, &address) ? address : 0;
}
inline UINT64 facp_x_dsdt(const UINT8* facp) {
  UINT64 address = 0;
  return table_view(facp).le64(FACP_X_DSDT_OFFSET, &address) ? address : 0;
}

}  // namespace acpi
