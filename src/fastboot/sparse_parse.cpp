// The sparse image parser: the file header and the chunk walk, over a byte view. Every
// chunk is checked against what is left of the view before anything of it is handed out.
#include "fastboot/sparse.h"
#include "libvantorel/log.h"

bool sparse_read_header(byte_view image, sparse_header* h) {
  if (!h || image.size() < SPARSE_FILE_HEADER_MIN) return false;
  const UINT8* p = image.data();
  *h = {bytes::le32(p),      bytes::le16(p + 4),  bytes::le16(p + 6),  bytes::le16(p + 8),
        bytes::le16(p + 10), bytes::le32(p + 12), bytes::le32(p + 16), bytes::le32(p + 20)};
  return true;
}

bool sparse_header_is_sparse(const sparse_header& h) {
  return h.magic == SPARSE_MAGIC && h.major <= 1 && h.file_header_size >= SPARSE_FILE_HEADER_MIN &&
         h.chunk_header_size >= SPARSE_CHUNK_HEADER_MIN;
}

bool sparse_is_valid(const void* data, UINTN size) {
  sparse_header h;
  if (!data || !sparse_read_header(byte_view(data, size), &h)) return false;
  log_printf(W("sparse header : magic %08x, major %d, minor %d, fdhrsz %d, chdrsz %d, bz %d\n"),
             h.magic, UINT32(h.major), UINT32(h.minor), UINT32(h.file_header_size),
             UINT32(h.chunk_header_size), h.block_size);
  log_printf(W("tot blk %d, tot chk %d\n"), h.total_blocks, h.total_chunks);
  if (!sparse_header_is_sparse(h)) return false;
  log_printf(W("Found a valid sparse image\n"));
  return true;
}

EFI_STATUS sparse_walk_begin(byte_view image, sparse_walk* walk) {
  if (!walk) return EFI_INVALID_PARAMETER;
  sparse_header h;
  if (!sparse_read_header(image, &h) || !sparse_header_is_sparse(h)) return EFI_INVALID_PARAMETER;
  if (h.file_header_size > image.size()) {
    log_error(W("sparse chunk truncated, %ld, %ld\n"), UINT64(0), UINT64(image.size()));
    return EFI_INVALID_PARAMETER;
  }
  // Output lengths are counted in blocks: a block size of 0 describes no output at all
  // and cannot be checked against a raw chunk's data.
  if (!h.block_size) {
    log_error(W("inconsistent raw chunk\n"));
    return EFI_INVALID_PARAMETER;
  }
  *walk = {h, image.size(), image.from(h.file_header_size), 0, false};
  return EFI_SUCCESS;
}

EFI_STATUS sparse_walk_next(sparse_walk* walk, sparse_chunk* chunk, bool* end) {
  if (!walk || !chunk || !end) return EFI_INVALID_PARAMETER;
  *end = false;
  const sparse_header& h = walk->header;
  if (walk->ended || walk->index >= h.total_chunks) {
    *end = true;
    return EFI_SUCCESS;
  }
  const UINTN left = walk->rest.size();
  // Clients that split a large image into pieces end each piece with a don't-care chunk
  // up to the image's end, and some leave that chunk out when its size is not a whole
  // number of blocks while still counting it. Data that ends exactly after a whole chunk
  // is therefore taken as the end of the image, the rest left as it is; every other
  // shortfall is a truncated image.
  if (left == 0 && walk->index > 0) {
    log_printf(W("Warning: sparse image ends after %d of %d chunks, the rest is left as it is\n"),
               walk->index, h.total_chunks);
    walk->ended = true;
    *end = true;
    return EFI_SUCCESS;
  }
  UINT16 type = 0;
  UINT32 blocks = 0, total_size = 0;
  if (left < h.chunk_header_size || !walk->rest.le16(0, &type) || !walk->rest.le32(4, &blocks) ||
      !walk->rest.le32(8, &total_size)) {
    log_error(W("sparse chunk truncated, %ld, %ld\n"), UINT64(left), UINT64(walk->image_size));
    return EFI_INVALID_PARAMETER;
  }
  if (left < total_size) {
    log_error(W("sparse chunk truncated, %ld, %ld\n"), UINT64(left), UINT64(walk->image_size));
    return EFI_INVALID_PARAMETER;
  }
  if (total_size < h.chunk_header_size) {
    log_error(W("sparse chunk malformated, %d, %d\n"), total_size, UINT32(h.chunk_header_size));
    return EFI_INVALID_PARAMETER;
  }
  byte_view data;
  walk->rest.sub(h.chunk_header_size, total_size - h.chunk_header_size, &data);
  // Both factors are 32-bit: the product fits in 64 bits.
  *chunk = {type, UINT64(blocks) * h.block_size, data, 0};

  switch (type) {
    case SPARSE_CHUNK_RAW:
      if (data.size() != chunk->output || data.size() % h.block_size) {
        log_error(W("inconsistent raw chunk\n"));
        return EFI_INVALID_PARAMETER;
      }
      break;
    case SPARSE_CHUNK_FILL:
      // The pattern is the first 32-bit word of the data.
      if (!data.copy(0, &chunk->pattern)) {
        log_error(W("sparse fill chunk malformated, %d\n"), UINT32(data.size()));
        return EFI_INVALID_PARAMETER;
      }
      break;
    case SPARSE_CHUNK_DONT_CARE:
      break;
    case SPARSE_CHUNK_CRC32:
      log_printf(W("crc chunk not implemented yet %d\n"), UINT32(data.size()));
      break;
    default:
      log_error(W("Unknow chunk type %04x\n"), UINT32(type));
      return EFI_INVALID_PARAMETER;
  }
  walk->rest = walk->rest.from(total_size);
  walk->index++;
  return EFI_SUCCESS;
}
