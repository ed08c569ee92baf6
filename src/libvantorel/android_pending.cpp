// FIXME: stand-in until the Android boot image and kernel handover arrive; that work
// replaces this file. No kernel can be started yet.
#include "libvantorel/android.h"

EFI_STATUS android_image_start_buffer(EFI_HANDLE, void*, boot_target, UINT8, AvbSlotData*,
                                      const char*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS get_avb_flow_result(AvbSlotData* slot_data, bool, AvbABFlowResult,
                               UINT8* boot_state) {
  if (!slot_data || !boot_state) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}
