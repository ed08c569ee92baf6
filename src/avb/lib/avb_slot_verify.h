// Slot verification: its flags, modes, results and the verification data record.
#pragma once

#include <cstddef>
#include <cstdint>

enum AvbSlotVerifyFlags : uint32_t {
  AVB_SLOT_VERIFY_FLAGS_NONE = 0,
  ALLOW_VERIFICATION_ERROR = 1,
};

enum AvbVerityErrorMode : uint32_t {
  VERITY_RESTART_AND_INVALIDATE = 0,
  VERITY_RESTART = 1,
  VERITY_EIO = 2,
  VERITY_LOGGING = 3,
};

struct AvbVBMetaImageEntry;
struct AvbLoadedPartition;

// The result of verifying one slot; owns all its members.
struct AvbSlotData {
  char* ab_suffix;
  AvbVBMetaImageEntry* vbmeta_images;
  size_t num_vbmeta_images;
  AvbLoadedPartition* loaded_partitions;
  size_t num_loaded_partitions;
  char* cmdline;
  uint64_t rollback_indexes[32];
};

// Releases the record and everything it owns (null is ignored).
void slot_data_free(AvbSlotData* data);
