// The reboot record that the layer leaves in CMOS bank 1, bytes 0x10-0x1D, for the host
// firmware: a 6-byte header 12 0E 08 00 D0 04, the payload E1 <target code> 00 00, and
// the CRC-32C of those 10 bytes, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine {

constexpr size_t REBOOT_RECORD_OFFSET = 0x10;  // within bank 1
constexpr size_t REBOOT_RECORD_SIZE = 14;

// CRC-32C: reflected polynomial 0x82F63B78, initial value 0xFFFFFFFF, no final inversion.
uint32_t crc32c(const uint8_t* bytes, size_t length);

enum class record_status {
  none,   // all bytes zero: no record
  valid,  // header, payload marker and CRC check out; target holds the code
  bad,    // anything else
};
struct reboot_record {
  record_status status;
  uint8_t target;
};

reboot_record decode_reboot_record(const uint8_t (&bytes)[REBOOT_RECORD_SIZE]);
// Reads the record from CMOS and clears those bytes, as the host firmware consumes it.
reboot_record take_reboot_record();

// The host firmware's name for a target code ("fastboot", "recovery", "dnx"); null for a
// code it does not know.
const char* host_target_name(uint8_t code);

}  // namespace machine
