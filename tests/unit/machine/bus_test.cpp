/*
 * Checks how the machine routes port, memory and PCI configuration accesses. The tests register
 * recording devices through the machine calls, then reach them through the rt accessors that the
 * layer uses, and compare what the device saw with what the caller got back. Registrations live in
 * bus state shared by the whole process, which is why the fixture resets it around each test. For
 * PCI, adding a function also assigns its BARs, so its sizes have to be set before it is added.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "machine/bus.h"
#include "runtime/runtime.h"

namespace {

struct recording_io : machine::io_device {
  struct access {
    uint16_t offset;
    unsigned size;
    uint32_t value;
    bool write;
  };
  std::vector<access> log;
  // Returned whole whatever the access size, which lets the tests see it cut to width on the way
  // back: a byte read gives 0x78 and a word read 0x5678.
  uint32_t answer = 0x12345678;
  uint32_t io_read(uint16_t offset, unsigned size) override {
    log.push_back({offset, size, 0, false});
    return answer;
  }
  void io_write(uint16_t offset, unsigned size, uint32_t value) override {
    log.push_back({offset, size, value, true});
  }
};

struct recording_mmio : machine::mmio_device {
  // Starts at a value no access in the tests produces, so an access that missed the device cannot
  // pass for offset 0.
  uint64_t last_offset = ~0ull;
  uint32_t last_value = 0;
  uint32_t mmio_read(uint64_t offset, unsigned) override {
    last_offset = offset;
    return 0xCAFEF00D;
  }
  void mmio_write(uint64_t offset, unsigned, uint32_t value) override {
    last_offset = offset;
    last_value = value;
  }
};

// The devices are locals of the test bodies and are gone by the time TearDown runs. Resetting
// there drops the bus's pointers to them before another test can reach one.
class Bus : public ::testing::Test {
 protected:
  void SetUp() override { machine::bus_reset(); }
  void TearDown() override { machine::bus_reset(); }
};

TEST_F(Bus, PortDispatchAndUnclaimedPorts) {
  recording_io dev;
  // Claims ports 0x500 to 0x50F. The range 0x4F0 with length 0x11 ends on 0x500, so it overlaps by
  // a single port and is refused just like the one starting at 0x50F.
  ASSERT_TRUE(machine::io_register(0x500, 16, &dev));
  EXPECT_FALSE(machine::io_register(0x50F, 1, &dev));  // overlap at the end
  EXPECT_FALSE(machine::io_register(0x4F0, 0x11, &dev));
  EXPECT_FALSE(machine::io_register(0xFFFF, 2, &dev));  // beyond the port space
  EXPECT_EQ(rt::inb(0x503), 0x78);
  EXPECT_EQ(rt::inw(0x504), 0x5678);
  EXPECT_EQ(rt::inl(0x508), 0x12345678u);
  rt::outw(0x50E, 0xBEEF);
  ASSERT_EQ(dev.log.size(), 4u);
  // Devices see offsets from the start of their range, not absolute ports: 0x503 - 0x500 = 3.
  EXPECT_EQ(dev.log[0].offset, 3);
  EXPECT_EQ(dev.log[1].size, 2u);
  EXPECT_TRUE(dev.log[3].write);
  EXPECT_EQ(dev.log[3].offset, 0x0E);
  EXPECT_EQ(dev.log[3].value, 0xBEEFu);

  // Ports without a device read as all ones at the width of the access. 0x4FF and 0x510 are the
  // ports just outside the claimed range, so an off-by-one in the range check would show here.
  EXPECT_EQ(rt::inb(0x4FF), 0xFF);
  EXPECT_EQ(rt::inw(0x510), 0xFFFF);
  EXPECT_EQ(rt::inl(0x1234), 0xFFFFFFFFu);
  rt::outl(0x1234, 1);  // ignored
  EXPECT_EQ(dev.log.size(), 4u);

  machine::io_unregister(&dev);
  EXPECT_EQ(rt::inb(0x503), 0xFF);
  // The same claim was refused above; it succeeds now because unregistering freed the range.
  EXPECT_TRUE(machine::io_register(0x50F, 1, &dev));
}

TEST_F(Bus, MmioDispatchElsePlainMemory) {
  recording_mmio dev;
  ASSERT_TRUE(machine::mmio_register(0xE0001000, 0x1000, &dev));
  // The claim covers 0xE0001000 to 0xE0001FFF, so this block overlaps its last four bytes.
  EXPECT_FALSE(machine::mmio_register(0xE0001FFC, 8, &dev));
  EXPECT_EQ(rt::read32(0xE0001010), 0xCAFEF00Du);
  EXPECT_EQ(dev.last_offset, 0x10u);
  rt::write16(0xE0001FFE, 0x1234);
  EXPECT_EQ(dev.last_offset, 0xFFEu);
  EXPECT_EQ(dev.last_value, 0x1234u);

  // An address without a device goes to ordinary memory. The value is stored little-endian as D4
  // C3 B2 A1, so byte 3 reads 0xA1 and the unaligned word at offset 1 reads 0xB2C3.
  alignas(4) static uint8_t plain[8] = {};
  rt::write32(reinterpret_cast<uintptr_t>(plain), 0xA1B2C3D4);
  EXPECT_EQ(plain[0], 0xD4);
  EXPECT_EQ(rt::read8(reinterpret_cast<uintptr_t>(plain) + 3), 0xA1);
  EXPECT_EQ(rt::read16(reinterpret_cast<uintptr_t>(plain) + 1), 0xB2C3);
}

// A function whose BARs are described by sizes and io; a size of 0 means the BAR is not
// implemented. The IDs are copied in host byte order, which matches configuration space on a
// little-endian host.
struct fake_function : machine::pci_function {
  uint32_t sizes[6] = {};
  bool io[6] = {};
  std::vector<uint16_t> written;
  fake_function(uint16_t vendor, uint16_t device) {
    std::memcpy(&config[0], &vendor, 2);
    std::memcpy(&config[2], &device, 2);
    config[0x0B] = 0x01;  // class
    config[0x3D] = 0x01;  // interrupt pin
  }
  uint32_t bar_size(unsigned bar) const override { return sizes[bar]; }
  bool bar_is_io(unsigned bar) const override { return io[bar]; }
  void config_written(uint16_t offset, unsigned) override { written.push_back(offset); }
};

TEST_F(Bus, PciAssignsAlignedBarsAndEnablesDecoding) {
  fake_function a(0x1AF4, 0x1001), b(0x1AF4, 0x1001);
  a.sizes[0] = 64;
  a.io[0] = true;
  a.sizes[1] = 0x1000;
  b.sizes[0] = 0x100;
  b.io[0] = true;
  b.sizes[2] = 0x4000;
  ASSERT_TRUE(machine::pci_add(&a, 3, 0));
  ASSERT_TRUE(machine::pci_add(&b, 4, 1));
  EXPECT_FALSE(machine::pci_add(&b, 3, 0));  // taken

  rt::pci_address pa{}, pb{};
  ASSERT_TRUE(rt::pci_find_device(0x1AF4, 0x1001, 0, &pa));
  // The third argument picks among functions with the same IDs: 0 finds the first, 1 the second,
  // and 2 fails because there are just two.
  ASSERT_TRUE(rt::pci_find_device(0x1AF4, 0x1001, 1, &pb));
  rt::pci_address none{};
  EXPECT_FALSE(rt::pci_find_device(0x1AF4, 0x1001, 2, &none));
  EXPECT_EQ(pa.device, 3);
  EXPECT_EQ(pb.device, 4);
  EXPECT_EQ(pb.function, 1);

  uint32_t a0 = rt::pci_read_config32(pa, 0x10), a1 = rt::pci_read_config32(pa, 0x14);
  uint32_t b0 = rt::pci_read_config32(pb, 0x10), b2 = rt::pci_read_config32(pb, 0x18);
  // Bit 0 marks an I/O BAR, and the address is what remains after masking the low two bits. A
  // memory BAR has its low four bits clear here.
  EXPECT_EQ(a0 & 1u, 1u);
  EXPECT_GE(a0 & ~3u, 0xC000u);
  EXPECT_EQ((a0 & ~3u) % 64, 0u);
  EXPECT_EQ((b0 & ~3u) % 0x100, 0u);
  // Each BAR is aligned to its own size and must not overlap the one before. If a's 64 ports began
  // at 0xC000 they would end at 0xC040, and b's 0x100 ports could start no lower than 0xC100.
  EXPECT_GE(b0 & ~3u, (a0 & ~3u) + 64);
  EXPECT_EQ(a1 & 0xFu, 0u);
  EXPECT_GE(a1, 0xE0000000u);
  EXPECT_EQ(b2 % 0x4000, 0u);
  EXPECT_GE(b2, a1 + 0x1000);
  EXPECT_EQ(rt::pci_read_config32(pb, 0x14), 0u);  // not implemented
  // The low three command bits enable I/O decoding, memory decoding and bus mastering.
  EXPECT_EQ(rt::pci_read_config16(pa, 0x04) & 0x7, 0x7);
  // The device saw its BAR assignments.
  EXPECT_NE(std::find(a.written.begin(), a.written.end(), 0x10), a.written.end());
}

TEST_F(Bus, PciBarSizingAndReadOnlyFields) {
  fake_function f(0x8086, 0x1234);
  f.sizes[0] = 0x20;
  f.io[0] = true;
  f.sizes[1] = 0x2000;
  ASSERT_TRUE(machine::pci_add(&f, 1, 0));
  rt::pci_address a{0, 1, 0};
  uint32_t old0 = rt::pci_read_config32(a, 0x10), old1 = rt::pci_read_config32(a, 0x14);

  struct sizing_case {
    uint16_t offset;
    uint32_t expect;
  };
  // Writing all ones makes a BAR report its size as a mask. An I/O size of 0x20 gives ~0x1F with
  // the type bit, 0xFFFFFFE1; a memory size of 0x2000 gives 0xFFFFE000; the unimplemented BAR at
  // 0x1C stays 0.
  const sizing_case cases[] = {{0x10, 0xFFFFFFE1u}, {0x14, 0xFFFFE000u}, {0x1C, 0u}};
  for (const sizing_case& c : cases) {
    rt::pci_write_config32(a, c.offset, 0xFFFFFFFF);
    EXPECT_EQ(rt::pci_read_config32(a, c.offset), c.expect) << std::hex << c.offset;
  }
  // Sizing leaves the mask in the register as its address, so the assigned values have to be
  // written back.
  rt::pci_write_config32(a, 0x10, old0);
  rt::pci_write_config32(a, 0x14, old1);
  EXPECT_EQ(rt::pci_read_config32(a, 0x10), old0);
  EXPECT_EQ(rt::pci_read_config32(a, 0x14), old1);
  // A byte write into a BAR keeps its type bit and alignment.
  rt::pci_write_config8(a, 0x10, 0xFF);
  // With a size of 0x20 the low five bits cannot be set, so 0xFF becomes 0xE0, and the type bit
  // makes it 0xE1. The upper three bytes keep their old value.
  EXPECT_EQ(rt::pci_read_config32(a, 0x10), (old0 & ~0xFFu) | 0xE1u);
  EXPECT_EQ(f.written.back(), 0x10);

  // Writes to the IDs, the class and the interrupt pin are dropped without an error.
  rt::pci_write_config32(a, 0x00, 0);
  rt::pci_write_config8(a, 0x0B, 0x7);
  rt::pci_write_config8(a, 0x3D, 0x4);
  rt::pci_write_config8(a, 0x3C, 0x0B);  // interrupt line is writable
  EXPECT_EQ(rt::pci_read_config16(a, 0x00), 0x8086);
  EXPECT_EQ(rt::pci_read_config16(a, 0x02), 0x1234);
  EXPECT_EQ(rt::pci_read_config8(a, 0x0B), 0x01);
  EXPECT_EQ(rt::pci_read_config8(a, 0x3D), 0x01);
  EXPECT_EQ(rt::pci_read_config8(a, 0x3C), 0x0B);

  rt::pci_address absent{0, 9, 0};
  EXPECT_EQ(rt::pci_read_config16(absent, 0), 0xFFFF);
  EXPECT_EQ(rt::pci_read_config32(absent, 0x10), 0xFFFFFFFFu);
  rt::pci_address other_bus{1, 1, 0};
  EXPECT_EQ(rt::pci_read_config16(other_bus, 0), 0xFFFF);
  EXPECT_EQ(rt::pci_read_config8(a, 0xFF), 0);
  EXPECT_EQ(rt::pci_read_config32(a, 0xFE), 0xFFFFFFFFu);  // crosses the end
}

TEST_F(Bus, PciRefusesBadBarSizes) {
  fake_function f(1, 2);
  f.sizes[0] = 0x30;  // not a power of two
  EXPECT_FALSE(machine::pci_add(&f, 2, 0));
  rt::pci_address a{};
  EXPECT_FALSE(rt::pci_find_device(1, 2, 0, &a));
  // Takes the slot that f was refused, so the failed add must not have left it occupied.
  fake_function g(1, 2);
  g.sizes[0] = 0x4000;
  g.io[0] = true;
  fake_function h(1, 2);
  h.sizes[0] = 0x4000;
  h.io[0] = true;
  EXPECT_TRUE(machine::pci_add(&g, 2, 0));   // 0xC000..0xFFFF, the whole I/O window
  EXPECT_FALSE(machine::pci_add(&h, 3, 0));  // no I/O space left
}

}  // namespace
