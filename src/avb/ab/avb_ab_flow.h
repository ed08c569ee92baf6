// The A/B flow over the slot metadata kept in "misc".
#pragma once

#include "avb/lib/avb_slot_verify.h"
#include "avb/lib/uefi_avb_ops.h"

struct AvbABMetadata;

// How the flow verifies one slot (avb_slot_verify's signature).
using ab_flow_slot_verify_fn = AvbSlotVerifyResult (*)(
    AvbOps* ops, const char* const* requested_partitions, const char* ab_suffix,
    AvbSlotVerifyFlags flags, AvbVerityErrorMode verity_error_mode, AvbSlotData** out_data);

// How the flow reaches the A/B metadata and verifies a slot.
struct AvbABMetadataOps {
  AvbOps* ops;
  AvbIOResult (*read_metadata)(AvbABMetadataOps* ab_ops, AvbABMetadata* data);
  AvbIOResult (*write_metadata)(AvbABMetadataOps* ab_ops, const AvbABMetadata* data);
  // Null: avb_slot_verify.
  ab_flow_slot_verify_fn slot_verify;
};

enum AvbABFlowResult : uint32_t {
  AB_FLOW_OK = 0,
  AB_FLOW_OK_WITH_VERIFICATION_ERROR = 1,
  AB_FLOW_ERROR_OOM = 2,
  AB_FLOW_ERROR_IO = 3,
  AB_FLOW_ERROR_NO_BOOTABLE_SLOTS = 4,
  AB_FLOW_ERROR_INVALID_ARGUMENT = 5,
};

// Verifies the bootable slots, picks one and spends a boot attempt. *slot_data (may be
// null) receives the verification data of the chosen slot.
AvbABFlowResult avb_ab_flow(AvbABMetadataOps* ab_ops, const char* const* requested_partitions,
                            AvbSlotVerifyFlags flags, AvbVerityErrorMode verity_error_mode,
                            AvbSlotData** slot_data);

// "OK", "OK_WITH_VERIFICATION_ERROR", ...; "(unknown)" (with a log line) for any other
// value.
const char* ab_flow_result_name(AvbABFlowResult result);
