// The host command line: splitting the load options into words and applying the host
// firmware's keys.
#include "loader/cmdline.h"

#include "fastboot/transport/transport.h"
#include "libvantorel/log.h"
#include "libvantorel/security.h"
#include "libvantorel/text.h"
#include "libvantorel/vars.h"
#include "loader/boottime.h"

namespace {

// Turns the load options into a list of words and runs each word through a key table that decides
// whether it takes effect here, is kept for the kernel, or both. read_host_command_line drives the
// sequence: split_load_options, word_names_image for the first word, parse_host_words, then one
// FreePool. Keys are matched in a narrow copy cut to HOST_WORD_MAX characters. Words to be
// forwarded collect in the host-words store, which parse_host_words empties before it starts.
constexpr CHAR16 BLANK = 0x20;
constexpr UINT64 HOST_VALUE_MAX = 0xFFFFFFFF;
// Limits the HFW.boot= value to its low five bits, 0 to 31: "HFW.boot=25" is read as hex 0x25, and
// 0x25 & 0x1f gives target 5.
constexpr UINT32 BOOT_VALUE_MASK = 0x1f;

enum class key_action {
  reboot_reason,
  boot_target,
  boot,
  trusty_param,
  secure_boot,
  drop,
  device_security_info,
  firmware_boottime,
  idle_timeout,
};

// key includes the "=", so the value starts right behind it. forwarded says whether the word still
// goes to the kernel after its effect has been applied.
struct host_key {
  const char* key;
  key_action action;
  bool forwarded;
};

// In the order in which each word is tested.
const host_key HOST_KEYS[] = {
    {"HFW.reset=", key_action::reboot_reason, false},
    {"HFW.boot_target=", key_action::boot_target, false},
    {"HFW.boot=", key_action::boot, true},
    {"trusty.param_addr=", key_action::trusty_param, false},
    {"HFW.secureboot=", key_action::secure_boot, true},
    {"androidboot.bootloader=", key_action::drop, false},
    {"androidboot.serialno=", key_action::drop, false},
    {"dev_sec_info.param_addr=", key_action::device_security_info, false},
    {"ImageBootParamsAddr=", key_action::device_security_info, false},
    {"fw_boottime=", key_action::firmware_boottime, false},
    {"HFW.idle_timeout=", key_action::idle_timeout, false},
};

// The key that a word starts with, when the word is strictly longer than the key.
const host_key* match_key(const char* word, UINTN length) {
  // The first match wins. The "=" keeps "HFW.boot=" from matching "HFW.boot_target=x". A bare
  // "HFW.boot=" has 9 characters, no more than the key, so it matches nothing and is forwarded as
  // an ordinary word.
  for (const host_key& key : HOST_KEYS) {
    UINTN key_length = stra_len(key.key);
    if (length > key_length && stra_ncmp(word, key.key, key_length) == 0) return &key;
  }
  return nullptr;
}

UINT32 read_value(const char* text, unsigned base) {
  return static_cast<UINT32>(stra_to_uint(text, base, HOST_VALUE_MAX));
}

// forward adds the word to the host words, consume leaves it out, and stop ends the whole parse
// with the later words unread.
enum class word_result { forward, consume, stop };

// Applies a key's effect. original is the untruncated word, value the text after the key
// in the converted word.
word_result apply_key(const host_key& key, const CHAR16* original, const char* value,
                      boot_target* target) {
  UINTN key_length = stra_len(key.key);
  switch (key.action) {
    case key_action::reboot_reason:
      // Taken from the wide original because the converted word may have been cut. A matched key
      // is plain ASCII, so its length is the same offset in both texts.
      set_reboot_reason(original + key_length);
      break;
    case key_action::boot_target:
      // Only the exact text CRASHMODE acts; other values are consumed without effect. Stopping
      // here keeps a later HFW.boot= from replacing the target.
      if (stra_cmp(value, "CRASHMODE") == 0) {
        *target = CRASHMODE;
        return word_result::stop;
      }
      break;
    case key_action::boot:
      *target = static_cast<boot_target>(read_value(value, 16) & BOOT_VALUE_MASK);
      break;
    case key_action::trusty_param:
      log_printf(W("Parsed trusty param addr is 0x%x\n"), read_value(value, 16));
      break;
    case key_action::secure_boot: {
      // A failure is only logged: parsing goes on and the word is still forwarded.
      EFI_STATUS status = set_platform_secure_boot(static_cast<UINT8>(read_value(value, 10)));
      if (EFI_ERROR(status)) log_error(W("Failed to set secure boot: %r\n"), status);
      break;
    }
    // There is no effect to apply. The entry exists so that the host's own bootloader and serial
    // number words are consumed and stay off the kernel command line.
    case key_action::drop:
      break;
    case key_action::device_security_info: {
      UINT32 address = read_value(value, 16);
      log_printf(W("Parsed device security information addr is 0x%x\n"), address);
      import_device_security_info(address);
      break;
    }
    case key_action::firmware_boottime:
      set_firmware_boottime(static_cast<INT32>(read_value(value, 10)));
      break;
    case key_action::idle_timeout:
      tcp_set_idle_timeout(read_value(value, 10));
      break;
  }
  return key.forwarded ? word_result::forward : word_result::consume;
}

// A character folded to lower case (ASCII letters only).
CHAR16 folded(CHAR16 c) { return c >= 'A' && c <= 'Z' ? static_cast<CHAR16>(c + ('a' - 'A')) : c; }

bool is_path_separator(CHAR16 c) { return c == '\\' || c == '/' || c == ':'; }

// Whether the n characters at a and b are equal apart from the case of ASCII letters.
bool same_folded(const CHAR16* a, const CHAR16* b, UINTN n) {
  for (UINTN i = 0; i < n; i++)
    if (folded(a[i]) != folded(b[i])) return false;
  return true;
}

// Bounds the walk over a device path that has no end node.
constexpr UINTN MAX_FILE_PATH_NODES = 64;

}  // namespace

// Takes the last non-empty name among the file-path nodes and compares it with the part of the
// word after its last separator. For a node "\EFI\loader.efi", both "fs0:loader.efi" and "LOADER"
// match: the second has 6 characters, and 6 + 4 is the 10 of "loader.efi".
bool word_names_image(const CHAR16* word, EFI_DEVICE_PATH* file_path) {
  if (!word || !file_path) return false;
  // The name in the last file-path node, after its last separator.
  const CHAR16* name = nullptr;
  UINTN name_length = 0;
  EFI_DEVICE_PATH* node = file_path;
  for (UINTN i = 0; i < MAX_FILE_PATH_NODES && !IsDevicePathEndType(node); i++) {
    UINTN length = DevicePathNodeLength(node);
    // A length below the header size would make length - 4 wrap around, and a length of 0 would
    // keep the walk on the same node.
    if (length < sizeof(EFI_DEVICE_PATH)) return false;
    if (DevicePathType(node) == MEDIA_DEVICE_PATH && DevicePathSubType(node) == MEDIA_FILEPATH_DP) {
      const CHAR16* text = reinterpret_cast<const CHAR16*>(reinterpret_cast<UINT8*>(node) + 4);
      UINTN chars = (length - 4) / sizeof(CHAR16);
      // Stops at the NUL or at the end of the node, so a name without a terminator is not read
      // past its node.
      UINTN n = 0;
      while (n < chars && text[n]) n++;
      UINTN start = n;
      while (start > 0 && !is_path_separator(text[start - 1])) start--;
      // A node that ends in a separator has no name of its own and leaves the one found earlier in
      // place.
      if (start < n) {
        name = text + start;
        name_length = n - start;
      }
    }
    node = NextDevicePathNode(node);
  }
  if (!name) return false;
  UINTN word_length = StrLen(word);
  UINTN start = word_length;
  while (start > 0 && !is_path_separator(word[start - 1])) start--;
  const CHAR16* typed = word + start;
  UINTN typed_length = word_length - start;
  if (typed_length == name_length) return same_folded(typed, name, name_length);
  // A shell finds "name" as "name.efi".
  constexpr UINTN suffix_length = 4;
  return typed_length + suffix_length == name_length &&
         same_folded(name + typed_length, W(".efi"), suffix_length) &&
         same_folded(typed, name, typed_length);
}

// Works in two passes: the first counts the words to size one block, the second cuts up the copy.
// For " a  bc" that is 2 words, so 3 pointers and 7 characters, with the pointers set to offsets 1
// and 4 of the copy.
EFI_STATUS split_load_options(EFI_LOADED_IMAGE* image, UINTN* count, CHAR16*** words) {
  if (!image || !count || !words) return EFI_INVALID_PARAMETER;

  // Firmware gives the options with their size and need not terminate them: never read
  // past the size. The environment layer gives a terminated text without a size.
  const CHAR16* options = static_cast<const CHAR16*>(image->LoadOptions);
  UINTN length = 0;
  if (options && image->LoadOptionsSize == 0) {
    length = StrLen(options);
  } else if (options) {
    // The division drops an odd last byte: a size of 7 allows 3 characters.
    UINTN limit = image->LoadOptionsSize / sizeof(CHAR16);
    while (length < limit && options[length]) length++;
  }

  UINTN word_count = 0;
  for (UINTN i = 0; i < length; i++) {
    if (options[i] != BLANK && (i == 0 || options[i - 1] == BLANK)) word_count++;
  }

  UINT64 pointer_bytes = 0;
  UINT64 text_bytes = 0;
  UINT64 total = 0;
  // The extra pointer is for the closing null, the extra character for the terminator. The sums
  // are checked so that an overflow ends as an error and not as a block that is too small.
  if (!size_mul(word_count + 1, sizeof(CHAR16*), &pointer_bytes) ||
      !size_mul(length + 1, sizeof(CHAR16), &text_bytes) ||
      !size_add(pointer_bytes, text_bytes, &total))
    return EFI_OUT_OF_RESOURCES;
  auto* list = static_cast<CHAR16**>(AllocatePool(total));
  if (!list) return EFI_OUT_OF_RESOURCES;

  // The pointers come first because they need the stricter alignment; the text can follow them
  // directly.
  CHAR16* text = reinterpret_cast<CHAR16*>(list + word_count + 1);
  CopyMem(text, options, length * sizeof(CHAR16));
  text[length] = 0;
  UINTN n = 0;
  for (UINTN i = 0; i < length; i++) {
    // Blanks become terminators as the loop advances, so the character before a word start is
    // already 0 here, where the counting pass saw BLANK.
    if (text[i] == BLANK) {
      text[i] = 0;
    } else if (i == 0 || text[i - 1] == 0) {
      list[n++] = &text[i];
    }
  }
  list[n] = nullptr;
  *count = n;
  *words = list;
  return EFI_SUCCESS;
}

EFI_STATUS parse_host_words(CHAR16* const* words, UINTN count, boot_target* target) {
  if (!target) return EFI_INVALID_PARAMETER;
  *target = FASTBOOT;
  // Cleared before the word list is looked at, so a null or empty list also leaves no words from
  // an earlier parse.
  host_words_exit();
  if (!words) count = 0;

  char word[HOST_WORD_MAX + 2];
  SetMem(word, sizeof(word), 0);

  for (UINTN i = 0; i < count && words[i]; i++) {
    const CHAR16* original = words[i];
    log_printf(W(" hfw cmd %02d: %s\n"), static_cast<INT32>(i), original);
    UINTN length = StrLen(original);
    // A longer word is cut, not rejected: of 300 characters the first 254 are matched and
    // forwarded.
    if (length > HOST_WORD_MAX) length = HOST_WORD_MAX;
    log_printf(W(" hfw cmd %02d length: %d\n"), static_cast<INT32>(i), static_cast<INT32>(length));

    // A failure here does not undo earlier words: their effects and forwarded copies remain, and
    // only the target goes back to FASTBOOT.
    EFI_STATUS status = str_to_stra(word, original, length + 1);
    if (EFI_ERROR(status)) {
      log_error(W("Non-ascii characters in command line: %r\n"), status);
      *target = FASTBOOT;
      return status;
    }
    // In a cut word the character at this position belongs to the text and is not its NUL, so the
    // end is set explicitly.
    word[length] = 0;

    // A word that no longer fits is skipped, key and all.
    if (host_words_length() + length + 1 > HFW_CMDLINE_MAX) continue;

    const host_key* key = match_key(word, length);
    word_result result = word_result::forward;
    if (key) result = apply_key(*key, original, word + stra_len(key->key), target);
    if (result == word_result::stop) break;
    if (result == word_result::consume) continue;

    add_host_word(word, length);
  }

  log_printf(W("boot target: %d\n"), static_cast<INT32>(*target));
  return EFI_SUCCESS;
}

void read_host_command_line(EFI_LOADED_IMAGE* image, boot_target* target) {
  *target = FASTBOOT;
  UINTN count = 0;
  CHAR16** words = nullptr;
  if (EFI_ERROR(split_load_options(image, &count, &words))) return;
  // A shell passes its whole command line, the command (the image's path) first; that
  // word is no host word.
  UINTN first = count > 0 && word_names_image(words[0], image->FilePath) ? 1 : 0;
  // The status can be ignored because a failed parse has already set the target to FASTBOOT. Only
  // the pointer passed on skips the image name; FreePool needs the start of the block.
  parse_host_words(words + first, count - first, target);
  FreePool(words);
}
