// CMOS memory and the real-time clock. Two banks of 128 bytes: bank 0 through the index
// and data ports 0x70/0x71 (its first 14 bytes are the clock's registers), bank 1 through
// 0x72/0x73 and, as an alias, 0x74/0x75 (bit 7 of an index is ignored). The bytes live in
// memory shared between the host-firmware model and the boots' child processes, so that
// they survive a reset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine {

constexpr size_t CMOS_BANK_SIZE = 128;
constexpr size_t CMOS_SIZE = 2 * CMOS_BANK_SIZE;

// The 256 bytes (bank 0, then bank 1), mapped shared on first use. Call it before the
// first fork so that parent and children see the same bytes.
uint8_t* cmos_storage();
// Byte index of bank 1 offset 0 within cmos_storage().
constexpr size_t CMOS_BANK1 = CMOS_BANK_SIZE;

}  // namespace machine
