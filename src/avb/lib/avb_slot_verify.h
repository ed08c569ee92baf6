// Slot verification: its flags, modes, results and the verification data record.
//
// avb_slot_verify reads the top-level vbmeta image of one slot ("vbmeta" + suffix, or the
// one appended to "boot" + suffix when the slot has no "vbmeta"), checks its signature
// and key, follows chain-partition descriptors, checks rollback indexes, loads and checks
// the requested partitions that hash descriptors cover, and builds the kernel command
// line (avb_cmdline).
#pragma once

#include "avb/lib/avb_vbmeta_image.h"
#include "avb/lib/uefi_avb_ops.h"

#include <cstddef>
#include <cstdint>

enum AvbSlotVerifyFlags : uint32_t {
  AVB_SLOT_VERIFY_FLAGS_NONE = 0,
  ALLOW_VERIFICATION_ERROR = 1,
};

// What the kernel shall do on a hashtree error; only reaches the command line.
enum AvbVerityErrorMode : uint32_t {
  VERITY_RESTART_AND_INVALIDATE = 0,
  VERITY_RESTART = 1,
  VERITY_EIO = 2,
  VERITY_LOGGING = 3,
};

// The result of verifying a slot. OK, ERROR_VERIFICATION, ERROR_ROLLBACK_INDEX and
// ERROR_PUBLIC_KEY_REJECTED are the continuable results: with ALLOW_VERIFICATION_ERROR
// they do not stop the walk and the slot data is still produced.
enum AvbSlotVerifyResult : uint32_t {
  AVB_SLOT_VERIFY_RESULT_OK = 0,
  AVB_SLOT_VERIFY_RESULT_ERROR_OOM = 1,                  // no memory, or a fixed table full
  AVB_SLOT_VERIFY_RESULT_ERROR_IO = 2,                   // a platform read or query failed
  AVB_SLOT_VERIFY_RESULT_ERROR_VERIFICATION = 3,         // hash or signature bad, or unsigned
  AVB_SLOT_VERIFY_RESULT_ERROR_ROLLBACK_INDEX = 4,       // image index below the stored one
  AVB_SLOT_VERIFY_RESULT_ERROR_PUBLIC_KEY_REJECTED = 5,  // signing key not trusted / not chained
  AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA = 6,     // malformed data or name
  AVB_SLOT_VERIFY_RESULT_ERROR_UNSUPPORTED_VERSION = 7,  // an image needs a newer library
  AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_ARGUMENT = 8,     // bad mode and flag combination
};

// Limits of one slot's verification data.
constexpr size_t AVB_MAX_NUM_VBMETA_IMAGES = 32;
constexpr size_t AVB_MAX_NUM_LOADED_PARTITIONS = 32;
constexpr size_t AVB_MAX_NUMBER_OF_ROLLBACK_INDEX_LOCATIONS = 32;
// A partition name with its slot suffix must fit this buffer (31 characters and a NUL).
constexpr size_t AVB_PART_NAME_MAX_SIZE = 32;
// The largest vbmeta image read: the read size of the top-level "vbmeta" partition and the
// bound on a footer's vbmeta size.
constexpr size_t AVB_VBMETA_IMAGE_MAX_SIZE = 65536;

// One verified (or, with allowed errors, checked) vbmeta image.
struct AvbVBMetaImageEntry {
  char* partition_name;     // without suffix; owned
  uint8_t* vbmeta_data;     // the whole buffer the image was read into; owned
  size_t vbmeta_data_size;  // bytes actually read into vbmeta_data
  size_t vbmeta_size;       // the image: 256 + auth_size + aux_size (<= vbmeta_data_size)
  AvbVBMetaVerifyResult verify_result;
};

// A requested partition loaded while its hash descriptor was checked.
struct AvbLoadedPartition {
  char* partition_name;  // as requested, without suffix; owned
  uint8_t* data;         // owned unless preloaded
  size_t data_size;
  bool preloaded;  // always false here: no image is ever preloaded
};

// The result of verifying one slot; owns all its members.
struct AvbSlotData {
  char* ab_suffix;
  AvbVBMetaImageEntry* vbmeta_images;  // 32 entries; entry 0 is the top-level image
  size_t num_vbmeta_images;
  AvbLoadedPartition* loaded_partitions;  // 32 entries
  size_t num_loaded_partitions;
  char* cmdline;  // the command line built for the kernel, or null
  // Entry n: the rollback index of the image at location n, 0 where no image uses n.
  uint64_t rollback_indexes[AVB_MAX_NUMBER_OF_ROLLBACK_INDEX_LOCATIONS];
};

// Verifies the slot with suffix ab_suffix ("" on a device without slots).
// requested_partitions is a null-terminated list of names without suffix; those covered
// by a hash descriptor are loaded and checked. *out_data (out_data may be null, and then
// the data is freed) receives the record on OK and, with ALLOW_VERIFICATION_ERROR, on the
// continuable errors; null otherwise.
AvbSlotVerifyResult avb_slot_verify(AvbOps* ops, const char* const* requested_partitions,
                                    const char* ab_suffix, AvbSlotVerifyFlags flags,
                                    AvbVerityErrorMode verity_error_mode, AvbSlotData** out_data);

// Releases the record and everything it owns (null is ignored).
void slot_data_free(AvbSlotData* data);

// The result's name ("OK", "ERROR_OOM", ...); "(unknown)" with a report for any other
// value.
const char* slot_verify_result_name(AvbSlotVerifyResult result);
