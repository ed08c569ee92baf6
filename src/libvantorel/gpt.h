// The GPT of the boot storage: one disk's table cached in memory, lookups by label, and
// writing a new table (from a raw image or from a list of partition descriptions).
//
// The module's files: gpt_parse.cpp reads and checks the table's parts over byte views
// (no I/O, no cache); gpt.cpp keeps the cache (reading the disk, lookups); gpt_build.cpp
// makes a new table from a raw image or a list; gpt_commit.cpp writes a table.
//
// Every operation that takes a logical unit first makes the cache hold that unit's disk
// (gpt_load_disk) and passes its error back.
#pragma once

#include "efi/bytes.h"
#include "efi/efi.h"

// Logical units of the boot storage: the user data area (Android partitions) and the
// factory area. What a unit means on each storage type is the storage layer's business.
constexpr UINT32 LU_USER = 0;
constexpr UINT32 LU_FACTORY = 1;

constexpr UINTN GPT_MAX_ENTRIES = 128;
constexpr UINTN GPT_ENTRY_SIZE = 128;
constexpr UINTN GPT_ENTRIES_BYTES = GPT_MAX_ENTRIES * GPT_ENTRY_SIZE;  // 16,384
constexpr UINTN GPT_HEADER_SIZE = 92;
constexpr UINTN GPT_NAME_CHARS = 36;
constexpr UINT8 GPT_SIGNATURE[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};

#pragma pack(push, 1)
// One 128-byte partition entry as it lies on disk. An all-zero type GUID marks it unused.
struct gpt_entry {
  EFI_GUID type_guid;
  EFI_GUID unique_guid;
  UINT64 starting_lba;
  UINT64 ending_lba;  // inclusive
  UINT64 attributes;
  CHAR16 name[GPT_NAME_CHARS];  // NUL-padded; a full name has no NUL
};

// The 92 bytes of a GPT header that are read, checked and written.
struct gpt_header {
  UINT8 signature[8];  // "EFI PART"
  UINT32 revision;
  UINT32 header_size;
  UINT32 header_crc32;
  UINT32 reserved;
  UINT64 my_lba;
  UINT64 alternate_lba;
  UINT64 first_usable_lba;
  UINT64 last_usable_lba;
  EFI_GUID disk_guid;
  UINT64 entries_lba;
  UINT32 number_of_entries;
  UINT32 size_of_entry;
  UINT32 entries_crc32;
};

// One partition of a partition-list file (108 bytes): length in MiB (-1: all space left),
// label, type GUID, unique GUID.
struct gpt_part_desc {
  INT32 length_mib;
  CHAR16 label[GPT_NAME_CHARS];
  EFI_GUID type_guid;
  EFI_GUID unique_guid;
};
#pragma pack(pop)

static_assert(sizeof(gpt_entry) == GPT_ENTRY_SIZE, "GPT entry layout");
static_assert(sizeof(gpt_header) == GPT_HEADER_SIZE, "GPT header layout");
static_assert(sizeof(gpt_part_desc) == 108, "partition description layout");

// What lookups hand out (a caller-owned copy). The entry's name has its "android_" prefix
// removed. The partition spans bytes starting_lba * block size to
// (ending_lba + 1) * block size - 1 of dio.
struct gpt_part_ref {
  gpt_entry part;
  EFI_BLOCK_IO* bio;
  EFI_DISK_IO* dio;
  EFI_HANDLE handle;
};

// Makes the cache hold the disk of unit; reads nothing when it already does.
// EFI_NOT_FOUND when no disk of the boot storage addresses the unit. A disk without a
// usable table is still the unit's disk: success with an empty table.
EFI_STATUS gpt_load_disk(UINT32 unit);
// Why the loaded disk shows no partitions although it was read ("no GPT header passes its
// checks", ...), or null when its table was taken or no disk is loaded.
const CHAR16* gpt_table_problem();

// Finds a partition by label ("label" or "android_label"; "userdata" falls back to
// "data"). EFI_INVALID_PARAMETER for null arguments, EFI_NOT_FOUND without a match.
EFI_STATUS gpt_lookup_partition(const CHAR16* label, gpt_part_ref* out, UINT32 unit);

// Every used, named entry in table order in a pool array the caller frees. With no such
// entry *count is 0 and *parts is null. EFI_OUT_OF_RESOURCES when allocation fails.
EFI_STATUS gpt_enumerate_partitions(gpt_part_ref** parts, UINTN* count, UINT32 unit);

// A reference covering the whole disk (LBA 0 to the last block), I/O interfaces filled.
EFI_STATUS gpt_whole_disk(gpt_part_ref* out, UINT32 unit);

// The type or unique GUID of a partition; EFI_NOT_FOUND when there is none.
EFI_STATUS gpt_partition_type(const CHAR16* label, EFI_GUID* type, UINT32 unit);
EFI_STATUS gpt_partition_uuid(const CHAR16* label, EFI_GUID* uuid, UINT32 unit);

// The Block I/O handle of the partition itself (a handle with a hard-drive media node
// whose start equals the partition's). EFI_NOT_FOUND when there is none.
EFI_STATUS gpt_partition_block_handle(const CHAR16* label, UINT32 unit, EFI_HANDLE* handle);

// Why a new table was refused, in words for the host ("Invalid GPT: entry 3 overlaps
// entry 2"); short enough for one fastboot answer.
constexpr UINTN GPT_REFUSAL_CHARS = 60;
struct gpt_refusal {
  CHAR16 text[GPT_REFUSAL_CHARS];
};

// ---- the table's parts over byte views (gpt_parse.cpp): no I/O, no cache ----

// The disk a table is read from, checked against or laid out for.
struct gpt_geometry {
  UINT64 block_size;  // bytes, not 0
  UINT64 last_block;  // LBA of the last block
};

// The 92-byte header at the start of bytes into *out; *crc_good tells whether its CRC
// (over those 92 bytes, the CRC field taken as zero) matches. False, *out untouched, when
// bytes is shorter than a header.
bool gpt_header_parse(byte_view bytes, gpt_header* out, bool* crc_good);
// Whether the header carries the "EFI PART" signature.
bool gpt_header_signed(const gpt_header& header);
// Where the entry array that header names lies on a disk of block_size-byte blocks:
// *offset in bytes from the disk's start, *size in bytes (the header's count times 128).
// EFI_UNSUPPORTED for more than 128 entries, EFI_COMPROMISED_DATA for an entry size other
// than 128 or an offset past 64 bits.
EFI_STATUS gpt_entries_locate(const gpt_header& header, UINT64 block_size, UINT64* offset,
                              UINTN* size);
// Whether entries (the array that gpt_entries_locate sized) matches the header's CRC.
bool gpt_entries_match(const gpt_header& header, byte_view entries);

// Blocks of an entry array of count entries, rounded up so that the alternate array never
// overlaps the alternate header in the last block.
UINT64 gpt_array_blocks(UINT32 count, UINT64 block_size);
// Whether a table of this shape can be written on disk: MBR, header and array at the
// start, array and header at the end.
bool gpt_table_fits(const gpt_header& header, const gpt_geometry& disk);

// Checks a raw table image (as gpt_build_table describes it) for disk and copies its
// header into *header and its entry array into entries (128 entries; those past the
// header's count zero). EFI_INVALID_PARAMETER with *why telling why (nothing logged) when
// it is refused.
EFI_STATUS gpt_raw_table_parse(byte_view raw, const gpt_geometry& disk, gpt_header* header,
                               gpt_entry* entries, gpt_refusal* why);

// Writes a new table, either from a raw image or from a list of descriptions laid out from
// start_lba. Exactly one of raw and descs must be given.
//
// The raw image begins with the header block (the disk's block size), followed by the
// disk's next blocks up to the end of the entry array where the header places it (at
// LBA 2: right behind the header block); the layout of sgdisk's backup files, where a
// second header block comes before the entry array, is read too. A raw table is written
// only when it stands on this disk: its signature, header size (92 up to the block size),
// header CRC, entry size (128), entry count (at most 128), entry-array CRC, usable area
// (behind the primary entry array, before the alternate one) and every used entry (inside
// the usable area, not inverted, not overlapping another, its name terminated within its
// 36 characters, its unique GUID its own) are checked before anything is written.
//
// EFI_INVALID_PARAMETER for a wrong combination of arguments or a refused table; then
// nothing is written, the cached table stays as it was, and *why (when given) tells why
// (entries are numbered from 1, as partition tools number them; list records from 0, as
// the list messages do). Otherwise the status of loading the disk or of the commit.
EFI_STATUS gpt_build_table(const void* raw, UINTN raw_size, UINT64 start_lba, UINTN desc_count,
                           const gpt_part_desc* descs, UINT32 unit, gpt_refusal* why = nullptr);

// Swaps the LBA ranges of two partitions and writes the table. EFI_NOT_FOUND when either
// label names no partition. The primary copy reaches the medium (flushed) before the
// alternate copy is written, so a commit cut short leaves the old or the new table.
EFI_STATUS gpt_exchange_ranges(const CHAR16* label_a, const CHAR16* label_b, UINT32 unit);

// Pool copies of the cached header (92 bytes) and entry array (entries x 128 bytes);
// the caller frees them.
EFI_STATUS gpt_copy_header(void** buffer, UINTN* size, UINT32 unit);
EFI_STATUS gpt_copy_entries(void** buffer, UINTN* size, UINT32 unit);

// FlushBlocks on the cached disk; success when no disk is cached.
EFI_STATUS gpt_flush_disk();
// Flush, reinstall the disk's Block I/O (so partition drivers look again), forget.
EFI_STATUS gpt_refresh_disk();
// Clears the cache: the next operation reads the disk again.
void gpt_forget_disk();
