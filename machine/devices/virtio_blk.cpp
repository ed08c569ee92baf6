/*
 * Serves a guest's block requests from an image file and owns the one disk of the running boot.
 * run_request takes a descriptor chain, checks its shape, reads type and sector from the header
 * and hands the data buffers to zero (discard, write-zeroes) or transfer (the rest). Both return a
 * status byte, which is stored last, unless a violation has put the device into needs-reset; then
 * the chain gets no status. settings_ is fixed at construction and feeds the feature bits, the
 * configuration bytes and the checks, so what is announced and what is enforced agree.
 * virtio_blk_create opens the image before the device that borrows its descriptor.
 */
#include "machine/devices/virtio_blk.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "machine/devices/devices.h"
#include "machine/devices/faults.h"
#include "machine/disk_image.h"

namespace machine {

namespace {

// The put helpers go through memcpy so that a field may sit at any byte offset; the bytes are
// stored in the host's order.
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Sector numbers and counts in requests and in the configuration are in units of 512 bytes, also
// on a disk with 4096-byte blocks.
constexpr uint32_t SECTOR_SIZE = 512;

// Full-length positional I/O: the kernel may transfer less than asked.
bool pread_all(int fd, uint8_t* data, size_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t n = ::pread(fd, data, length, static_cast<off_t>(offset));
    // An interrupted call moved nothing, so the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // past the end of a short file: the medium reads as zeros
      std::memset(data, 0, length);
      return true;
    }
    data += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Skips the first and last descriptor (header and status) and looks at the data buffers alone,
// eight bytes at a time and then the tail. The memcpy allows buffers of any alignment. A chain
// without data counts as all zero, which is harmless because zero_range accepts a length of 0.
bool all_zero(const std::vector<virtio_buffer>& chain) {
  for (size_t i = 1; i + 1 < chain.size(); ++i) {
    const uint8_t* data =
        reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(chain[i].address));
    size_t length = chain[i].length;
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
      uint64_t word;
      std::memcpy(&word, data + at, 8);
      if (word != 0) return false;
    }
    for (; at < length; ++at)
      if (data[at] != 0) return false;
  }
  return true;
}

// A free function taking the settings as an argument, because the constructor needs the result for
// the base class, before settings_ exists. Discard and write-zeroes are offered together or not at
// all.
uint32_t features_for(const virtio_blk::settings& s) {
  uint32_t features = virtio_blk::F_FLUSH;
  if (s.block_size == 4096) features |= virtio_blk::F_BLK_SIZE;
  if (s.read_only) features |= virtio_blk::F_RO;
  if (s.discard) features |= virtio_blk::F_DISCARD | virtio_blk::F_WRITE_ZEROES;
  return features;
}

constexpr legacy_virtio_device::identity BLK_IDENTITY = {"virtio-blk",
                                                         virtio_blk::VENDOR_ID,
                                                         virtio_blk::DEVICE_ID,
                                                         virtio_blk::SUBSYSTEM_ID,
                                                         0x01 /* class: mass storage */,
                                                         0x00 /* sub-class: SCSI */,
                                                         virtio_blk::QUEUE_SIZE,
                                                         virtio_blk::WINDOW_SIZE};

}  // namespace

virtio_blk::virtio_blk(const settings& s)
    : legacy_virtio_device(BLK_IDENTITY, features_for(s)), settings_(s) {
  // The configuration offsets below are fixed by the virtio block layout; bytes that are not set
  // here stay 0 from the member's initializer.
  uint64_t sectors = s.size / SECTOR_SIZE;
  put64(blk_config_ + 0, sectors);
  put32(blk_config_ + 8, 1u << 22);         // size_max (not offered)
  put32(blk_config_ + 12, QUEUE_SIZE - 2);  // seg_max (not offered)
  // A made-up geometry of 16 heads and 63 sectors, 1008 sectors to a cylinder. A 1 GiB disk has
  // 2097152 sectors and so 2080 cylinders, the remainder being dropped. The field has 16 bits, so
  // the count stays at 65535 for disks above about 31.5 GiB; the true size is the sector count at
  // offset 0.
  uint64_t cylinders = sectors / (16 * 63);
  put16(blk_config_ + 16, static_cast<uint16_t>(cylinders > 65535 ? 65535 : cylinders));
  blk_config_[18] = 16;  // heads
  blk_config_[19] = 63;  // sectors per track
  put32(blk_config_ + 20, s.block_size);
  // Discard and write-zeroes limits, announced with the features.
  if (!s.discard) return;
  put32(blk_config_ + 36, s.max_zero_sectors);          // max_discard_sectors
  put32(blk_config_ + 40, s.max_zero_segments);         // max_discard_seg
  // In 512-byte sectors: 1 for 512-byte blocks, 8 for 4096-byte blocks. It is the same ratio zero
  // uses to refuse segments that cut a block.
  put32(blk_config_ + 44, s.block_size / SECTOR_SIZE);  // discard_sector_alignment
  put32(blk_config_ + 48, s.max_zero_sectors);          // max_write_zeroes_sectors
  put32(blk_config_ + 52, s.max_zero_segments);         // max_write_zeroes_seg
  blk_config_[56] = 1;                                  // write_zeroes_may_unmap
}

// The register window is larger than the configuration kept here, so offsets past its end read as
// 0.
uint8_t virtio_blk::config_byte(unsigned offset) const {
  return offset < sizeof blk_config_ ? blk_config_[offset] : 0;
}

uint32_t virtio_blk::window_read(uint16_t offset, unsigned size) {
  if (offset >= REG_CONFIG) {
    // Built byte by byte, lowest address in the lowest bits, so any width and alignment works.
    // With a block size of 4096, stored as 00 10 00 00 at offset 20, a 4-byte read there gives
    // 0x1000 and a 2-byte read at 21 gives 0x0010.
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i)
      v |= uint32_t(config_byte(offset - REG_CONFIG + i)) << (8 * i);
    return v;
  }
  violation("read of " + std::to_string(size) + " bytes inside a register at offset " +
            std::to_string(offset));
  return 0;
}

// Returns true when the chain is finished and may be handed back, even if its status is an error;
// false means a violation. On success *written is the number of bytes stored in the guest's
// buffers, including the status byte: a 4096-byte read gives 4097.
bool virtio_blk::run_request(const std::vector<virtio_buffer>& chain, uint32_t* written) {
  if (chain.size() < 2) {
    violation("descriptor chain of " + std::to_string(chain.size()) +
              " buffer(s) lacks a header or a status descriptor");
    return false;
  }
  const virtio_buffer& header = chain.front();
  const virtio_buffer& status = chain.back();
  if (header.device_writable) {
    violation("request header descriptor is device-writable");
    return false;
  }
  if (header.length < 16) {
    violation("request header of " + std::to_string(header.length) + " bytes (16 needed)");
    return false;
  }
  if (!status.device_writable || status.length < 1) {
    violation("request status descriptor is not a device-writable byte");
    return false;
  }
  // Descriptor addresses are used as pointers as they stand, so guest memory has to be mapped at
  // the same addresses in this process. The type is at byte 0 and the sector at byte 8; the four
  // bytes between are ignored.
  const uint8_t* h = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(header.address));
  uint32_t type;
  uint64_t sector;
  std::memcpy(&type, h, sizeof type);
  std::memcpy(&sector, h + 8, sizeof sector);

  uint8_t result = type == T_DISCARD || type == T_WRITE_ZEROES
                       ? zero(type, chain)
                       : transfer(type, sector, chain, written);
  // zero has no written argument, since it stores nothing in guest memory; the count must be set
  // here before the status byte is added to it.
  if (type == T_DISCARD || type == T_WRITE_ZEROES) *written = 0;
  // A violation found while handling the data ends here, so the S_IOERR returned beside it never
  // reaches the driver, and the request is not counted.
  if (needs_reset()) return false;
  ++requests_;
  last_type_ = type;
  last_sector_ = sector;
  *reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(status.address)) = result;
  *written += 1;
  return true;
}

// Carries out reads, writes, flushes and identity requests, and answers S_UNSUPP for other types.
// *written counts data bytes put into guest buffers, so it stays 0 for a write or a flush.
uint8_t virtio_blk::transfer(uint32_t type, uint64_t sector,
                             const std::vector<virtio_buffer>& chain, uint32_t* written) {
  *written = 0;
  size_t data_count = chain.size() - 2;
  uint64_t total = 0;
  // Buffer directions are checked for the whole chain before any data moves, so a wrong buffer
  // late in the chain cannot leave a half-done write.
  for (size_t i = 1; i + 1 < chain.size(); ++i) {
    const virtio_buffer& b = chain[i];
    if (type == T_OUT && b.device_writable) {
      violation("write request with a device-writable data buffer");
      return S_IOERR;
    }
    if ((type == T_IN || type == T_GET_ID) && !b.device_writable) {
      violation("read request with a device-readable data buffer");
      return S_IOERR;
    }
    total += b.length;
  }

  switch (type) {
    case T_IN:
    case T_OUT: {
      // A length that is no whole number of sectors breaks the protocol and is a violation; the
      // range, block and read-only checks that follow are ordinary failures the driver sees as
      // S_IOERR.
      if (total % SECTOR_SIZE != 0) {
        violation("data of " + std::to_string(total) + " bytes is not a multiple of 512");
        return S_IOERR;
      }
      uint64_t capacity = settings_.size / SECTOR_SIZE;
      uint32_t per_block = settings_.block_size / SECTOR_SIZE;
      // The sector comes from the driver and may be any 64-bit value, so it is compared first and
      // then subtracted; adding the length to it could wrap. On a 2048-sector disk, 16 sectors at
      // 2040 fail because only 8 are left.
      if (sector > capacity || total / SECTOR_SIZE > capacity - sector) return S_IOERR;
      if (sector % per_block != 0 || (total / SECTOR_SIZE) % per_block != 0) return S_IOERR;
      if (type == T_OUT && settings_.read_only) return S_IOERR;
      uint64_t offset = sector * SECTOR_SIZE;
      // Asked after the checks, so a fault is drawn only for a request that would otherwise go to
      // the file.
      disk_fault fault = fault_for_disk_request(type == T_OUT, offset, total);
      if (fault == disk_fault::error) return S_IOERR;
      // A disk that can unmap stores a write of nothing but zeros as a hole, as it would
      // a write-zeroes request, so that zero fills keep the file sparse.
      if (settings_.discard && fault == disk_fault::none && type == T_OUT && all_zero(chain))
        return zero_range(offset, total, true) ? S_OK : S_IOERR;
      // A short transfer moves the first half of the data, in whole blocks.
      uint64_t left = total;
      // Rounded down to whole blocks: 12288 bytes on 4096-byte blocks give 6144, then 4096. A
      // single block gives 0, and nothing is moved.
      if (fault == disk_fault::short_transfer)
        left = total / 2 / settings_.block_size * settings_.block_size;
      for (size_t i = 1; i + 1 < chain.size() && left > 0; ++i) {
        const virtio_buffer& b = chain[i];
        uint8_t* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(b.address));
        // The last buffer used may be cut short by left, which is below the sum of the buffers
        // after a short-transfer fault.
        size_t length = b.length < left ? b.length : size_t(left);
        bool ok = type == T_IN ? pread_all(settings_.fd, data, length, offset)
                               : pwrite_all(settings_.fd, data, length, offset);
        if (!ok) {
          std::fprintf(stderr, "vantorel-vm: virtio-blk: disk %s at byte %llu failed: %s\n",
                       type == T_IN ? "read" : "write", static_cast<unsigned long long>(offset),
                       std::strerror(errno));
          return S_IOERR;
        }
        offset += length;
        left -= length;
        if (type == T_IN) *written += uint32_t(length);
      }
      // A short read reports its length and success; a short write fails.
      if (fault == disk_fault::short_transfer && type == T_OUT) return S_IOERR;
      return S_OK;
    }
    case T_FLUSH:
      if (data_count != 0) {
        violation("flush request carries data buffers");
        return S_IOERR;
      }
      // Counted before the fsync, so flushes() includes those that failed.
      ++flushes_;
      if (::fsync(settings_.fd) != 0) {
        std::fprintf(stderr, "vantorel-vm: virtio-blk: flush failed: %s\n", std::strerror(errno));
        return S_IOERR;
      }
      return S_OK;
    case T_GET_ID: {
      // Zero-padded to 20 bytes; an identity of 20 bytes or more is cut and has no terminator. The
      // answer is spread over the buffers in order: with buffers of 8 and 100 bytes, 8 bytes go
      // into the first and 12 into the second.
      char id[20] = {};
      std::memcpy(id, settings_.id.data(), settings_.id.size() < 20 ? settings_.id.size() : 20);
      size_t done = 0;
      for (size_t i = 1; i + 1 < chain.size() && done < sizeof id; ++i) {
        size_t n = chain[i].length < sizeof id - done ? chain[i].length : sizeof id - done;
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(chain[i].address)), id + done,
                    n);
        done += n;
      }
      *written = static_cast<uint32_t>(done);
      return S_OK;
    }
    default:
      return S_UNSUPP;
  }
}

// Makes [offset, offset + length) of the file read as zeros: a hole where unmap is allowed,
// zeros in place otherwise; written zeros where the file system can do neither.
bool virtio_blk::zero_range(uint64_t offset, uint64_t length, bool unmap) {
  if (length == 0) return true;
  // Punching a hole requires KEEP_SIZE, and with it neither mode changes the file's length.
  int mode = FALLOC_FL_KEEP_SIZE | (unmap ? FALLOC_FL_PUNCH_HOLE : FALLOC_FL_ZERO_RANGE);
  if (::fallocate(settings_.fd, mode, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0)
    return true;
  // Just these two errors mean the operation is not available here and lead to the fallback;
  // others, such as an I/O error, fail the request.
  if (errno != EOPNOTSUPP && errno != ENOSYS) {
    std::fprintf(stderr, "vantorel-vm: virtio-blk: zeroing %llu bytes at byte %llu failed: %s\n",
                 static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
                 std::strerror(errno));
    return false;
  }
  // Shared by all calls and never modified. A range of 2.5 MiB goes out as writes of 1, 1 and 0.5
  // MiB.
  static const std::vector<uint8_t> zeros(1u << 20, 0);
  while (length > 0) {
    size_t n = length < zeros.size() ? size_t(length) : zeros.size();
    if (!pwrite_all(settings_.fd, zeros.data(), n, offset)) {
      std::fprintf(stderr, "vantorel-vm: virtio-blk: disk write at byte %llu failed: %s\n",
                   static_cast<unsigned long long>(offset), std::strerror(errno));
      return false;
    }
    offset += n;
    length -= n;
  }
  return true;
}

// A discard or write-zeroes request: its data buffers hold the segments. Breaking the
// limits the configuration announces is a violation; a segment outside the disk or across
// a block fails the request with IOERR before anything changes, and so does a fault.
uint8_t virtio_blk::zero(uint32_t type, const std::vector<virtio_buffer>& chain) {
  // Cleared first, so after a request that fails both counters read 0 rather than the figures of
  // an earlier one.
  last_segments_ = 0;
  last_zeroed_sectors_ = 0;
  const char* what = type == T_DISCARD ? "discard" : "write-zeroes";
  // Tests what the driver accepted, not what the device offered.
  if ((negotiated() & (type == T_DISCARD ? F_DISCARD : F_WRITE_ZEROES)) == 0) return S_UNSUPP;
  // Segments are copied into one run of bytes because a segment may straddle two buffers: buffers
  // of 24 and 8 bytes hold two segments. The copy also keeps the values checked below the same as
  // those used later.
  std::vector<uint8_t> segments;
  for (size_t i = 1; i + 1 < chain.size(); ++i) {
    const virtio_buffer& b = chain[i];
    if (b.device_writable) {
      violation(std::string(what) + " request with a device-writable segment buffer");
      return S_IOERR;
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(b.address));
    segments.insert(segments.end(), data, data + b.length);
  }
  if (segments.empty() || segments.size() % SEGMENT_SIZE != 0) {
    violation(std::string(what) + " request of " + std::to_string(segments.size()) +
              " segment bytes (a non-zero multiple of 16 needed)");
    return S_IOERR;
  }
  size_t count = segments.size() / SEGMENT_SIZE;
  if (count > settings_.max_zero_segments) {
    violation(std::string(what) + " request of " + std::to_string(count) + " segments (at most " +
              std::to_string(settings_.max_zero_segments) + ")");
    return S_IOERR;
  }
  struct range {
    uint64_t sector;
    uint32_t sectors;
    uint32_t flags;
  };
  std::vector<range> ranges(count);
  uint64_t capacity = settings_.size / SECTOR_SIZE;
  uint32_t per_block = settings_.block_size / SECTOR_SIZE;
  uint64_t total = 0;
  // Every segment is checked before the first one is carried out; keep new checks in this loop or
  // ahead of the zeroing loop.
  for (size_t i = 0; i < count; ++i) {
    range& r = ranges[i];
    std::memcpy(&r.sector, &segments[i * SEGMENT_SIZE], 8);
    std::memcpy(&r.sectors, &segments[i * SEGMENT_SIZE + 8], 4);
    std::memcpy(&r.flags, &segments[i * SEGMENT_SIZE + 12], 4);
    if (r.sectors > settings_.max_zero_sectors) {
      violation(std::string(what) + " segment of " + std::to_string(r.sectors) +
                " sectors (at most " + std::to_string(settings_.max_zero_sectors) + ")");
      return S_IOERR;
    }
    // Unknown flags, and unmap on a discard, are not supported.
    if ((r.flags & ~SEGMENT_F_UNMAP) != 0 || (type == T_DISCARD && r.flags != 0)) return S_UNSUPP;
    // Compared and subtracted as in transfer, so a huge sector number cannot wrap. A segment of 0
    // sectors passes and changes nothing.
    if (r.sector > capacity || r.sectors > capacity - r.sector) return S_IOERR;
    if (r.sector % per_block != 0 || r.sectors % per_block != 0) return S_IOERR;
    total += r.sectors;
  }
  if (settings_.read_only) return S_IOERR;
  // The fault check gets the first segment's offset and the sum of all lengths, although the
  // segments need not adjoin.
  if (fault_for_disk_zero_request(ranges[0].sector * SECTOR_SIZE, total * SECTOR_SIZE))
    return S_IOERR;
  // A host error here stops at the failing segment; the ones before it stay zeroed.
  for (const range& r : ranges) {
    bool unmap = type == T_DISCARD || (r.flags & SEGMENT_F_UNMAP) != 0;
    if (!zero_range(r.sector * SECTOR_SIZE, uint64_t(r.sectors) * SECTOR_SIZE, unmap))
      return S_IOERR;
  }
  last_segments_ = uint32_t(count);
  last_zeroed_sectors_ = total;
  return S_OK;
}

namespace {

// Members are destroyed in reverse order, so the device goes before the image whose file
// descriptor it uses.
struct boot_disk {
  disk_image image;
  std::unique_ptr<virtio_blk> device;
};
boot_disk& the_boot_disk() {
  static boot_disk disk;
  return disk;
}

}  // namespace

virtio_blk* virtio_blk_instance() { return the_boot_disk().device.get(); }

// Replaces any earlier disk. On failure the reason is on stderr and virtio_blk_instance() returns
// null. The discard limits keep their defaults from virtio_blk::settings.
bool virtio_blk_create(const config& settings) {
  boot_disk& disk = the_boot_disk();
  virtio_blk_destroy();
  std::string error;
  std::string note;
  if (!disk_image_open(settings.disk_path, settings.disk_size, settings.disk_block_size,
                       &disk.image, &error, &note)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  virtio_blk::settings s;
  s.fd = disk.image.fd;
  s.size = disk.image.size;
  s.block_size = disk.image.block_size;
  s.read_only = disk.image.read_only;
  s.id = "vantorel-disk";
  s.discard = settings.disk_discard;
  disk.device = std::make_unique<virtio_blk>(s);
  // An I/O base of 0 means the register window has no address, so it counts as a failure even when
  // attach succeeded.
  if (!disk.device->attach(VIRTIO_BLK_PCI_DEVICE, VIRTIO_BLK_PCI_FUNCTION) ||
      disk.device->io_base() == 0) {
    std::fprintf(stderr, "vantorel-vm: virtio-blk: cannot place the disk on the PCI bus\n");
    virtio_blk_destroy();
    return false;
  }
  return true;
}

// The device is dropped before its image is closed, so it never holds a closed descriptor.
// virtio_blk_create calls this even when no disk exists yet, so it has to work on an image that
// was never opened.
void virtio_blk_destroy() {
  boot_disk& disk = the_boot_disk();
  disk.device.reset();
  disk_image_close(&disk.image);
}

}  // namespace machine
