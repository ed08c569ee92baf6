// CRC-32 of the verification library (IEEE 802.3: reflected polynomial 0xEDB88320,
// initial value 0xFFFFFFFF, final inversion).
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t avb_crc32(const uint8_t* buf, size_t buf_size);
