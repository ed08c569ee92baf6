// Shared set-up for the driver tests: a fresh system table with the layer's own service
// tables, host parameters from a word list, the machine's CMOS and console capture.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/bus.h"
#include "machine/runtime/boot_end.h"
#include "tessaro/core.h"
#include "tessaro/tessaro.h"

namespace driver_test {

// Words kept alive for host_params_store (the layer keeps them by reference).
class host_words {
 public:
  explicit host_words(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string& w : words_) pointers_.push_back(w.data());
    tessaro::host_params_forget();
    EXPECT_EQ(tessaro::host_params_store(static_cast<int>(pointers_.size()), pointers_.data()),
              EFI_SUCCESS);
  }
  ~host_words() { tessaro::host_params_forget(); }
  host_words(const host_words&) = delete;
  host_words& operator=(const host_words&) = delete;

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// A system table whose boot and runtime services are the layer's defaults.
inline EFI_SYSTEM_TABLE* fresh_system_table() {
  tessaro::system_table_reset();
  EFI_SYSTEM_TABLE* st = tessaro::system_table();
  EXPECT_EQ(tessaro::boot_services_init(st), EFI_SUCCESS);
  EXPECT_EQ(tessaro::runtime_services_init(st), EFI_SUCCESS);
  return st;
}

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

// Header CRC of a table as UEFI defines it (CRC field taken as zero).
inline bool header_crc_ok(EFI_TABLE_HEADER* header, size_t size) {
  UINT32 saved = header->CRC32;
  header->CRC32 = 0;
  UINT32 computed = tessaro::crc32_compute(header, size);
  header->CRC32 = saved;
  return computed == saved;
}

}  // namespace driver_test
