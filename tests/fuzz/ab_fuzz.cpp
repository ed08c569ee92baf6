// libFuzzer target: arbitrary bytes as the A/B record, parsed over the input itself and
// stored again; then as the record at byte 2,048 of "misc", read and checked (magic,
// version, CRC), peeked, loaded and normalised, switched with
// ab_mark_slot_active and run through the whole A/B flow, with partition and
// rollback-index operations over a buffer and a scripted slot verification.
//
// Input: 32 bytes of record (zero-padded); then one byte of faults (bit 0 the misc read
// fails, bit 1 it runs out of memory, bit 2 it is short, bit 3 misc writes fail, bit 4
// rollback-index reads fail, bit 5 their writes fail, bit 6 verification errors are
// allowed); two bytes, the verification result of "_a" and of "_b"; one byte, the slot
// to make active; then little-endian 64-bit rollback indexes: 32 of the "_a" image, 32 of
// the "_b" image and 32 stored ones, zero where the input ends.
//
// Checked: every record written to misc passes the record check and lies at its place;
// a stored rollback index only grows; peeking writes nothing; a loaded record has each
// slot either unbootable with all fields 0 or in one consistent state; the flow hands
// out slot data exactly when it succeeds.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "avb/ab/avb_ab_flow.h"
#include "avb/ab/avb_ab_metadata.h"
#include "avb/lib/avb_sysdeps.h"

void* avb_alloc(size_t size) { return std::malloc(size ? size : 1); }
void* avb_alloc_zero(size_t size) { return std::calloc(1, size ? size : 1); }
void avb_free(void* pointer) { std::free(pointer); }
void avb_print(const char*) {}
void avb_print_list(const char*, ...) {}
void avb_report_list(const char*, int, const char*, ...) {}
void avb_abort() { std::abort(); }
void avb_fatal_report(const char*, int, const char*) { std::abort(); }

// The flow reaches the verification through its hook; the library's own verification is
// not part of this target.
AvbSlotVerifyResult avb_slot_verify(AvbOps*, const char* const*, const char*, AvbSlotVerifyFlags,
                                    AvbVerityErrorMode, AvbSlotData**) {
  std::abort();
}
void slot_data_free(AvbSlotData* data) {
  if (!data) return;
  std::free(data->ab_suffix);
  std::free(data);
}
const char* slot_verify_result_name(AvbSlotVerifyResult) { return "result"; }

namespace {

constexpr size_t MISC_SIZE = 4096;
constexpr size_t LOCATIONS = sizeof(AvbSlotData::rollback_indexes) / sizeof(uint64_t);

struct scenario {
  uint8_t misc[MISC_SIZE];
  uint8_t faults;
  uint8_t verify[2];
  uint64_t image_index[2][LOCATIONS];
  uint64_t stored[LOCATIONS];
  size_t writes;
} s;

AvbIOResult read_partition(AvbOps*, const char* partition, int64_t offset, size_t count,
                           void* buffer, size_t* count_read) {
  if (strcmp(partition, "misc") != 0 || offset < 0 || size_t(offset) > MISC_SIZE ||
      count > MISC_SIZE - size_t(offset) || !buffer || !count_read)
    std::abort();
  if (s.faults & 1) return IO_ERROR_IO;
  if (s.faults & 2) return IO_ERROR_OOM;
  size_t n = (s.faults & 4) ? count / 2 : count;
  memcpy(buffer, s.misc + offset, n);
  *count_read = n;
  return IO_OK;
}

AvbIOResult write_partition(AvbOps*, const char* partition, int64_t offset, size_t count,
                            const void* buffer) {
  if (strcmp(partition, "misc") != 0 || offset != AVB_AB_METADATA_MISC_OFFSET ||
      count != AVB_AB_METADATA_SIZE || !buffer)
    std::abort();
  AvbABMetadata checked;
  if (!ab_metadata_parse(byte_view(buffer, count), &checked)) std::abort();
  s.writes++;
  if (s.faults & 8) return IO_ERROR_IO;
  memcpy(s.misc + offset, buffer, count);
  return IO_OK;
}

AvbIOResult read_rollback_index(AvbOps*, size_t location, uint64_t* value) {
  if (location >= LOCATIONS || !value) std::abort();
  if (s.faults & 16) return IO_ERROR_IO;
  *value = s.stored[location];
  return IO_OK;
}

AvbIOResult write_rollback_index(AvbOps*, size_t location, uint64_t value) {
  if (location >= LOCATIONS || value <= s.stored[location]) std::abort();
  if (s.faults & 32) return IO_ERROR_IO;
  s.stored[location] = value;
  return IO_OK;
}

const char* const SUFFIXES[2] = {"_a", "_b"};

AvbSlotVerifyResult scripted_verify(AvbOps*, const char* const* requested, const char* suffix,
                                    AvbSlotVerifyFlags flags, AvbVerityErrorMode,
                                    AvbSlotData** out) {
  if (!requested || !out) std::abort();
  int n = strcmp(suffix, "_a") == 0 ? 0 : strcmp(suffix, "_b") == 0 ? 1 : -1;
  if (n < 0) std::abort();
  *out = nullptr;
  uint8_t byte = s.verify[n];
  // Nine known results and one the flow does not know.
  AvbSlotVerifyResult result =
      byte % 10 == 9 ? AvbSlotVerifyResult(99) : AvbSlotVerifyResult(byte % 10);
  bool continuable = result == AVB_SLOT_VERIFY_RESULT_ERROR_VERIFICATION ||
                     result == AVB_SLOT_VERIFY_RESULT_ERROR_ROLLBACK_INDEX ||
                     result == AVB_SLOT_VERIFY_RESULT_ERROR_PUBLIC_KEY_REJECTED;
  if (result == AVB_SLOT_VERIFY_RESULT_OK || (continuable && (flags & ALLOW_VERIFICATION_ERROR))) {
    auto* data = static_cast<AvbSlotData*>(std::calloc(1, sizeof(AvbSlotData)));
    data->ab_suffix = strdup(SUFFIXES[n]);
    memcpy(data->rollback_indexes, s.image_index[n], sizeof data->rollback_indexes);
    *out = data;
  }
  return result;
}

AvbOps ops;
AvbABMetadataOps ab_ops;

void load(const uint8_t* record) {
  memset(s.misc, 0, sizeof s.misc);
  memcpy(s.misc + AVB_AB_METADATA_MISC_OFFSET, record, AVB_AB_METADATA_SIZE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);
  input.resize(36 + 3 * LOCATIONS * 8, 0);
  const uint8_t* record = input.data();
  s = scenario{};
  s.faults = input[32];
  s.verify[0] = input[33];
  s.verify[1] = input[34];
  unsigned active = input[35] % 3;
  memcpy(s.image_index, input.data() + 36, sizeof s.image_index);
  memcpy(s.stored, input.data() + 36 + sizeof s.image_index, sizeof s.stored);

  ops.read_partition = read_partition;
  ops.write_partition = write_partition;
  ops.read_rollback_index = read_rollback_index;
  ops.write_rollback_index = write_rollback_index;
  ab_ops.ops = &ops;
  ab_ops.read_metadata = ab_metadata_read;
  ab_ops.write_metadata = ab_metadata_write;
  ab_ops.slot_verify = scripted_verify;

  // The parser over the input itself, which may be shorter than a record.
  AvbABMetadata out;
  bool parsed = ab_metadata_parse(byte_view(data, size), &out);
  AvbABMetadata raw;
  memcpy(&raw, record, sizeof raw);
  if (parsed != ab_metadata_check(&raw, &out) && size >= AVB_AB_METADATA_SIZE) std::abort();
  if (parsed) {
    // A record parsed is stored again byte for byte.
    uint8_t stored[AVB_AB_METADATA_SIZE];
    ab_metadata_serialize(out, stored);
    if (memcmp(stored, data, AVB_AB_METADATA_SIZE) != 0) std::abort();
  }

  load(record);
  ab_metadata_peek(&ab_ops, &out);
  if (s.writes) std::abort();

  load(record);
  ab_metadata_read(&ab_ops, &out);

  load(record);
  AvbABMetadata loaded, as_loaded;
  if (ab_metadata_load(&ab_ops, &loaded, &as_loaded) == IO_OK) {
    for (const AvbABSlotInfo& slot : loaded.slots) {
      bool cleared = slot.priority == 0 && slot.tries_remaining == 0 && slot.successful_boot == 0;
      bool trying = slot.priority && !slot.successful_boot && slot.tries_remaining;
      bool booted = slot.priority && slot.successful_boot && !slot.tries_remaining;
      if (!cleared && !trying && !booted) std::abort();
    }
    ab_metadata_save(&ab_ops, &loaded, &as_loaded);
  }

  load(record);
  ab_mark_slot_active(&ab_ops, active);

  load(record);
  const char* const requested[] = {"boot", nullptr};
  AvbSlotData* slot_data = nullptr;
  AvbSlotVerifyFlags flags =
      (s.faults & 64) ? ALLOW_VERIFICATION_ERROR : AVB_SLOT_VERIFY_FLAGS_NONE;
  AvbABFlowResult result = avb_ab_flow(&ab_ops, requested, flags, VERITY_RESTART, &slot_data);
  ab_flow_result_name(result);
  bool ok = result == AB_FLOW_OK || result == AB_FLOW_OK_WITH_VERIFICATION_ERROR;
  if (ok != (slot_data != nullptr)) std::abort();
  if (slot_data && strcmp(slot_data->ab_suffix, "_a") != 0 &&
      strcmp(slot_data->ab_suffix, "_b") != 0)
    std::abort();
  slot_data_free(slot_data);
  return 0;
}
