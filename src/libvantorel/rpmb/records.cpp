// The secure store: choosing physical RPMB or the simulated store, opening the physical
// device, the physical records (device state, rollback indexes) in RPMB blocks, the block
// limit, and clearing the records.
#include "efi/bytes.h"
#include "libvantorel/log.h"
#include "libvantorel/rpmb/rpmb_private.h"
#include "libvantorel/security.h"
#include "libvantorel/storage.h"

secure_store_state secure_store;

namespace {

// Blocks cleared by secure_store_wipe, counted from two blocks before the device-state
// block: the state block and the rollback blocks that follow it.
constexpr UINT16 WIPE_BLOCKS = 10;
constexpr UINT16 WIPE_BLOCKS_BEFORE_STATE = 2;

bool virtual_media() { return storage_is_virtual_media(); }

// ---- the physical records ----

bool physical_key_programmed() {
  UINT32 counter = 0;
  INT32 result = RPMB_RES_OK;
  if (!secure_store.backend) return false;
  EFI_STATUS status =
      secure_store.backend->read_counter(nullptr, &counter, rpmb_current_key(), &result);
  return !(EFI_ERROR(status) && result == RPMB_RES_NO_AUTH_KEY);
}

EFI_STATUS physical_program_key(const UINT8* key) {
  if (!key) return EFI_INVALID_PARAMETER;
  CopyMem(rpmb_current_key(), const_cast<UINT8*>(key), RPMB_KEY_SIZE);
  INT32 result = RPMB_RES_OK;
  EFI_STATUS status = secure_store.backend
                          ? secure_store.backend->program_key(nullptr, key, &result)
                          : EFI_NOT_READY;
  if (EFI_ERROR(status)) log_error(W("Failed to program rpmb key: %r\n"), status);
  return status;
}

EFI_STATUS physical_read_counter(const UINT8* key, INT32* result) {
  if (!result) return EFI_INVALID_PARAMETER;
  UINT32 counter = 0;
  EFI_STATUS status = secure_store.backend
                          ? secure_store.backend->read_counter(nullptr, &counter, key, result)
                          : EFI_NOT_READY;
  if (EFI_ERROR(status)) log_error(W("Failed to read counter for physical rpmb: %r\n"), status);
  return status;
}

EFI_STATUS physical_put_state(UINT8 state) {
  INT32 result = RPMB_RES_OK;
  EFI_STATUS status = rpmb_block_read(nullptr, 1, rpmb_state_block(), secure_store.block_buffer,
                                      rpmb_current_key(), &result);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to read device state: %r\n"), status);
    return status;
  }
  secure_store.block_buffer[0] = RPMB_STATE_MAGIC;
  secure_store.block_buffer[1] = state;
  status = rpmb_block_write(nullptr, 1, rpmb_state_block(), secure_store.block_buffer,
                            rpmb_current_key(), &result);
  if (EFI_ERROR(status)) log_error(W("Failed to write device state: %r\n"), status);
  return status;
}

EFI_STATUS physical_get_state(UINT8* state) {
  if (!state) return EFI_INVALID_PARAMETER;
  INT32 result = RPMB_RES_OK;
  EFI_STATUS status = rpmb_block_read(nullptr, 1, rpmb_state_block(), secure_store.block_buffer,
                                      rpmb_current_key(), &result);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to read device state: %r\n"), status);
    return status;
  }
  if (secure_store.block_buffer[0] != RPMB_STATE_MAGIC) return EFI_NOT_FOUND;
  *state = secure_store.block_buffer[1];
  return EFI_SUCCESS;
}

// The block of rollback index i (false when it is past any block number), and the byte
// position of its value.
bool rollback_place(UINTN index, UINT16* block, UINTN* position) {
  UINTN b = rpmb_rollback_block() + index / RPMB_ROLLBACKS_PER_BLOCK;
  if (index / RPMB_ROLLBACKS_PER_BLOCK > 0xFFFF || b > 0xFFFF) return false;
  *block = static_cast<UINT16>(b);
  *position = (index % RPMB_ROLLBACKS_PER_BLOCK) * sizeof(UINT64);
  return true;
}

// Reads the RPMB block that holds rollback index index into the block buffer; block and
// position say where the index's 8 bytes are.
EFI_STATUS read_rollback_block(UINTN index, UINT16* block, UINTN* position) {
  INT32 result = RPMB_RES_OK;
  EFI_STATUS status = rollback_place(index, block, position)
                          ? rpmb_block_read(nullptr, 1, *block, secure_store.block_buffer,
                                            rpmb_current_key(), &result)
                          : EFI_INVALID_PARAMETER;
  if (EFI_ERROR(status)) log_error(W("Failed to read rollback index: %r\n"), status);
  return status;
}

EFI_STATUS physical_put_rollback(UINTN index, UINT64 value) {
  UINT16 block = 0;
  UINTN position = 0;
  EFI_STATUS status = read_rollback_block(index, &block, &position);
  if (EFI_ERROR(status)) return status;
  if (bytes::le64(secure_store.block_buffer + position) == value) return EFI_SUCCESS;
  bytes::put_le64(secure_store.block_buffer + position, value);
  INT32 result = RPMB_RES_OK;
  status =
      rpmb_block_write(nullptr, 1, block, secure_store.block_buffer, rpmb_current_key(), &result);
  if (EFI_ERROR(status)) log_error(W("Failed to write rollback index: %r\n"), status);
  return status;
}

EFI_STATUS physical_get_rollback(UINTN index, UINT64* value) {
  if (!value) return EFI_INVALID_PARAMETER;
  UINT16 block = 0;
  UINTN position = 0;
  EFI_STATUS status = read_rollback_block(index, &block, &position);
  if (EFI_ERROR(status)) return status;
  *value = bytes::le64(secure_store.block_buffer + position);
  return EFI_SUCCESS;
}

// Refuses a block access before the backend sees it: without a place for the result
// (EFI_INVALID_PARAMETER), or from a first block past the partition's limit
// (EFI_INVALID_PARAMETER, with RPMB_RES_ADDR_FAILURE as the result). access says "read"
// or "write" in the message.
EFI_STATUS check_block_access(UINT16 first, INT32* result, const CHAR16* access) {
  if (!result) return EFI_INVALID_PARAMETER;
  if (first >= rpmb_block_limit()) {
    log_error(W("Cannot access address greater than 256KB for physical %s, addr is 0x%0x\n"),
              access, static_cast<UINT32>(first));
    *result = RPMB_RES_ADDR_FAILURE;
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

}  // namespace

const secure_store_ops SECURE_STORE_PHYSICAL_OPS = {
    physical_key_programmed, physical_program_key,  physical_read_counter, physical_put_state,
    physical_get_state,      physical_put_rollback, physical_get_rollback,
};

const secure_store_ops* secure_store_chosen() { return secure_store.chosen_store; }

UINT16 rpmb_state_block() { return virtual_media() ? RPMB_VIRTUAL_STATE_BLOCK : RPMB_STATE_BLOCK; }
UINT16 rpmb_rollback_block() {
  return virtual_media() ? RPMB_VIRTUAL_ROLLBACK_BLOCK : RPMB_ROLLBACK_BLOCK;
}
UINT16 rpmb_block_limit() { return virtual_media() ? RPMB_VIRTUAL_BLOCK_LIMIT : RPMB_BLOCK_LIMIT; }

bool rpmb_production_state() { return is_eom_and_secureboot_enabled(); }

EFI_STATUS rpmb_device_open(EFI_HANDLE handle) {
  storage_type type;
  EFI_STATUS status = storage_boot_type(&type);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get storage type : %r\n"), status);
    return EFI_NOT_FOUND;
  }
  const rpmb_backend_ops* ops = nullptr;
  const CHAR16* missing = nullptr;
  const CHAR16* open_failed = nullptr;
  switch (type) {
    case STORAGE_EMMC:
      ops = &RPMB_EMMC_OPS;
      missing = W("failed to get emmc rpmb operation instance\n");
      open_failed = W("init emmc rpmb protocol failed\n");
      break;
    case STORAGE_UFS:
      ops = &RPMB_UFS_OPS;
      missing = W("failed to get ufs rpmb operation instance\n");
      open_failed = W("init ufs rpmb using pass through failed\n");
      break;
    case STORAGE_VIRTUAL:
      ops = &RPMB_VIRTUAL_OPS;
      missing = W("failed to get virtual rpmb operation instance\n");
      open_failed = W("init virtual media rpmb using pass through failed\n");
      break;
    default:
      log_error(W("boot device not supported\n"));
      return EFI_NOT_FOUND;
  }
  if (!ops->open) {
    log_error(missing);
    return EFI_NOT_FOUND;
  }
  rpmb_dev dev = nullptr;
  status = ops->open(&dev, handle);
  if (EFI_ERROR(status)) {
    log_error(open_failed);
    return EFI_NOT_FOUND;
  }
  secure_store.backend = ops;
  return EFI_SUCCESS;
}

EFI_STATUS rpmb_block_read(rpmb_dev dev, UINT16 count, UINT16 first, void* buffer, const UINT8* key,
                           INT32* result) {
  EFI_STATUS status = check_block_access(first, result, W("read"));
  if (EFI_ERROR(status)) return status;
  if (!secure_store.backend) return EFI_NOT_READY;
  return secure_store.backend->read_data(dev, count, first, buffer, key, result);
}

EFI_STATUS rpmb_block_write(rpmb_dev dev, UINT16 count, UINT16 first, const void* buffer,
                            const UINT8* key, INT32* result) {
  EFI_STATUS status = check_block_access(first, result, W("write"));
  if (EFI_ERROR(status)) return status;
  if (!secure_store.backend) return EFI_NOT_READY;
  return secure_store.backend->write_data(dev, count, first, buffer, key, result);
}

EFI_STATUS secure_store_select() {
  secure_store.chosen_store = nullptr;
  if (!virtual_media() && !rpmb_production_state()) {
    secure_store.chosen_store = &SECURE_STORE_SIMULATED_OPS;
    return EFI_SUCCESS;
  }
  EFI_STATUS status = rpmb_device_open(storage_boot_handle());
  if (status == EFI_NOT_FOUND) {
    secure_store.chosen_store = &SECURE_STORE_SIMULATED_OPS;
    return status;
  }
  if (EFI_ERROR(status)) {
    log_error(W("Init physical RPMB failed: %r\n"), status);
    return status;
  }
  secure_store.chosen_store = &SECURE_STORE_PHYSICAL_OPS;
  return EFI_SUCCESS;
}

lock_store secure_store_kind() {
  if (secure_store.chosen_store == &SECURE_STORE_PHYSICAL_OPS) return LOCK_STORE_RPMB;
  if (secure_store.chosen_store == &SECURE_STORE_SIMULATED_OPS) return LOCK_STORE_TEEDATA;
  return LOCK_STORE_UNKNOWN;
}

const CHAR16* secure_store_name() {
  lock_store kind = secure_store_kind();
  return kind == LOCK_STORE_UNKNOWN ? W("no store") : lock_store_name(kind);
}

EFI_STATUS secure_store_check_writable() {
  if (!secure_store.chosen_store) return EFI_NOT_READY;
  INT32 result = RPMB_RES_OK;
  return secure_store.chosen_store->read_counter(rpmb_current_key(), &result);
}

// The thin wrappers the rest of the loader uses. Without a chosen store there is nothing
// to read or write: EFI_NOT_READY (the lock state then reads as locked).
EFI_STATUS secure_store_put_state(UINT8 state) {
  if (!secure_store.chosen_store) return EFI_NOT_READY;
  // The note goes first: once a record may exist, its disappearance must not read as a
  // device that never recorded one. A disk without "teedata" has no place for the note;
  // the record is still kept.
  EFI_STATUS status = lock_note_write(secure_store_kind());
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) {
    log_error(W("Failed to write the lock-state note: %r\n"), status);
    return status;
  }
  return secure_store.chosen_store->put_state(state);
}

EFI_STATUS secure_store_get_state(UINT8* state) {
  if (!state) return EFI_INVALID_PARAMETER;
  if (!secure_store.chosen_store) return EFI_NOT_READY;
  EFI_STATUS status = secure_store.chosen_store->get_state(state);
  if (status != EFI_NOT_FOUND) return status;
  // No record here. It was never made unless the note says a store holds one: then the
  // record went missing (a blank or absent RPMB, the other store in use) and the state
  // is unreadable rather than "never recorded".
  lock_store noted = LOCK_STORE_UNKNOWN;
  if (EFI_ERROR(lock_note_read(&noted))) return EFI_NOT_FOUND;
  log_error(W("The lock state was recorded in %s, but %s holds no record\n"),
            lock_store_name(noted), lock_store_name(secure_store_kind()));
  return EFI_COMPROMISED_DATA;
}
EFI_STATUS secure_store_put_rollback(UINTN index, UINT64 value) {
  return secure_store.chosen_store ? secure_store.chosen_store->put_rollback(index, value)
                                   : EFI_NOT_READY;
}
EFI_STATUS secure_store_get_rollback(UINTN index, UINT64* value) {
  if (!value) return EFI_INVALID_PARAMETER;
  return secure_store.chosen_store ? secure_store.chosen_store->get_rollback(index, value)
                                   : EFI_NOT_READY;
}

EFI_STATUS secure_store_wipe() {
  if (!secure_store.chosen_store) return EFI_NOT_READY;
  // The records are cleared where they live: in the store that was chosen, at the
  // boot storage's record blocks.
  UINT16 first = static_cast<UINT16>(rpmb_state_block() - WIPE_BLOCKS_BEFORE_STATE);
  if (secure_store.chosen_store == &SECURE_STORE_PHYSICAL_OPS) {
    UINT8 zeros[RPMB_BLOCK_SIZE * WIPE_BLOCKS];
    SetMem(zeros, sizeof(zeros), 0);
    INT32 result = RPMB_RES_OK;
    EFI_STATUS status =
        rpmb_block_write(nullptr, WIPE_BLOCKS, first, zeros, rpmb_current_key(), &result);
    if (EFI_ERROR(status)) log_error(W("Failed to erase rpmb partition: %r\n"), status);
    return status;
  }
  UINT8 zeros[RPMB_BLOCK_SIZE];
  SetMem(zeros, sizeof(zeros), 0);
  // The simulated key header sits at byte 0 whatever the record blocks are.
  EFI_STATUS status = EFI_SUCCESS;
  if (first != 0) status = teedata_write(0, zeros, sizeof(zeros));
  for (UINT16 b = 0; !EFI_ERROR(status) && b < WIPE_BLOCKS; b++)
    status = teedata_write(static_cast<UINT64>(first + b) * RPMB_BLOCK_SIZE, zeros, sizeof(zeros));
  if (EFI_ERROR(status)) {
    log_error(W("Failed to write simulate rpmb data: %r\n"), status);
    log_error(W("Failed to erase teedata partition: %r\n"), status);
  }
  return status;
}

void secure_store_exit() {
  rpmb_keys_wipe();
  SetMem(&secure_store, sizeof(secure_store), 0);
}
