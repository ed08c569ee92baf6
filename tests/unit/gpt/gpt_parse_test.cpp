// The GPT parsers over byte views, without a disk: a table built here (CRCs computed with
// efi/crc32.h), then damaged one way each. Every refusal names its reason; nothing is
// read outside the view (the views are exact-size copies, so ASan sees any overread).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efi/crc32.h"
#include "libvantorel/gpt.h"

namespace {

// Blocks are 512 bytes, so 64 MiB is 131072 of them and the last LBA is 131071. The expected texts
// below spell out numbers that follow from these constants, such as 131038 for LAST - 33, so
// changing a constant means changing those texts too.
constexpr UINT64 B = 512;
constexpr UINT64 LAST = 131071;  // a 64 MiB disk
constexpr gpt_geometry DISK = {B, LAST};
// Any type GUID that is not zero would do here, since add takes an all-zero type as the mark of a
// free entry.
constexpr EFI_GUID TYPE = {
    0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};

// Keeps the low byte of each character, which is enough for the plain ASCII reasons compared here.
// The text must end in a zero.
std::string narrow(const CHAR16* text) {
  std::string out;
  for (; *text; text++) out.push_back(static_cast<char>(*text));
  return out;
}

// A raw image as a partition tool writes a disk's start: MBR block, header block, entry
// array at LBA 2.
struct table {
  gpt_header header{};
  // Holds all 128 entries whatever the header counts, so a case can lower the count without
  // resizing this. Entries start zeroed, which makes them free and their names terminated.
  std::vector<gpt_entry> entries = std::vector<gpt_entry>(GPT_MAX_ENTRIES);

  table() {
    std::memcpy(header.signature, "EFI PART", 8);
    header.revision = 0x00010000;
    header.header_size = GPT_HEADER_SIZE;
    header.my_lba = 1;
    header.alternate_lba = LAST;
    // The 128 entries of 128 bytes fill 32 blocks, LBA 2 to 33, so 34 is the first block behind
    // the array.
    header.first_usable_lba = 34;
    // The end of the disk keeps 32 blocks for the alternate array and one for its header: 131071 -
    // 33 = 131038.
    header.last_usable_lba = LAST - 33;
    header.entries_lba = 2;
    header.number_of_entries = GPT_MAX_ENTRIES;
    header.size_of_entry = GPT_ENTRY_SIZE;
    // The two entries touch without sharing a block, because the ending LBA is inclusive: boot
    // ends at 4095 and system starts at 4096. The refusal cases depend on these bounds and on the
    // order; the overlap case, for instance, adds a third entry at 8191, the last block of system.
    add(2048, 4095, u"boot");
    add(4096, 8191, u"system");
  }
  // Takes the first free entry, so the first call in a test fills entry 3, behind the two from the
  // constructor. With no entry free it returns without adding anything.
  void add(UINT64 first, UINT64 last, const char16_t* name) {
    const EFI_GUID unused = {};
    for (gpt_entry& e : entries) {
      if (std::memcmp(&e.type_guid, &unused, sizeof(EFI_GUID)) != 0) continue;
      e.type_guid = TYPE;
      // Derived from the start, so partitions that start at different blocks get different unique
      // GUIDs.
      e.unique_guid.Data1 = static_cast<UINT32>(first);
      e.starting_lba = first;
      e.ending_lba = last;
      for (size_t i = 0; name[i] && i < GPT_NAME_CHARS; i++) e.name[i] = name[i];
      return;
    }
  }
  // Fills in both CRCs over the entries the header counts.
  void seal() {
    // A count above 128 is taken as 0, so that the CRC and the copy in image never run past the
    // vector. The case with 129 entries therefore carries no array at all, and it is still
    // expected to be refused for its count.
    UINTN count = header.number_of_entries <= GPT_MAX_ENTRIES ? header.number_of_entries : 0;
    // The array CRC has to come first, because it is a header field that the header CRC covers.
    header.entries_crc32 = bytes::crc32(byte_view(entries.data(), count * GPT_ENTRY_SIZE));
    // The header CRC is defined over the header with this field zero; an old value left here would
    // spoil the result when a table is sealed twice.
    header.header_crc32 = 0;
    // Covers the 92 bytes of the struct even when header_size says otherwise. The cases with sizes
    // 91 and 513 thus expect the size to be judged before the CRC.
    header.header_crc32 = bytes::crc32(byte_view(&header, sizeof(header)));
  }
  // The header block and the entry array the header counts, as one image.
  std::vector<UINT8> image(bool seal_first = true) {
    // Sealing changes the table's own header, so a test can compare it with the parsed one
    // afterwards. Passing false keeps the CRCs as they stand.
    if (seal_first) seal();
    // The image starts at LBA 1, with no MBR block: the header is at offset 0 and the array at
    // offset B, wherever entries_lba points. A full table is 512 + 16384 = 16896 bytes.
    std::vector<UINT8> bytes(B, 0);
    std::memcpy(bytes.data(), &header, sizeof(header));
    UINTN count = header.number_of_entries <= GPT_MAX_ENTRIES ? header.number_of_entries : 0;
    const UINT8* array = reinterpret_cast<const UINT8*>(entries.data());
    bytes.insert(bytes.end(), array, array + count * GPT_ENTRY_SIZE);
    return bytes;
  }
};

struct parse_outcome {
  EFI_STATUS status;
  std::string why;
};

// For tests that need only the verdict: the parsed header and entries are dropped, and the reason
// is empty on success.
parse_outcome parse(const std::vector<UINT8>& image, const gpt_geometry& disk = DISK) {
  gpt_header header;
  std::vector<gpt_entry> entries(GPT_MAX_ENTRIES);
  gpt_refusal why = {};
  EFI_STATUS status = gpt_raw_table_parse(byte_view(image.data(), image.size()), disk, &header,
                                          entries.data(), &why);
  return {status, EFI_ERROR(status) ? narrow(why.text) : ""};
}

TEST(gpt_raw_table_parse, a_sound_table_is_taken_whole) {
  table t;
  std::vector<UINT8> image = t.image();
  gpt_header header;
  std::vector<gpt_entry> entries(GPT_MAX_ENTRIES);
  // Filled with a pattern, so an entry that the parser leaves unwritten shows up in the comparison
  // of all 128.
  std::memset(entries.data(), 0xAA, GPT_ENTRIES_BYTES);
  gpt_refusal why = {};
  ASSERT_EQ(gpt_raw_table_parse(byte_view(image.data(), image.size()), DISK, &header,
                                entries.data(), &why),
            EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&header, &t.header, sizeof(header)), 0);
  EXPECT_EQ(std::memcmp(entries.data(), t.entries.data(), GPT_ENTRIES_BYTES), 0);
}

TEST(gpt_raw_table_parse, entries_past_the_count_are_zero) {
  table t;
  // The image now holds just 4 * 128 = 512 bytes of array. The parser has to clear the other 124
  // entries itself, or the 0xAA filling would remain.
  t.header.number_of_entries = 4;
  std::vector<UINT8> image = t.image();
  gpt_header header;
  std::vector<gpt_entry> entries(GPT_MAX_ENTRIES);
  std::memset(entries.data(), 0xAA, GPT_ENTRIES_BYTES);
  gpt_refusal why = {};
  ASSERT_EQ(gpt_raw_table_parse(byte_view(image.data(), image.size()), DISK, &header,
                                entries.data(), &why),
            EFI_SUCCESS);
  std::vector<gpt_entry> zero(GPT_MAX_ENTRIES - 4);
  EXPECT_EQ(std::memcmp(&entries[4], zero.data(), zero.size() * GPT_ENTRY_SIZE), 0);
}

struct refusal_case {
  const char* name;
  // Called when the test runs, so each case builds its image from a fresh table.
  std::function<std::vector<UINT8>()> image;
  const char* why;
};

class gpt_raw_refusals : public testing::TestWithParam<refusal_case> {};

TEST_P(gpt_raw_refusals, are_refused_with_their_reason) {
  parse_outcome outcome = parse(GetParam().image());
  EXPECT_EQ(outcome.status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(outcome.why, GetParam().why);
}

// By default the CRCs are computed again after the change. They match the damaged table, and the
// parser gets past them to the check that the case is about.
std::vector<UINT8> damaged(const std::function<void(table&)>& change, bool seal = true) {
  table t;
  if (seal) t.seal();
  change(t);
  return t.image(seal);
}

INSTANTIATE_TEST_SUITE_P(
    gpt_parse, gpt_raw_refusals,
    testing::Values(
        refusal_case{"empty", [] { return std::vector<UINT8>(); },
                     "Invalid GPT: image too short for a header"},
        refusal_case{"short_header", [] { return std::vector<UINT8>(91, 0); },
                     "Invalid GPT: image too short for a header"},
        refusal_case{"no_signature",
                     [] { return damaged([](table& t) { t.header.signature[0] = 'X'; }); },
                     "Invalid GPT: no \"EFI PART\" signature"},
        refusal_case{"header_size_91",
                     [] { return damaged([](table& t) { t.header.header_size = 91; }); },
                     "Invalid GPT: header size 91, not 92 to 512"},
        refusal_case{"header_size_past_block",
                     [] { return damaged([](table& t) { t.header.header_size = 513; }); },
                     "Invalid GPT: header size 513, not 92 to 512"},
        refusal_case{"header_past_image",
                     [] {
                       table t;
                       // 300 is within the allowed 92 to 512, so only the cut to 200 bytes makes
                       // the header run past the image.
                       t.header.header_size = 300;
                       std::vector<UINT8> image = t.image();
                       image.resize(200);
                       return image;
                     },
                     "Invalid GPT: image too short for a header"},
        refusal_case{"header_crc",
                     [] {
                       table t;
                       std::vector<UINT8> image = t.image();
                       // Flipped after sealing, so the field turns from 34 into 35 while the
                       // stored CRC stays.
                       image[40] ^= 1;  // first usable LBA
                       return image;
                     },
                     "Invalid GPT: header CRC mismatch"},
        refusal_case{"entry_size",
                     [] { return damaged([](table& t) { t.header.size_of_entry = 64; }); },
                     "Invalid GPT: entry size 64, not 128"},
        refusal_case{"too_many_entries",
                     [] { return damaged([](table& t) { t.header.number_of_entries = 129; }); },
                     "Invalid GPT: 129 entries, at most 128"},
        refusal_case{"array_at_lba_1",
                     [] { return damaged([](table& t) { t.header.entries_lba = 1; }); },
                     "Invalid GPT: entry array at LBA 1"},
        refusal_case{"array_cut_short",
                     [] {
                       table t;
                       std::vector<UINT8> image = t.image();
                       image.pop_back();
                       return image;
                     },
                     "Invalid GPT: image too short for the entry array"},
        refusal_case{
            "array_past_image",
            [] { return damaged([](table& t) { t.header.entries_lba = 0xFFFFFFFFFFull; }); },
            "Invalid GPT: image too short for the entry array"},
        refusal_case{"array_crc",
                     [] {
                       table t;
                       std::vector<UINT8> image = t.image();
                       // The header CRC covers the stored array CRC but not the array, so the
                       // header still passes and the mismatch is found in the array.
                       image[B + 40] ^= 1;  // the first entry's start
                       return image;
                     },
                     "Invalid GPT: entry array CRC mismatch"},
        refusal_case{"first_usable_inside_array",
                     [] { return damaged([](table& t) { t.header.first_usable_lba = 33; }); },
                     "Invalid GPT: first usable LBA 33 inside the entry array"},
        refusal_case{"last_usable_past_disk",
                     [] { return damaged([](table& t) { t.header.last_usable_lba = LAST - 32; }); },
                     "Invalid GPT: last usable LBA 131039 beyond this disk"},
        refusal_case{"usable_inverted",
                     [] {
                       return damaged([](table& t) {
                         // Both bounds lie behind the array and within the disk, so only their
                         // order is wrong. The entries fall outside this range as well, so the
                         // expected reason also pins that the header's range is judged before the
                         // entries.
                         t.header.first_usable_lba = 100;
                         t.header.last_usable_lba = 99;
                       });
                     },
                     "Invalid GPT: first usable LBA 100 > last 99"},
        refusal_case{"entry_inverted",
                     [] { return damaged([](table& t) { t.entries[1].ending_lba = 4095; }); },
                     "Invalid GPT: entry 2 ends before it starts"},
        refusal_case{
            "entry_outside_usable",
            [] { return damaged([](table& t) { t.add(LAST - 33, LAST - 33 + 1, u"x"); }); },
            "Invalid GPT: entry 3 outside usable LBAs 34-131038"},
        refusal_case{"name_not_terminated",
                     [] {
                       return damaged([](table& t) {
                         // Fills every character of the name, leaving no room for the ending zero.
                         for (CHAR16& c : t.entries[0].name) c = 'n';
                       });
                     },
                     "Invalid GPT: entry 1 name not terminated"},
        refusal_case{"overlap",
                     [] { return damaged([](table& t) { t.add(8191, 9000, u"late"); }); },
                     "Invalid GPT: entry 3 overlaps entry 2"}),
    [](const testing::TestParamInfo<refusal_case>& info) { return std::string(info.param.name); });

// sgdisk's backup files carry a second header block before the entry array.
TEST(gpt_raw_table_parse, a_second_header_block_puts_the_array_behind_it) {
  table t;
  std::vector<UINT8> image = t.image();
  // Copied out first, because a vector must not be given a range of itself to insert.
  std::vector<UINT8> second(image.begin(), image.begin() + B);
  image.insert(image.begin() + B, second.begin(), second.end());
  EXPECT_EQ(parse(image).status, EFI_SUCCESS);
  // Without the second block's matching array CRC, the array is looked for at LBA 2.
  image[B + offsetof(gpt_header, entries_crc32)] ^= 1;
  // The bytes at offset B are now the second header block followed by the array's start. The image
  // is long enough for that reading, so the refusal is a CRC mismatch and not a short image.
  EXPECT_EQ(parse(image).why, "Invalid GPT: entry array CRC mismatch");
}

TEST(gpt_raw_table_parse, a_disk_too_small_for_the_arrays_has_no_usable_area) {
  table t;
  t.header.first_usable_lba = 34;
  // With last LBA 60, the alternate array and header leave 60 - 33 = 27 as the highest usable
  // block, below 34. Equal bounds keep the range itself from being inverted.
  t.header.last_usable_lba = 34;
  EXPECT_EQ(parse(t.image(), gpt_geometry{B, 60}).why,
            "Invalid GPT: last usable LBA 34 beyond this disk");
}

TEST(gpt_header_parse, reads_the_header_and_its_crc) {
  table t;
  std::vector<UINT8> image = t.image();
  gpt_header header;
  bool good = false;
  ASSERT_TRUE(gpt_header_parse(byte_view(image.data(), GPT_HEADER_SIZE), &header, &good));
  EXPECT_TRUE(good);
  EXPECT_TRUE(gpt_header_signed(header));
  image[50] ^= 1;
  // A wrong CRC does not fail the call: the header is still handed out and only the flag turns
  // false. A view one byte short of a header, below, does make it return false.
  ASSERT_TRUE(gpt_header_parse(byte_view(image.data(), GPT_HEADER_SIZE), &header, &good));
  EXPECT_FALSE(good);
  header.signature[7] = 'X';
  EXPECT_FALSE(gpt_header_signed(header));
  EXPECT_FALSE(gpt_header_parse(byte_view(image.data(), GPT_HEADER_SIZE - 1), &header, &good));
}

TEST(gpt_entries_locate, sizes_the_array_or_tells_what_is_wrong) {
  table t;
  UINT64 offset = 0;
  UINTN size = 0;
  ASSERT_EQ(gpt_entries_locate(t.header, 4096, &offset, &size), EFI_SUCCESS);
  EXPECT_EQ(offset, 2u * 4096);
  EXPECT_EQ(size, GPT_ENTRIES_BYTES);
  gpt_header many = t.header;
  many.number_of_entries = 129;
  EXPECT_EQ(gpt_entries_locate(many, B, &offset, &size), EFI_UNSUPPORTED);
  gpt_header narrow_entries = t.header;
  narrow_entries.size_of_entry = 64;
  EXPECT_EQ(gpt_entries_locate(narrow_entries, B, &offset, &size), EFI_COMPROMISED_DATA);
  gpt_header far = t.header;
  // 2^60 blocks of 512 bytes are 2^69 bytes, which no 64-bit offset can hold.
  far.entries_lba = 1ull << 60;
  EXPECT_EQ(gpt_entries_locate(far, B, &offset, &size), EFI_COMPROMISED_DATA);

  // Sealed here because the match below compares against the CRC in t.header; the image is then
  // made without sealing again.
  t.seal();
  std::vector<UINT8> image = t.image(false);
  byte_view array(image.data() + B, GPT_ENTRIES_BYTES);
  EXPECT_TRUE(gpt_entries_match(t.header, array));
  // The view looks at the image's own memory, so this flip is seen through it without building
  // another view.
  image[B + 7] ^= 1;
  EXPECT_FALSE(gpt_entries_match(t.header, array));
}

TEST(gpt_table_fits, needs_both_arrays_and_headers) {
  table t;
  EXPECT_EQ(gpt_array_blocks(128, 512), 32u);
  EXPECT_EQ(gpt_array_blocks(128, 4096), 4u);
  // One entry is only 128 bytes but still takes a whole block, since the count is rounded up.
  EXPECT_EQ(gpt_array_blocks(1, 4096), 1u);
  // MBR, two headers and two arrays of 32 blocks take 67 blocks. Last LBA 67 means 68 blocks,
  // leaving exactly LBA 34 for data; last LBA 66 leaves none.
  EXPECT_TRUE(gpt_table_fits(t.header, gpt_geometry{B, 67}));
  EXPECT_FALSE(gpt_table_fits(t.header, gpt_geometry{B, 66}));
  gpt_header wide = t.header;
  // The disk has ample room here, so it is the entry size that makes the table not fit.
  wide.size_of_entry = 256;
  EXPECT_FALSE(gpt_table_fits(wide, DISK));
}

}  // namespace
