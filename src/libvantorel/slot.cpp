// A/B slot management over the A/B metadata in "misc" and the GPT of the user area.
#include "libvantorel/slot.h"

#include "avb/ab/avb_ab_metadata.h"
#include "avb/lib/avb_sysdeps.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"

namespace {

constexpr UINTN LABEL_CHARS = 64;
// A label plus a two-character suffix and its NUL must fit in the label buffer.
constexpr UINTN MAX_BASE_CHARS = LABEL_CHARS - 3;
constexpr unsigned SLOT_COUNT = 2;

// The module's state: zero at load and after slot_exit; slot_init fills it.
struct slot_state {
  char suffix_text[SLOT_COUNT][3];
  const char* suffix_list[SLOT_COUNT];
  bool slots_in_use;
  const char* current_slot;
  AvbABMetadata metadata;
  AvbOps* slot_ops;  // owned (avb_free)
  AvbABMetadataOps slot_ab_ops;
  CHAR16 label_buffer[LABEL_CHARS];
  CHAR16 base_buffer[LABEL_CHARS];
  char retry_text[2];
};
slot_state state;

void build_suffixes() {
  for (unsigned i = 0; i < SLOT_COUNT; i++) {
    state.suffix_text[i][0] = '_';
    state.suffix_text[i][1] = static_cast<char>('a' + i);
    state.suffix_text[i][2] = 0;
    state.suffix_list[i] = state.suffix_text[i];
  }
}

// Makes the operations table if there is none and fills the A/B operations with it.
// False (logged with message) when the table cannot be made.
bool prepare_ops(const CHAR16* message) {
  if (!state.slot_ops) state.slot_ops = uefi_avb_ops_create();
  state.slot_ab_ops.ops = state.slot_ops;
  state.slot_ab_ops.read_metadata = ab_metadata_read;
  state.slot_ab_ops.write_metadata = ab_metadata_write;
  state.slot_ab_ops.slot_verify = avb_slot_verify;
  if (state.slot_ops) return true;
  log_error(message);
  return false;
}

// label + suffix in the label buffer; false (logged, buffer empty) when it does not fit.
bool build_label(const CHAR16* label, const char* suffix) {
  state.label_buffer[0] = 0;
  UINTN length = StrLen(const_cast<CHAR16*>(label));
  if (length > MAX_BASE_CHARS) {
    log_error(W("Not enough space to build the actual label\n"));
    return false;
  }
  CopyMem(state.label_buffer, const_cast<CHAR16*>(label), length * sizeof(CHAR16));
  state.label_buffer[length] = static_cast<unsigned char>(suffix[0]);
  state.label_buffer[length + 1] = static_cast<unsigned char>(suffix[1]);
  state.label_buffer[length + 2] = 0;
  return true;
}

// 1 when the label exists, 0 when it does not, -1 on another lookup failure (logged).
int label_exists(const CHAR16* label) {
  gpt_part_ref ref{};
  EFI_STATUS status = gpt_lookup_partition(label, &ref, LU_USER);
  if (status == EFI_NOT_FOUND) return 0;
  if (EFI_ERROR(status)) {
    log_error(W("Failed to lookup for %s partition: %r\n"), label, status);
    return -1;
  }
  return 1;
}

// The slot the record prefers: "_b" when its priority is strictly higher, else "_a" (also
// when both are 0, so that the host always has a slot to flash and to make active).
unsigned preferred_slot(const AvbABMetadata& record) {
  return record.slots[1].priority > record.slots[0].priority ? 1 : 0;
}

// Refreshes the record in memory from "misc" without writing to it: answering a question
// about the slots must not change them. A damaged record reads as the default one; a
// failed read leaves the record in memory as it was.
void reread_record() {
  if (!state.slot_ab_ops.ops) return;
  AvbABMetadata read{};
  if (ab_metadata_peek(&state.slot_ab_ops, &read) == IO_OK) state.metadata = read;
}

// The slot index of exactly "_a" or "_b", or -1.
int suffix_index(const char* suffix) {
  if (!suffix || suffix[0] != '_' || suffix[1] < 'a' || suffix[1] > 'b' || suffix[2]) return -1;
  return suffix[1] - 'a';
}

}  // namespace

UINTN slot_get_count(const CHAR16* label) {
  if (!label) return 0;
  if (!build_label(label, "_a")) return 0;
  int found = label_exists(state.label_buffer);
  if (found <= 0) return 0;
  if (!build_label(label, "_b")) return 0;
  found = label_exists(state.label_buffer);
  if (found < 0) return 0;
  return found ? 2 : 1;
}

EFI_STATUS slot_init() {
  build_suffixes();
  if (slot_get_count(W("boot")) == 0) {
    state.slots_in_use = false;
    return EFI_SUCCESS;
  }
  // Without an operations table the default record stays in memory: labels still get
  // their suffix, but nothing reaches "misc".
  prepare_ops(W("Error allocating AvbOps when slot_init.\n"));
  state.current_slot = nullptr;
  ab_metadata_init(&state.metadata);
  ab_metadata_read(&state.slot_ab_ops, &state.metadata);
  if (memcmp(state.metadata.magic, AVB_AB_MAGIC, sizeof(state.metadata.magic)) != 0) {
    log_error(W("A/B state.metadata is corrupted, re-initialize\n"));
    slot_reset();
  }
  state.slots_in_use = true;
  return EFI_SUCCESS;
}

EFI_STATUS slot_reset() {
  state.current_slot = nullptr;
  if (slot_get_count(W("boot")) == 0) {
    state.slots_in_use = false;
    return EFI_SUCCESS;
  }
  gpt_part_ref misc{};
  if (EFI_ERROR(gpt_lookup_partition(W("misc"), &misc, LU_USER))) {
    log_error(W("Failed to lookup for MISC partition\n"));
    state.slots_in_use = false;
    return EFI_SUCCESS;
  }
  state.slots_in_use = true;
  prepare_ops(W("Error allocating AvbOps when slot_reset.\n"));
  ab_metadata_init(&state.metadata);
  ab_metadata_write(&state.slot_ab_ops, &state.metadata);
  return EFI_SUCCESS;
}

EFI_STATUS slot_load_current() {
  if (!state.slots_in_use) return EFI_SUCCESS;
  ab_metadata_read(&state.slot_ab_ops, &state.metadata);
  state.current_slot = nullptr;
  AvbABSlotInfo& slot = state.metadata.slots[preferred_slot(state.metadata)];
  if (slot.priority != 0 && slot.tries_remaining == 0 && slot.successful_boot == 0) {
    slot.priority = 0;
    slot.tries_remaining = 0;
    slot.successful_boot = 0;
    slot.reserved[0] = 0;
    ab_metadata_write(&state.slot_ab_ops, &state.metadata);
  }
  // Chosen again after the clearing: the current slot is the one the record now prefers.
  state.current_slot = state.suffix_list[preferred_slot(state.metadata)];
  return EFI_SUCCESS;
}

bool use_slot() { return state.slots_in_use; }

const char* get_active_slot() {
  if (!state.slots_in_use) return nullptr;
  if (state.current_slot) return state.current_slot;
  // Only a kernel boot runs the A/B flow, whose verification spends tries and marks slots
  // unbootable; a query takes the slot the record prefers and leaves "misc" alone.
  reread_record();
  state.current_slot = state.suffix_list[preferred_slot(state.metadata)];
  return state.current_slot;
}

const CHAR16* slot_label(const CHAR16* label) {
  if (!state.slots_in_use) return label;
  if (!label) return nullptr;
  if (slot_get_count(label) == 0) return label;
  const char* suffix = get_active_slot();
  if (!suffix) return nullptr;
  build_label(label, suffix);
  return state.label_buffer;
}

const CHAR16* slot_base(const CHAR16* label) {
  if (!state.slots_in_use || !label) return label;
  UINTN length = StrLen(const_cast<CHAR16*>(label));
  if (length < 2) return nullptr;
  const CHAR16* tail = label + length - 2;
  if (tail[0] != '_' || (tail[1] != 'a' && tail[1] != 'b')) return nullptr;
  if (length - 2 >= LABEL_CHARS) {
    log_error(W("Not enough space to build the actual label\n"));
    return nullptr;
  }
  CopyMem(state.base_buffer, const_cast<CHAR16*>(label), (length - 2) * sizeof(CHAR16));
  state.base_buffer[length - 2] = 0;
  return state.base_buffer;
}

void slot_set_active_cached(const char* suffix) {
  state.current_slot = nullptr;
  if (!suffix || !suffix[0]) return;
  if (suffix[1] == 'a') state.current_slot = state.suffix_list[0];
  if (suffix[1] == 'b') state.current_slot = state.suffix_list[1];
}

EFI_STATUS slot_set_active(const char* suffix) {
  if (suffix && (suffix[0] == 'a' || suffix[0] == 'b')) {
    suffix = state.suffix_list[suffix[0] - 'a'];
  }
  if (!slot_get_metadata(suffix)) return EFI_NOT_FOUND;
  int index = suffix_index(suffix);
  // A switch that did not reach "misc" is reported, and the current slot stays as it
  // was, so that labels keep naming the slot the next boot will use.
  AvbIOResult result = ab_mark_slot_active(&state.slot_ab_ops, static_cast<unsigned>(index));
  if (result == IO_ERROR_OOM) return EFI_OUT_OF_RESOURCES;
  if (result != IO_OK) return EFI_DEVICE_ERROR;
  state.current_slot = state.suffix_list[index];
  return EFI_SUCCESS;
}

UINTN slot_get_suffixes(const char* const** suffixes) {
  if (!state.slots_in_use) {
    if (suffixes) *suffixes = nullptr;
    return 0;
  }
  if (suffixes) *suffixes = state.suffix_list;
  return SLOT_COUNT;
}

const AvbABSlotInfo* slot_get_metadata(const char* suffix) {
  if (!state.slots_in_use) {
    log_error(W("Slot management is disabled\n"));
    return nullptr;
  }
  int index = suffix_index(suffix);
  if (index < 0) {
    log_error(W("Invalid slot suffix\n"));
    return nullptr;
  }
  reread_record();
  return &state.metadata.slots[index];
}

const char* slot_is_successful(const char* suffix) {
  const AvbABSlotInfo* slot = slot_get_metadata(suffix);
  if (!slot) return nullptr;
  return slot->successful_boot ? "yes" : "no";
}

const char* slot_is_unbootable(const char* suffix) {
  const AvbABSlotInfo* slot = slot_get_metadata(suffix);
  if (!slot) return nullptr;
  return slot->priority == 0 ? "yes" : "no";
}

const char* slot_retry_count(const char* suffix) {
  const AvbABSlotInfo* slot = slot_get_metadata(suffix);
  if (!slot || slot->tries_remaining > 9) return nullptr;
  state.retry_text[0] = static_cast<char>('0' + slot->tries_remaining);
  state.retry_text[1] = 0;
  return state.retry_text;
}

EFI_STATUS slot_partition_written(bool) { return EFI_SUCCESS; }

AvbABMetadataOps* slot_get_ab_ops() {
  if (!state.slots_in_use || !state.slot_ab_ops.ops) return nullptr;
  return &state.slot_ab_ops;
}

void slot_exit() {
  avb_free(state.slot_ops);
  SetMem(&state, sizeof(state), 0);
}
