// The machine's disk: a legacy (virtio 0.9.5) virtio-blk PCI function, vendor 0x1AF4,
// device 0x1001, subsystem 2, with one I/O BAR holding the legacy register window and
// the block configuration, and one split virtqueue. It is backed by an open disk-image
// file, read and written in place (pread/pwrite). Unless told otherwise it offers discard
// and write-zeroes; both punch holes into the file (fallocate PUNCH_HOLE, KEEP_SIZE) so
// that a zeroed range takes no space and the file stays sparse, and a write-zeroes request
// without its unmap flag zeroes the range in place (ZERO_RANGE). Where the file system has
// neither, zeros are written. Such a disk also stores a write of nothing but zeros as a
// hole. A queue notify processes the ring at once. A driver that breaks the virtio rules (a chain
// without header or status descriptor, a device-writable header, descriptors out of range, a notify
// before DRIVER_OK ...) puts the device into the device-needs-reset state and is reported on stderr
// as "vantorel-vm: virtio-blk: ...": the device never goes on quietly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/devices/virtio_legacy.h"

namespace machine {

class virtio_blk final : public legacy_virtio_device {
 public:
  static constexpr uint16_t VENDOR_ID = 0x1AF4;
  static constexpr uint16_t DEVICE_ID = 0x1001;
  static constexpr uint16_t SUBSYSTEM_ID = 2;
  static constexpr uint16_t QUEUE_SIZE = 128;
  static constexpr uint16_t WINDOW_SIZE = 128;  // BAR 0: 20 header bytes + configuration

  // Feature bits.
  static constexpr uint32_t F_RO = 1u << 5;
  static constexpr uint32_t F_BLK_SIZE = 1u << 6;
  static constexpr uint32_t F_FLUSH = 1u << 9;
  static constexpr uint32_t F_DISCARD = 1u << 13;
  static constexpr uint32_t F_WRITE_ZEROES = 1u << 14;
  // Request types and status values.
  static constexpr uint32_t T_IN = 0;
  static constexpr uint32_t T_OUT = 1;
  static constexpr uint32_t T_FLUSH = 4;
  static constexpr uint32_t T_GET_ID = 8;
  static constexpr uint32_t T_DISCARD = 11;
  static constexpr uint32_t T_WRITE_ZEROES = 13;
  // The unmap flag of a discard / write-zeroes segment (the only flag defined).
  static constexpr uint32_t SEGMENT_F_UNMAP = 1;
  static constexpr uint32_t SEGMENT_SIZE = 16;  // le64 sector, le32 num_sectors, le32 flags
  static constexpr uint8_t S_OK = 0;
  static constexpr uint8_t S_IOERR = 1;
  static constexpr uint8_t S_UNSUPP = 2;

  struct settings {
    int fd = -1;                // the disk-image file; owned by the caller
    uint64_t size = 0;          // bytes; a multiple of block_size
    uint32_t block_size = 512;  // 512 or 4096; 4096 offers VIRTIO_BLK_F_BLK_SIZE
    bool read_only = false;     // offers VIRTIO_BLK_F_RO and refuses writes
    std::string id;             // GET_ID answer (at most 20 bytes are used)
    bool discard = true;        // offers VIRTIO_BLK_F_DISCARD and VIRTIO_BLK_F_WRITE_ZEROES
    // Their limits, as the configuration announces them: sectors per segment and segments
    // per request.
    uint32_t max_zero_sectors = 1u << 22;
    uint32_t max_zero_segments = 8;
  };

  explicit virtio_blk(const settings& s);

  // attach (bus 0 at device/function, register window mapped), detach, the register
  // window, device_status, needs_reset, violations and io_base come from
  // legacy_virtio_device.

  // Inspection for tests and the machine.
  uint32_t offered_features() const { return offered(); }
  uint64_t flushes() const { return flushes_; }
  // Requests completed so far, and the header of the last one (type, first sector).
  uint64_t requests() const { return requests_; }
  uint32_t last_type() const { return last_type_; }
  uint64_t last_sector() const { return last_sector_; }
  // Segments of the last discard or write-zeroes request, and their sectors.
  uint32_t last_segments() const { return last_segments_; }
  uint64_t last_zeroed_sectors() const { return last_zeroed_sectors_; }

 private:
  // Runs one request; false after a violation (already reported).
  bool run_request(const std::vector<virtio_buffer>& chain, uint32_t* written) override;
  // The block configuration behind the common registers.
  uint32_t window_read(uint16_t offset, unsigned size) override;
  uint8_t transfer(uint32_t type, uint64_t sector, const std::vector<virtio_buffer>& chain,
                   uint32_t* written);
  uint8_t zero(uint32_t type, const std::vector<virtio_buffer>& chain);
  bool zero_range(uint64_t offset, uint64_t length, bool unmap);
  uint8_t config_byte(unsigned offset) const;

  settings settings_;
  uint8_t blk_config_[60] = {};
  uint32_t last_segments_ = 0;
  uint64_t last_zeroed_sectors_ = 0;
  uint64_t flushes_ = 0;
  uint64_t requests_ = 0;
  uint32_t last_type_ = 0;
  uint64_t last_sector_ = 0;
};

// Where the machine puts its disk: bus 0, device 3, function 0. As a host disk-bus value
// (byte 1 device, byte 0 function) that is 0x0300, the "HFW.diskbus" the host firmware
// passes for it.
constexpr uint8_t VIRTIO_BLK_PCI_DEVICE = 3;
constexpr uint8_t VIRTIO_BLK_PCI_FUNCTION = 0;
constexpr uint32_t VIRTIO_BLK_DISK_BUS =
    (uint32_t(VIRTIO_BLK_PCI_DEVICE) << 8) | VIRTIO_BLK_PCI_FUNCTION;

// The disk of the running boot (null when none was created); for tests and tools.
virtio_blk* virtio_blk_instance();

}  // namespace machine
