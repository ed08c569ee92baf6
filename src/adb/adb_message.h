// ADB messages as bytes: the checks of a received header and payload, the split of an
// OPEN payload into service name and arguments, and the payload byte sum. Parsers over
// byte views without I/O or state, shared by the engine (adb.cpp) and its fuzz target.
#pragma once

#include "adb/adb.h"
#include "efi/bytes.h"

// The sum of all bytes, as unsigned 32-bit: the header's data_check of a payload.
UINT32 adb_byte_sum(byte_view data);

// A received header, read from the first 24 bytes of bytes (little-endian fields).
// false when bytes is shorter.
bool adb_read_header(byte_view bytes, adb_msg_header* header);

enum class adb_header_check : UINT32 {
  ok = 0,
  bad_magic = 1,  // magic is not ~command
  too_long = 2,   // the payload is longer than the receive buffer
};
// Checks a received header: its magic, then its payload length against what the engine
// can receive (ADB_RX_BUFFER_SIZE).
adb_header_check adb_check_header(const adb_msg_header& header);

enum class adb_payload_check : UINT32 {
  ok = 0,
  wrong_length = 1,  // not the header's data_length
  corrupted = 2,     // the byte sum is not the header's data_check
};
// Checks a received payload against its header.
adb_payload_check adb_check_payload(const adb_msg_header& header, byte_view payload);

// An OPEN payload: text up to its first NUL (or the whole payload), "name:arguments" or
// "name" alone (arguments then empty).
struct adb_open_request {
  byte_view name;
  byte_view arguments;
  bool has_arguments;  // a ':' followed the name
};
// Splits an OPEN payload. false for an empty payload.
bool adb_parse_open(byte_view payload, adb_open_request* request);

// Whether the view holds exactly the NUL-terminated text.
bool adb_view_equals(byte_view view, const char* text);
