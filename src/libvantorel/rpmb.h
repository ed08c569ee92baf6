// Secure storage: the RPMB (or its simulation in "teedata") holding the device state byte
// and the rollback indexes, the RPMB data frames and their MAC, and the candidate keys
// from which the loader's RPMB key is chosen.
#pragma once

#include "efi/bytes.h"
#include "efi/efi.h"

// ---- data frames ----

constexpr UINTN RPMB_FRAME_SIZE = 512;
constexpr UINTN RPMB_BLOCK_SIZE = 256;  // the data of one frame
constexpr UINTN RPMB_KEY_SIZE = 32;
constexpr UINTN RPMB_MAC_SIZE = 32;
constexpr UINTN RPMB_NONCE_SIZE = 16;
constexpr UINTN RPMB_MAC_OFFSET = 196;
constexpr UINTN RPMB_DATA_OFFSET = 228;  // the MAC covers bytes 228..511
constexpr UINTN RPMB_MAC_COVERED_SIZE = RPMB_FRAME_SIZE - RPMB_DATA_OFFSET;  // 284

// Request and response types.
constexpr UINT16 RPMB_REQUEST_KEY_WRITE = 0x0001;
constexpr UINT16 RPMB_REQUEST_COUNTER_READ = 0x0002;
constexpr UINT16 RPMB_REQUEST_AUTH_WRITE = 0x0003;
constexpr UINT16 RPMB_REQUEST_AUTH_READ = 0x0004;
constexpr UINT16 RPMB_REQUEST_RESULT_READ = 0x0005;
constexpr UINT16 RPMB_RESPONSE_KEY_WRITE = 0x0100;
constexpr UINT16 RPMB_RESPONSE_COUNTER_READ = 0x0200;
constexpr UINT16 RPMB_RESPONSE_AUTH_WRITE = 0x0300;
constexpr UINT16 RPMB_RESPONSE_AUTH_READ = 0x0400;

// Result codes of the result field.
constexpr INT32 RPMB_RES_OK = 0;
constexpr INT32 RPMB_RES_GENERAL_FAILURE = 1;
constexpr INT32 RPMB_RES_AUTH_FAILURE = 2;
constexpr INT32 RPMB_RES_COUNTER_FAILURE = 3;
constexpr INT32 RPMB_RES_ADDR_FAILURE = 4;
constexpr INT32 RPMB_RES_WRITE_FAILURE = 5;
constexpr INT32 RPMB_RES_READ_FAILURE = 6;
constexpr INT32 RPMB_RES_NO_AUTH_KEY = 7;

#pragma pack(push, 1)
// One 512-byte frame; every multi-byte field is big-endian (use the accessors below).
struct rpmb_data_frame {
  UINT8 stuff[196];
  UINT8 key_mac[RPMB_MAC_SIZE];
  UINT8 data[RPMB_BLOCK_SIZE];
  UINT8 nonce[RPMB_NONCE_SIZE];
  UINT8 write_counter[4];
  UINT8 address[2];
  UINT8 block_count[2];
  UINT8 result[2];
  UINT8 req_resp[2];
};
#pragma pack(pop)
static_assert(sizeof(rpmb_data_frame) == RPMB_FRAME_SIZE);
static_assert(__builtin_offsetof(rpmb_data_frame, key_mac) == RPMB_MAC_OFFSET);
static_assert(__builtin_offsetof(rpmb_data_frame, data) == RPMB_DATA_OFFSET);
static_assert(__builtin_offsetof(rpmb_data_frame, nonce) == 484);
static_assert(__builtin_offsetof(rpmb_data_frame, req_resp) == 510);
// The frame's big-endian fields are read and written with bytes::be16/be32 and
// bytes::put_be16/put_be32 (efi/bytes.h).

// mac = HMAC-SHA256 keyed with key over bytes 228..511 of each of the count frames, in
// order. EFI_INVALID_PARAMETER for null arguments or no frames; EFI_DEVICE_ERROR when the
// MAC cannot be computed or does not come out 32 bytes long.
EFI_STATUS rpmb_frames_mac(const rpmb_data_frame* frames, UINTN count, const UINT8* key,
                           UINT8 mac[RPMB_MAC_SIZE]);
// True when the MAC over all count frames equals bytes 196..227 of the last one (compared
// in constant time). Never true for zero frames or a MAC that cannot be computed.
bool rpmb_frames_mac_check(const rpmb_data_frame* frames, UINTN count, const UINT8* key);

// ---- the backing store ----

// Chooses and opens the backing store (physical RPMB or simulated) for the boot storage.
// Returns the opening status (EFI_NOT_FOUND when the physical RPMB could not be opened
// and the simulated store is used instead); start-up ignores it. When the physical RPMB
// fails otherwise no store is chosen and the record operations fail with EFI_NOT_READY.
EFI_STATUS secure_store_select();

// Chooses the loader's RPMB key among the candidate keys (programming the first on a
// blank device). Not run in crash mode. EFI_NOT_FOUND without candidates; the status of
// the failing step otherwise.
EFI_STATUS secure_store_key_setup();

// The device state byte (bit 0: unlocked). EFI_NOT_FOUND when no state was ever recorded;
// EFI_NOT_READY when no store is chosen; other failures of the store.
EFI_STATUS secure_store_get_state(UINT8* state);
EFI_STATUS secure_store_put_state(UINT8 state);

// Rollback index i of verified boot (a 64-bit value). A write of the value already held
// changes nothing on the store.
EFI_STATUS secure_store_get_rollback(UINTN index, UINT64* value);
EFI_STATUS secure_store_put_rollback(UINTN index, UINT64 value);

// Clears the loader's records in the chosen store (and the simulated key header).
EFI_STATUS secure_store_wipe();

// The kinds of store that can hold the lock record.
enum lock_store : UINT32 {
  LOCK_STORE_UNKNOWN = 0,
  LOCK_STORE_RPMB = 1,     // the physical RPMB
  LOCK_STORE_TEEDATA = 2,  // the simulated RPMB in "teedata"
};
// The store in use; LOCK_STORE_UNKNOWN when none is chosen.
lock_store secure_store_kind();
// "RPMB", "teedata", or a text for an unknown store.
const CHAR16* lock_store_name(lock_store store);
// The name of the store in use: "RPMB", "teedata", or "no store".
const CHAR16* secure_store_name();

// Proves that the chosen store accepts authenticated writes with the key in use: an
// authenticated counter read, which writes nothing. EFI_NOT_READY when no store is
// chosen; the read's failure otherwise (a key that is not set up fails here).
EFI_STATUS secure_store_check_writable();

// ---- keys ----

constexpr UINT8 RPMB_MAX_DERIVED_KEYS = 10;

// Keeps a copy of count 32-byte candidate keys from list (length bytes), freeing an
// earlier list. EFI_INVALID_PARAMETER for a null list, a count above 10 or a length below
// count x 32; EFI_OUT_OF_RESOURCES when the copy cannot be allocated.
EFI_STATUS rpmb_derived_keys_store(const void* list, UINTN length, UINT8 count);
// The candidate keys (count x 32 bytes, owned by the store); EFI_NOT_FOUND when none.
EFI_STATUS get_rpmb_derived_key(UINT8** keys, UINT8* count);
// Zeroes and frees the candidate list and zeroes the current key.
void rpmb_keys_wipe();

// ---- closing ----

// Closes the secure store: forgets the chosen store and the opened backends and devices,
// and wipes the candidate list and the current key, as before secure_store_select.
void secure_store_exit();
