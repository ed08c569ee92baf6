// Test helpers shared by the programs that bring up the layer on the machine: console
// capture, a fresh system table with the layer's own service tables, and the header CRC
// check of a UEFI table. Header-only: every folder under tests/unit/ is its own program,
// so this folder holds no .cpp of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "machine/runtime/boot_end.h"
#include "tessaro/core.h"
#include "tessaro/tessaro.h"

namespace test_common {

// Captures what the layer prints on the runtime console.
class console_capture {
 public:
  console_capture() { testing::internal::CaptureStdout(); }
  std::string text() {
    if (!done_) {
      machine::console_flush();
      text_ = testing::internal::GetCapturedStdout();
      done_ = true;
    }
    return text_;
  }
  ~console_capture() { text(); }

 private:
  bool done_ = false;
  std::string text_;
};

// A system table whose boot and runtime services are the layer's defaults.
inline EFI_SYSTEM_TABLE* fresh_system_table() {
  tessaro::system_table_reset();
  EFI_SYSTEM_TABLE* st = tessaro::system_table();
  EXPECT_EQ(tessaro::boot_services_init(st), EFI_SUCCESS);
  EXPECT_EQ(tessaro::runtime_services_init(st), EFI_SUCCESS);
  return st;
}

// Header CRC of a table as UEFI defines it (CRC field taken as zero) over size bytes.
inline bool header_crc_ok(EFI_TABLE_HEADER* header, size_t size) {
  UINT32 saved = header->CRC32;
  header->CRC32 = 0;
  UINT32 computed = tessaro::crc32_compute(header, size);
  header->CRC32 = saved;
  return computed == saved;
}

}  // namespace test_common
