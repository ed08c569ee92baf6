// The machine's RPMB, its persistent state: the RPMB file (see virtio_rpmb.h for its form)
// with the key, the write counter and the blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "efi/bytes.h"
#include "machine/devices/virtio_rpmb.h"

namespace machine {

namespace {

// Reads exactly length bytes, continuing after short reads and interrupted calls. End of file
// counts as failure, so a truncated file is not taken for a whole one.
bool pread_all(int fd, uint8_t* data, size_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t n = ::pread(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

// Magic at 0, block count at 8, flags at 12, counter at 16 and the 32-byte key at 24, which ends
// at 56. The integers are little-endian, unlike those of the frames.
constexpr size_t HEADER_BYTES = 56;

}  // namespace

rpmb_store::~rpmb_store() { close(); }

// Returns the object to its unopened state. Setting fd_ to -1 lets open and the destructor call
// this again without closing a descriptor twice.
void rpmb_store::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::memset(key_, 0, sizeof key_);
  programmed_ = false;
  counter_ = 0;
  blocks_ = 0;
}

// Creates the file with the given number of blocks, or opens an existing one, whose own header
// then decides the count and the argument is not used further.
bool rpmb_store::open(const std::string& path, uint32_t blocks, std::string* error) {
  close();
  const std::string prefix = "vantorel-vm: virtio-rpmb: " + path + ": ";
  // A frame addresses a block with 16 bits, which reaches 0 to 65,535.
  if (blocks == 0 || blocks > 65536) {
    *error = prefix + "an RPMB has 1 to 65,536 blocks";
    return false;
  }
  // O_EXCL tells a new file from an existing one in a single step, so the cleanup below unlinks
  // only a file made by this call.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool created = fd >= 0;
  if (!created && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = prefix + std::strerror(errno);
    return false;
  }
  path_ = path;
  fd_ = fd;
  if (created) {
    blocks_ = blocks;
    // Extending the file makes all blocks read as zero without writing them. write_header takes
    // its values from the members, so fd_ and blocks_ are set first.
    if (::ftruncate(fd, off_t(DATA_OFFSET + uint64_t(blocks) * BLOCK_SIZE)) != 0 ||
        !write_header()) {
      *error = prefix + "cannot create the RPMB file: " + std::strerror(errno);
      close();
      ::unlink(path.c_str());
      return false;
    }
    return true;
  }

  // The file holds the RPMB key: nobody but its owner may read it.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = prefix + std::strerror(errno);
    close();
    return false;
  }
  // Mode 0644 masked with 077 leaves 044, so such a file is narrowed to 0600.
  if ((st.st_mode & 077) != 0) {
    std::fprintf(stderr, "%sholds a key; making it readable by its owner only\n", prefix.c_str());
    if (::fchmod(fd, 0600) != 0) {
      *error = prefix + "cannot restrict its mode: " + std::strerror(errno);
      close();
      return false;
    }
  }
  uint8_t header[HEADER_BYTES];
  if (!pread_all(fd, header, sizeof header, 0) || std::memcmp(header, MAGIC, 8) != 0) {
    *error = prefix + "not an RPMB file (no \"VTRPMB01\" header)";
    close();
    return false;
  }
  uint32_t count = bytes::le32(header + 8);
  uint32_t flags = bytes::le32(header + 12);
  // Bit 0 of the flags says that a key is programmed; a file with other bits set is refused. A
  // file longer than its block count needs is accepted.
  if (count == 0 || count > 65536 || (flags & ~1u) != 0 ||
      uint64_t(st.st_size) < DATA_OFFSET + uint64_t(count) * BLOCK_SIZE) {
    *error = prefix + "RPMB file header does not match its size";
    close();
    return false;
  }
  blocks_ = count;
  programmed_ = (flags & 1) != 0;
  counter_ = bytes::le32(header + 16);
  std::memcpy(key_, header + 24, sizeof key_);
  std::memset(header, 0, sizeof header);
  return true;
}

// Writes the whole header from the members and syncs it. Callers change the members first and must
// put them back when this returns false. The sync also covers blocks written earlier through the
// same descriptor.
bool rpmb_store::write_header() {
  uint8_t header[HEADER_BYTES] = {};
  std::memcpy(header, MAGIC, 8);
  bytes::put_le32(header + 8, blocks_);
  bytes::put_le32(header + 12, programmed_ ? 1 : 0);
  bytes::put_le32(header + 16, counter_);
  std::memcpy(header + 24, key_, sizeof key_);
  bool ok = pwrite_all(fd_, header, sizeof header, 0) && ::fdatasync(fd_) == 0;
  std::memset(header, 0, sizeof header);
  return ok;
}

bool rpmb_store::program_key(const uint8_t key[32]) {
  std::memcpy(key_, key, sizeof key_);
  programmed_ = true;
  counter_ = 0;
  if (write_header()) return true;
  std::fprintf(stderr, "vantorel-vm: virtio-rpmb: %s: key not stored: %s\n", path_.c_str(),
               std::strerror(errno));
  std::memset(key_, 0, sizeof key_);
  programmed_ = false;
  return false;
}

bool rpmb_store::read_blocks(uint32_t first, uint32_t count, uint8_t* out) const {
  // Subtracting avoids an overflowing sum: with 128 blocks, first 127 and count 2, 2 is more than
  // the 1 block left.
  if (first > blocks_ || count > blocks_ - first) return false;
  if (pread_all(fd_, out, size_t(count) * BLOCK_SIZE, DATA_OFFSET + uint64_t(first) * BLOCK_SIZE))
    return true;
  std::fprintf(stderr, "vantorel-vm: virtio-rpmb: %s: read failed: %s\n", path_.c_str(),
               std::strerror(errno));
  return false;
}

bool rpmb_store::write_blocks(uint32_t first, uint32_t count, const uint8_t* data) {
  // The counter stops at its highest value instead of wrapping to 0, which would make old counter
  // values valid again.
  if (first > blocks_ || count > blocks_ - first || counter_ == 0xFFFFFFFFu) return false;
  // The blocks first: a failure before the counter moved leaves the write unaccounted,
  // never a counter that claims a write that did not happen.
  bool ok =
      pwrite_all(fd_, data, size_t(count) * BLOCK_SIZE, DATA_OFFSET + uint64_t(first) * BLOCK_SIZE);
  if (ok) {
    // One step for the whole call, however many blocks it wrote. If the header cannot be stored,
    // the value in memory goes back, for instance from 8 to 7.
    ++counter_;
    ok = write_header();
    if (!ok) --counter_;
  }
  if (!ok)
    std::fprintf(stderr, "vantorel-vm: virtio-rpmb: %s: write failed: %s\n", path_.c_str(),
                 std::strerror(errno));
  return ok;
}

}  // namespace machine
