// The A/B metadata record in "misc": default, check, read, write, and the loading,
// normalising and saving that the A/B flow and slot switching share.
#include "avb/ab/avb_ab_metadata.h"

#include "avb/lib/avb_sysdeps.h"
#include "efi/crc32.h"

namespace {

// Works on two levels. Reading, peeking and writing move 32 raw bytes to and from the partition,
// and leave magic, version, CRC and byte order to ab_metadata_parse and ab_metadata_serialize.
// Loading, saving and marking a slot active go through the read_metadata and write_metadata
// callbacks instead. A load is paired with a save: the caller edits the working record, keeps the
// as_loaded copy untouched, and the save compares the two to decide whether to write. Nothing is
// remembered here between calls.
constexpr const char* MISC_PARTITION = "misc";
// Serves both as the number of bytes under the CRC and as the offset of the stored CRC (28),
// because the field directly follows the bytes it covers.
constexpr size_t CRC_COVERED = offsetof(AvbABMetadata, crc32);

// Compares without stopping early, so the time taken does not depend on the content.
bool same_bytes(const uint8_t* a, const uint8_t* b, size_t size) {
  uint8_t difference = 0;
  for (size_t i = 0; i < size; i++) difference |= a[i] ^ b[i];
  return difference == 0;
}

// The write callback is required even for reading, since ab_metadata_read may have to store the
// default record. ab_metadata_peek shares the test although it never writes.
bool ops_usable(AvbABMetadataOps* ab_ops) {
  return ab_ops && ab_ops->ops && ab_ops->ops->read_partition && ab_ops->ops->write_partition;
}

}  // namespace

void ab_metadata_init(AvbABMetadata* data) {
  if (!data) return;
  // Also leaves crc32 at 0; a real CRC is computed only when the record is serialized.
  memset(data, 0, sizeof(*data));
  memcpy(data->magic, AVB_AB_MAGIC, sizeof(data->magic));
  data->version_major = AVB_AB_MAJOR_VERSION;
  data->version_minor = AVB_AB_MINOR_VERSION;
  data->slots[0].priority = AVB_AB_MAX_PRIORITY;
  data->slots[0].tries_remaining = AVB_AB_MAX_TRIES_REMAINING;
  data->slots[1].priority = AVB_AB_MAX_PRIORITY - 1;
  data->slots[1].tries_remaining = AVB_AB_MAX_TRIES_REMAINING;
}

bool ab_metadata_parse(byte_view bytes, AvbABMetadata* out) {
  if (!out || !bytes.holds(0, AVB_AB_METADATA_SIZE)) return false;
  if (!same_bytes(bytes.data(), AVB_AB_MAGIC, sizeof(out->magic))) {
    avb_error("Magic is incorrect.\n");
    return false;
  }
  // The size test above guarantees 32 bytes, so the results of this copy and of be32 need no
  // check.
  bytes.copy(0, out);
  // The CRC is stored big-endian.
  bytes.be32(CRC_COVERED, &out->crc32);
  // Only a higher major version is refused; any minor version passes. This comes before the CRC
  // test, so a record of major version 2 is reported as unsupported even when its CRC is wrong
  // too.
  if (out->version_major > AVB_AB_MAJOR_VERSION) {
    avb_error("No support for given major version.\n");
    return false;
  }
  // Runs over the stored bytes, not over *out, and stops before the CRC field, so the byte order
  // of that field plays no part.
  if (bytes::crc32(bytes.first(CRC_COVERED)) != out->crc32) {
    avb_error("CRC32 does not match.\n");
    return false;
  }
  return true;
}

bool ab_metadata_check(const AvbABMetadata* raw, AvbABMetadata* out) {
  if (!raw) return false;
  return ab_metadata_parse(byte_view(raw, sizeof(*raw)), out);
}

void ab_metadata_serialize(const AvbABMetadata& data, uint8_t out[AVB_AB_METADATA_SIZE]) {
  // Brings along whatever data.crc32 holds, which the next step overwrites; a stale CRC in memory
  // therefore never reaches the output.
  memcpy(out, &data, AVB_AB_METADATA_SIZE);
  bytes::put_be32(out + CRC_COVERED, bytes::crc32(byte_view(out, CRC_COVERED)));
}

namespace {

// Reads the 32 bytes of the record from "misc" and checks them. IO_OK with *valid telling
// whether *checked holds the record (host order); the read's failure otherwise.
AvbIOResult read_and_check(AvbABMetadataOps* ab_ops, AvbABMetadata* checked, bool* valid) {
  AvbOps* ops = ab_ops->ops;
  uint8_t raw[AVB_AB_METADATA_SIZE] = {};
  size_t count_read = 0;
  AvbIOResult result = ops->read_partition(ops, MISC_PARTITION, AVB_AB_METADATA_MISC_OFFSET,
                                           sizeof(raw), raw, &count_read);
  if (result == IO_ERROR_OOM) return IO_ERROR_OOM;
  // A short read counts as a failure, not as a damaged record. Otherwise ab_metadata_read would
  // answer it by overwriting "misc" with the default record.
  if (result != IO_OK || count_read < sizeof(raw)) {
    avb_error("Error reading A/B metadata.\n");
    return IO_ERROR_IO;
  }
  *valid = ab_metadata_parse(byte_view(raw), checked);
  return IO_OK;
}

}  // namespace

AvbIOResult ab_metadata_read(AvbABMetadataOps* ab_ops, AvbABMetadata* data) {
  if (!ops_usable(ab_ops) || !data) return IO_ERROR_IO;
  // Parsing goes into a local record because a failed parse leaves its output unspecified; *data
  // must not receive such bytes.
  AvbABMetadata checked{};
  bool valid = false;
  AvbIOResult result = read_and_check(ab_ops, &checked, &valid);
  if (result != IO_OK) return result;
  if (!valid) {
    avb_error(
        "Error validating A/B metadata from disk. Resetting and writing new A/B "
        "metadata to disk.\n");
    ab_metadata_init(data);
    return ab_metadata_write(ab_ops, data);
  }
  memcpy(data, &checked, sizeof(*data));
  return IO_OK;
}

AvbIOResult ab_metadata_peek(AvbABMetadataOps* ab_ops, AvbABMetadata* data) {
  if (!ops_usable(ab_ops) || !data) return IO_ERROR_IO;
  AvbABMetadata checked{};
  bool valid = false;
  AvbIOResult result = read_and_check(ab_ops, &checked, &valid);
  if (result != IO_OK) return result;
  // A damaged record stands for the default one, which is what the next reading that may
  // write (start-up, a boot, a slot switch) puts in its place.
  if (!valid)
    ab_metadata_init(data);
  else
    memcpy(data, &checked, sizeof(*data));
  return IO_OK;
}

AvbIOResult ab_metadata_write(AvbABMetadataOps* ab_ops, const AvbABMetadata* data) {
  if (!ops_usable(ab_ops) || !data) return IO_ERROR_IO;
  AvbOps* ops = ab_ops->ops;
  uint8_t stored[AVB_AB_METADATA_SIZE];
  ab_metadata_serialize(*data, stored);
  AvbIOResult result = ops->write_partition(ops, MISC_PARTITION, AVB_AB_METADATA_MISC_OFFSET,
                                            sizeof(stored), stored);
  if (result == IO_ERROR_OOM) return IO_ERROR_OOM;
  if (result != IO_OK) {
    avb_error("Error writing A/B metadata.\n");
    return IO_ERROR_IO;
  }
  return IO_OK;
}

// Priority 14 with 0 tries is bootable only if successful_boot is set; priority 0 never is,
// whatever the other fields say.
bool ab_slot_is_bootable(const AvbABSlotInfo* slot) {
  return slot->priority > 0 && (slot->successful_boot || slot->tries_remaining > 0);
}

void ab_slot_set_unbootable(AvbABSlotInfo* slot) {
  slot->priority = 0;
  slot->tries_remaining = 0;
  slot->successful_boot = 0;
}

AvbIOResult ab_metadata_load(AvbABMetadataOps* ab_ops, AvbABMetadata* data,
                             AvbABMetadata* as_loaded) {
  if (!ab_ops || !ab_ops->read_metadata || !data || !as_loaded) return IO_ERROR_IO;
  AvbIOResult result = ab_ops->read_metadata(ab_ops, data);
  if (result != IO_OK) {
    avb_error("I/O error while loading A/B metadata.\n");
    return result;
  }
  // Must come before the normalising loop: a slot reset there then differs from the copy, so
  // ab_metadata_save writes the correction even if the caller changes nothing else.
  memcpy(as_loaded, data, sizeof(*as_loaded));
  for (AvbABSlotInfo& slot : data->slots) {
    // Tries count only until the first success. Priority 15, 0 tries and success 1 is kept;
    // priority 15, 3 tries and success 1 contradicts itself and becomes 0, 0, 0.
    bool spent = slot.tries_remaining == 0 && !slot.successful_boot;
    bool contradictory = slot.successful_boot && slot.tries_remaining > 0;
    if (slot.priority == 0 || spent || contradictory) ab_slot_set_unbootable(&slot);
  }
  return IO_OK;
}

AvbIOResult ab_metadata_save(AvbABMetadataOps* ab_ops, const AvbABMetadata* data,
                             const AvbABMetadata* as_loaded) {
  if (!ab_ops || !ab_ops->write_metadata || !data || !as_loaded) return IO_ERROR_IO;
  // Compares crc32 and the reserved bytes as well. Both records come from the same load, so
  // untouched fields are equal and cause no needless write.
  if (memcmp(data, as_loaded, sizeof(*data)) == 0) return IO_OK;
  return ab_ops->write_metadata(ab_ops, data);
}

AvbIOResult ab_mark_slot_active(AvbABMetadataOps* ab_ops, unsigned slot_number) {
  if (slot_number > 1) {
    avb_error("Invalid slot number.\n");
    return IO_ERROR_IO;
  }
  AvbABMetadata data{};
  AvbABMetadata as_loaded{};
  AvbIOResult result = ab_metadata_load(ab_ops, &data, &as_loaded);
  if (result != IO_OK) return result;
  // The load may just have zeroed this slot, so all three fields are set afresh, which makes even
  // an unbootable slot bootable again.
  AvbABSlotInfo& chosen = data.slots[slot_number];
  chosen.priority = AVB_AB_MAX_PRIORITY;
  chosen.tries_remaining = AVB_AB_MAX_TRIES_REMAINING;
  // Has to be 0 while tries remain; with success set, the next load would find the slot
  // contradictory and make it unbootable.
  chosen.successful_boot = 0;
  AvbABSlotInfo& other = data.slots[1 - slot_number];
  // Breaks a tie at 15. Choosing slot 1 in the default record turns priorities 15 and 14 into 14
  // and 15, while a slot at 0 stays unbootable.
  if (other.priority == AVB_AB_MAX_PRIORITY) other.priority = AVB_AB_MAX_PRIORITY - 1;
  return ab_metadata_save(ab_ops, &data, &as_loaded);
}
