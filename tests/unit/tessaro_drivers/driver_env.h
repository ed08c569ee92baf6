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
#include "unit/common/tessaro_env.h"

namespace driver_test {

using test_common::console_capture;
using test_common::fresh_system_table;
using test_common::header_crc_ok;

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

}  // namespace driver_test
