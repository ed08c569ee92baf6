// The machine's virtio-blk device driven register by register, as a driver would: valid
// requests are served from the disk file; every broken virtio rule puts the device into
// the needs-reset state and is reported on stderr, and nothing is completed.
#include <functional>

#include "runtime/runtime.h"
#include "virtio_env.h"

namespace virtio_test {
namespace {

using machine::virtio_blk;
using machine::virtio_queue;

// 1 MiB, which is 2048 sectors of 512 bytes, numbered 0 to 2047.
constexpr uint64_t DISK_SIZE = 1 << 20;

// One entry of the descriptor table. The table is accessed by casting ring memory to this type, so
// the 16-byte layout must stay as it is.
struct desc {
  uint64_t address;
  uint32_t length;
  uint16_t flags;
  uint16_t next;
};

// A minimal legacy driver over the device's register window.
class raw_driver {
 public:
  explicit raw_driver(virtio_blk& device) : io_(device.io_base()) {}
  ~raw_driver() { rt::free(ring_); }

  // Takes the device through the legacy start sequence: reset (0), acknowledge (1), driver found
  // (3), features, queue address, then DRIVER_OK (7). It may be called again on the same object,
  // which clears a needs-reset state and starts with an empty ring. Passing driver_ok as false
  // stops before the last step.
  void setup(bool driver_ok = true, uint32_t features = 0) {
    rt::outb(port(virtio_blk::REG_DEVICE_STATUS), 0);
    rt::outb(port(virtio_blk::REG_DEVICE_STATUS), 1);
    rt::outb(port(virtio_blk::REG_DEVICE_STATUS), 3);
    rt::outl(port(virtio_blk::REG_GUEST_FEATURES), features);
    size_ = rt::inw(port(virtio_blk::REG_QUEUE_SIZE));
    // The longest chain built here has three descriptors: header, data and status.
    ASSERT_GE(size_, 3);
    bytes_ = virtio_queue::ring_bytes(size_);
    // The old ring is released after the status write of 0 above, when the device no longer uses
    // it.
    rt::free(ring_);
    // The device is told a page number, not an address, so the ring has to start on a 4096-byte
    // boundary.
    ring_ = static_cast<uint8_t*>(rt::memalign(4096, bytes_));
    ASSERT_NE(ring_, nullptr);
    // Both ring indices must start at 0: submit() counts up from there, and the tests read the
    // used index as the number of completed requests.
    std::memset(ring_, 0, bytes_);
    rt::outl(port(virtio_blk::REG_QUEUE_PFN),
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ring_) / 4096));
    if (driver_ok) rt::outb(port(virtio_blk::REG_DEVICE_STATUS), 7);
  }

  desc& d(unsigned i) { return reinterpret_cast<desc*>(ring_)[i]; }
  void set(unsigned i, const void* address, uint32_t length, uint16_t flags, uint16_t next = 0) {
    d(i) = {reinterpret_cast<uintptr_t>(address), length, flags, next};
  }
  // The available ring follows the table of 16-byte descriptors: two bytes of flags, this index,
  // then the entries. With 128 descriptors the index is at 2048 + 2 = 2050.
  uint16_t& avail_idx() { return *reinterpret_cast<uint16_t*>(ring_ + 16 * size_ + 2); }
  uint16_t& avail_entry(unsigned i) {
    return *reinterpret_cast<uint16_t*>(ring_ + 16 * size_ + 4 + 2 * i);
  }
  // The used ring starts on the next page boundary after the available ring, whose flags, index,
  // entries and event field make 3 + size 16-bit words. For 128 descriptors that is 2048 + 262 =
  // 2310, rounded up to 4096.
  uint8_t* used() {
    uint64_t first = (16ull * size_ + 2 * (3ull + size_) + 4095) & ~4095ull;
    return ring_ + first;
  }
  uint16_t used_idx() { return *reinterpret_cast<uint16_t*>(used() + 2); }
  // A used element is a 32-bit descriptor index followed by a 32-bit length, hence 8 bytes a step
  // and 4 more to reach the length.
  uint32_t used_length(unsigned i) { return *reinterpret_cast<uint32_t*>(used() + 4 + 8 * i + 4); }

  // Publishes one chain by its first descriptor. The entry is filled before the index moves, since
  // the index is what makes it visible to the device. The index runs on without being reduced;
  // only the slot is taken modulo the ring size. Tests look at the outcome right after this
  // returns, so they rely on the device handling the request within the notify write.
  void submit(uint16_t head) {
    avail_entry(avail_idx() % size_) = head;
    ++avail_idx();
    notify();
  }
  void notify(uint16_t queue = 0) { rt::outw(port(virtio_blk::REG_QUEUE_NOTIFY), queue); }
  uint8_t status() { return rt::inb(port(virtio_blk::REG_DEVICE_STATUS)); }
  uint16_t port(uint16_t offset) const { return static_cast<uint16_t>(io_ + offset); }
  uint16_t size() const { return size_; }

 private:
  uint16_t io_;
  uint16_t size_ = 0;
  uint64_t bytes_ = 0;
  uint8_t* ring_ = nullptr;
};

struct request {
  uint32_t type;
  uint32_t reserved;
  uint64_t sector;
};

// One request of the usual shape: header, data (optional), status.
struct chain_buffers {
  request header{};
  std::vector<uint8_t> data;
  // A marker that shows whether the device wrote a status: tests of refused requests expect to
  // find it unchanged.
  uint8_t status = 0xAA;
};

// Links the buffers as descriptors 0, 1 and 2, so the head to submit is 0; without data the status
// moves up to 1. Writable is meant from the device's side: true for a disk read, false for a disk
// write. The descriptors hold raw addresses, so b must stay alive and b.data must not be resized
// until the request is done.
void usual_chain(raw_driver& drv, chain_buffers& b, bool data_writable) {
  uint16_t status_index = b.data.empty() ? 1 : 2;
  drv.set(0, &b.header, sizeof b.header, virtio_queue::DESC_F_NEXT, 1);
  if (!b.data.empty())
    drv.set(1, b.data.data(), static_cast<uint32_t>(b.data.size()),
            virtio_queue::DESC_F_NEXT | (data_writable ? virtio_queue::DESC_F_WRITE : 0), 2);
  drv.set(status_index, &b.status, 1, virtio_queue::DESC_F_WRITE);
}

class device_rules : public testing::Test {
 protected:
  device_rules() {
    // The file has to exist with its contents before the disk is opened on it.
    fill_pattern(path_, DISK_SIZE);
    disk_ = std::make_unique<disk_device>(path_, 512, false);
  }
  // Declaration order matters: path_ is computed from dir_, and disk_ is destroyed before the
  // directory that holds its file.
  temp_dir dir_;
  std::string path_ = dir_.file("disk.img");
  std::unique_ptr<disk_device> disk_;
};

// One broken rule: how to provoke it and a part of the message that must be reported. With
// driver_ok false the set-up stops before DRIVER_OK.
struct rule_case {
  const char* name;
  bool driver_ok;
  std::function<void(raw_driver&, chain_buffers&)> build;  // builds and submits
  const char* message;
};

TEST_F(device_rules, broken_requests_fail_loudly_and_complete_nothing) {
  const rule_case cases[] = {
      {"header without status", true,
       [](raw_driver& drv, chain_buffers& b) {
         // No NEXT flag, so the chain ends after the header.
         drv.set(0, &b.header, sizeof b.header, 0);
         drv.submit(0);
       },
       "lacks a header or a status descriptor"},
      {"device-writable header", true,
       [](raw_driver& drv, chain_buffers& b) {
         // The chain is otherwise well formed, so the WRITE flag on the header is the sole fault.
         drv.set(0, &b.header, sizeof b.header,
                 virtio_queue::DESC_F_NEXT | virtio_queue::DESC_F_WRITE, 1);
         drv.set(1, &b.status, 1, virtio_queue::DESC_F_WRITE);
         drv.submit(0);
       },
       "header descriptor is device-writable"},
      {"short header", true,
       [](raw_driver& drv, chain_buffers& b) {
         // Half of the 16-byte header.
         drv.set(0, &b.header, 8, virtio_queue::DESC_F_NEXT, 1);
         drv.set(1, &b.status, 1, virtio_queue::DESC_F_WRITE);
         drv.submit(0);
       },
       "request header of 8 bytes"},
      {"device-readable status", true,
       [](raw_driver& drv, chain_buffers& b) {
         drv.set(0, &b.header, sizeof b.header, virtio_queue::DESC_F_NEXT, 1);
         drv.set(1, &b.status, 1, 0);
         drv.submit(0);
       },
       "status descriptor is not a device-writable byte"},
      {"next descriptor out of range", true,
       [](raw_driver& drv, chain_buffers& b) {
         // The link must lie beyond the queue's size for this case to work, as must the head of
         // 300 in the next one.
         drv.set(0, &b.header, sizeof b.header, virtio_queue::DESC_F_NEXT, 200);
         drv.submit(0);
       },
       "links to descriptor 200"},
      {"head descriptor out of range", true,
       [](raw_driver& drv, chain_buffers&) { drv.submit(300); }, "names descriptor 300"},
      {"descriptor loop", true,
       [](raw_driver& drv, chain_buffers& b) {
         // Descriptor 0 links to 1 and 1 back to 0, so a device that just followed the links would
         // never stop.
         drv.set(0, &b.header, sizeof b.header, virtio_queue::DESC_F_NEXT, 1);
         drv.set(1, &b.status, 1, virtio_queue::DESC_F_NEXT | virtio_queue::DESC_F_WRITE, 0);
         drv.submit(0);
       },
       "loops"},
      {"indirect descriptor", true,
       [](raw_driver& drv, chain_buffers& b) {
         drv.set(0, &b.header, sizeof b.header, virtio_queue::DESC_F_INDIRECT);
         drv.submit(0);
       },
       "indirect descriptor"},
      {"null data address", true,
       [](raw_driver& drv, chain_buffers& b) {
         drv.set(0, &b.header, sizeof b.header, virtio_queue::DESC_F_NEXT, 1);
         // Length and direction suit a read, which leaves the null address as the fault.
         drv.set(1, nullptr, 512, virtio_queue::DESC_F_NEXT | virtio_queue::DESC_F_WRITE, 2);
         drv.set(2, &b.status, 1, virtio_queue::DESC_F_WRITE);
         drv.submit(0);
       },
       "invalid address"},
      {"read into a device-readable buffer", true,
       [](raw_driver& drv, chain_buffers& b) {
         b.header.type = virtio_blk::T_IN;
         b.data.resize(512);
         // A read has the device fill the buffer, so false is the wrong direction here.
         usual_chain(drv, b, false);
         drv.submit(0);
       },
       "read request with a device-readable data buffer"},
      {"write from a device-writable buffer", true,
       [](raw_driver& drv, chain_buffers& b) {
         b.header.type = virtio_blk::T_OUT;
         b.data.resize(512);
         // The reverse mistake: a write has the device read the buffer, which must then not be
         // marked writable.
         usual_chain(drv, b, true);
         drv.submit(0);
       },
       "write request with a device-writable data buffer"},
      {"data not a multiple of 512", true,
       [](raw_driver& drv, chain_buffers& b) {
         b.header.type = virtio_blk::T_IN;
         b.data.resize(100);
         usual_chain(drv, b, true);
         drv.submit(0);
       },
       "not a multiple of 512"},
      {"flush with data", true,
       [](raw_driver& drv, chain_buffers& b) {
         b.header.type = virtio_blk::T_FLUSH;
         b.data.resize(512);
         usual_chain(drv, b, false);
         drv.submit(0);
       },
       "flush request carries data"},
      {"available index far ahead", true,
       [](raw_driver& drv, chain_buffers& b) {
         usual_chain(drv, b, true);
         // Moves the index from 0 to 200 without filling entries, so the device sees more
         // outstanding requests than the ring can hold.
         drv.avail_idx() = 200;
         drv.notify();
       },
       "runs 200 entries ahead"},
      {"notify before DRIVER_OK", false,
       [](raw_driver& drv, chain_buffers& b) {
         usual_chain(drv, b, true);
         drv.submit(0);
       },
       "before DRIVER_OK"},
      {"notify of a missing queue", true, [](raw_driver& drv, chain_buffers&) { drv.notify(1); },
       "does not exist"},
      {"features never offered", true,
       [](raw_driver& drv, chain_buffers&) {
         // The register write itself is the violation; no request is submitted.
         rt::outl(drv.port(virtio_blk::REG_GUEST_FEATURES), 1u << 0);
       },
       "include features never offered"},
      {"write to the read-only queue size", true,
       [](raw_driver& drv, chain_buffers&) { rt::outw(drv.port(virtio_blk::REG_QUEUE_SIZE), 16); },
       "read-only offset 12"},
  };
  for (const rule_case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_driver drv(disk_->device());
    // All cases share one device, so this set-up is also what clears the needs-reset state left by
    // the case before.
    drv.setup(c.driver_ok);
    ASSERT_FALSE(disk_->device().needs_reset());
    // The violation list survives a reset, so the check is for exactly one entry more than before.
    size_t before = disk_->device().violations().size();
    chain_buffers b;
    testing::internal::CaptureStderr();
    c.build(drv, b);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(disk_->device().needs_reset());
    EXPECT_TRUE(drv.status() & virtio_blk::STATUS_NEEDS_RESET);
    ASSERT_EQ(disk_->device().violations().size(), before + 1);
    EXPECT_NE(disk_->device().violations().back().find(c.message), std::string::npos)
        << disk_->device().violations().back();
    EXPECT_NE(err.find(std::string("vantorel-vm: virtio-blk: ")), std::string::npos) << err;
    // Neither a used entry nor a status byte may appear, or a driver would take the broken request
    // for a finished one.
    EXPECT_EQ(drv.used_idx(), 0) << "a broken request was completed";
    EXPECT_EQ(b.status, 0xAA) << "a broken request got a status";
  }
}

// Sends a broken request, then a correct one that must be refused as well, then resets the device
// and sends the correct one again.
TEST_F(device_rules, device_stays_broken_until_reset) {
  raw_driver drv(disk_->device());
  drv.setup();
  chain_buffers bad;
  testing::internal::CaptureStderr();
  drv.set(0, &bad.header, sizeof bad.header, 0);
  drv.submit(0);
  // A correct request after the violation is refused too, and reported.
  chain_buffers good;
  good.header.type = virtio_blk::T_IN;
  good.data.resize(512);
  usual_chain(drv, good, true);
  // Descriptor 0 was overwritten with the good header, so this chain has no fault of its own and
  // the refusal comes from the device's state.
  drv.submit(0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("needs a reset"), std::string::npos) << err;
  EXPECT_EQ(drv.used_idx(), 0);

  // After a reset and a new set-up the device serves requests again.
  drv.setup();
  EXPECT_FALSE(disk_->device().needs_reset());
  usual_chain(drv, good, true);
  drv.submit(0);
  EXPECT_EQ(drv.used_idx(), 1);
  EXPECT_EQ(good.status, virtio_blk::S_OK);
}

// A well-formed request and the status it must get. The data size is in bytes, the sector in units
// of 512 bytes.
struct served_case {
  const char* name;
  uint32_t type;
  uint64_t sector;
  size_t data;
  bool data_writable;
  uint8_t status;
};

TEST_F(device_rules, requests_are_served_from_the_disk_file) {
  // The disk is shared, so the write to sector 5 must not touch what the read cases compare:
  // sectors 3, 4 and 2047. Reading 1024 bytes from sector 2047 would need sector 2048, which does
  // not exist. The write at the largest 64-bit sector number catches a range check that overflows.
  // Requests that fail this way are still completed, with an error status and no violation.
  const served_case cases[] = {
      {"read", virtio_blk::T_IN, 3, 1024, true, virtio_blk::S_OK},
      {"write", virtio_blk::T_OUT, 5, 512, false, virtio_blk::S_OK},
      {"read of the last sector", virtio_blk::T_IN, DISK_SIZE / 512 - 1, 512, true,
       virtio_blk::S_OK},
      {"read past the end", virtio_blk::T_IN, DISK_SIZE / 512 - 1, 1024, true, virtio_blk::S_IOERR},
      {"write far past the end", virtio_blk::T_OUT, ~0ull, 512, false, virtio_blk::S_IOERR},
      {"flush", virtio_blk::T_FLUSH, 0, 0, false, virtio_blk::S_OK},
      {"get id", virtio_blk::T_GET_ID, 0, 20, true, virtio_blk::S_OK},
      {"unknown type", 99, 0, 0, false, virtio_blk::S_UNSUPP},
  };
  for (const served_case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_driver drv(disk_->device());
    drv.setup();
    chain_buffers b;
    b.header.type = c.type;
    b.header.sector = c.sector;
    // The fill is the payload of the write; for a read it is what the disk's data has to replace.
    b.data.assign(c.data, 0x5C);
    uint64_t flushes = disk_->device().flushes();
    usual_chain(drv, b, c.data_writable);
    drv.submit(0);
    ASSERT_EQ(drv.used_idx(), 1);
    EXPECT_TRUE(disk_->device().violations().empty());
    EXPECT_EQ(b.status, c.status);
    if (c.status != virtio_blk::S_OK) continue;
    if (c.type == virtio_blk::T_IN) {
      // The used length counts bytes the device wrote, the status byte included: 1024 of data
      // gives 1025.
      EXPECT_EQ(drv.used_length(0), c.data + 1);
      for (size_t i = 0; i < c.data; ++i)
        ASSERT_EQ(b.data[i], pattern_byte(c.sector * 512 + i)) << i;
    }
    if (c.type == virtio_blk::T_OUT) EXPECT_EQ(read_file(path_, c.sector * 512, c.data), b.data);
    if (c.type == virtio_blk::T_FLUSH) EXPECT_EQ(disk_->device().flushes(), flushes + 1);
    // The buffer was filled with 0x5C, so the string ends after the name only if the device wrote
    // a zero byte behind it.
    if (c.type == virtio_blk::T_GET_ID)
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data.data())), "test-disk");
  }
}

// Checks the feature bits and configuration fields for each kind of disk. A block size other than
// 512 adds F_BLK_SIZE, a read-only disk adds F_RO, and turning discard off removes both zeroing
// features and sets their limits to 0.
TEST(device_features, offered_by_disk_kind) {
  temp_dir dir;
  std::string path = dir.file("disk.img");
  fill_pattern(path, 1 << 20);
  constexpr uint32_t zeroing = virtio_blk::F_DISCARD | virtio_blk::F_WRITE_ZEROES;
  struct feature_case {
    uint32_t block_size;
    bool read_only;
    bool discard;
    uint32_t features;
  } cases[] = {
      {512, false, true, virtio_blk::F_FLUSH | zeroing},
      {4096, false, true, virtio_blk::F_FLUSH | virtio_blk::F_BLK_SIZE | zeroing},
      {512, true, true, virtio_blk::F_FLUSH | virtio_blk::F_RO | zeroing},
      {512, false, false, virtio_blk::F_FLUSH},
  };
  for (const feature_case& c : cases) {
    disk_device disk(path, c.block_size, c.read_only,
                     [&](virtio_blk::settings& s) { s.discard = c.discard; });
    uint16_t io = disk.device().io_base();
    EXPECT_EQ(rt::inl(io + virtio_blk::REG_DEVICE_FEATURES), c.features);
    EXPECT_EQ(rt::inl(io + virtio_blk::REG_CONFIG + 20), c.block_size);
    // max_discard_sectors, max_discard_seg, discard_sector_alignment,
    // max_write_zeroes_sectors, max_write_zeroes_seg, write_zeroes_may_unmap.
    uint32_t sectors = c.discard ? 1u << 22 : 0, segments = c.discard ? 8 : 0;
    EXPECT_EQ(rt::inl(io + virtio_blk::REG_CONFIG + 36), sectors);
    EXPECT_EQ(rt::inl(io + virtio_blk::REG_CONFIG + 40), segments);
    // The alignment is given in 512-byte sectors: 8 for a 4096-byte block size, 1 for 512.
    EXPECT_EQ(rt::inl(io + virtio_blk::REG_CONFIG + 44), c.discard ? c.block_size / 512 : 0);
    EXPECT_EQ(rt::inl(io + virtio_blk::REG_CONFIG + 48), sectors);
    EXPECT_EQ(rt::inl(io + virtio_blk::REG_CONFIG + 52), segments);
    // The last field is a single byte, unlike the 32-bit ones before it.
    EXPECT_EQ(rt::inb(io + virtio_blk::REG_CONFIG + 56), c.discard ? 1 : 0);
    // Capacity is a 64-bit field read as two halves. It counts 512-byte sectors whatever the block
    // size, so all the disks report 2048.
    uint64_t capacity = rt::inl(io + virtio_blk::REG_CONFIG) |
                        (uint64_t(rt::inl(io + virtio_blk::REG_CONFIG + 4)) << 32);
    EXPECT_EQ(capacity, (1u << 20) / 512);
    // Offset 0x2E is the PCI subsystem ID, by which a legacy virtio driver recognises a block
    // device (2).
    EXPECT_EQ(rt::pci_read_config16({0, machine::VIRTIO_BLK_PCI_DEVICE, 0}, 0x2E), 2);
  }
}

// Writing to a read-only disk is a failed request, not a broken rule: it gets an error status and
// the file keeps its contents.
TEST(device_features, read_only_disk_refuses_writes) {
  temp_dir dir;
  std::string path = dir.file("disk.img");
  fill_pattern(path, 1 << 20);
  disk_device disk(path, 512, true);
  raw_driver drv(disk.device());
  drv.setup();
  chain_buffers b;
  b.header.type = virtio_blk::T_OUT;
  b.data.assign(512, 0);
  usual_chain(drv, b, false);
  drv.submit(0);
  EXPECT_EQ(b.status, virtio_blk::S_IOERR);
  EXPECT_EQ(read_file(path, 0, 1)[0], pattern_byte(0));
}

// Discard and write-zeroes: the segments in the data buffers name the ranges; a hole is
// punched where unmap is allowed, zeros are written in place otherwise; a request the
// device cannot do changes nothing.
struct segment {
  // Segments are copied byte for byte into the request's data, so this 16-byte layout is what the
  // device parses.
  uint64_t sector;
  uint32_t sectors;
  uint32_t flags;
};

struct zero_case {
  const char* name;
  uint32_t type;
  uint32_t features;  // taken by the driver
  std::vector<segment> segments;
  uint8_t status;
  bool frees_space;  // the zeroed ranges no longer take space in the file
};

TEST_F(device_rules, zeroing_requests_make_their_ranges_read_zeros) {
  constexpr uint32_t both = virtio_blk::F_DISCARD | virtio_blk::F_WRITE_ZEROES;
  constexpr uint32_t unmap = virtio_blk::SEGMENT_F_UNMAP;
  // The ranges expected to free space start and end on 4096-byte boundaries: 8 sectors from 8
  // cover bytes 4096 to 8191. The last sector is a mere 512 bytes, so no saving is expected. In
  // "past the end" the first segment is valid, so the device has to check all of them before
  // changing anything. In "far past the end" start plus length wraps round to 6, which a plain sum
  // check would accept.
  const zero_case cases[] = {
      {"write-zeroes with unmap",
       virtio_blk::T_WRITE_ZEROES,
       both,
       {{128, 256, unmap}},
       virtio_blk::S_OK,
       true},
      {"write-zeroes in place",
       virtio_blk::T_WRITE_ZEROES,
       both,
       {{128, 256, 0}},
       virtio_blk::S_OK,
       false},
      {"discard", virtio_blk::T_DISCARD, both, {{128, 256, 0}}, virtio_blk::S_OK, true},
      {"two segments",
       virtio_blk::T_WRITE_ZEROES,
       both,
       {{8, 8, unmap}, {1000, 24, unmap}},
       virtio_blk::S_OK,
       true},
      {"the last sector",
       virtio_blk::T_WRITE_ZEROES,
       both,
       {{2047, 1, unmap}},
       virtio_blk::S_OK,
       false},
      {"write-zeroes not taken",
       virtio_blk::T_WRITE_ZEROES,
       virtio_blk::F_DISCARD,
       {{128, 8, 0}},
       virtio_blk::S_UNSUPP,
       false},
      {"discard not taken",
       virtio_blk::T_DISCARD,
       virtio_blk::F_WRITE_ZEROES,
       {{128, 8, 0}},
       virtio_blk::S_UNSUPP,
       false},
      {"discard with unmap",
       virtio_blk::T_DISCARD,
       both,
       {{128, 8, unmap}},
       virtio_blk::S_UNSUPP,
       false},
      {"unknown flag",
       virtio_blk::T_WRITE_ZEROES,
       both,
       {{128, 8, 4}},
       virtio_blk::S_UNSUPP,
       false},
      {"past the end",
       virtio_blk::T_WRITE_ZEROES,
       both,
       {{8, 8, unmap}, {2047, 2, unmap}},
       virtio_blk::S_IOERR,
       false},
      {"far past the end",
       virtio_blk::T_DISCARD,
       both,
       {{~0ull - 1, 8, 0}},
       virtio_blk::S_IOERR,
       false},
  };
  for (const zero_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores what the previous case zeroed, so that contents and allocated size both start
    // afresh.
    fill_pattern(path_, DISK_SIZE);
    uint64_t allocated = allocated_bytes(path_);
    raw_driver drv(disk_->device());
    drv.setup(true, c.features);
    chain_buffers b;
    b.header.type = c.type;
    b.data.resize(c.segments.size() * sizeof(segment));
    std::memcpy(b.data.data(), c.segments.data(), b.data.size());
    // The data holds the list of ranges, which the device reads, so it is not writable even though
    // the disk is changed.
    usual_chain(drv, b, false);
    drv.submit(0);
    ASSERT_EQ(drv.used_idx(), 1);
    EXPECT_TRUE(disk_->device().violations().empty());
    EXPECT_EQ(b.status, c.status);
    EXPECT_EQ(drv.used_length(0), 1u);  // only the status byte is written
    uint64_t zeroed = 0;
    // One flag per sector. For a refused request it stays false throughout, and the comparison
    // below then proves that nothing in the file changed.
    std::vector<bool> zero(DISK_SIZE / 512, false);
    if (c.status == virtio_blk::S_OK)
      for (const segment& g : c.segments) {
        for (uint64_t i = 0; i < g.sectors; ++i) zero[g.sector + i] = true;
        zeroed += g.sectors * 512ull;
      }
    std::vector<uint8_t> disk = read_file(path_, 0, DISK_SIZE);
    for (uint64_t at = 0; at < DISK_SIZE; ++at)
      ASSERT_EQ(disk[at], zero[at / 512] ? 0 : pattern_byte(at)) << "byte " << at;
    // Where holes are expected, at least the zeroed bytes must be gone from the allocation.
    // Otherwise one 4096-byte block of slack is allowed, far less than the 131072 bytes that a
    // hole in the in-place case would free.
    if (c.frees_space)
      EXPECT_LE(allocated_bytes(path_), allocated - zeroed);
    else
      EXPECT_GE(allocated_bytes(path_), allocated - 4096);
    if (c.status == virtio_blk::S_OK) EXPECT_EQ(disk_->device().last_segments(), c.segments.size());
  }
}

// A disk that can unmap stores a write of zeros as a hole; one that cannot writes them.
TEST(device_features, zero_writes_become_holes_on_a_disk_that_unmaps) {
  for (bool discard : {true, false}) {
    SCOPED_TRACE(discard ? "unmaps" : "writes");
    temp_dir dir;
    std::string path = dir.file("disk.img");
    fill_pattern(path, DISK_SIZE);
    uint64_t allocated = allocated_bytes(path);
    disk_device disk(path, 512, false, [&](virtio_blk::settings& s) { s.discard = discard; });
    raw_driver drv(disk.device());
    drv.setup();
    // The first write is all zeros, the second differs in its last byte.
    for (uint8_t fill : {uint8_t(0), uint8_t(1)}) {
      chain_buffers b;
      b.header.type = virtio_blk::T_OUT;
      // 64 KiB is 128 sectors, so the writes cover 256 to 383 and 512 to 639. They must not
      // overlap, or the second could fill the hole left by the first.
      b.header.sector = fill ? 512 : 256;
      b.data.assign(64 * 1024, 0);
      b.data.back() = fill;  // a single byte that is not zero makes it a plain write
      usual_chain(drv, b, false);
      drv.submit(0);
      ASSERT_EQ(drv.used_idx(), 1);
      EXPECT_EQ(b.status, virtio_blk::S_OK);
      EXPECT_EQ(read_file(path, b.header.sector * 512, b.data.size()), b.data);
      // Starts a fresh ring so that the used index is 1 again after the next request.
      drv.setup();
    }
    // Exact equality shows that the all-zero write freed its whole range and the other one freed
    // nothing.
    if (discard)
      EXPECT_EQ(allocated_bytes(path), allocated - 64 * 1024);
    else
      EXPECT_EQ(allocated_bytes(path), allocated);
  }
}

// Unlike the refused requests above, which complete with a status, these put the device into the
// needs-reset state. The limits are those in the configuration: 8 segments, and 1 << 22 = 4194304
// sectors each, so 9 and 4194305 are the first values beyond them.
TEST_F(device_rules, zeroing_requests_that_break_the_limits_are_violations) {
  constexpr uint32_t both = virtio_blk::F_DISCARD | virtio_blk::F_WRITE_ZEROES;
  struct limit_case {
    const char* name;
    std::vector<segment> segments;
    bool writable;
    const char* message;
  } cases[] = {
      {"too many segments", std::vector<segment>(9, segment{0, 8, 0}), false,
       "9 segments (at most 8)"},
      {"too long a segment", {{0, (1u << 22) + 1, 0}}, false, "segment of 4194305 sectors"},
      {"no segment", {}, false, "request of 0 segment bytes"},
      {"device-writable segments", {{0, 8, 0}}, true, "device-writable segment buffer"},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
    fill_pattern(path_, DISK_SIZE);
    // Destroys the old disk before the new one is built; assignment alone would have both in
    // existence for a moment.
    disk_.reset();
    disk_ = std::make_unique<disk_device>(path_, 512, false);
    raw_driver drv(disk_->device());
    drv.setup(true, both);
    chain_buffers b;
    b.header.type = virtio_blk::T_WRITE_ZEROES;
    // The chain is built by hand because usual_chain() leaves out an empty data descriptor, while
    // the "no segment" case needs one of length 0.
    std::vector<uint8_t> segments(c.segments.size() * sizeof(segment));
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!segments.empty()) std::memcpy(segments.data(), c.segments.data(), segments.size());
    drv.set(0, &b.header, sizeof b.header, virtio_queue::DESC_F_NEXT, 1);
    drv.set(1, segments.data(), static_cast<uint32_t>(segments.size()),
            virtio_queue::DESC_F_NEXT | (c.writable ? virtio_queue::DESC_F_WRITE : 0), 2);
    drv.set(2, &b.status, 1, virtio_queue::DESC_F_WRITE);
    testing::internal::CaptureStderr();
    drv.submit(0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(disk_->device().needs_reset());
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // The marker is intact, so the request was not completed with an error status.
    EXPECT_EQ(b.status, 0xAA);
    EXPECT_EQ(read_file(path_, 0, 1)[0], pattern_byte(0));
  }
}

}  // namespace
}  // namespace virtio_test
