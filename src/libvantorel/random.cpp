// Random bytes from RDRAND.
#include "libvantorel/random.h"

#include "arch/arch.h"

// Fills the buffer from successive 32-bit draws, after checking that the processor has RDRAND.
EFI_STATUS generate_random_numbers(void* buffer, UINTN size) {
  if (!buffer && size) return EFI_INVALID_PARAMETER;
  if (!arch::has_rdrand()) return EFI_UNSUPPORTED;

  auto* out = static_cast<UINT8*>(buffer);
  for (UINTN done = 0; done < size;) {
    uint32_t value;
    if (!arch::rdrand32(&value)) return EFI_UNSUPPORTED;
    // With size 10 the chunks are 4, 4 and 2 bytes.
    UINTN chunk = size - done < sizeof(value) ? size - done : sizeof(value);
    memcpy(out + done, &value, chunk);
    done += chunk;
  }
  return EFI_SUCCESS;
}
