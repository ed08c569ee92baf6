// The fixture of the base-library tests: a fresh UEFI double and fresh loader state.
#pragma once

#include <gtest/gtest.h>

#include "libvantorel/log.h"
#include "libvantorel/vars.h"
#include "uefi_double.h"

constexpr UINT32 BS_ATTR = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 NV_ATTR = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 RT_ATTR = EFI_VARIABLE_RUNTIME_ACCESS;

// gnu-efi's formatting writes every "\n" as "\r\n"; expectations are written with "\n".
inline std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class base_test : public ::testing::Test {
 protected:
  void SetUp() override {
    d.install();
    log_exit();
    vars_exit();
  }
  void TearDown() override {
    log_exit();
    vars_exit();
  }

  // The saved log as text; absent gives nullopt-like "<absent>".
  std::string saved_log() {
    test::variable* v = d.find(u"VantorelLogs", loader_guid);
    return v ? test::ascii(v->data) : std::string("<absent>");
  }

  test::uefi_double d;
};
