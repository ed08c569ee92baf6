// libFuzzer target: arbitrary bytes as a sparse image, over an exact-size copy: the header
// check, the chunk walk alone, and the decoder onto an output that models the flash
// writer's current partition (1 MiB of 512-byte blocks; writes, fills and skips refused
// past its end, fills of part of a block refused). Checked:
// - every chunk the walk hands out lies inside the input, and a raw chunk's data is exactly
//   its output;
// - every byte the decoder writes is readable (the decoder hands out no range past its
//   input or its gathering buffer);
// - the decoder succeeds exactly when the walk alone reads every chunk and each step fits
//   the partition, and then it ends where the chunks' outputs add up to.
#include "fastboot/sparse.h"
#include "standins.h"

#include <cstdlib>
#include <vector>

namespace {

constexpr UINT64 PARTITION_SIZE = 1u << 20;
constexpr UINT64 PARTITION_BLOCK = 512;

// Where read bytes go, so that the reads are not optimised away.
volatile UINT8 touched;

UINT64 offset;

bool fits(UINT64 length) { return offset <= PARTITION_SIZE && length <= PARTITION_SIZE - offset; }

EFI_STATUS model_write(const void* data, UINTN length) {
  if (!data && length) return EFI_INVALID_PARAMETER;
  if (!fits(length)) return EFI_INVALID_PARAMETER;
  UINT8 sum = 0;
  for (UINTN i = 0; i < length; i++) sum ^= static_cast<const UINT8*>(data)[i];
  touched = sum;
  offset += length;
  return EFI_SUCCESS;
}

EFI_STATUS model_skip(UINTN length) {
  if (!fits(length)) return EFI_INVALID_PARAMETER;
  offset += length;
  return EFI_SUCCESS;
}

EFI_STATUS model_fill(UINT32, UINTN length) {
  if (!length || length % PARTITION_BLOCK) return EFI_INVALID_PARAMETER;
  return model_skip(length);
}

const sparse_output MODEL = {model_write, model_fill, model_skip};

// The walk alone, with the model's rules applied to each chunk: whether the decode must
// succeed, and where it must end.
bool predict(byte_view image, UINT64* end) {
  sparse_walk walk;
  if (EFI_ERROR(sparse_walk_begin(image, &walk))) return false;
  const UINT8* first = image.data();
  const UINT8* last = first + image.size();
  UINT64 at = 0;
  bool fit = true;
  for (;;) {
    sparse_chunk chunk;
    bool done = false;
    if (EFI_ERROR(sparse_walk_next(&walk, &chunk, &done))) return false;
    if (done) break;
    if (!chunk.data.empty() &&
        (chunk.data.data() < first || chunk.data.data() + chunk.data.size() > last))
      std::abort();
    if (chunk.type == SPARSE_CHUNK_RAW && chunk.data.size() != chunk.output) std::abort();
    if (chunk.type == SPARSE_CHUNK_CRC32) continue;
    if (chunk.type == SPARSE_CHUNK_FILL && (!chunk.output || chunk.output % PARTITION_BLOCK))
      fit = false;
    if (at > PARTITION_SIZE || chunk.output > PARTITION_SIZE - at) fit = false;
    if (fit) at += chunk.output;
  }
  *end = at;
  return fit;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_standins_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the input is caught.
  std::vector<uint8_t> copy(data, data + size);
  byte_view image(copy.data(), size);
  bool sparse = sparse_is_valid(copy.data(), size);
  sparse_header header;
  if (sparse != (sparse_read_header(image, &header) && sparse_header_is_sparse(header)))
    std::abort();

  UINT64 end = 0;
  bool succeeds = predict(image, &end);
  offset = 0;
  EFI_STATUS status = sparse_decode(image, MODEL);
  if (succeeds != !EFI_ERROR(status)) std::abort();
  if (succeeds && offset != end) std::abort();
  if (offset > PARTITION_SIZE) std::abort();
  return 0;
}
