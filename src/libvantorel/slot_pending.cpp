// FIXME: stand-in until slot management arrives; that work replaces this file. Until
// then the device has no slots.
#include "libvantorel/slot.h"

EFI_STATUS slot_init() { return EFI_SUCCESS; }
EFI_STATUS slot_load_current() { return EFI_SUCCESS; }
void slot_set_active_cached(const char*) {}
AvbABMetadataOps* slot_get_ab_ops() { return nullptr; }
