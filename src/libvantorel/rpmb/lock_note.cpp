// The lock-state note: a small record in "teedata", apart from the simulated RPMB image,
// saying which store holds the device's lock record. The record itself may vanish with
// its store (an RPMB that is blanked or left out, a store switched to the other kind);
// the note survives that, and a device whose note names a store but whose record cannot
// be found reads locked instead of falling back to the provisioning state.
//
// Layout at the start of the last 512 bytes of "teedata" (little-endian): the 8 bytes "VTLOCKNT",
// the 32-bit store (1 RPMB, 2 teedata), the CRC-32 of those 12 bytes. A note with the marker but a
// wrong CRC or an unknown store is taken as a damaged note of an unknown store: it still counts as
// "a record was written".
#include "efi/bytes.h"
#include "libvantorel/log.h"
#include "libvantorel/rpmb/rpmb_private.h"

namespace {

const UINT8 NOTE_MARKER[8] = {'V', 'T', 'L', 'O', 'C', 'K', 'N', 'T'};
constexpr UINTN NOTE_SIZE = 16;

// Where the note lies; EFI_NOT_FOUND when "teedata" is missing or too small for it.
EFI_STATUS note_offset(UINT64* offset) {
  UINT64 size = 0;
  EFI_STATUS status = teedata_size(&size);
  if (EFI_ERROR(status)) return status == EFI_END_OF_MEDIA ? EFI_NOT_FOUND : status;
  if (size < LOCK_NOTE_MIN_TEEDATA) return EFI_NOT_FOUND;
  *offset = size - LOCK_NOTE_AREA;
  return EFI_SUCCESS;
}

EFI_STATUS note_crc(const UINT8* note, UINT32* crc) {
  EFI_STATUS status = BS->CalculateCrc32(const_cast<UINT8*>(note), 12, crc);
  if (EFI_ERROR(status)) log_error(W("CalculateCrc32 failed: %r\n"), status);
  return status;
}

}  // namespace

const CHAR16* lock_store_name(lock_store store) {
  switch (store) {
    case LOCK_STORE_RPMB:
      return W("RPMB");
    case LOCK_STORE_TEEDATA:
      return W("teedata");
    default:
      return W("an unknown store");
  }
}

EFI_STATUS lock_note_write(lock_store store) {
  UINT8 note[NOTE_SIZE];
  CopyMem(note, const_cast<UINT8*>(NOTE_MARKER), sizeof(NOTE_MARKER));
  bytes::put_le32(note + 8, static_cast<UINT32>(store));
  UINT32 crc = 0;
  EFI_STATUS status = note_crc(note, &crc);
  if (EFI_ERROR(status)) return status;
  bytes::put_le32(note + 12, crc);

  UINT64 offset = 0;
  status = note_offset(&offset);
  if (EFI_ERROR(status)) return status;
  UINT8 held[NOTE_SIZE];
  status = teedata_read(offset, held, sizeof(held));
  if (EFI_ERROR(status)) return status;
  // Written once per store: a note that already says this costs no write.
  if (CompareMem(held, note, sizeof(note)) == 0) return EFI_SUCCESS;
  return teedata_write(offset, note, sizeof(note));
}

EFI_STATUS lock_note_read(lock_store* store) {
  if (!store) return EFI_INVALID_PARAMETER;
  UINT64 offset = 0;
  EFI_STATUS status = note_offset(&offset);
  if (EFI_ERROR(status)) return status;
  UINT8 note[NOTE_SIZE];
  status = teedata_read(offset, note, sizeof(note));
  if (EFI_ERROR(status)) return status;
  if (CompareMem(note, const_cast<UINT8*>(NOTE_MARKER), sizeof(NOTE_MARKER)) != 0)
    return EFI_NOT_FOUND;
  UINT32 crc = 0;
  UINT32 value = bytes::le32(note + 8);
  status = note_crc(note, &crc);
  bool intact = !EFI_ERROR(status) && crc == bytes::le32(note + 12);
  *store = intact && (value == LOCK_STORE_RPMB || value == LOCK_STORE_TEEDATA)
               ? static_cast<lock_store>(value)
               : LOCK_STORE_UNKNOWN;
  return EFI_SUCCESS;
}
