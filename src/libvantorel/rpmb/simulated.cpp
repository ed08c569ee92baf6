// The simulated RPMB: a byte image of the RPMB kept in the partition "teedata", with the
// key header at its start. Each record sits at its physical block number x 256 plus its
// byte position in the block.
#include "libvantorel/crypto/crypto.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/rpmb/rpmb_private.h"
#include "libvantorel/text.h"

namespace {

// Emulates an RPMB on an ordinary GPT partition: a key with a write counter, a device state byte
// and rollback indexes, all kept as bytes at computed offsets. Callers enter through the
// operations table at the end; its functions work out an offset and go through teedata_read and
// teedata_write, which meet in teedata_io. There the partition is looked up again for each
// transfer and the range checked against its size, so nothing about the partition is cached. The
// state and rollback functions do not consult the key header, so they work before a key is
// programmed.
const CHAR16* const TEEDATA_LABEL = W("teedata");
const UINT8 SIM_KEY_MAGIC[SIM_KEY_MAGIC_SIZE] = {'k', 'e', 'y', '_', 's', 'i', 'm'};

// "teedata" and its size in bytes: the lookup's status when it is missing,
// EFI_END_OF_MEDIA for an entry whose range cannot be a partition.
EFI_STATUS teedata_find(gpt_part_ref* part, UINT64* size) {
  EFI_STATUS status = gpt_lookup_partition(TEEDATA_LABEL, part, LU_USER);
  if (EFI_ERROR(status)) {
    log_error(W("teedata partition not found\n"));
    return status;
  }
  // Both LBAs are inclusive, hence the added 1: 100 to 163 is 64 blocks, or 32768 bytes with
  // 512-byte blocks. An end before the start would wrap the unsigned subtraction, so it is ruled
  // out first.
  UINT64 blocks = 0;
  if (part->part.ending_lba < part->part.starting_lba ||
      !size_add(part->part.ending_lba - part->part.starting_lba, 1, &blocks) ||
      !size_mul(blocks, part->bio->Media->BlockSize, size))
    return EFI_END_OF_MEDIA;
  return EFI_SUCCESS;
}

// Moves length bytes between buffer and a partition-relative offset. ReadDisk and WriteDisk take a
// byte position on the medium, so the offset needs no block alignment, but the partition's start
// has to be added. A write only reads from buffer, which is what lets teedata_write cast away
// const.
EFI_STATUS teedata_io(UINT64 offset, void* buffer, UINTN length, bool write) {
  gpt_part_ref part{};
  UINT64 size = 0;
  EFI_STATUS status = teedata_find(&part, &size);
  if (EFI_ERROR(status)) return status;
  UINT32 block_size = part.bio->Media->BlockSize;
  UINT64 start = 0, at = 0;
  // The range test keeps a transfer from running into a neighbouring partition. With starting LBA
  // 100, 512-byte blocks and offset 256 the position is 51200 + 256 = 51456.
  if (!range_fits(offset, length, size) || !size_mul(part.part.starting_lba, block_size, &start) ||
      !size_add(start, offset, &at))
    return EFI_END_OF_MEDIA;
  UINT32 media = part.bio->Media->MediaId;
  if (write) {
    status = part.dio->WriteDisk(part.dio, media, at, length, buffer);
    if (EFI_ERROR(status)) log_error(W("write partition %s failed: %r\n"), TEEDATA_LABEL, status);
    return status;
  }
  status = part.dio->ReadDisk(part.dio, media, at, length, buffer);
  if (EFI_ERROR(status)) log_error(W("read partition %s failed: %r\n"), TEEDATA_LABEL, status);
  return status;
}

// The cast comes before the multiplication so that the product is formed in 64 bits.
UINT64 state_offset() { return static_cast<UINT64>(rpmb_state_block()) * RPMB_BLOCK_SIZE; }

// Where rollback index i lives; false when the offset cannot be represented.
bool rollback_offset(UINTN index, UINT64* offset) {
  // Indexes are packed 8 bytes apart from the start of the rollback block, so index 3 lies 24
  // bytes in. No upper limit is applied to index here; an offset beyond the partition is refused
  // later by teedata_io.
  UINT64 scaled = 0;
  return size_mul(index, sizeof(UINT64), &scaled) &&
         size_add(static_cast<UINT64>(rpmb_rollback_block()) * RPMB_BLOCK_SIZE, scaled, offset);
}

// Reads the key header: EFI_ABORTED with result 7 when no key is programmed, with result 2
// when the stored key is another.
EFI_STATUS sim_counter_read(const UINT8* key, UINT32* counter, INT32* result) {
  // The header is the magic, the key, then the counter as a big-endian 32-bit number.
  // sim_key_program writes the same layout, so the two have to change together.
  UINT8 header[SIM_KEY_HEADER_SIZE];
  // A failed read leaves *result and *counter untouched, which is why sim_key_programmed presets
  // its result.
  EFI_STATUS status = teedata_read(0, header, sizeof(header));
  if (EFI_ERROR(status)) {
    log_error(W("read data from emulation rpmb parition failed\n"));
    return status;
  }
  // The magic is tested before the key, because without it the bytes behind it are not a stored
  // key. A null key is answered like a wrong one.
  if (CompareMem(header, const_cast<UINT8*>(SIM_KEY_MAGIC), SIM_KEY_MAGIC_SIZE) != 0) {
    *result = RPMB_RES_NO_AUTH_KEY;
    status = EFI_ABORTED;
  } else if (!key || !crypto_equal(header + SIM_KEY_MAGIC_SIZE, key, RPMB_KEY_SIZE)) {
    *result = RPMB_RES_AUTH_FAILURE;
    status = EFI_ABORTED;
  } else {
    *result = RPMB_RES_OK;
    *counter = bytes::be32(header + SIM_KEY_MAGIC_SIZE + RPMB_KEY_SIZE);
  }
  // The buffer holds the stored key, so it is cleared whichever branch was taken.
  SetMem(header, sizeof(header), 0);
  return status;
}

// Answers false just when the magic is absent. A stored key that differs from the current one
// still counts as programmed, and so does a failed read, since result then keeps its preset
// RPMB_RES_OK.
bool sim_key_programmed() {
  UINT32 counter = 0;
  INT32 result = RPMB_RES_OK;
  EFI_STATUS status = sim_counter_read(rpmb_current_key(), &counter, &result);
  return !(EFI_ERROR(status) && result == RPMB_RES_NO_AUTH_KEY);
}

EFI_STATUS sim_key_program(const UINT8* key, INT32* result) {
  UINT8 magic[SIM_KEY_MAGIC_SIZE];
  EFI_STATUS status = teedata_read(0, magic, sizeof(magic));
  if (EFI_ERROR(status)) {
    log_error(W("read key from emulation rpmb parition failed\n"));
    return status;
  }
  // The key can be programmed once: a header that is already there is refused, so its key and
  // counter are not overwritten.
  if (CompareMem(magic, const_cast<UINT8*>(SIM_KEY_MAGIC), SIM_KEY_MAGIC_SIZE) == 0) {
    *result = RPMB_RES_GENERAL_FAILURE;
    return EFI_ABORTED;
  }
  UINT8 header[SIM_KEY_HEADER_SIZE];
  CopyMem(header, const_cast<UINT8*>(SIM_KEY_MAGIC), SIM_KEY_MAGIC_SIZE);
  CopyMem(header + SIM_KEY_MAGIC_SIZE, const_cast<UINT8*>(key), RPMB_KEY_SIZE);
  // The counter starts at zero. Magic, key and counter go out in a single write, so the magic is
  // not put down ahead of the key it vouches for.
  bytes::put_be32(header + SIM_KEY_MAGIC_SIZE + RPMB_KEY_SIZE, 0);
  status = teedata_write(0, header, sizeof(header));
  SetMem(header, sizeof(header), 0);
  if (EFI_ERROR(status)) {
    log_error(W("write key magic, key and counter to emulation rpmb parition failed\n"));
    return status;
  }
  *result = RPMB_RES_OK;
  return EFI_SUCCESS;
}

EFI_STATUS simulated_program_key(const UINT8* key) {
  if (!key) return EFI_INVALID_PARAMETER;
  // The current key is replaced before the header is looked at, so it holds the new key even when
  // sim_key_program then refuses.
  CopyMem(rpmb_current_key(), const_cast<UINT8*>(key), RPMB_KEY_SIZE);
  INT32 result = RPMB_RES_OK;
  EFI_STATUS status = sim_key_program(key, &result);
  if (EFI_ERROR(status)) log_error(W("Failed to program rpmb key: %r\n"), status);
  return status;
}

EFI_STATUS simulated_read_counter(const UINT8* key, INT32* result) {
  if (!result) return EFI_INVALID_PARAMETER;
  // The counter value is dropped; the caller learns from the status and *result whether key
  // matches the stored one.
  UINT32 counter = 0;
  EFI_STATUS status = sim_counter_read(key, &counter, result);
  if (EFI_ERROR(status)) log_error(W("Failed to read counter for simulate: %r\n"), status);
  return status;
}

EFI_STATUS simulated_put_state(UINT8 state) {
  UINT8 block[RPMB_BLOCK_SIZE];
  EFI_STATUS status = teedata_read(state_offset(), block, sizeof(block));
  // Without "teedata" there is nowhere to keep the state: that is a failure, or a lock
  // would be answered as recorded and be gone at the next start.
  if (EFI_ERROR(status)) {
    log_error(W("Failed to read device state: %r\n"), status);
    return status;
  }
  // The whole block was read first so that the bytes from 2 onward are written back as they were.
  // The magic in byte 0 is what lets simulated_get_state tell a record from an unused block.
  block[0] = RPMB_STATE_MAGIC;
  block[1] = state;
  status = teedata_write(state_offset(), block, sizeof(block));
  if (EFI_ERROR(status)) log_error(W("Failed to write device state: %r\n"), status);
  return status;
}

EFI_STATUS simulated_get_state(UINT8* state) {
  if (!state) return EFI_INVALID_PARAMETER;
  UINT8 block[RPMB_BLOCK_SIZE];
  EFI_STATUS status = teedata_read(state_offset(), block, sizeof(block));
  if (EFI_ERROR(status)) {
    log_error(W("Failed to read device state: %r\n"), status);
    return status;
  }
  // A block without the magic holds no record, and *state is left alone.
  if (block[0] != RPMB_STATE_MAGIC) return EFI_NOT_FOUND;
  *state = block[1];
  return EFI_SUCCESS;
}

EFI_STATUS simulated_put_rollback(UINTN index, UINT64 value) {
  UINT64 offset = 0;
  UINT8 bytes[8];
  EFI_STATUS status = rollback_offset(index, &offset) ? teedata_read(offset, bytes, sizeof(bytes))
                                                      : EFI_END_OF_MEDIA;
  if (EFI_ERROR(status)) {
    log_error(W("Failed to read rollback index: %r\n"), status);
    return status;
  }
  UINT8 wanted[8];
  // Least significant byte first, whatever the processor's byte order: 0x0102 is stored as 02 01
  // followed by six zero bytes.
  for (int i = 0; i < 8; i++) wanted[i] = static_cast<UINT8>(value >> (8 * i));
  // An unchanged value is not written again, which is why the old bytes are read first.
  if (CompareMem(bytes, wanted, sizeof(bytes)) == 0) return EFI_SUCCESS;
  status = teedata_write(offset, wanted, sizeof(wanted));
  if (EFI_ERROR(status)) log_error(W("Failed to write rollback index: %r\n"), status);
  return status;
}

EFI_STATUS simulated_get_rollback(UINTN index, UINT64* value) {
  if (!value) return EFI_INVALID_PARAMETER;
  UINT64 offset = 0;
  UINT8 bytes[8];
  EFI_STATUS status = rollback_offset(index, &offset) ? teedata_read(offset, bytes, sizeof(bytes))
                                                      : EFI_END_OF_MEDIA;
  // EFI_NOT_FOUND from the read path counts as an index never stored and gives 0, while an offset
  // outside the partition comes back as EFI_END_OF_MEDIA and stays an error.
  if (status == EFI_NOT_FOUND) {
    *value = 0;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(status)) {
    log_error(W("Failed to read rollback index: %r\n"), status);
    return status;
  }
  UINT64 v = 0;
  // Runs from the most significant byte down, the reverse of the loop in simulated_put_rollback:
  // 02 01 and six zero bytes give 0x0102 again.
  for (int i = 7; i >= 0; i--) v = v << 8 | bytes[i];
  *value = v;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS teedata_size(UINT64* size) {
  if (!size) return EFI_INVALID_PARAMETER;
  gpt_part_ref part{};
  return teedata_find(&part, size);
}

EFI_STATUS teedata_read(UINT64 offset, void* buffer, UINTN length) {
  // A null buffer is accepted with a length of zero; the partition lookup and the range check
  // still run then.
  if (!buffer && length) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = teedata_io(offset, buffer, length, false);
  if (EFI_ERROR(status)) log_error(W("read data from emulation parition failed\n"));
  return status;
}

EFI_STATUS teedata_write(UINT64 offset, const void* buffer, UINTN length) {
  if (!buffer && length) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = teedata_io(offset, const_cast<void*>(buffer), length, true);
  if (EFI_ERROR(status)) log_error(W("write data to emulation parition failed\n"));
  return status;
}

// The initialisers are positional, so their order has to follow the members of secure_store_ops.
const secure_store_ops SECURE_STORE_SIMULATED_OPS = {
    sim_key_programmed,  simulated_program_key,  simulated_read_counter, simulated_put_state,
    simulated_get_state, simulated_put_rollback, simulated_get_rollback,
};
