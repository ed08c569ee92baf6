/*
 * Creates the default disk and opens disk files for the machine. disk_image_open is the usual way
 * in: when the path is missing it calls disk_image_create, which checks the size, makes a sparse
 * file and has write_layout put the GPT on it through libfdisk. New and existing files then pass
 * the same checks, with the block size taken from the GPT header if there is one. The layout table
 * drives both the partitions written and the smallest size accepted, so a change to it reaches
 * both.
 */
#include "machine/disk_image.h"

#include <fcntl.h>
#include <libfdisk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace machine {

namespace {

// Partition types by role. File systems (system, vendor, userdata) are Linux data, the
// boot loader's partitions the EFI System Partition; the raw partitions take the Android
// type of their role, so that nothing takes them for a file system.
constexpr const char* ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* LINUX_DATA_TYPE = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr const char* ANDROID_BOOT_TYPE = "49A4D17F-93A3-45C1-A0DE-F50B2EBE2599";
constexpr const char* ANDROID_MISC_TYPE = "EF32A33B-A409-486C-9141-9FFB711F6266";
constexpr const char* ANDROID_METADATA_TYPE = "20AC26BE-20B7-11E3-84C5-6CFDB94711E9";
constexpr const char* ANDROID_PERSISTENT_TYPE = "EBC597D0-2053-4B15-8B64-E0AAC75F4DB1";
constexpr const char* ANDROID_PERSIST_TYPE = "6C95E238-E343-4BA8-B489-8681ED22AD0B";
constexpr const char* ANDROID_META_TYPE = "19A710A2-B3CA-11E4-B026-10604B889DCF";
constexpr uint64_t MIB = 1ull << 20;
// 128 entries of 128 bytes make 16,384 bytes: 32 blocks of 512 bytes or 4 blocks of 4096.
constexpr uint64_t ENTRY_ARRAY_BYTES = 128 * 128;

std::string errno_text() { return std::strerror(errno); }

// Releases a libfdisk context on every path out of creation.
struct fdisk_context_owner {
  fdisk_context* cxt = nullptr;
  // Set only once the device is assigned, so an earlier failure releases the context without
  // deassigning anything.
  bool assigned = false;
  ~fdisk_context_owner() {
    // Deassigning needs a live context, so it comes before the reference is dropped.
    if (assigned) fdisk_deassign_device(cxt, 0);
    if (cxt) fdisk_unref_context(cxt);
  }
};

// Drops the partition reference at the end of each loop round and on every early return.
struct partition_owner {
  fdisk_partition* pa = nullptr;
  ~partition_owner() {
    if (pa) fdisk_unref_partition(pa);
  }
};

// Writes the GPT and the partitions of DEFAULT_DISK_LAYOUT to an existing file of the final size,
// then sets the last byte of "persistent". On failure the file may be partly written;
// disk_image_create removes it.
bool write_layout(const std::string& path, uint32_t block_size, std::string* error) {
  fdisk_context_owner owner;
  owner.cxt = fdisk_new_context();
  if (!owner.cxt) {
    *error = "out of memory";
    return false;
  }
  fdisk_context* cxt = owner.cxt;
  // Has to precede fdisk_assign_device, which is where a saved sector size takes effect.
  if (block_size != 512 && fdisk_save_user_sector_size(cxt, block_size, block_size) != 0) {
    *error = "libfdisk refused the block size";
    return false;
  }
  if (fdisk_assign_device(cxt, path.c_str(), 0) != 0) {
    *error = "libfdisk cannot open the file";
    return false;
  }
  owner.assigned = true;
  fdisk_disable_dialogs(cxt, 1);
  // The partition sizes below are counted in blocks of block_size, so a different size inside
  // libfdisk would scale every partition wrongly.
  if (fdisk_get_sector_size(cxt) != block_size) {
    *error = "libfdisk did not take the block size";
    return false;
  }
  if (fdisk_create_disklabel(cxt, "gpt") != 0) {
    *error = "cannot create the GPT";
    return false;
  }
  fdisk_label* label = fdisk_get_label(cxt, nullptr);
  // Each partition takes the next free number and start, so table index i is also libfdisk's
  // partition number i. The lookup of "persistent" below depends on this.
  for (unsigned i = 0; i < DEFAULT_DISK_LAYOUT_COUNT; ++i) {
    const disk_partition_spec& spec = DEFAULT_DISK_LAYOUT[i];
    partition_owner part;
    part.pa = fdisk_new_partition();
    if (!part.pa) {
      *error = "out of memory";
      return false;
    }
    fdisk_partition_start_follow_default(part.pa, 1);
    fdisk_partition_partno_follow_default(part.pa, 1);
    // Sizes are given in blocks: 64 MiB is 131,072 blocks of 512 bytes or 16,384 of 4096. Size 0
    // lets the partition run to the end of the usable space.
    if (spec.size_mib)
      fdisk_partition_set_size(part.pa, spec.size_mib * MIB / block_size);
    else
      fdisk_partition_end_follow_default(part.pa, 1);
    fdisk_partition_set_name(part.pa, spec.name);
    // Parsed rather than looked up: the Android types are not in libfdisk's own table.
    fdisk_parttype* type = fdisk_label_parse_parttype(label, spec.type);
    if (!type || fdisk_partition_set_type(part.pa, type) != 0) {
      if (type) fdisk_unref_parttype(type);
      *error = "unknown partition type";
      return false;
    }
    fdisk_unref_parttype(type);  // the partition holds its own reference
    if (fdisk_add_partition(cxt, part.pa, nullptr) != 0) {
      *error = std::string("cannot add partition \"") + spec.name + "\"";
      return false;
    }
  }
  if (fdisk_write_disklabel(cxt) != 0) {
    *error = "cannot write the GPT";
    return false;
  }

  // "persistent" ends with 1: unlocking the device is allowed.
  unsigned persistent = 0;
  while (std::strcmp(DEFAULT_DISK_LAYOUT[persistent].name, "persistent") != 0) ++persistent;
  // pa is null here, so fdisk_get_partition allocates the partition and the owner releases it.
  partition_owner part;
  if (fdisk_get_partition(cxt, persistent, &part.pa) != 0) {
    *error = "cannot read back \"persistent\"";
    return false;
  }
  // Start and size are in blocks, the file offset in bytes. With the default layout starting at 1
  // MiB, "persistent" covers 146 to 147 MiB, so the byte written is 154,140,671.
  uint64_t end = (fdisk_partition_get_start(part.pa) + fdisk_partition_get_size(part.pa)) *
                 uint64_t(block_size);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno_text();
    return false;
  }
  const uint8_t one = 1;
  bool ok = ::pwrite(fd, &one, 1, static_cast<off_t>(end - 1)) == 1 && ::fsync(fd) == 0;
  if (!ok) *error = errno_text();
  ::close(fd);
  return ok;
}

}  // namespace

// The order fixes the partition numbers and places. An entry of size 0 takes all the space left,
// so it has to stay last. An entry named "persistent" must remain, because the search in
// write_layout stops only when it finds one.
const disk_partition_spec DEFAULT_DISK_LAYOUT[] = {
    {"bootloader", 64, ESP_TYPE},
    {"bootloader2", 64, ESP_TYPE},
    {"misc", 1, ANDROID_MISC_TYPE},
    {"metadata", 16, ANDROID_METADATA_TYPE},
    {"persistent", 1, ANDROID_PERSISTENT_TYPE},
    {"teedata", 16, ANDROID_PERSIST_TYPE},
    {"vbmeta_a", 1, ANDROID_META_TYPE},
    {"vbmeta_b", 1, ANDROID_META_TYPE},
    {"boot_a", 64, ANDROID_BOOT_TYPE},
    {"boot_b", 64, ANDROID_BOOT_TYPE},
    {"tos_a", 16, ANDROID_BOOT_TYPE},
    {"tos_b", 16, ANDROID_BOOT_TYPE},
    {"system_a", 2048, LINUX_DATA_TYPE},
    {"system_b", 2048, LINUX_DATA_TYPE},
    {"vendor_a", 512, LINUX_DATA_TYPE},
    {"vendor_b", 512, LINUX_DATA_TYPE},
    {"userdata", 0, LINUX_DATA_TYPE},
};
const unsigned DEFAULT_DISK_LAYOUT_COUNT =
    sizeof DEFAULT_DISK_LAYOUT / sizeof DEFAULT_DISK_LAYOUT[0];

// With 512-byte blocks this is 3 + 2 * 32 + 1 = 68 blocks, or 34,816 bytes; with 4096-byte blocks
// it is 3 + 2 * 4 + 1 = 12 blocks, or 49,152 bytes.
uint64_t gpt_min_size(uint32_t block_size) {
  uint64_t entry_blocks = (ENTRY_ARRAY_BYTES + block_size - 1) / block_size;
  // protective MBR, primary header and entries, backup entries and header, and one
  // usable block.
  return (3 + 2 * entry_blocks + 1) * uint64_t(block_size);
}

uint64_t default_disk_min_size(uint32_t block_size) {
  uint64_t fixed = 0;
  // The fixed partitions add up to 5444 MiB; userdata counts as 0 here and gets its 1 MiB in the
  // return value.
  for (unsigned i = 0; i < DEFAULT_DISK_LAYOUT_COUNT; ++i) fixed += DEFAULT_DISK_LAYOUT[i].size_mib;
  // 1 MiB alignment in front, 1 MiB of userdata, and the backup GPT at the end.
  return (fixed + 2) * MIB + (1 + (ENTRY_ARRAY_BYTES + block_size - 1) / block_size) * block_size;
}

bool disk_image_create(const std::string& path, uint64_t size, uint32_t block_size,
                       std::string* error) {
  if (block_size != 512 && block_size != 4096) {
    *error = "block size " + std::to_string(block_size) + " (512 or 4096 are supported)";
    return false;
  }
  if (size % block_size != 0) {
    *error = "size " + std::to_string(size) + " is not a multiple of the " +
             std::to_string(block_size) + "-byte block size";
    return false;
  }
  // The minimum is a whole number of MiB plus the backup GPT, so the message adds 1 after the
  // division: 5446 MiB and 16,896 bytes are reported as 5447 MiB.
  if (size < default_disk_min_size(block_size)) {
    *error = "size " + std::to_string(size) + " is too small for the default layout (at least " +
             std::to_string(default_disk_min_size(block_size) / MIB + 1) + " MiB)";
    return false;
  }
  // O_EXCL makes an existing file an error instead of overwriting it, so the unlink at the end can
  // only concern the file made here.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = errno_text();
    return false;
  }
  // Gives the file its length without allocating blocks. The descriptor is closed before
  // write_layout, which opens the file by its path.
  bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (!sized) *error = errno_text();
  ::close(fd);
  if (sized && write_layout(path, block_size, error)) return true;
  ::unlink(path.c_str());
  return false;
}

// Block 1 begins at a byte offset equal to the block size, so the offset where the signature is
// found is the answer. A file too short for a probe simply does not match.
uint32_t disk_image_block_size(int fd, uint32_t fallback) {
  static const char signature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
  for (uint32_t size : {512u, 4096u}) {
    char found[8];
    if (::pread(fd, found, sizeof found, size) == sizeof found &&
        std::memcmp(found, signature, sizeof found) == 0)
      return size;
  }
  return fallback;
}

bool disk_image_open(const std::string& path, uint64_t create_size, uint32_t create_block_size,
                     disk_image* out, std::string* error, std::string* note) {
  note->clear();
  auto fail = [&](const std::string& why) {
    *error = "vantorel-vm: disk " + path + ": " + why;
    return false;
  };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file leads to creation; with any other error, such as a directory that cannot
    // be searched, the disk may exist and is left alone.
    if (errno != ENOENT) return fail(errno_text());
    std::string why;
    if (!disk_image_create(path, create_size, create_block_size, &why))
      return fail("cannot create the default disk: " + why);
  }
  bool read_only = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // Only errors that speak of missing write access are retried read-only; the rest are reported
  // below.
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    read_only = true;
  }
  if (fd < 0) return fail(errno_text());
  // Asked again of the open descriptor, because st holds nothing useful when the file was created
  // just now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // For an existing disk the GPT decides; the configured size serves only when no header is found.
  uint32_t block_size = disk_image_block_size(fd, create_block_size);
  if (size < gpt_min_size(block_size)) {
    ::close(fd);
    return fail(std::to_string(size) + " bytes is too small for a GPT (at least " +
                std::to_string(gpt_min_size(block_size)) + " bytes with " +
                std::to_string(block_size) + "-byte blocks)");
  }
  if (size % block_size != 0) {
    ::close(fd);
    return fail("size " + std::to_string(size) + " is not a multiple of the " +
                std::to_string(block_size) + "-byte block size");
  }
  if (read_only) *note = "vantorel-vm: disk " + path + " is not writable; it is offered read-only";
  // out is filled only after every check has passed. From here the caller owns the descriptor and
  // gives it back with disk_image_close.
  out->fd = fd;
  out->path = path;
  out->size = size;
  out->block_size = block_size;
  out->read_only = read_only;
  return true;
}

// Sets fd to -1, so closing the same disk twice does nothing the second time.
void disk_image_close(disk_image* disk) {
  if (disk->fd >= 0) ::close(disk->fd);
  disk->fd = -1;
}

}  // namespace machine
