// The A/B metadata record kept at byte 2,048 of "misc": which slot is preferred, how many
// boot attempts each slot has left and whether it has booted successfully.
#pragma once

#include "avb/ab/avb_ab_flow.h"
#include "avb/lib/uefi_avb_ops.h"
#include "efi/bytes.h"

#include <cstddef>
#include <cstdint>

// Where the record lies in "misc" and how big it is.
constexpr int64_t AVB_AB_METADATA_MISC_OFFSET = 2048;
constexpr size_t AVB_AB_METADATA_SIZE = 32;
// The four magic bytes 0x00 'A' 'B' '0'.
inline constexpr uint8_t AVB_AB_MAGIC[4] = {0x00, 'A', 'B', '0'};
// The highest major version understood, and the version written.
constexpr uint8_t AVB_AB_MAJOR_VERSION = 1;
constexpr uint8_t AVB_AB_MINOR_VERSION = 0;
// Highest priority and tries ever written.
constexpr uint8_t AVB_AB_MAX_PRIORITY = 15;
constexpr uint8_t AVB_AB_MAX_TRIES_REMAINING = 7;

// One slot's state (4 bytes). Values read from disk are not range-checked.
struct AvbABSlotInfo {
  uint8_t priority;  // 0: never boot
  uint8_t tries_remaining;
  uint8_t successful_boot;  // 0 or 1
  uint8_t reserved[1];
};

// The record as it lies on disk (crc32 big-endian there, host order in memory after
// ab_metadata_read / ab_metadata_check).
struct AvbABMetadata {
  uint8_t magic[4];
  uint8_t version_major;
  uint8_t version_minor;
  uint8_t reserved1[2];
  AvbABSlotInfo slots[2];  // index 0: "_a", index 1: "_b"
  uint8_t reserved2[12];
  uint32_t crc32;  // CRC-32 of bytes 0 to 27
};

static_assert(sizeof(AvbABSlotInfo) == 4, "A/B slot record layout");
static_assert(sizeof(AvbABMetadata) == AVB_AB_METADATA_SIZE, "A/B metadata layout");
static_assert(offsetof(AvbABMetadata, slots) == 8, "A/B metadata layout");
static_assert(offsetof(AvbABMetadata, crc32) == 28, "A/B metadata layout");

// Fills the default record: version 1.0, "_a" priority 15 tries 7, "_b" priority 14
// tries 7, neither successful.
void ab_metadata_init(AvbABMetadata* data);

// Parses the record at the start of bytes: checks magic, major version and CRC, and
// copies the 32 bytes into *out with the CRC in host order. False (with a library error
// report) for a damaged record or a view shorter than a record; *out is then
// unspecified.
bool ab_metadata_parse(byte_view bytes, AvbABMetadata* out);
// The record as stored: the 32 bytes of data with a fresh big-endian CRC (data itself is
// not changed).
void ab_metadata_serialize(const AvbABMetadata& data, uint8_t out[AVB_AB_METADATA_SIZE]);

// ab_metadata_parse over the 32 bytes of raw; false for a null argument.
bool ab_metadata_check(const AvbABMetadata* raw, AvbABMetadata* out);

// Reads the record from "misc". A damaged record is replaced by the default one, which is
// written back; the status of that write is returned and *data holds the default.
// IO_ERROR_OOM when the partition operation ran out of memory; IO_ERROR_IO for any other
// failure or a short read.
AvbIOResult ab_metadata_read(AvbABMetadataOps* ab_ops, AvbABMetadata* data);
// Reads the record from "misc" like ab_metadata_read but never writes: a damaged record
// gives the default one in *data (the library's check reports why) and IO_OK, and "misc"
// stays as it is. IO_ERROR_OOM or IO_ERROR_IO as for ab_metadata_read; *data is then
// unchanged.
AvbIOResult ab_metadata_peek(AvbABMetadataOps* ab_ops, AvbABMetadata* data);

// Writes data to "misc" with a fresh big-endian CRC (data itself is not changed).
// IO_ERROR_OOM or IO_ERROR_IO when the partition write fails.
AvbIOResult ab_metadata_write(AvbABMetadataOps* ab_ops, const AvbABMetadata* data);

// True when the slot may boot: priority above 0 and booted successfully or tries left.
bool ab_slot_is_bootable(const AvbABSlotInfo* slot);
// Sets priority, tries remaining and successful boot to 0.
void ab_slot_set_unbootable(AvbABSlotInfo* slot);

// Loading for the flow: read_metadata (a failure logs "I/O error while loading A/B
// metadata.\n" and is returned), keep an untouched copy in *as_loaded, then normalise
// both slots (priority 0, no tries without success, or success with tries left: set
// unbootable).
AvbIOResult ab_metadata_load(AvbABMetadataOps* ab_ops, AvbABMetadata* data,
                             AvbABMetadata* as_loaded);
// Saving for the flow: write_metadata when the 32 bytes differ from *as_loaded; IO_OK
// without writing otherwise.
AvbIOResult ab_metadata_save(AvbABMetadataOps* ab_ops, const AvbABMetadata* data,
                             const AvbABMetadata* as_loaded);

// Makes slot slot_number (0 or 1) the preferred one: priority 15, tries 7, not
// successful; the other slot drops from 15 to 14. IO_ERROR_IO for another index or null
// ops; otherwise the status of loading or saving (IO_OK when nothing changed).
AvbIOResult ab_mark_slot_active(AvbABMetadataOps* ab_ops, unsigned slot_number);
