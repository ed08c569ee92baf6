// libFuzzer target: arbitrary bytes as a sparse image, recognised and then decoded onto
// the stand-in flash writer's 1 MiB partition, so that the whole chunk walk runs (raw,
// fill, don't-care and CRC chunks, the staging of small raw chunks, truncated and
// inconsistent chunks).
#include "fastboot/sparse.h"
#include "standins.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_standins_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the input is caught.
  std::vector<uint8_t> copy(data, data + size);
  fuzz_partition_reset();
  sparse_is_valid(copy.data(), size);
  sparse_flash(copy.data(), size);
  // The writer refuses anything outside the partition; its offset can never pass the end.
  if (fuzz_partition_offset() > FUZZ_PARTITION_SIZE) std::abort();
  return 0;
}
