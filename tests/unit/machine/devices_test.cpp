/*
 * Drives the CMOS, UART and reset port through the port calls the layer uses, and checks the
 * memory map the machine offers. Index and data ports work as a pair, so the order of accesses
 * matters. A reset or halt goes to the installed boot-end handler or, when there is none, ends the
 * process, so the tests of that path run it in a forked child. CMOS contents, the handler and the
 * recorded ends are shared by the whole process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "machine/bus.h"
#include "machine/devices/cmos.h"
#include "machine/devices/devices.h"
#include "machine/runtime/boot_end.h"
#include "machine/runtime/memory.h"
#include "runtime/runtime.h"

namespace {

// The bus is emptied before the devices claim their ports, and the CMOS is cleared because its
// storage outlives a single test. TearDown also removes the handler, so that a later test's reset
// does not land in record_end.
class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    machine::bus_reset();
    machine::config c;
    ASSERT_TRUE(machine::create_boot_devices(c));
    std::memset(machine::cmos_storage(), 0, machine::CMOS_SIZE);
  }
  void TearDown() override {
    machine::destroy_boot_devices();
    machine::bus_reset();
    machine::set_boot_end_handler(nullptr);
  }
};

// The index written to the first port selects the byte seen at the next one. It stays selected
// afterwards, so a test can read it back.
uint8_t cmos_read(uint16_t index_port, uint8_t index) {
  rt::outb(index_port, index);
  return rt::inb(uint16_t(index_port + 1));
}
void cmos_write(uint16_t index_port, uint8_t index, uint8_t value) {
  rt::outb(index_port, index);
  rt::outb(uint16_t(index_port + 1), value);
}

TEST_F(Devices, CmosBanks) {
  // The layer's reboot record goes through 0x74/0x75 into bank 1.
  cmos_write(0x74, 0x10, 0x12);
  cmos_write(0x74, 0x1D, 0x9A);
  EXPECT_EQ(machine::cmos_storage()[machine::CMOS_BANK1 + 0x10], 0x12);
  EXPECT_EQ(machine::cmos_storage()[machine::CMOS_BANK1 + 0x1D], 0x9A);
  EXPECT_EQ(cmos_read(0x72, 0x10), 0x12);  // same bank through 0x72/0x73
  EXPECT_EQ(cmos_read(0x72, 0x90), 0x12);  // bit 7 of the index is ignored
  EXPECT_EQ(cmos_read(0x70, 0x10), 0x00);  // bank 0 is separate
  cmos_write(0x70, 0x40, 0x55);
  EXPECT_EQ(machine::cmos_storage()[0x40], 0x55);
  EXPECT_EQ(cmos_read(0x74, 0x40), 0x00);
  // Relies on the read just before, which left 0x40 as the selected index.
  EXPECT_EQ(rt::inb(0x74), 0x40);  // the index register reads back
}

TEST_F(Devices, CmosClockRegistersAreBcdTime) {
  // Pairs of a clock register and its greatest BCD value. The limit alone would not catch binary
  // values: 30 stored as 0x1E is below 0x59, but its low digit fails the second check.
  const uint8_t limits[][2] = {{0x00, 0x59}, {0x02, 0x59}, {0x04, 0x23},
                               {0x07, 0x31}, {0x08, 0x12}, {0x09, 0x99}};
  for (const auto& l : limits) {
    uint8_t v = cmos_read(0x70, l[0]);
    EXPECT_LE(v, l[1]) << std::hex << int(l[0]);
    EXPECT_LE(v & 0x0F, 9) << std::hex << int(l[0]);
  }
  EXPECT_EQ(cmos_read(0x70, 0x32), 0x20);      // century
  EXPECT_EQ(cmos_read(0x70, 0x0B) & 0x04, 0);  // BCD mode
  cmos_write(0x70, 0x00, 0x77);                // setting the clock is ignored
  // Still 0 from SetUp, so the write to the seconds register did not reach storage either.
  EXPECT_EQ(machine::cmos_storage()[0], 0);
}

TEST_F(Devices, UartLooksReadyToTransmit) {
  // Bits 5 and 6 of the line status register say that the transmitter is empty; a driver polling
  // them before sending would otherwise wait forever.
  EXPECT_EQ(rt::inb(0x3F8 + 5) & 0x60, 0x60);
  rt::outb(0x3F8 + 7, 0x5A);
  EXPECT_EQ(rt::inb(0x3F8 + 7), 0x5A);
  // Bit 7 of the line control register maps the divisor latch onto offset 0. The next write sets
  // the divisor instead of sending a character, and clearing the bit later restores the data
  // register.
  rt::outb(0x3F8 + 3, 0x80);
  rt::outb(0x3F8 + 0, 0x01);
  EXPECT_EQ(rt::inb(0x3F8 + 0), 0x01);  // divisor latch
  rt::outb(0x3F8 + 3, 0x03);
  EXPECT_EQ(rt::inb(0x3F8 + 3), 0x03);
}

machine::boot_end seen[4];
int seen_count = 0;
void record_end(machine::boot_end how) {
  // Ends beyond the fourth are counted but not stored, which keeps the write inside the array
  // while the count stays exact.
  if (seen_count < 4) seen[seen_count] = how;
  ++seen_count;
}

// The reset sequence: bit 0x02 first, then the reset bits; 0x0E is cold, 0x06 warm.
TEST_F(Devices, ResetPortSequences) {
  struct reset_case {
    uint8_t bits;
    machine::boot_end expect;
  };
  const reset_case cases[] = {{0x0E, machine::boot_end::reset_cold},
                              {0x06, machine::boot_end::reset_warm}};
  machine::set_boot_end_handler(record_end);
  for (const reset_case& c : cases) {
    seen_count = 0;
    // Clears the bits under test first, so the first write carries 0x02 without 0x04 and must do
    // nothing. The second write adds 0x04, which triggers the reset; 0x08 on top of it makes the
    // reset cold.
    uint8_t v = rt::inb(0xCF9) & uint8_t(~c.bits);
    rt::outb(0xCF9, v | 0x02);
    EXPECT_EQ(seen_count, 0);
    rt::outb(0xCF9, v | c.bits);
    ASSERT_EQ(seen_count, 1);
    EXPECT_EQ(seen[0], c.expect);
  }
  seen_count = 0;
  rt::outb(0xCF9, 0x02);
  rt::outb(0xCF9, 0x0A);  // no processor-reset bit: nothing happens
  EXPECT_EQ(seen_count, 0);
}

// In a boot's child, a reset and a halt end the process with the codes the host-firmware
// model decodes.
TEST_F(Devices, ResetAndHaltEndTheProcess) {
  struct end_case {
    int how;  // 0 cold reset through 0xCF9, 1 warm reset, 2 rt::halt
    int code;
  };
  const end_case cases[] = {
      {0, machine::CHILD_RESET}, {1, machine::CHILD_RESET_WARM}, {2, machine::CHILD_HALTED}};
  for (const end_case& c : cases) {
    // Flushes buffered output before the fork, so the child does not inherit a copy that it could
    // print again.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Without a handler a reset or halt ends the process, which is the path this test needs.
      machine::set_boot_end_handler(nullptr);
      if (c.how < 2) {
        rt::outb(0xCF9, 0x02);
        rt::outb(0xCF9, c.how == 0 ? 0x0E : 0x06);
      } else {
        rt::halt();
      }
      // Reached only if the reset or halt came back.
      _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
  }
}

TEST_F(Devices, CmosSurvivesTheChild) {
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cmos_write(0x74, 0x11, 0x0E);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child's write shows up in the parent, so the CMOS storage must be memory shared across
  // fork. With a private mapping the child would change its own copy and the reboot record would
  // be lost.
  EXPECT_EQ(machine::cmos_storage()[machine::CMOS_BANK1 + 0x11], 0x0E);
}

TEST(MemoryRanges, AlignedDisjointAndBelowFourGiB) {
  size_t count = 0;
  const rt::memory_range* r = rt::memory_ranges(&count);
  ASSERT_GE(count, 1u);
  bool image_covered = false;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(r[i].base % 4096, 0u);
    EXPECT_EQ(r[i].size % 4096, 0u);
    EXPECT_LT(r[i].base + r[i].size, uint64_t(1) << 32);
    for (size_t k = i + 1; k < count; ++k) {
      // Ranges are half open: two of them are disjoint when one ends at or before the start of the
      // other.
      EXPECT_TRUE(r[i].base + r[i].size <= r[k].base || r[k].base + r[k].size <= r[i].base);
    }
    if (r[i].type == rt::RANGE_RAM && r[i].base <= rt::image_start() &&
        rt::image_end() <= r[i].base + r[i].size) {
      image_covered = true;
    }
    // The range holding the running image is recognised by its page-aligned start and skipped,
    // because writing to its last byte could damage the test program itself.
    if (r[i].type == rt::RANGE_RAM && r[i].base != (rt::image_start() & ~0xFFFull)) {
      // Extra guest RAM is mapped and writable.
      volatile uint8_t* p = reinterpret_cast<uint8_t*>(r[i].base + r[i].size - 1);
      *p = 0x5A;
      EXPECT_EQ(*p, 0x5A);
    }
  }
  EXPECT_TRUE(image_covered);
  EXPECT_EQ(count, 4u);  // reserved block, low RAM, image, high RAM
  EXPECT_NE(machine::high_ram_base(), 0u);
}

}  // namespace
