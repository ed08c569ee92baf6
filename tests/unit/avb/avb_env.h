// Shared set-up for the verification-format tests: the layer (for pool memory and the
// log), our fixture tool run at test time, byte patching and the whole log.
#pragma once

#include "unit/storage/storage_env.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace avb_test {

using bytes = std::vector<uint8_t>;

inline std::string key_path(const std::string& name) {
  return std::string(VANTOREL_SOURCE_DIR) + "/tests/fixtures/keys/" + name;
}

inline bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void put_be(bytes& b, size_t offset, uint64_t value, int width) {
  for (int i = 0; i < width; i++)
    b[offset + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

inline uint64_t get_be(const bytes& b, size_t offset, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | b[offset + i];
  return v;
}

class avb_env : public storage_test::env_test {
 protected:
  // Runs the tool with args (a shell word list); the test fails when it does.
  void tool(const std::string& args) {
    std::string command = std::string(VBMETA_TOOL_PATH) + " " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // make-vbmeta into a file of the test folder; its bytes.
  bytes vbmeta(const std::string& args) {
    std::string out = file("vbmeta.img");
    tool("make-vbmeta --output " + out + " " + args);
    return read_file(out);
  }
  // Everything logged since the test began, "\r\n" read as "\n".
  std::string log_text() {
    EFI_STATUS status = log_flush_to_var(TRUE);
    if (EFI_ERROR(status)) return "<log not saved>";
    std::string text;
    for (char c : saved_log())
      if (c != '\r') text.push_back(c);
    return text;
  }
  bool logged(const std::string& message) { return log_text().find(message) != std::string::npos; }
};

}  // namespace avb_test
