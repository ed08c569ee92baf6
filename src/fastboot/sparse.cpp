// The sparse image decoder. An image is a 28-byte (or longer) file header followed by
// chunks; each chunk is a header of at least 12 bytes and its data. Raw chunks carry
// output blocks, fill chunks a 32-bit pattern, don't-care chunks a run to leave as it is,
// CRC32 chunks a checksum that is not verified. The output goes to the flash writer's
// current partition, whose bounds test refuses anything outside the partition.
#include "fastboot/sparse.h"

#include "fastboot/flash.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"

namespace {

constexpr UINT32 SPARSE_MAGIC = 0xED26FF3A;
constexpr UINTN FILE_HEADER_MIN = 28;
constexpr UINTN CHUNK_HEADER_MIN = 12;

constexpr UINT16 CHUNK_RAW = 0xCAC1;
constexpr UINT16 CHUNK_FILL = 0xCAC2;
constexpr UINT16 CHUNK_DONT_CARE = 0xCAC3;
constexpr UINT16 CHUNK_CRC32 = 0xCAC4;

// Raw chunks up to STAGE_LIMIT bytes are gathered into writes of up to STAGING_SIZE.
constexpr UINTN STAGING_SIZE = 0xA00000;
constexpr UINTN STAGE_LIMIT = 0x100000;

// The header fields, read byte-wise: the download buffer carries no alignment promise.
struct file_header {
  UINT32 magic;
  UINT16 major;
  UINT16 minor;
  UINT16 file_header_size;
  UINT16 chunk_header_size;
  UINT32 block_size;
  UINT32 total_blocks;
  UINT32 total_chunks;
};

struct chunk_header {
  UINT16 type;
  UINT32 blocks;
  UINT32 total_size;
};

UINT16 le16(const UINT8* p) { return UINT16(p[0] | p[1] << 8); }
UINT32 le32(const UINT8* p) {
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}

// The caller has checked that 28 bytes are there.
file_header read_file_header(const UINT8* p) {
  return {le32(p), le16(p + 4), le16(p + 6), le16(p + 8), le16(p + 10), le32(p + 12),
          le32(p + 16), le32(p + 20)};
}

bool header_is_sparse(const file_header& h) {
  return h.magic == SPARSE_MAGIC && h.major <= 1 && h.file_header_size >= FILE_HEADER_MIN &&
         h.chunk_header_size >= CHUNK_HEADER_MIN;
}

// Small raw chunks waiting to be written in one piece. buffer is null when the staging
// buffer could not be allocated; every raw chunk is then written directly.
struct staging {
  UINT8* buffer;
  UINT32 count;
};

// Writes out the waiting bytes. The count is cleared even when the write fails, so the
// way out of the decode never writes them twice.
EFI_STATUS write_out(staging* stage) {
  if (!stage->count) return EFI_SUCCESS;
  EFI_STATUS status = flash_write(stage->buffer, stage->count);
  stage->count = 0;
  return status;
}

EFI_STATUS raw_chunk(staging* stage, const UINT8* data, UINTN length) {
  if (!stage->buffer) return flash_write(data, length);
  if (length > STAGE_LIMIT) {
    EFI_STATUS status = write_out(stage);
    if (EFI_ERROR(status)) return status;
    return flash_write(data, length);
  }
  if (stage->count + length > STAGING_SIZE) {
    EFI_STATUS status = write_out(stage);
    if (EFI_ERROR(status)) return status;
  }
  memcpy(stage->buffer + stage->count, data, length);
  stage->count += UINT32(length);
  return EFI_SUCCESS;
}

// Decodes the chunks; the caller writes out what is left staged.
EFI_STATUS walk_chunks(staging* stage, const file_header& h, const UINT8* image, UINTN size) {
  const UINT8* chunk = image + h.file_header_size;
  UINTN left = size - h.file_header_size;
  for (UINT32 i = 0; i < h.total_chunks; i++) {
    // Clients that split a large image into pieces end each piece with a don't-care
    // chunk up to the image's end, and some leave that chunk out when its size is not a
    // whole number of blocks while still counting it. Data that ends exactly after a
    // whole chunk is therefore taken as the end of the image, the rest left as it is;
    // every other shortfall is a truncated image.
    if (left == 0 && i > 0) {
      log_printf(W("Warning: sparse image ends after %d of %d chunks, the rest is left as it is\n"),
                 i, h.total_chunks);
      return EFI_SUCCESS;
    }
    if (left < h.chunk_header_size) {
      log_error(W("sparse chunk truncated, %ld, %ld\n"), UINT64(left), UINT64(size));
      return EFI_INVALID_PARAMETER;
    }
    chunk_header c = {le16(chunk), le32(chunk + 4), le32(chunk + 8)};
    if (left < c.total_size) {
      log_error(W("sparse chunk truncated, %ld, %ld\n"), UINT64(left), UINT64(size));
      return EFI_INVALID_PARAMETER;
    }
    if (c.total_size < h.chunk_header_size) {
      log_error(W("sparse chunk malformated, %d, %d\n"), c.total_size, UINT32(h.chunk_header_size));
      return EFI_INVALID_PARAMETER;
    }
    const UINT8* data = chunk + h.chunk_header_size;
    UINTN length = c.total_size - h.chunk_header_size;
    // Both factors are 32-bit: the product fits in 64 bits.
    UINT64 output = UINT64(c.blocks) * h.block_size;

    EFI_STATUS status = EFI_SUCCESS;
    switch (c.type) {
      case CHUNK_RAW:
        if (length != output || length % h.block_size) {
          log_error(W("inconsistent raw chunk\n"));
          return EFI_INVALID_PARAMETER;
        }
        status = raw_chunk(stage, data, length);
        break;
      case CHUNK_FILL: {
        // The pattern is the first 32-bit word of the data; a chunk too short to hold it
        // would make the decoder read past the chunk.
        if (length < sizeof(UINT32)) {
          log_error(W("sparse fill chunk malformated, %d\n"), UINT32(length));
          return EFI_INVALID_PARAMETER;
        }
        UINT32 pattern;
        memcpy(&pattern, data, sizeof pattern);
        status = write_out(stage);
        if (!EFI_ERROR(status)) status = flash_fill(pattern, output);
        break;
      }
      case CHUNK_DONT_CARE:
        status = write_out(stage);
        if (!EFI_ERROR(status)) status = flash_skip(output);
        break;
      case CHUNK_CRC32:
        log_printf(W("crc chunk not implemented yet %d\n"), UINT32(length));
        break;
      default:
        log_error(W("Unknow chunk type %04x\n"), UINT32(c.type));
        return EFI_INVALID_PARAMETER;
    }
    if (EFI_ERROR(status)) return status;
    chunk += c.total_size;
    left -= c.total_size;
  }
  return EFI_SUCCESS;
}

}  // namespace

bool sparse_is_valid(const void* data, UINTN size) {
  if (!data || size < FILE_HEADER_MIN) return false;
  file_header h = read_file_header(static_cast<const UINT8*>(data));
  log_printf(W("sparse header : magic %08x, major %d, minor %d, fdhrsz %d, chdrsz %d, bz %d\n"),
             h.magic, UINT32(h.major), UINT32(h.minor), UINT32(h.file_header_size),
             UINT32(h.chunk_header_size), h.block_size);
  log_printf(W("tot blk %d, tot chk %d\n"), h.total_blocks, h.total_chunks);
  if (!header_is_sparse(h)) return false;
  log_printf(W("Found a valid sparse image\n"));
  return true;
}

EFI_STATUS sparse_flash(void* data, UINTN size) {
  if (!data || size < FILE_HEADER_MIN) return EFI_INVALID_PARAMETER;
  const UINT8* image = static_cast<const UINT8*>(data);
  file_header h = read_file_header(image);
  if (!header_is_sparse(h)) return EFI_INVALID_PARAMETER;
  if (h.file_header_size > size) {
    log_error(W("sparse chunk truncated, %ld, %ld\n"), UINT64(0), UINT64(size));
    return EFI_INVALID_PARAMETER;
  }
  // Output lengths are counted in blocks: a block size of 0 describes no output at all
  // and cannot be checked against a raw chunk's data.
  if (!h.block_size) {
    log_error(W("inconsistent raw chunk\n"));
    return EFI_INVALID_PARAMETER;
  }

  staging stage = {static_cast<UINT8*>(AllocatePool(STAGING_SIZE)), 0};
  if (!stage.buffer) log_printf(W("Allocation failed, sparse file buffer is disabled\n"));

  EFI_STATUS status = walk_chunks(&stage, h, image, size);
  // What was staged before a failure is still written: earlier chunks stay on the disk.
  EFI_STATUS last = write_out(&stage);
  if (stage.buffer) FreePool(stage.buffer);
  return EFI_ERROR(status) ? status : last;
}
