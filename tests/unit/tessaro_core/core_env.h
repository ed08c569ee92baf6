// Shared set-up for the layer-core tests: a started layer (core modules, loaded image,
// host parameters) with the loader's gnu-efi globals pointing at it, console capture,
// and small helpers for GUIDs and CHAR16 text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libvantorel/log.h"
#include "machine/runtime/boot_end.h"
#include "tessaro/core.h"
#include "tessaro/tessaro.h"
#include "unit/common/tessaro_env.h"

namespace core_test {

using test_common::console_capture;
using test_common::header_crc_ok;

inline std::u16string u16(const CHAR16* text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}
inline CHAR16* c16(std::u16string& text) { return reinterpret_cast<CHAR16*>(text.data()); }

inline EFI_GUID test_guid(UINT8 tag) {
  return EFI_GUID{0x12345678u + tag, 0x9abc, 0xdef0, {tag, 1, 2, 3, 4, 5, 6, 7}};
}

// A test with the layer started from a word list and stopped afterwards.
class layer_test : public testing::Test {
 protected:
  explicit layer_test(std::vector<std::string> words = {"HFW.bdev=VIRTUAL", "quiet"})
      : words_(std::move(words)) {}

  void SetUp() override {
    for (std::string& w : words_) pointers_.push_back(w.data());
    ASSERT_EQ(tessaro::tessaro_layer_init(static_cast<int>(pointers_.size()), pointers_.data(),
                                          &st_, &image_),
              EFI_SUCCESS);
    bs_ = st_->BootServices;
    rt_ = st_->RuntimeServices;
    // The loader's view of UEFI, as efi_main sets it up.
    InitializeLib(image_, st_);
    log_exit();
  }

  void TearDown() override { EXPECT_EQ(tessaro::tessaro_layer_exit(image_), EFI_SUCCESS); }

  std::vector<std::string> words_;
  std::vector<char*> pointers_;
  EFI_SYSTEM_TABLE* st_ = nullptr;
  EFI_HANDLE image_ = nullptr;
  EFI_BOOT_SERVICES* bs_ = nullptr;
  EFI_RUNTIME_SERVICES* rt_ = nullptr;
};

}  // namespace core_test
