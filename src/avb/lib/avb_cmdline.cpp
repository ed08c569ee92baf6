// The kernel command line of a verified slot (see avb_cmdline.h).
#include "avb/lib/avb_cmdline.h"

#include <utility>

#include "avb/lib/avb_rsa.h"
#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/avb_util.h"

namespace {

// Builds the command line in two stages. cmdline_append_options extends slot_data->cmdline option
// by option, replacing the heap string each time, and one of those options itself contains the
// vbmeta GUID placeholder. cmdline_substitute then produces a separate string with the GUIDs
// filled in, so it has to run on the result of the first stage or that placeholder stays. The
// vbmeta images must be in slot_data beforehand, since their digest and total size are among the
// options.
constexpr const char VERITY_MODE_TOKEN[] = "$(ANDROID_VERITY_MODE)";
// A unique GUID in text form: 36 characters and a NUL.
constexpr size_t GUID_TEXT_SIZE = 37;

// value in decimal into text (room for 20 digits and a NUL).
void decimal(uint64_t value, char text[21]) {
  // Digits come out lowest first and are reversed below: 4096 is collected as 6, 9, 0, 4. The do
  // loop runs at least once, so 0 gives "0".
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; i++) text[i] = digits[n - 1 - i];
  text[n] = 0;
}

// Feeds size bytes to the digest in pieces that fit its 32-bit length.
void digest_update(bool sha512, AvbSHA256Ctx* c256, AvbSHA512Ctx* c512, const uint8_t* data,
                   size_t size) {
  // A piece of 1 GiB fits uint32_t; 2.5 GiB is fed as 1, 1 and 0.5 GiB, and a size of 0 makes no
  // call.
  constexpr size_t piece = 1u << 30;
  while (size > 0) {
    uint32_t n = static_cast<uint32_t>(size < piece ? size : piece);
    if (sha512)
      avb_sha512_update(c512, data, n);
    else
      avb_sha256_update(c256, data, n);
    data += n;
    size -= n;
  }
}

}  // namespace

bool cmdline_append_option(AvbSlotData* slot_data, const char* key, const char* value) {
  if (!slot_data || !key || !value) return false;
  char* old = slot_data->cmdline;
  char* joined = (old && old[0]) ? join_texts(old, " ", key, "=", value, nullptr)
                                 : join_texts(key, "=", value, nullptr);
  if (!joined) return false;
  // Freed only now because the join reads it, and a failed join must leave it in place. An empty
  // old string is freed here too.
  avb_free(old);
  slot_data->cmdline = joined;
  return true;
}

// A failure part-way does not undo earlier appends: slot_data->cmdline stays a valid string
// holding the options added so far.
AvbSlotVerifyResult cmdline_append_options(AvbOps* ops, AvbSlotData* slot_data,
                                           const AvbVBMetaHeader* toplevel_header,
                                           uint32_t toplevel_algorithm_type,
                                           AvbVerityErrorMode verity_error_mode) {
  if (!ops || !slot_data || !toplevel_header) return AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_ARGUMENT;
  if (!cmdline_append_option(slot_data, "androidboot.vbmeta.device",
                             "PARTUUID=$(ANDROID_VBMETA_PARTUUID)"))
    return AVB_SLOT_VERIFY_RESULT_ERROR_OOM;
  // The library's own version, major.minor.
  static_assert(AVB_VERSION_MAJOR == 1 && AVB_VERSION_MINOR == 1, "version text below");
  if (!cmdline_append_option(slot_data, "androidboot.vbmeta.avb_version", "1.1"))
    return AVB_SLOT_VERIFY_RESULT_ERROR_OOM;

  bool unlocked = false;
  // A missing callback is treated like a failed read. The device state is never assumed, so no
  // state option is appended in either case.
  AvbIOResult io = ops->read_is_unlocked ? ops->read_is_unlocked(ops, &unlocked) : IO_ERROR_IO;
  if (io == IO_ERROR_OOM) return AVB_SLOT_VERIFY_RESULT_ERROR_OOM;
  if (io != IO_OK) {
    avb_error("Error getting device state.\n");
    return AVB_SLOT_VERIFY_RESULT_ERROR_IO;
  }
  if (!cmdline_append_option(slot_data, "androidboot.vbmeta.device_state",
                             unlocked ? "unlocked" : "locked"))
    return AVB_SLOT_VERIFY_RESULT_ERROR_OOM;

  // One digest over every verified image in the order verified, each with its image size
  // (not the larger buffer it was read into). Types 0 to 3 use SHA-256, 4 to 6 SHA-512.
  bool sha512 =
      toplevel_algorithm_type >= SHA512_RSA2048 && toplevel_algorithm_type <= SHA512_RSA8192;
  // Only the context selected by sha512 is initialised, so the update and final steps must make
  // the same choice.
  AvbSHA256Ctx c256;
  AvbSHA512Ctx c512;
  if (sha512)
    avb_sha512_init(&c512);
  else
    avb_sha256_init(&c256);
  uint64_t total = 0;
  for (size_t i = 0; i < slot_data->num_vbmeta_images; i++) {
    const AvbVBMetaImageEntry& e = slot_data->vbmeta_images[i];
    // Takes the smaller size so that hashing cannot run past the buffer. An image of 4,096 bytes
    // in a 65,536-byte buffer contributes 4,096 to both digest and total.
    size_t size = e.vbmeta_size <= e.vbmeta_data_size ? e.vbmeta_size : e.vbmeta_data_size;
    digest_update(sha512, &c256, &c512, e.vbmeta_data, size);
    total += size;
  }
  const uint8_t* digest = sha512 ? avb_sha512_final(&c512) : avb_sha256_final(&c256);
  size_t digest_size = sha512 ? AVB_SHA512_DIGEST_SIZE : AVB_SHA256_DIGEST_SIZE;
  if (!cmdline_append_option(slot_data, "androidboot.vbmeta.hash_alg",
                             sha512 ? "sha512" : "sha256"))
    return AVB_SLOT_VERIFY_RESULT_ERROR_OOM;
  char size_text[21];
  decimal(total, size_text);
  if (!cmdline_append_option(slot_data, "androidboot.vbmeta.size", size_text))
    return AVB_SLOT_VERIFY_RESULT_ERROR_OOM;
  avb_ptr<char> hex(bin_to_hex(digest, digest_size));
  if (!hex || !cmdline_append_option(slot_data, "androidboot.vbmeta.digest", hex.get()))
    return AVB_SLOT_VERIFY_RESULT_ERROR_OOM;

  // Leaves before the token replacement, so a "$(ANDROID_VERITY_MODE)" in the command line remains
  // there, and no invalidate option is added.
  if (toplevel_header->flags & FLAG_HASHTREE_DISABLED) {
    if (!cmdline_append_option(slot_data, "androidboot.veritymode", "disabled"))
      return AVB_SLOT_VERIFY_RESULT_ERROR_OOM;
    return AVB_SLOT_VERIFY_RESULT_OK;
  }

  // Two words per mode: dm_word goes into the dm-verity arguments in place of the token, mode_word
  // becomes the value of androidboot.veritymode.
  const char* dm_word = "restart_on_corruption";
  const char* mode_word = "enforcing";
  switch (verity_error_mode) {
    case VERITY_EIO:
      // dm-verity already fails the read on corruption when given no other instruction, so this
      // mode needs no corruption option; the word only fills the token's place.
      dm_word = "ignore_zero_blocks";
      mode_word = "eio";
      break;
    case VERITY_LOGGING:
      dm_word = "ignore_corruption";
      mode_word = "logging";
      break;
    default:  // VERITY_RESTART_AND_INVALIDATE, VERITY_RESTART and any value above 3
      break;
  }
  // Shares both words with VERITY_RESTART; this extra option is what tells the two modes apart.
  if (verity_error_mode == VERITY_RESTART_AND_INVALIDATE &&
      !cmdline_append_option(slot_data, "androidboot.vbmeta.invalidate_on_error", "yes"))
    return AVB_SLOT_VERIFY_RESULT_ERROR_OOM;
  // The old string is the input here, so it is freed only once the new one exists; on failure
  // slot_data keeps it.
  char* replaced = replace_token(slot_data->cmdline, VERITY_MODE_TOKEN, dm_word);
  if (!replaced) return AVB_SLOT_VERIFY_RESULT_ERROR_OOM;
  avb_free(slot_data->cmdline);
  slot_data->cmdline = replaced;
  if (!cmdline_append_option(slot_data, "androidboot.veritymode", mode_word))
    return AVB_SLOT_VERIFY_RESULT_ERROR_OOM;
  return AVB_SLOT_VERIFY_RESULT_OK;
}

// The caller owns the returned string; the input cmdline is neither changed nor freed.
char* cmdline_substitute(AvbOps* ops, const char* cmdline, const char* ab_suffix,
                         bool vbmeta_in_boot) {
  if (!ops || !cmdline || !ab_suffix || !ops->get_unique_guid) return nullptr;
  struct placeholder {
    const char* partition;
    const char* token;
  };
  const placeholder table[] = {
      {"system", "$(ANDROID_SYSTEM_PARTUUID)"},
      {"boot", "$(ANDROID_BOOT_PARTUUID)"},
      {vbmeta_in_boot ? "boot" : "vbmeta", "$(ANDROID_VBMETA_PARTUUID)"},
  };
  avb_ptr<char> current;  // the intermediate string
  // Each GUID is looked up whether or not its token occurs, so a missing partition fails the call
  // even for a command line that never mentions it.
  for (const placeholder& p : table) {
    char name[AVB_PART_NAME_MAX_SIZE];
    // With suffix "_a", "system" becomes "system_a"; an empty suffix leaves the bare name.
    if (!bounded_concat(name, sizeof name, p.partition, avb_strlen(p.partition), ab_suffix,
                        avb_strlen(ab_suffix))) {
      avb_error("Partition name and suffix does not fit.\n");
      return nullptr;
    }
    char guid[GUID_TEXT_SIZE];
    AvbIOResult io = ops->get_unique_guid(ops, name, guid, sizeof guid);
    if (io != IO_OK) {
      if (io != IO_ERROR_OOM) avb_error("Error getting unique GUID for partition.\n");
      return nullptr;
    }
    // Ensures termination before the text is used as a string, whatever the callback put in the
    // last byte.
    guid[GUID_TEXT_SIZE - 1] = 0;
    // The first round reads the caller's cmdline, later rounds the previous result. That result
    // must outlive the call, hence the separate owner moved into current afterwards.
    avb_ptr<char> next(replace_token(current ? current.get() : cmdline, p.token, guid));
    if (!next) return nullptr;
    current = std::move(next);
  }
  return current.release();
}
