// Test helpers shared by the programs that bring up the layer on the machine: console
// capture, a fresh system table with the layer's own service tables, and the header CRC
// check of a UEFI table. Part of the test-support library (tessaro_env.cpp).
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
EFI_SYSTEM_TABLE* fresh_system_table();

// Header CRC of a table as UEFI defines it (CRC field taken as zero) over size bytes.
bool header_crc_ok(EFI_TABLE_HEADER* header, size_t size);

}  // namespace test_common
