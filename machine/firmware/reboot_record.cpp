/*
 * Takes the reboot record out of CMOS, checks it and names its target. The bytes are copied and
 * cleared before they are judged, so a bad record is consumed too and is not seen again at the
 * next reset.
 */
#include "machine/firmware/reboot_record.h"

#include "efi/bytes.h"

#include <cstring>

#include "machine/devices/cmos.h"

namespace machine {

namespace {
constexpr uint8_t HEADER[6] = {0x12, 0x0E, 0x08, 0x00, 0xD0, 0x04};
constexpr uint8_t PAYLOAD_MARKER = 0xE1;
}  // namespace

uint32_t crc32c(const uint8_t* bytes, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    // The mask is all ones when the low bit is set and zero otherwise, which applies the
    // polynomial without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return crc;
}

reboot_record decode_reboot_record(const uint8_t (&bytes)[REBOOT_RECORD_SIZE]) {
  bool all_zero = true;
  for (uint8_t b : bytes) all_zero = all_zero && b == 0;
  // Must come before the header test, which would call an empty record bad.
  if (all_zero) return {record_status::none, 0};
  if (std::memcmp(bytes, HEADER, sizeof(HEADER)) != 0) return {record_status::bad, 0};
  if (bytes[6] != PAYLOAD_MARKER || bytes[8] != 0 || bytes[9] != 0) {
    return {record_status::bad, 0};
  }
  uint32_t stored = bytes::le32(bytes + 10);
  if (stored != crc32c(bytes, 10)) return {record_status::bad, 0};
  // A valid record may still carry an unknown code: 2 passes here, and host_target_name returns
  // null for it.
  return {record_status::valid, bytes[7]};
}

reboot_record take_reboot_record() {
  uint8_t* at = cmos_storage() + CMOS_BANK1 + REBOOT_RECORD_OFFSET;
  uint8_t bytes[REBOOT_RECORD_SIZE];
  std::memcpy(bytes, at, sizeof(bytes));
  std::memset(at, 0, sizeof(bytes));
  return decode_reboot_record(bytes);
}

const char* host_target_name(uint8_t code) {
  switch (code) {
    case 1:
      return "fastboot";
    case 3:
      return "recovery";
    case 5:
      return "dnx";
    default:
      return nullptr;
  }
}

}  // namespace machine
