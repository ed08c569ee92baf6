/*
 * Builds a linked set of ACPI tables in one block of guest memory and adds or removes their root
 * in the EFI configuration table. acpi_root_pointer calls build once, so repeated installs publish
 * the same addresses. Each table is sealed only after its pointers are written, because its
 * checksum covers them. Adding and removing both prepare a new entry array and pass it to
 * replace_entries, which frees the old one and renews the system table's CRC.
 */
#include "machine/platform/acpi.h"

#include <cstdio>
#include <cstring>

#include "efi/acpi.h"
#include "runtime/runtime.h"

namespace machine {
namespace {

// Where each piece lies in the one block of guest memory.
constexpr size_t TABLE_BLOCK_SIZE = 4096;
// The pieces must not overlap: the FACP, for example, runs from 128 to 128 + 268 = 396, below the
// DSDT at 512, and the BERT ends at 688, below the region at 1024. A table that grows has to stay
// under the next offset.
constexpr size_t RSDP = 0;
constexpr size_t XSDT = 64;
constexpr size_t FACP = 128;
constexpr size_t DSDT = 512;
constexpr size_t BERT = 640;
constexpr size_t REGION = 1024;

constexpr uint32_t FACP_LENGTH = 268;  // revision 5
constexpr uint32_t BERT_LENGTH = 48;
// Room for two 8-byte entries, the FACP and the BERT. Listing another table means raising this
// count as well as writing its address in build.
constexpr uint32_t XSDT_LENGTH = acpi::SDT_HEADER_SIZE + 2 * 8;
// AML: Name (VTRL, One)
constexpr uint8_t DSDT_BODY[] = {0x08, 'V', 'T', 'R', 'L', 0x01};
constexpr uint32_t DSDT_LENGTH = acpi::SDT_HEADER_SIZE + sizeof(DSDT_BODY);

constexpr uint32_t STATUS_BLOCK_SIZE = 20;
constexpr uint32_t ERROR_ENTRY_SIZE = 72;  // generic error data entry, revision 0x0300
// The text has 44 characters and the rest is zero padding. The sizes add up to 20 + 72 + 48 = 140,
// which the assertion below ties to the published region length.
constexpr char ERROR_TEXT[48] = "vantorel-vm: boot error of the previous boot";
static_assert(STATUS_BLOCK_SIZE + ERROR_ENTRY_SIZE + sizeof(ERROR_TEXT) ==
              BOOT_ERROR_REGION_LENGTH);

// The section type of the error entry: this machine's own.
constexpr uint8_t SECTION_TYPE[16] = {0x3d, 0x8c, 0x51, 0x7a, 0x0e, 0x42, 0x4b, 0x11,
                                      0x9a, 0x55, 0x56, 0x54, 0x52, 0x4c, 0x00, 0x01};

// memcpy lets these write to unaligned fields: the XSDT's first entry lies at 64 + 36 = 100, which
// is not a multiple of 8. Values are stored in host byte order, which on x86 is the little-endian
// order ACPI requires.
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof(v)); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof(v)); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof(v)); }

// Returns the byte that brings the sum to 0 modulo 256: bytes adding up to 0xF0 give 0x10.
uint8_t checksum(const uint8_t* p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  return static_cast<uint8_t>(-sum);
}

// Fills every header field except the checksum at byte 9, which seal sets once the body is
// complete. The identity strings are fixed-width, padded with spaces and not terminated.
void header(uint8_t* t, const char* signature, uint32_t length, uint8_t revision) {
  std::memcpy(t, signature, 4);
  put32(t + 4, length);
  t[8] = revision;
  std::memcpy(t + 10, "ZEPRA ", 6);
  std::memcpy(t + 16, "EDK2    ", 8);
  put32(t + 24, 1);  // OEM revision
  std::memcpy(t + 28, "VTRL", 4);
  put32(t + 32, 1);  // creator revision
}

void seal(uint8_t* t) {
  uint32_t length;
  std::memcpy(&length, t + 4, sizeof(length));
  // The old checksum must not enter the new sum; with it cleared, sealing a table again gives a
  // correct result too.
  t[9] = 0;
  t[9] = checksum(t, length);
}

uint64_t address(const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); }

// The layer offers no InstallConfigurationTable, so the machine, which plays the platform
// below it, edits the configuration table as firmware does: a pool array one entry longer
// or shorter takes the old one's place, the count follows and the system table's header
// CRC is computed again.
void update_header_crc(EFI_SYSTEM_TABLE* st) {
  // The CRC is defined over the table with its own field set to zero.
  st->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  st->BootServices->CalculateCrc32(st, sizeof(EFI_SYSTEM_TABLE), &crc);
  st->Hdr.CRC32 = crc;
}

// Takes ownership of entries and frees the old array, so callers must have copied what they need
// from it.
void replace_entries(EFI_SYSTEM_TABLE* st, EFI_CONFIGURATION_TABLE* entries, UINTN count) {
  if (st->ConfigurationTable) st->BootServices->FreePool(st->ConfigurationTable);
  st->ConfigurationTable = entries;
  st->NumberOfTableEntries = count;
  update_header_crc(st);
}

// A zero count has to go with a null pointer and a nonzero count with a real one; otherwise the
// copies below could read from null.
bool entries_consistent(const EFI_SYSTEM_TABLE* st) {
  return (st->NumberOfTableEntries == 0) == (st->ConfigurationTable == nullptr);
}

EFI_STATUS config_entry_add(EFI_SYSTEM_TABLE* st, const EFI_GUID& guid, void* table) {
  if (!entries_consistent(st)) return EFI_INVALID_PARAMETER;
  UINTN count = st->NumberOfTableEntries;
  void* memory = nullptr;
  // Runtime services data stays intact after ExitBootServices, so the kernel can still read the
  // array. If the allocation fails, the old table remains in use.
  EFI_STATUS status = st->BootServices->AllocatePool(
      EfiRuntimeServicesData, (count + 1) * sizeof(EFI_CONFIGURATION_TABLE), &memory);
  if (EFI_ERROR(status)) return status;
  auto* entries = static_cast<EFI_CONFIGURATION_TABLE*>(memory);
  if (count) std::memcpy(entries, st->ConfigurationTable, count * sizeof(*entries));
  entries[count].VendorGuid = guid;
  entries[count].VendorTable = table;
  replace_entries(st, entries, count + 1);
  return EFI_SUCCESS;
}

void config_entry_remove(EFI_SYSTEM_TABLE* st, const EFI_GUID& guid) {
  if (!entries_consistent(st)) return;
  UINTN count = st->NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* old = st->ConfigurationTable;
  UINTN index = 0;
  while (index < count && std::memcmp(&old[index].VendorGuid, &guid, sizeof(guid)) != 0) ++index;
  if (index == count) return;
  // Stays null when the only entry is removed, which gives the null pointer and zero count that
  // entries_consistent expects.
  EFI_CONFIGURATION_TABLE* entries = nullptr;
  if (count > 1) {
    void* memory = nullptr;
    if (EFI_ERROR(st->BootServices->AllocatePool(
            EfiRuntimeServicesData, (count - 1) * sizeof(EFI_CONFIGURATION_TABLE), &memory))) {
      return;
    }
    entries = static_cast<EFI_CONFIGURATION_TABLE*>(memory);
    std::memcpy(entries, old, index * sizeof(*entries));
    // Closes the gap: with 4 entries and index 1, one entry is copied before it and 4 - 1 - 1 = 2
    // after it.
    std::memcpy(entries + index, old + index + 1, (count - index - 1) * sizeof(*entries));
  }
  replace_entries(st, entries, count - 1);
}

uint8_t* build() {
  auto* block = static_cast<uint8_t*>(rt::memalign(TABLE_BLOCK_SIZE, TABLE_BLOCK_SIZE));
  if (block == nullptr) return nullptr;
  // The FACP also holds the DSDT's address in a 32-bit field, which would be cut short for a block
  // above 4 GiB.
  if (address(block) + TABLE_BLOCK_SIZE > (uint64_t(1) << 32)) {
    rt::free(block);
    return nullptr;
  }
  std::memset(block, 0, TABLE_BLOCK_SIZE);
  uint8_t* rsdp = block + RSDP;
  uint8_t* xsdt = block + XSDT;
  uint8_t* facp = block + FACP;
  uint8_t* dsdt = block + DSDT;
  uint8_t* bert = block + BERT;
  uint8_t* region = block + REGION;

  // Boot error region: generic error status block, then one generic error data entry.
  put32(region + 0, 0x1 | (1u << 4));  // uncorrectable error valid, one entry
  put32(region + 4, 0);                // raw data offset: none
  put32(region + 8, 0);                // raw data length
  // Counts what follows the status block: 72 + 48 = 120 bytes. The entry's own length field below
  // counts only the 48 bytes of text.
  put32(region + 12, ERROR_ENTRY_SIZE + sizeof(ERROR_TEXT));
  put32(region + 16, 1);  // fatal
  uint8_t* entry = region + STATUS_BLOCK_SIZE;
  std::memcpy(entry, SECTION_TYPE, sizeof(SECTION_TYPE));
  put32(entry + 16, 1);  // fatal
  put16(entry + 20, 0x0300);
  entry[22] = 0x2;  // FRU text valid
  entry[23] = 0;
  put32(entry + 24, sizeof(ERROR_TEXT));
  std::memcpy(entry + 44, "vantorel-vm", 11);  // FRU text (20 bytes at 44)
  std::memcpy(entry + ERROR_ENTRY_SIZE, ERROR_TEXT, sizeof(ERROR_TEXT));

  header(bert, "BERT", BERT_LENGTH, 1);
  put32(bert + 36, BOOT_ERROR_REGION_LENGTH);
  put64(bert + 40, address(region));
  seal(bert);

  header(dsdt, "DSDT", DSDT_LENGTH, 2);
  std::memcpy(dsdt + acpi::SDT_HEADER_SIZE, DSDT_BODY, sizeof(DSDT_BODY));
  seal(dsdt);

  header(facp, "FACP", FACP_LENGTH, 5);
  put32(facp + 40, static_cast<uint32_t>(address(dsdt)));
  put64(facp + 140, address(dsdt));
  seal(facp);

  header(xsdt, "XSDT", XSDT_LENGTH, 1);
  put64(xsdt + acpi::SDT_HEADER_SIZE, address(facp));
  put64(xsdt + acpi::SDT_HEADER_SIZE + 8, address(bert));
  seal(xsdt);

  std::memcpy(rsdp, "RSD PTR ", 8);
  std::memcpy(rsdp + 9, "ZEPRA ", 6);
  rsdp[15] = 2;
  put32(rsdp + 16, 0);  // no RSDT
  put32(rsdp + 20, 36);
  put64(rsdp + 24, address(xsdt));
  // The first checksum covers the 20 bytes of the ACPI 1.0 structure, the second all 36, including
  // the first. Swapping the two lines would make the second one wrong.
  rsdp[8] = checksum(rsdp, 20);
  rsdp[32] = checksum(rsdp, 36);
  return rsdp;
}

}  // namespace

const uint8_t* acpi_root_pointer() {
  // A null result is kept as well, so a failed build is not tried again.
  static uint8_t* root = build();
  return root;
}

void acpi_install(EFI_SYSTEM_TABLE* system_table) {
  const uint8_t* root = acpi_root_pointer();
  if (root == nullptr) {
    std::fprintf(stderr, "vantorel-vm: acpi: no guest memory below 4 GiB for the tables\n");
    return;
  }
  EFI_STATUS status =
      config_entry_add(system_table, acpi::ACPI_20_GUID, const_cast<uint8_t*>(root));
  if (EFI_ERROR(status)) {
    std::fprintf(stderr, "vantorel-vm: acpi: cannot add the configuration table entry (0x%llx)\n",
                 static_cast<unsigned long long>(status));
  }
}

// Only the entry goes away; the tables stay in memory for the next install.
void acpi_uninstall(EFI_SYSTEM_TABLE* system_table) {
  config_entry_remove(system_table, acpi::ACPI_20_GUID);
}

}  // namespace machine
