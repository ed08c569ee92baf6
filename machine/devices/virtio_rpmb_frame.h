// The JEDEC RPMB frame as the machine's RPMB reads and writes it: the byte offsets of its
// big-endian fields and the request types. Shared by the RPMB protocol engine and the
// virtio device that hands frames to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine::rpmb_frame {

constexpr size_t F_KEY_MAC = 196;
constexpr size_t F_DATA = 228;
constexpr size_t F_NONCE = 484;
constexpr size_t F_COUNTER = 500;
constexpr size_t F_ADDRESS = 504;
constexpr size_t F_COUNT = 506;
constexpr size_t F_RESULT = 508;
constexpr size_t F_TYPE = 510;

constexpr uint16_t REQ_PROGRAM_KEY = 0x0001;
constexpr uint16_t REQ_COUNTER = 0x0002;
constexpr uint16_t REQ_WRITE = 0x0003;
constexpr uint16_t REQ_READ = 0x0004;
constexpr uint16_t REQ_RESULT = 0x0005;

}  // namespace machine::rpmb_frame
