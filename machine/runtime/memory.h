// Guest memory: the program image (heap included) and extra RAM mapped at fixed low
// addresses, described to the layer as memory ranges.
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine {

// Extra guest RAM. The first page of the low window is reserved: the host-firmware model
// keeps its device-security-information block there.
constexpr uint64_t LOW_RAM_BASE = 0x100000;
constexpr uint64_t LOW_RAM_END = 0x400000;
constexpr uint64_t DEV_SEC_INFO_ADDRESS = LOW_RAM_BASE;
constexpr uint64_t DEV_SEC_INFO_RESERVED = 0x1000;
// The 512 MiB window goes at the first of these addresses that is free. The host's
// program break starts at a random place up to 1 GiB past the image, so the preferred
// places lie beyond that; all are below 4 GiB and the PCI memory window at 0xE0000000
// (under AddressSanitizer the shadow memory takes 0x7FFF8000 up, hence the lower ones).
constexpr uint64_t HIGH_RAM_CANDIDATES[] = {0x80000000, 0xA0000000, 0x50000000, 0x40000000};
constexpr uint64_t HIGH_RAM_SIZE = uint64_t(512) << 20;

// Maps the extra RAM (once) and builds the range table. A window that cannot be mapped
// (it collides with the image or the host refuses) is left out with a message. Returns
// the number of ranges.
size_t memory_setup();
// Base of the 512 MiB window (0 when none could be mapped).
uint64_t high_ram_base();
// True when [address, address + size) lies inside one mapped window of extra RAM.
bool guest_ram_contains(uint64_t address, uint64_t size);

}  // namespace machine
