// The machine's RPMB: a legacy (virtio 0.9.5) virtio PCI function at 00:04.0 with the
// identifiers tessaro::VIRTIO_RPMB_VENDOR_ID / VIRTIO_RPMB_DEVICE_ID (0x1AF4:0x1030,
// subsystem 28; the one place they are set is src/tessaro/drivers/virtual_media/
// VirtioRpmb.h), one I/O BAR with the legacy register window, no features and one split
// virtqueue of 16 entries. Behind it sits an RPMB that behaves as a JEDEC RPMB does.
//
// One request is one descriptor chain: a 12-byte header (command code 0xC008B552, result,
// 4 zero bytes), the sequence-command table (number of commands N, then per command flags,
// frame count and frame address; see VirtioRpmb.h), and one descriptor per command holding
// its 512-byte frames: frames of commands with flags 1 or 3 (3: reliable write) go to the
// RPMB, frames of commands with flags 0 are filled with its response. The device writes
// the header's result field: 0 when the sequence was carried, 1 when it was malformed (an
// unknown command code, N not from 1 to 4 or not matching the descriptors, a frame count
// or address that disagrees with its descriptor, flags that disagree with a descriptor's
// direction); a malformed sequence changes nothing and is reported on stderr as
// "vantorel-vm: virtio-rpmb: ...". A chain that breaks the virtio rules (fewer than three
// descriptors, a device-writable header or table, a short header) puts the device into the
// needs-reset state, as the disk does.
//
// The RPMB (rpmb_engine) takes the JEDEC request frames (big-endian fields: key/MAC at 196,
// data at 228, nonce at 484, write counter at 500, address at 504, block count at 506,
// result at 508, type at 510):
//   0x0001 key programming (reliable write): once; a second one fails with result 1.
//   0x0002 counter read: response 0x0200 with the counter and the request's nonce.
//   0x0003 authenticated write (reliable write) of n frames at an address: the MAC over
//          the frames must match (else 2), the counter must equal the device's (else 3),
//          the blocks must lie inside the RPMB (else 4); then the data is stored and the
//          counter goes up by one. A counter at 0xFFFFFFFF can go no further: writes fail
//          with result 0x0085 (write failure, counter expired).
//   0x0004 authenticated read: the following frames come back as 0x0400 responses with
//          the blocks from the address on, the request's nonce, and result 4 when the
//          blocks do not lie inside the RPMB.
//   0x0005 result read: makes the response of the last key programming or write ready.
// Without a programmed key every authenticated request answers result 7. The RPMB faults
// of --fault (devices/faults.h) spoil the answer of a chosen exchange, which is then not
// carried out. Every response
// of a programmed RPMB carries the HMAC-SHA256, keyed with the RPMB key, over bytes
// 228..511 of all its frames, in the last frame's bytes 196..227. Reading frames without a
// response ready gives one frame of result 1 (general failure). Other request types and
// frame runs of a wrong shape answer result 1.
//
// Persistence (--rpmb PATH, default "vantorel-rpmb.bin", mode 0600, created on first use):
//   bytes 0..7      "VTRPMB01"
//   bytes 8..11     block count (little-endian; 16,384 blocks of 256 bytes = 4 MiB)
//   bytes 12..15    flags: bit 0 = key programmed
//   bytes 16..19    write counter (little-endian)
//   bytes 20..23    zero
//   bytes 24..55    the RPMB key
//   bytes 56..4095  zero
//   bytes 4096..    the blocks, 256 bytes each
// A file that does not have this form is refused and the machine does not start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/config.h"
#include "machine/devices/faults.h"
#include "machine/devices/virtio_legacy.h"

namespace machine {

// The RPMB's persistent state in its file.
class rpmb_store {
 public:
  static constexpr uint32_t BLOCK_SIZE = 256;
  static constexpr uint32_t DEFAULT_BLOCKS = 16384;  // 4 MiB
  static constexpr uint64_t DATA_OFFSET = 4096;
  static constexpr char MAGIC[9] = "VTRPMB01";

  rpmb_store() = default;
  ~rpmb_store();
  rpmb_store(const rpmb_store&) = delete;
  rpmb_store& operator=(const rpmb_store&) = delete;

  // Opens path, creating a blank RPMB of `blocks` blocks (mode 0600) when it is missing.
  // false with *error ("vantorel-vm: virtio-rpmb: ...") when the file cannot be made or
  // is no RPMB file.
  bool open(const std::string& path, uint32_t blocks, std::string* error);
  void close();

  uint32_t blocks() const { return blocks_; }
  bool key_programmed() const { return programmed_; }
  const uint8_t* key() const { return key_; }
  uint32_t counter() const { return counter_; }
  // Each returns false (with a message on stderr) when the file cannot be read or written.
  bool program_key(const uint8_t key[32]);
  bool read_blocks(uint32_t first, uint32_t count, uint8_t* out) const;
  // Writes the blocks, then the counter + 1, and makes both durable.
  bool write_blocks(uint32_t first, uint32_t count, const uint8_t* data);

 private:
  bool write_header();

  int fd_ = -1;
  std::string path_;
  uint32_t blocks_ = 0;
  bool programmed_ = false;
  uint32_t counter_ = 0;
  uint8_t key_[32] = {};
};

// The JEDEC RPMB protocol over a store: frames delivered to it, frames collected from it.
class rpmb_engine {
 public:
  static constexpr size_t FRAME_SIZE = 512;
  explicit rpmb_engine(rpmb_store* store) : store_(store) {}

  // n request frames of one command (reliable: flags 3).
  void deliver(const uint8_t* frames, size_t n, bool reliable);
  // Fills n frames with the response that is ready.
  void collect(uint8_t* frames, size_t n);
  // The next exchange meets this fault (devices/faults.h): it is not carried out, and the
  // answer it collects is spoilt accordingly.
  void spoil_next(fault_kind kind, uint16_t result);
  // Ends an exchange: a fault that found no answer to spoil goes with it.
  void end_exchange() { spoilt_ = false; }

 private:
  void answer(uint16_t type, uint16_t result, bool ready);
  void mac_frames(uint8_t* frames, size_t n) const;
  // Checks and, when store is true, stores a write; the result it answers.
  uint16_t write_data(const uint8_t* frames, size_t n, bool reliable, bool store);
  void spoil(uint8_t* frames, size_t n);

  rpmb_store* store_;
  std::vector<uint8_t> response_;  // one frame, or empty
  bool response_ready_ = false;
  bool read_pending_ = false;  // an authenticated read request waits for its frames
  uint8_t read_nonce_[16] = {};
  uint16_t read_address_ = 0;
  bool spoilt_ = false;  // the exchange under way meets spoil_kind_
  fault_kind spoil_kind_ = fault_kind::rpmb_bad_mac;
  uint16_t spoil_result_ = 0;
};

class virtio_rpmb final : public legacy_virtio_device {
 public:
  static constexpr uint16_t SUBSYSTEM_ID = 28;
  static constexpr uint16_t QUEUE_SIZE = 16;
  static constexpr uint16_t WINDOW_SIZE = 32;
  static constexpr uint32_t COMMAND_CODE = 0xC008B552;

  explicit virtio_rpmb(rpmb_store* store);

  // attach, detach, the register window, device_status, needs_reset, io_base and the
  // virtio violations reported so far come from legacy_virtio_device.

  // Malformed sequences reported so far, oldest first.
  const std::vector<std::string>& refused() const { return refused_; }
  uint64_t requests() const { return requests_; }

 private:
  bool run_request(const std::vector<virtio_buffer>& chain, uint32_t* written) override;
  // No device configuration: the rest of the window reads as zeros.
  uint32_t window_read(uint16_t offset, unsigned size) override;
  // Checks the sequence against its descriptors; empty when it is well formed.
  std::string check_sequence(const std::vector<virtio_buffer>& chain) const;

  rpmb_engine engine_;
  uint64_t requests_ = 0;
  std::vector<std::string> refused_;
};

// Where the machine puts its RPMB: bus 0, device 4, function 0.
constexpr uint8_t VIRTIO_RPMB_PCI_DEVICE = 4;
constexpr uint8_t VIRTIO_RPMB_PCI_FUNCTION = 0;

// The RPMB of the running boot (null with --no-rpmb); for tests and tools.
virtio_rpmb* virtio_rpmb_instance();

}  // namespace machine
