// Fuzz target: the boot-image and setup-header checks of the fastboot boot command, over
// any downloaded bytes. A checked image must name pieces that lie inside the bytes, with
// the sizes the checks promise; a refusal must leave a terminated reason.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libvantorel/boot_image.h"
#include "standins.h"

#define CHECK(x)       \
  do {                 \
    if (!(x)) abort(); \
  } while (0)

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_standins_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The download buffer is page aligned; the header is read in place.
  std::vector<uint64_t> aligned((size + 7) / 8 + 1);
  if (size) memcpy(aligned.data(), data, size);
  const UINT8* image = reinterpret_cast<const UINT8*>(aligned.data());
  boot_pieces pieces{};
  char reason[64];
  memset(reason, 'x', sizeof(reason));
  boot_refusal r{reason, sizeof(reason), false};
  EFI_STATUS status = boot_image_check(byte_view(image, size), &pieces, &r);
  if (EFI_ERROR(status)) {
    CHECK(status == EFI_INVALID_PARAMETER);
    CHECK(r.noted && memchr(reason, 0, sizeof(reason)));
    return 0;
  }
  const UINT8* end = image + size;
  CHECK(pieces.kernel >= image && pieces.kernel_size <= size_t(end - pieces.kernel));
  CHECK(pieces.ramdisk_size == 0 ||
        (pieces.ramdisk >= image && pieces.ramdisk_size <= size_t(end - pieces.ramdisk)));
  CHECK(pieces.setup_size < pieces.kernel_size);
  CHECK(pieces.protected_size == pieces.kernel_size - pieces.setup_size);
  CHECK(0x1F1 + pieces.header_length <= pieces.kernel_size);
  CHECK(pieces.kernel_size >= SETUP_MIN_KERNEL_SIZE);
  // Every byte of both pieces can be read.
  unsigned sum = 0;
  for (UINTN i = 0; i < pieces.kernel_size; i += 97) sum += pieces.kernel[i];
  for (UINTN i = 0; i < pieces.ramdisk_size; i += 97) sum += pieces.ramdisk[i];
  CHECK(sum != 0xFFFFFFFFu);
  return 0;
}
