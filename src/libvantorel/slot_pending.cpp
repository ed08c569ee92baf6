// FIXME: stand-in until slot management arrives; that work replaces this file. Until
// then the device has no slots.
#include "libvantorel/slot.h"

// Answers the slot interface for a device without slots: set-up, loading and reset succeed without
// touching storage, labels pass through unchanged, and suffix and record queries give null. No
// state is kept, so the calls may come in any order.
EFI_STATUS slot_init() { return EFI_SUCCESS; }
EFI_STATUS slot_load_current() { return EFI_SUCCESS; }
void slot_set_active_cached(const char*) {}
AvbABMetadataOps* slot_get_ab_ops() { return nullptr; }
EFI_STATUS slot_reset() { return EFI_SUCCESS; }
bool use_slot() { return false; }
UINTN slot_get_count(const CHAR16*) { return 0; }
const CHAR16* slot_label(const CHAR16* label) { return label; }
const CHAR16* slot_base(const CHAR16* label) { return label; }
const char* get_active_slot() { return nullptr; }
// Fails, unlike the set-up calls, because no suffix can name a slot here.
EFI_STATUS slot_set_active(const char*) { return EFI_NOT_FOUND; }
// Clears the list pointer so that a caller never holds a stale one.
UINTN slot_get_suffixes(const char* const** suffixes) {
  if (suffixes) *suffixes = nullptr;
  return 0;
}
const AvbABSlotInfo* slot_get_metadata(const char*) { return nullptr; }
const char* slot_is_successful(const char*) { return nullptr; }
const char* slot_is_unbootable(const char*) { return nullptr; }
const char* slot_retry_count(const char*) { return nullptr; }
EFI_STATUS slot_partition_written(bool) { return EFI_SUCCESS; }
