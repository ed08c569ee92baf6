// The A/B flow: load the record from "misc", verify every bootable slot, drop the slots
// that fail, choose the slot to boot, move the stored rollback indexes forward, spend one
// boot attempt and write the record back when it changed.
#include "avb/ab/avb_ab_flow.h"

#include "avb/ab/avb_ab_metadata.h"
#include "avb/lib/avb_sysdeps.h"

namespace {

constexpr size_t ROLLBACK_LOCATIONS =
    sizeof(AvbSlotData::rollback_indexes) / sizeof(AvbSlotData::rollback_indexes[0]);
constexpr const char* SLOT_SUFFIXES[2] = {"_a", "_b"};

AvbABFlowResult flow_result_of(AvbIOResult io) {
  return io == IO_ERROR_OOM ? AB_FLOW_ERROR_OOM : AB_FLOW_ERROR_IO;
}

void set_unbootable(AvbABSlotInfo* slot, const char* suffix, AvbSlotVerifyResult result) {
  avb_error("Error verifying slot", suffix, " with result ", slot_verify_result_name(result),
            " - setting unbootable.\n");
  ab_slot_set_unbootable(slot);
}

// Stores, per rollback index location, the largest index that every verified slot still
// satisfies. A stored index only ever moves forward: a slot whose image is older than
// the stored index (booted only because verification errors were allowed) leaves it
// where it is, so that allowing an error once cannot reopen the door to old images.
AvbABFlowResult update_rollback_indexes(AvbOps* ops, AvbSlotData* const slot_data[2]) {
  for (size_t n = 0; n < ROLLBACK_LOCATIONS; n++) {
    uint64_t value = 0;
    if (slot_data[0] && slot_data[1]) {
      uint64_t a = slot_data[0]->rollback_indexes[n];
      uint64_t b = slot_data[1]->rollback_indexes[n];
      value = a < b ? a : b;
    } else if (slot_data[0]) {
      value = slot_data[0]->rollback_indexes[n];
    } else if (slot_data[1]) {
      value = slot_data[1]->rollback_indexes[n];
    }
    if (value == 0) continue;
    uint64_t stored = 0;
    AvbIOResult io = ops->read_rollback_index(ops, n, &stored);
    if (io == IO_ERROR_OOM) return AB_FLOW_ERROR_OOM;
    if (io != IO_OK) {
      avb_error("Error getting rollback index for slot.\n");
      return AB_FLOW_ERROR_IO;
    }
    if (value <= stored) continue;
    io = ops->write_rollback_index(ops, n, value);
    if (io == IO_ERROR_OOM) return AB_FLOW_ERROR_OOM;
    if (io != IO_OK) {
      avb_error("Error setting stored rollback index.\n");
      return AB_FLOW_ERROR_IO;
    }
  }
  return AB_FLOW_OK;
}

}  // namespace

const char* ab_flow_result_name(AvbABFlowResult result) {
  switch (result) {
    case AB_FLOW_OK:
      return "OK";
    case AB_FLOW_OK_WITH_VERIFICATION_ERROR:
      return "OK_WITH_VERIFICATION_ERROR";
    case AB_FLOW_ERROR_OOM:
      return "ERROR_OOM";
    case AB_FLOW_ERROR_IO:
      return "ERROR_IO";
    case AB_FLOW_ERROR_NO_BOOTABLE_SLOTS:
      return "ERROR_NO_BOOTABLE_SLOTS";
    case AB_FLOW_ERROR_INVALID_ARGUMENT:
      return "ERROR_INVALID_ARGUMENT";
  }
  avb_error("Unknown AvbABFlowResult value.\n");
  return "(unknown)";
}

AvbABFlowResult avb_ab_flow(AvbABMetadataOps* ab_ops, const char* const* requested_partitions,
                            AvbSlotVerifyFlags flags, AvbVerityErrorMode verity_error_mode,
                            AvbSlotData** out_data) {
  if (out_data) *out_data = nullptr;
  if (!ab_ops || !ab_ops->ops) return AB_FLOW_ERROR_INVALID_ARGUMENT;
  AvbOps* ops = ab_ops->ops;

  AvbABMetadata data{};
  AvbABMetadata as_loaded{};
  AvbIOResult io = ab_metadata_load(ab_ops, &data, &as_loaded);
  if (io != IO_OK) return flow_result_of(io);

  const ab_flow_slot_verify_fn slot_verify =
      ab_ops->slot_verify ? ab_ops->slot_verify : avb_slot_verify;
  const bool allow_errors = (flags & ALLOW_VERIFICATION_ERROR) != 0;
  bool saw_allowed_error = false;
  AvbSlotData* slot_data[2] = {nullptr, nullptr};
  AvbABFlowResult result = AB_FLOW_OK;
  int chosen = -1;

  for (int n = 0; n < 2 && result == AB_FLOW_OK; n++) {
    AvbABSlotInfo* slot = &data.slots[n];
    if (!ab_slot_is_bootable(slot)) continue;
    AvbSlotVerifyResult verified = slot_verify(ops, requested_partitions, SLOT_SUFFIXES[n], flags,
                                               verity_error_mode, &slot_data[n]);
    bool unbootable = false;
    switch (verified) {
      case AVB_SLOT_VERIFY_RESULT_ERROR_OOM:
        result = AB_FLOW_ERROR_OOM;
        break;
      case AVB_SLOT_VERIFY_RESULT_ERROR_IO:
        result = AB_FLOW_ERROR_IO;
        break;
      case AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_ARGUMENT:
        result = AB_FLOW_ERROR_INVALID_ARGUMENT;
        break;
      case AVB_SLOT_VERIFY_RESULT_OK:
        break;
      case AVB_SLOT_VERIFY_RESULT_ERROR_VERIFICATION:
      case AVB_SLOT_VERIFY_RESULT_ERROR_ROLLBACK_INDEX:
      case AVB_SLOT_VERIFY_RESULT_ERROR_PUBLIC_KEY_REJECTED:
        if (allow_errors)
          saw_allowed_error = true;
        else
          unbootable = true;
        break;
      case AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA:
      case AVB_SLOT_VERIFY_RESULT_ERROR_UNSUPPORTED_VERSION:
      default:
        // A result the flow does not know proves nothing about the slot either.
        unbootable = true;
        break;
    }
    if (unbootable) {
      set_unbootable(slot, SLOT_SUFFIXES[n], verified);
      // A slot that cannot boot keeps no data: it must not count for the rollback indexes.
      slot_data_free(slot_data[n]);
      slot_data[n] = nullptr;
    }
  }

  if (result == AB_FLOW_OK) {
    // A slot counts only with verification data: without it there is nothing to boot.
    bool a = ab_slot_is_bootable(&data.slots[0]) && slot_data[0];
    bool b = ab_slot_is_bootable(&data.slots[1]) && slot_data[1];
    if (a && b)
      chosen = data.slots[1].priority > data.slots[0].priority ? 1 : 0;
    else if (a)
      chosen = 0;
    else if (b)
      chosen = 1;
    if (chosen < 0) {
      avb_error("No bootable slots found.\n");
      result = AB_FLOW_ERROR_NO_BOOTABLE_SLOTS;
    }
  }

  if (result == AB_FLOW_OK) result = update_rollback_indexes(ops, slot_data);

  AvbSlotData* handed_out = nullptr;
  if (result == AB_FLOW_OK) {
    handed_out = slot_data[chosen];
    slot_data[chosen] = nullptr;
    if (saw_allowed_error) result = AB_FLOW_OK_WITH_VERIFICATION_ERROR;
    AvbABSlotInfo* slot = &data.slots[chosen];
    if (!slot->successful_boot && slot->tries_remaining > 0) slot->tries_remaining--;
  }

  io = ab_metadata_save(ab_ops, &data, &as_loaded);
  if (io != IO_OK) {
    result = flow_result_of(io);
    slot_data_free(handed_out);
    handed_out = nullptr;
  }

  slot_data_free(slot_data[0]);
  slot_data_free(slot_data[1]);
  if (out_data)
    *out_data = handed_out;
  else
    slot_data_free(handed_out);
  return result;
}
