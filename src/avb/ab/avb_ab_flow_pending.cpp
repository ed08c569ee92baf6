// FIXME: stand-in until the A/B flow arrives; that work replaces this file. Nothing can
// be verified yet: the flow reports an I/O error without verification data.
#include "avb/ab/avb_ab_flow.h"

AvbABFlowResult avb_ab_flow(AvbABMetadataOps*, const char* const*, AvbSlotVerifyFlags,
                            AvbVerityErrorMode, AvbSlotData** slot_data) {
  if (slot_data) *slot_data = nullptr;
  return AB_FLOW_ERROR_IO;
}
