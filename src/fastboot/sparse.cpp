// The sparse image decoder: the parser's chunks (sparse_parse.cpp) turned into the writes,
// fills and skips of an output, small raw chunks gathered into larger writes.
#include "fastboot/sparse.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"

namespace {

// Raw chunks up to STAGE_LIMIT bytes are gathered into writes of up to STAGING_SIZE.
constexpr UINTN STAGING_SIZE = 0xA00000;
constexpr UINTN STAGE_LIMIT = 0x100000;

// Small raw chunks waiting to be written in one piece. buffer is null when the staging
// buffer could not be allocated; every raw chunk is then written directly.
struct staging {
  const sparse_output& output;
  pool_ptr<UINT8> buffer;
  UINT32 count;
};

// Writes out the waiting bytes. The count is cleared even when the write fails, so the
// way out of the decode never writes them twice.
EFI_STATUS write_out(staging* stage) {
  if (!stage->count) return EFI_SUCCESS;
  EFI_STATUS status = stage->output.write(stage->buffer.get(), stage->count);
  stage->count = 0;
  return status;
}

EFI_STATUS raw_chunk(staging* stage, byte_view data) {
  const UINTN length = data.size();
  if (!stage->buffer) return stage->output.write(data.data(), length);
  if (length > STAGE_LIMIT) {
    EFI_STATUS status = write_out(stage);
    if (EFI_ERROR(status)) return status;
    return stage->output.write(data.data(), length);
  }
  if (stage->count + length > STAGING_SIZE) {
    EFI_STATUS status = write_out(stage);
    if (EFI_ERROR(status)) return status;
  }
  if (length) memcpy(stage->buffer.get() + stage->count, data.data(), length);
  stage->count += UINT32(length);
  return EFI_SUCCESS;
}

// Decodes the chunks; the caller writes out what is left staged. *type is the type of
// the chunk read last (0 when a chunk could not be read).
EFI_STATUS walk_chunks(staging* stage, sparse_walk* walk, UINT16* type) {
  for (;;) {
    sparse_chunk chunk;
    bool end = false;
    *type = 0;
    EFI_STATUS status = sparse_walk_next(walk, &chunk, &end);
    if (EFI_ERROR(status) || end) return status;
    *type = chunk.type;
    switch (chunk.type) {
      case SPARSE_CHUNK_RAW:
        status = raw_chunk(stage, chunk.data);
        break;
      case SPARSE_CHUNK_FILL:
        status = write_out(stage);
        if (!EFI_ERROR(status)) status = stage->output.fill(chunk.pattern, chunk.output);
        break;
      case SPARSE_CHUNK_DONT_CARE:
        status = write_out(stage);
        if (!EFI_ERROR(status)) status = stage->output.skip(chunk.output);
        break;
      default:  // a CRC32 chunk: nothing to write
        break;
    }
    if (EFI_ERROR(status)) return status;
  }
}

}  // namespace

EFI_STATUS sparse_decode(byte_view image, const sparse_output& output, sparse_failure* failure) {
  if (failure) *failure = {};
  if (!output.write || !output.fill || !output.skip) return EFI_INVALID_PARAMETER;
  sparse_walk walk;
  EFI_STATUS status = sparse_walk_begin(image, &walk);
  if (EFI_ERROR(status)) return status;

  staging stage = {output, pool_ptr<UINT8>::allocate(STAGING_SIZE), 0};
  if (!stage.buffer) log_printf(W("Allocation failed, sparse file buffer is disabled\n"));

  UINT16 type = 0;
  status = walk_chunks(&stage, &walk, &type);
  if (EFI_ERROR(status) && failure) {
    // A chunk that could not be read was not counted by the walk.
    failure->chunk = type ? walk.index : walk.index + 1;
    failure->total_chunks = walk.header.total_chunks;
    failure->type = type;
  }
  // What was staged before a failure is still written: earlier chunks stay on the disk.
  // A staged write that fails belongs to chunks before the last one read; it is reported
  // as the last one's.
  EFI_STATUS last = write_out(&stage);
  if (!EFI_ERROR(status) && EFI_ERROR(last) && failure) {
    failure->chunk = walk.index;
    failure->total_chunks = walk.header.total_chunks;
    failure->type = SPARSE_CHUNK_RAW;
  }
  return EFI_ERROR(status) ? status : last;
}
