// Inside the secure-storage layer: the backend table, the frame rules shared by every
// backend (the link), the record operation tables, and the byte store on "teedata".
#pragma once

#include "efi/efi.h"
#include "efi/storage_protocols.h"
#include "libvantorel/rpmb.h"

// An opened backend device; null in an operation means the device opened last.
typedef void* rpmb_dev;

// One backend per device type; "result" is the RPMB result of the response.
struct rpmb_backend_ops {
  // *dev = the device on the boot storage (handle may be null: the first suitable one).
  EFI_STATUS (*open)(rpmb_dev* dev, EFI_HANDLE handle);
  EFI_STATUS (*program_key)(rpmb_dev dev, const UINT8* key, INT32* result);
  // With a key the response must carry a valid MAC.
  EFI_STATUS (*read_counter)(rpmb_dev dev, UINT32* counter, const UINT8* key, INT32* result);
  EFI_STATUS(*read_data)
  (rpmb_dev dev, UINT16 count, UINT16 first, void* buffer, const UINT8* key, INT32* result);
  EFI_STATUS(*write_data)
  (rpmb_dev dev, UINT16 count, UINT16 first, const void* buffer, const UINT8* key, INT32* result);
};

extern const rpmb_backend_ops RPMB_EMMC_OPS;
extern const rpmb_backend_ops RPMB_UFS_OPS;
extern const rpmb_backend_ops RPMB_VIRTUAL_OPS;

// ---- the frame rules, shared by the backends ----

enum rpmb_operation : UINT32 {
  RPMB_OP_PROGRAM_KEY = 0,
  RPMB_OP_READ_COUNTER = 1,
  RPMB_OP_READ_DATA = 2,
  RPMB_OP_WRITE_DATA = 3,
  RPMB_OP_COUNT = 4,
};

// A backend's own message texts. Each may be null (nothing logged).
struct rpmb_link_messages {
  // The transport failed (%r).
  const CHAR16* transport_failed[RPMB_OP_COUNT];
  // The first response has the wrong type (expected, returned; formats may use only the
  // first).
  const CHAR16* unexpected_response[RPMB_OP_COUNT];
  // The write counter did not move (returned counter, status).
  const CHAR16* counter_not_incremented;
};

// How a backend carries frames: one exchange hands the request to the device (as a
// reliable write when asked), then a result-read request when asked, and brings back
// count response frames.
struct rpmb_link {
  void* context;
  EFI_STATUS(*transact)
  (void* context, const rpmb_data_frame* request, bool reliable, bool result_read,
   rpmb_data_frame* responses, UINT16 count);
  const rpmb_link_messages* messages;
};

// The four frame operations over a link, with every response check: the response type,
// the result (non-zero: EFI_ABORTED), the MAC when a key is given, the nonce, and for
// writes a write counter that moved. Nothing is handed out from a refused response.
// EFI_UNSUPPORTED (with "Failed to generate random numbers: %r\n") without RDRAND.
EFI_STATUS rpmb_link_program_key(const rpmb_link* link, const UINT8* key, INT32* result);
EFI_STATUS rpmb_link_read_counter(const rpmb_link* link, UINT32* counter, const UINT8* key,
                                  INT32* result);
EFI_STATUS rpmb_link_read_data(const rpmb_link* link, UINT16 count, UINT16 first, void* buffer,
                               const UINT8* key, INT32* result);
EFI_STATUS rpmb_link_write_data(const rpmb_link* link, UINT16 count, UINT16 first,
                                const void* buffer, const UINT8* key, INT32* result);

// ---- the records ----

// The record operations of one store (physical or simulated).
struct secure_store_ops {
  bool (*key_programmed)();
  EFI_STATUS (*program_key)(const UINT8* key);
  EFI_STATUS (*read_counter)(const UINT8* key, INT32* result);
  EFI_STATUS (*put_state)(UINT8 state);
  EFI_STATUS (*get_state)(UINT8* state);
  EFI_STATUS (*put_rollback)(UINTN index, UINT64 value);
  EFI_STATUS (*get_rollback)(UINTN index, UINT64* value);
};
extern const secure_store_ops SECURE_STORE_PHYSICAL_OPS;
extern const secure_store_ops SECURE_STORE_SIMULATED_OPS;

// The record layout: the device-state block and the first rollback block (blocks 2 and 3,
// or 100 and 101 when the boot storage is virtual media), and the block limit (1024, or
// 200 on virtual media).
constexpr UINT16 RPMB_STATE_BLOCK = 2;
constexpr UINT16 RPMB_ROLLBACK_BLOCK = 3;
constexpr UINT16 RPMB_VIRTUAL_STATE_BLOCK = 100;
constexpr UINT16 RPMB_VIRTUAL_ROLLBACK_BLOCK = 101;
constexpr UINT16 RPMB_BLOCK_LIMIT = 1024;
constexpr UINT16 RPMB_VIRTUAL_BLOCK_LIMIT = 200;
constexpr UINTN RPMB_ROLLBACKS_PER_BLOCK = RPMB_BLOCK_SIZE / sizeof(UINT64);  // 32
constexpr UINT8 RPMB_STATE_MAGIC = 0xDC;

UINT16 rpmb_state_block();
UINT16 rpmb_rollback_block();
UINT16 rpmb_block_limit();

// The loader's current key (32 bytes, all zero until set up).
UINT8* rpmb_current_key();

// Whether the device is in production state (secure boot on and end of manufacturing).
bool rpmb_production_state();

// Opens the backend of the boot storage's type; EFI_NOT_FOUND on any failure.
EFI_STATUS rpmb_device_open(EFI_HANDLE handle);

// Authenticated access through the opened backend. A first block at or above the limit
// sets the result to 4 and gives EFI_INVALID_PARAMETER; EFI_NOT_READY when no backend is
// open.
EFI_STATUS rpmb_block_read(rpmb_dev dev, UINT16 count, UINT16 first, void* buffer, const UINT8* key,
                           INT32* result);
EFI_STATUS rpmb_block_write(rpmb_dev dev, UINT16 count, UINT16 first, const void* buffer,
                            const UINT8* key, INT32* result);

// Byte access to "teedata" on LU_USER: the lookup's status when it is missing,
// EFI_END_OF_MEDIA for a range outside it, else the Disk I/O status.
EFI_STATUS teedata_read(UINT64 offset, void* buffer, UINTN length);
EFI_STATUS teedata_write(UINT64 offset, const void* buffer, UINTN length);

// The size of "teedata" in bytes; the lookup's status when it is missing.
EFI_STATUS teedata_size(UINT64* size);

// The lock-state note in "teedata" (lock_note.cpp): which store holds the lock record.
// It takes the last 512 bytes of the partition, past every simulated record (those end
// below 256 KiB); a smaller "teedata" has no room for it.
constexpr UINT64 LOCK_NOTE_AREA = 512;
constexpr UINT64 LOCK_NOTE_MIN_TEEDATA =
    static_cast<UINT64>(RPMB_BLOCK_LIMIT) * RPMB_BLOCK_SIZE + LOCK_NOTE_AREA;
// Writes the note for store (no write when it already says so). teedata_read's and
// teedata_write's statuses (EFI_NOT_FOUND without "teedata" or without room for it).
EFI_STATUS lock_note_write(lock_store store);
// The store the note names; LOCK_STORE_UNKNOWN for a damaged note. EFI_NOT_FOUND when no
// note was ever written (or without "teedata", or without room); the read's failure
// otherwise.
EFI_STATUS lock_note_read(lock_store* store);

// Simulated key header at byte 0 of "teedata": "key_sim", the key, the counter
// (big-endian).
constexpr UINTN SIM_KEY_MAGIC_SIZE = 7;
constexpr UINTN SIM_KEY_HEADER_SIZE = SIM_KEY_MAGIC_SIZE + RPMB_KEY_SIZE + 4;  // 43

// The secure store's state, one record for the whole folder: the chosen store and
// backend, the physical records' block buffer, the candidate keys and the current key,
// and the device each backend opened. Zero at load and after secure_store_exit (which
// wipes the keys first). Defined in records.cpp.
struct secure_store_state {
  const secure_store_ops* chosen_store;
  const rpmb_backend_ops* backend;
  UINT8 block_buffer[RPMB_BLOCK_SIZE];
  UINT8* derived_keys;  // pool copy of derived_key_count keys, or null
  UINT8 derived_key_count;
  UINT8 current_key[RPMB_KEY_SIZE];
  EFI_SDIO_PROTOCOL* emmc_device;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* ufs_device;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* virtual_device;
};
extern secure_store_state secure_store;

// The store secure_store_select picked; null before.
const secure_store_ops* secure_store_chosen();

// A result-read request: type 0x0005, every other byte zero.
void rpmb_build_result_read(rpmb_data_frame* frame);

// The device path of the storage that a backend opens: the handle's, when it passes the
// type's probe, else the first Block I/O handle's that does. EFI_UNSUPPORTED when none
// does; the status of LocateHandleBuffer ("Failed to locate Block IO Protocol: %r\n").
EFI_STATUS rpmb_storage_path(EFI_HANDLE handle, UINT32 type, EFI_DEVICE_PATH** path);
