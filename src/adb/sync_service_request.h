// Requests of the sync service as bytes: the 8-byte request header ("RECV", "STAT",
// "QUIT" ... and a little-endian length) and the path that may follow it in the same
// write. A parser over a byte view without I/O or state, shared by the service
// (sync_service.cpp) and its fuzz target.
#pragma once

#include "efi/bytes.h"
#include "efi/efi.h"

constexpr UINT32 SYNC_ID_RECV = 0x56434552;  // "RECV"
constexpr UINT32 SYNC_ID_STAT = 0x54415453;  // "STAT"
constexpr UINT32 SYNC_ID_QUIT = 0x54495551;  // "QUIT"
constexpr UINT32 SYNC_ID_DATA = 0x41544144;  // "DATA"
constexpr UINT32 SYNC_ID_DONE = 0x454E4F44;  // "DONE"
constexpr UINT32 SYNC_ID_FAIL = 0x4C494146;  // "FAIL"
constexpr UINTN SYNC_HEADER_SIZE = 8;

// A request: its id, and its path when one follows the header in the same write (else
// the path comes in the next write).
struct sync_request {
  UINT32 id;
  bool path_follows;
  byte_view path;  // the path's length bytes after the header; bytes after them are ignored
};

// Reads a request. false when the message is shorter than the header, or when a path
// follows and its length runs past the message.
bool sync_parse_request(byte_view message, sync_request* request);
