// libFuzzer target: arbitrary text as a dump-source path ("name[:word]..."), as a sync
// STAT or RECV names one: the split into words, the name lookup, each source's argument
// parsing (hex offsets and lengths, memory boundaries, GUIDs, labels, table signatures)
// and then the whole stream read out, over the stand-ins of adb_standins.h.
//
// The first input byte: bit 0 a locked device; bits 1 to 3 the length of each read; bit
// 4 opens the path a second time while the first is open. The rest is the path.
#include <cstdlib>
#include <vector>

#include "adb/services.h"
#include "adb_standins.h"
#include "standins.h"

namespace {

constexpr UINTN READ_LENGTHS[] = {1, 12, 27, 28, 4096, 65536, 1u << 20, 10u << 20};
constexpr size_t MAX_READS = 100000;

volatile uint8_t touched;

// Reads the stream to its end; every piece must lie within what was asked and be
// readable.
void read_out(dump_source* record, UINTN chunk) {
  for (size_t i = 0; i < MAX_READS; i++) {
    void* data = nullptr;
    UINTN n = chunk;
    UINT64 before = record->position;
    if (EFI_ERROR(dump_source_read(record, &data, &n))) return;
    if (n > chunk || record->position != before + n || record->position > record->total)
      std::abort();
    if (n == 0) return;
    if (!data) std::abort();
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint8_t sink = 0;
    for (UINTN k = 0; k < n; k++) sink ^= bytes[k];
    touched = sink;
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
  // An exact-size terminated copy, so that any read past the path is caught.
  std::vector<char> path(data + 1, data + size);
  path.push_back(0);
  fuzz_device_unlocked = !(flags & 1);
  UINTN chunk = READ_LENGTHS[(flags >> 1) & 7];

  bool known = dump_source_known(path.data());
  dump_source record;
  EFI_STATUS status = dump_source_open(&record, path.data());
  if (EFI_ERROR(status)) {
    if (record.entry) std::abort();
    return 0;
  }
  // Nothing opens on a locked device, and only a known name opens at all.
  if (!fuzz_device_unlocked || !known) std::abort();
  if (flags & 16) {
    dump_source second;
    if (!EFI_ERROR(dump_source_open(&second, path.data()))) {
      read_out(&second, chunk);
      dump_source_close(&second);
    }
  }
  read_out(&record, chunk);
  dump_source_close(&record);
  if (record.entry) std::abort();
  return 0;
}
