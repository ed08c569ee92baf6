// The system table and header check of tessaro_env.h.
#include "unit/common/tessaro_env.h"

namespace test_common {

// A system table whose boot and runtime services are the layer's defaults.
EFI_SYSTEM_TABLE* fresh_system_table() {
  tessaro::system_table_reset();
  EFI_SYSTEM_TABLE* st = tessaro::system_table();
  EXPECT_EQ(tessaro::boot_services_init(st), EFI_SUCCESS);
  EXPECT_EQ(tessaro::runtime_services_init(st), EFI_SUCCESS);
  return st;
}

// Header CRC of a table as UEFI defines it (CRC field taken as zero) over size bytes.
bool header_crc_ok(EFI_TABLE_HEADER* header, size_t size) {
  UINT32 saved = header->CRC32;
  header->CRC32 = 0;
  UINT32 computed = tessaro::crc32_compute(header, size);
  header->CRC32 = saved;
  return computed == saved;
}

}  // namespace test_common
