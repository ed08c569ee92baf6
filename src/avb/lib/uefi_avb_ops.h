// The platform operations table of the verification library, and its creation.
#pragma once

#include "efi/efi.h"

#include <cstddef>
#include <cstdint>

// What every platform operation returns.
enum AvbIOResult : uint32_t {
  IO_OK = 0,
  IO_ERROR_OOM = 1,
  IO_ERROR_IO = 2,
  IO_ERROR_NO_SUCH_PARTITION = 3,
  IO_ERROR_RANGE_OUTSIDE_PARTITION = 4,
  IO_ERROR_NO_SUCH_VALUE = 5,
  IO_ERROR_INVALID_VALUE_SIZE = 6,
  IO_ERROR_INSUFFICIENT_SPACE = 7,
};

struct AvbABMetadataOps;

// Sixteen pointer-sized slots; the library reaches each operation by its position.
struct AvbOps {
  void* context;
  AvbABMetadataOps* ab_ops;
  void* reserved;
  AvbIOResult (*read_partition)(AvbOps* ops, const char* partition, int64_t offset, size_t count,
                                void* buffer, size_t* count_read);
  AvbIOResult (*find_preloaded_partition)(AvbOps* ops, const char* partition, size_t count,
                                          uint8_t** buffer, size_t* count_found);
  AvbIOResult (*write_partition)(AvbOps* ops, const char* partition, int64_t offset, size_t count,
                                 const void* buffer);
  AvbIOResult (*check_vbmeta_public_key)(AvbOps* ops, const uint8_t* key, size_t key_length,
                                         const uint8_t* metadata, size_t metadata_length,
                                         bool* trusted);
  AvbIOResult (*read_rollback_index)(AvbOps* ops, size_t location, uint64_t* value);
  AvbIOResult (*write_rollback_index)(AvbOps* ops, size_t location, uint64_t value);
  AvbIOResult (*read_is_unlocked)(AvbOps* ops, bool* unlocked);
  AvbIOResult (*get_unique_guid)(AvbOps* ops, const char* partition, char* text, size_t text_size);
  AvbIOResult (*get_size_of_partition)(AvbOps* ops, const char* partition, uint64_t* size);
  AvbIOResult (*read_persistent_value)(AvbOps* ops, const char* name, size_t buffer_size,
                                       uint8_t* buffer, size_t* size);
  AvbIOResult (*write_persistent_value)(AvbOps* ops, const char* name, size_t size,
                                        const uint8_t* data);
  EFI_BLOCK_IO* block_io;
  EFI_DISK_IO* disk_io;
};

// The loader's table: created on the first call (a fatal report when it cannot be), the
// same table afterwards.
AvbOps* avb_init();
// A new table, or null.
AvbOps* uefi_avb_ops_create();
