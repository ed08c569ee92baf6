// The variable snapshot of variables.h.
#include "unit/common/variables.h"

// Walks the firmware's variable list once and returns a map that tests can compare before and
// after an operation. The key is the raw name bytes followed by the GUID's, and the value is the
// attributes in decimal, a space and the data.
std::map<std::string, std::string> variables_but_the_log() {
  std::map<std::string, std::string> out;
  CHAR16 name[128] = {0};
  EFI_GUID guid = {};
  for (;;) {
    UINTN size = sizeof(name);
    EFI_STATUS status = RT->GetNextVariableName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) return out;
    EXPECT_EQ(status, EFI_SUCCESS);
    if (EFI_ERROR(status)) return out;
    if (StrCmp(name, W("VantorelLogs")) == 0) continue;
    char data[4096];
    UINTN data_size = sizeof(data);
    UINT32 attributes = 0;
    EXPECT_EQ(RT->GetVariable(name, &guid, &attributes, &data_size, data), EFI_SUCCESS);
    std::string key(reinterpret_cast<char*>(name), StrLen(name) * sizeof(CHAR16));
    key += std::string(reinterpret_cast<char*>(&guid), sizeof(guid));
    out[key] = std::to_string(attributes) + " " + std::string(data, data_size);
  }
}
