// The machine's disk-image file: creation of the default disk and the checks an existing
// disk must pass before the machine boots from it.
//
// Block size of a disk: a disk carries it in its GPT. The primary GPT header sits in
// block 1, so a disk whose header ("EFI PART") is found at byte 512 uses 512-byte blocks
// and one whose header is found at byte 4096 uses 4096-byte blocks. A disk without a GPT
// (blank, or wiped) uses the configured block size (--disk-block-size, default 512).
#pragma once

#include <cstdint>
#include <string>

namespace machine {

// One partition of the default layout; size_mib 0 means "the rest of the disk".
struct disk_partition_spec {
  const char* name;
  uint64_t size_mib;
  const char* type;  // the type GUID of its role (text form)
};
extern const disk_partition_spec DEFAULT_DISK_LAYOUT[];
extern const unsigned DEFAULT_DISK_LAYOUT_COUNT;

// The smallest disk (bytes) that holds the default layout with at least 1 MiB of userdata.
uint64_t default_disk_min_size(uint32_t block_size);
// The smallest disk (bytes) that can hold a GPT with 128 entries at this block size.
uint64_t gpt_min_size(uint32_t block_size);

// Creates a sparse disk file of `size` bytes at path with the default A/B layout and
// random GUIDs, the last byte of "persistent" set to 1. Fails (false, *error says why)
// when the file exists, the size is too small or not a multiple of the block size, or
// the block size is not 512 or 4096; a partly written file is removed again.
bool disk_image_create(const std::string& path, uint64_t size, uint32_t block_size,
                       std::string* error);

// An open disk, ready for the virtio-blk device.
struct disk_image {
  int fd = -1;
  std::string path;
  uint64_t size = 0;
  uint32_t block_size = 512;
  bool read_only = false;  // the file could not be opened for writing
};

// Block size of an open disk as recorded by its GPT (see above); fallback without one.
uint32_t disk_image_block_size(int fd, uint32_t fallback);

// Opens path, first creating it with the default layout (create_size, create_block_size)
// when it does not exist. A file that cannot be opened for writing is opened read-only.
// Fails (false, *error says why, as a whole "vantorel-vm: ..." line without newline) when
// the disk cannot be created or opened, is too small for a GPT, or is not a multiple of
// its block size. *note receives a warning to print (read-only) or stays empty.
bool disk_image_open(const std::string& path, uint64_t create_size, uint32_t create_block_size,
                     disk_image* out, std::string* error, std::string* note);
void disk_image_close(disk_image* disk);

}  // namespace machine
