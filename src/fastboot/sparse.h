// Sparse images: the parser of the file header and the chunk walk over a byte view
// (sparse_parse.cpp), and the decoder that turns the chunks into writes, fills and skips
// of an output (sparse.cpp). The flash layer decodes onto its current partition
// (sparse_flash, flash.h).
//
// An image is a 28-byte (or longer) file header followed by chunks; each chunk is a header
// of at least 12 bytes and its data. Raw chunks carry output blocks, fill chunks a 32-bit
// pattern, don't-care chunks a run to leave as it is, CRC32 chunks a checksum that is not
// verified.
#pragma once

#include "efi/bytes.h"
#include "efi/efi.h"

constexpr UINT32 SPARSE_MAGIC = 0xED26FF3A;
constexpr UINTN SPARSE_FILE_HEADER_MIN = 28;
constexpr UINTN SPARSE_CHUNK_HEADER_MIN = 12;

constexpr UINT16 SPARSE_CHUNK_RAW = 0xCAC1;
constexpr UINT16 SPARSE_CHUNK_FILL = 0xCAC2;
constexpr UINT16 SPARSE_CHUNK_DONT_CARE = 0xCAC3;
constexpr UINT16 SPARSE_CHUNK_CRC32 = 0xCAC4;

// ---- the parser ----

// The file header's fields, read byte-wise (the download buffer carries no alignment
// promise).
struct sparse_header {
  UINT32 magic;
  UINT16 major;
  UINT16 minor;
  UINT16 file_header_size;
  UINT16 chunk_header_size;
  UINT32 block_size;
  UINT32 total_blocks;
  UINT32 total_chunks;
};

// Reads the file header at the start of image; false when the view holds fewer than 28
// bytes.
bool sparse_read_header(byte_view image, sparse_header* header);
// Whether a header is one of a sparse image: the magic, major version 0 or 1, a file
// header of at least 28 bytes and chunk headers of at least 12.
bool sparse_header_is_sparse(const sparse_header& header);

// Whether the data starts with a valid sparse file header (the header is logged).
bool sparse_is_valid(const void* data, UINTN size);

// One chunk of the walk, checked: a raw chunk's data is exactly its output, a whole
// number of blocks, inside the image; a fill chunk has its pattern.
struct sparse_chunk {
  UINT16 type;     // SPARSE_CHUNK_*
  UINT64 output;   // bytes of output: blocks x block size
  byte_view data;  // the chunk's data behind its header
  UINT32 pattern;  // a fill chunk's pattern, in memory order
};

// The walk over the chunks of one image.
struct sparse_walk {
  sparse_header header;
  UINTN image_size;
  byte_view rest;  // the chunks not read yet
  UINT32 index;    // chunks read
  bool ended;
};

// Begins the walk. EFI_INVALID_PARAMETER for an image whose header is not sparse, whose
// file header does not fit, or whose block size is 0 (the last two logged).
EFI_STATUS sparse_walk_begin(byte_view image, sparse_walk* walk);
// Reads the next chunk into *chunk, or sets *end when the image has no more: every chunk
// it counts was read, or the data ends exactly behind a whole chunk (a client that split
// a large image may leave out its last don't-care chunk; logged as a warning).
// EFI_INVALID_PARAMETER (logged) for a truncated or malformed chunk, an inconsistent raw
// chunk, a fill chunk without its pattern or an unknown chunk type.
EFI_STATUS sparse_walk_next(sparse_walk* walk, sparse_chunk* chunk, bool* end);

// ---- the decoder ----

// Where decoded output goes: the writes, fills (length a whole number of blocks) and
// skips, in image order, each moving on by its length.
struct sparse_output {
  EFI_STATUS (*write)(const void* data, UINTN length);
  EFI_STATUS (*fill)(UINT32 pattern, UINTN length);
  EFI_STATUS (*skip)(UINTN length);
};

// Decodes the image onto output. Raw chunks of up to 1 MiB are gathered into writes of up
// to 10 MiB (each raw chunk is written on its own when the gathering buffer cannot be
// allocated). What was gathered before a failure is still written. The walk's failure,
// or the first failing output step.
// Where a decode failed: the chunk (counted from 1; 0 when the file header was refused),
// the chunks the header announces, and the failing chunk's type (0 when it could not be
// read).
struct sparse_failure {
  UINT32 chunk;
  UINT32 total_chunks;
  UINT16 type;
};
EFI_STATUS sparse_decode(byte_view image, const sparse_output& output,
                         sparse_failure* failure = nullptr);
