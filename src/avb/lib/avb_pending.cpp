// FIXME: stand-in until the verification library arrives; that work replaces this file.
// There is no loader-wide operations table yet (its key check, rollback indexes and
// unlock query are still stand-ins), and no verification data to release.
#include "avb/lib/avb_slot_verify.h"
#include "avb/lib/uefi_avb_ops.h"

AvbOps* avb_init() { return nullptr; }

void slot_data_free(AvbSlotData*) {}
