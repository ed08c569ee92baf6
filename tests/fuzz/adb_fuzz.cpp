// libFuzzer target: arbitrary bytes as what a host sends to the crash-mode ADB engine:
// message headers and their checks (magic, length, byte sum), the handshake, sockets, the
// "reboot" service, and the sync requests (STAT, RECV, QUIT) with their paths into every
// dump source, over the stand-ins of adb_standins.h. Each message the device writes is
// checked by the scripted host.
//
// The first input byte chooses how the rest is sent:
//   bit 0  each header gets the magic of its command,
//   bit 1  and the byte sum of the payload that follows it,
//          so that the checks behind them are reached;
//   bit 2  the host answers each device "WRTE" with an "OKAY", so files are pulled whole;
//   bit 3  the device is locked.
// The rest is the byte stream, cut into headers and payloads as the engine reads them.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "adb/adb.h"
#include "adb/services.h"
#include "adb_standins.h"
#include "standins.h"

namespace {

constexpr size_t MAX_STEPS = 200000;

// Walks the stream as the engine frames it (a header, then its payload when it is not
// above the receive buffer, else the skipped bytes) and repairs what the flags ask for.
void repair(std::vector<uint8_t>& stream, bool magic, bool check) {
  size_t at = 0;
  while (stream.size() - at >= sizeof(adb_msg_header)) {
    adb_msg_header h;
    memcpy(&h, stream.data() + at, sizeof h);
    size_t payload = at + sizeof h;
    size_t length = h.data_length;
    if (length > stream.size() - payload) length = stream.size() - payload;
    if (magic) h.magic = ~h.command;
    if (check && h.data_length <= ADB_RX_BUFFER_SIZE) {
      h.data_check = 0;
      for (size_t i = 0; i < length; i++) h.data_check += stream[payload + i];
    }
    memcpy(stream.data() + at, &h, sizeof h);
    at = payload + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_standins_init();
  adb_standins_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t flags = data[0];
  std::vector<uint8_t> stream(data + 1, data + size);
  repair(stream, flags & 1, flags & 2);
  fuzz_device_unlocked = !(flags & 8);
  fuzz_host_reset(stream.data(), stream.size(), flags & 4);

  if (EFI_ERROR(adb_init())) std::abort();
  while (!EFI_ERROR(adb_run()) && adb_get_boot_target() == TARGET_NONE &&
         fuzz_host_steps() < MAX_STEPS) {
  }
  adb_exit();
  return 0;
}
