// libFuzzer target: arbitrary bytes as the loader's load options (the host firmware's
// command line, CHAR16): split into words at blanks and parsed for the host keys
// ("HFW.boot=", "HFW.reset=", "HFW.boot_target=", the parameter addresses ...), with the
// settings they reach replaced by stand-ins that read what they are given.
//
// The first input byte: bit 0 the options come with their size and need not end in a
// NUL (as from firmware); otherwise they are a terminated text without a size (as from
// the environment layer). The rest are the UTF-16 characters.
//
// Checked: the words are non-empty and blank-free and the list ends with null; the
// forwarded text stays within its buffer, is ASCII, and separates words by one blank;
// the target is FASTBOOT, CRASHMODE or a masked HFW.boot value.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libvantorel/boottime.h"
#include "libvantorel/security.h"
#include "libvantorel/vars.h"
#include "loader/cmdline.h"
#include "standins.h"

void set_firmware_boottime(INT32) {}

namespace {
volatile UINT32 touched;
}

EFI_STATUS set_reboot_reason(const CHAR16* text) {
  if (!text) return EFI_INVALID_PARAMETER;
  UINT32 sum = 0;
  for (const CHAR16* c = text; *c; c++) sum += *c;
  touched = sum;
  return EFI_SUCCESS;
}
EFI_STATUS set_platform_secure_boot(UINT8 value) {
  touched = value;
  return value > 1 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
EFI_STATUS import_device_security_info(UINTN address) {
  // The block itself is the host firmware's; only the address comes from the words.
  touched = static_cast<UINT32>(address);
  return EFI_NOT_FOUND;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_standins_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool sized = data[0] & 1;
  size_t chars = (size - 1) / sizeof(CHAR16);
  // Exact-size copies, so that any read past the options is caught.
  std::vector<CHAR16> options(chars + (sized ? 0 : 1), 0);
  if (chars) memcpy(options.data(), data + 1, chars * sizeof(CHAR16));
  if (!sized) options[chars] = 0;
  EFI_LOADED_IMAGE image{};
  image.LoadOptions = options.empty() ? nullptr : options.data();
  image.LoadOptionsSize = sized ? UINT32(chars * sizeof(CHAR16)) : 0;

  UINTN count = 0;
  CHAR16** words = nullptr;
  if (EFI_ERROR(split_load_options(&image, &count, &words))) return 0;
  for (UINTN i = 0; i < count; i++) {
    if (!words[i] || !words[i][0]) std::abort();
    for (const CHAR16* c = words[i]; *c; c++)
      if (*c == ' ') std::abort();
  }
  if (words[count]) std::abort();

  boot_target target = TARGET_NONE;
  parse_host_words(words, count, &target);
  FreePool(words);

  const char* forwarded = host_words();
  size_t length = strnlen(forwarded, HFW_CMDLINE_SIZE);
  if (length > HFW_CMDLINE_MAX) std::abort();
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(forwarded[i]);
    if (c > 0x7F) std::abort();
    if (c == ' ' && (i == 0 || i + 1 == length || forwarded[i + 1] == ' ')) std::abort();
  }
  if (target != FASTBOOT && target != CRASHMODE && (target < 0 || target > 0x1f)) std::abort();

  // The whole path, as efi_main takes it.
  read_host_command_line(&image, &target);
  return 0;
}
