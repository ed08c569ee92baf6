// GPT loading, lookup, building and committing, checked with sgdisk as an independent
// reader and writer of the same disk files.
#include "unit/common/sgdisk.h"
#include "unit/storage/storage_env.h"

namespace storage_test {
namespace {

constexpr UINT64 MIB = 1048576;

// Stops at the first zero or at the end of the field. The second bound matters because a name of
// 36 characters fills the field and has no terminator.
std::u16string name_of(const gpt_entry& e) {
  std::u16string s;
  for (UINTN i = 0; i < GPT_NAME_CHARS && e.name[i]; i++) s.push_back(char16_t(e.name[i]));
  return s;
}
const CHAR16* c16(const char16_t* s) { return reinterpret_cast<const CHAR16*>(s); }

// Describes one partition for gpt_build_table. A length of -1 asks for all the space the other
// partitions leave. The structure starts zeroed, so a short label is followed by zeros.
gpt_part_desc desc(INT32 mib_length, const char16_t* label, UINT8 tag) {
  gpt_part_desc d{};
  d.length_mib = mib_length;
  for (size_t i = 0; label[i] && i < GPT_NAME_CHARS; i++) d.label[i] = label[i];
  d.type_guid =
      EFI_GUID{0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
  d.unique_guid = EFI_GUID{0x11111111u * tag, 0x2222, 0x3333, {tag, 1, 2, 3, 4, 5, 6, 7}};
  return d;
}

// Backs a test with a disk file that the loader reaches through an installed handle and sgdisk
// through its path. Edits of the table that the loader is meant to see must come before the first
// gpt call, because a loaded table stays cached.
class gpt : public env_test {
 protected:
  // A virtual-media disk of the given size, handle installed.
  disk_double* disk_of(UINT64 bytes, UINT32 block_size = 512) {
    disk_double* d = new_disk("disk.img", bytes / block_size, block_size);
    handle = add_disk(d, virtual_path());
    return d;
  }
  std::string sgdisk(const std::string& args, disk_double* d) {
    return test_support::sgdisk(args, d->path);
  }

  // A disk partitioned by sgdisk: boot, android_system, data (in that order).
  disk_double* sgdisk_disk() {
    disk_double* d = disk_of(64 * MIB);
    // The first start is pinned and the zeros let sgdisk place the others. With 2048 sectors to a
    // MiB this gives boot 2048 to 10239, android_system 10240 to 26623 and data from 26624,
    // numbers the tests below rely on.
    std::string out = sgdisk(
        "-o -n 1:2048:+4M -c 1:boot -t 1:8300 -u 1:01020304-0506-0708-090A-0B0C0D0E0F10 "
        "-n 2:0:+8M -c 2:android_system -n 3:0:+1M -c 3:data",
        d);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. The output
    // is attached so a failed sgdisk run explains itself here.
    EXPECT_NE(out.find("operation has completed successfully"), std::string::npos) << out;
    return d;
  }

  // Copies the entries out so that tests have nothing to release. An empty table must also report
  // success, which the damage tests depend on.
  std::vector<gpt_entry> listed(UINT32 unit = LU_USER) {
    gpt_part_ref* parts = nullptr;
    UINTN count = 0;
    EXPECT_EQ(gpt_enumerate_partitions(&parts, &count, unit), EFI_SUCCESS);
    std::vector<gpt_entry> out;
    for (UINTN i = 0; i < count; i++) out.push_back(parts[i].part);
    if (parts) FreePool(parts);
    return out;
  }

  EFI_HANDLE handle = nullptr;
};

TEST_F(gpt, reads_a_table_made_by_sgdisk) {
  sgdisk_disk();
  gpt_part_ref ref{};
  ASSERT_EQ(gpt_lookup_partition(W("boot"), &ref, LU_USER), EFI_SUCCESS);
  EXPECT_EQ(ref.part.starting_lba, 2048u);
  EXPECT_EQ(ref.part.ending_lba, 2048u + 8192 - 1);
  EXPECT_EQ(ref.handle, handle);
  EXPECT_NE(ref.dio, nullptr);
  EFI_GUID type{}, uuid{};
  ASSERT_EQ(gpt_partition_type(W("boot"), &type, LU_USER), EFI_SUCCESS);
  ASSERT_EQ(gpt_partition_uuid(W("boot"), &uuid, LU_USER), EFI_SUCCESS);
  EFI_GUID linux_fs = desc(1, u"x", 0).type_guid;
  // sgdisk was given this GUID as text. The raw comparison below also covers byte order, since the
  // first three fields are stored little-endian.
  EFI_GUID expected_uuid{
      0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
  EXPECT_EQ(memcmp(&type, &linux_fs, 16), 0);
  EXPECT_EQ(memcmp(&uuid, &expected_uuid, 16), 0);

  // The "android_" prefix is matched and removed.
  ASSERT_EQ(gpt_lookup_partition(W("system"), &ref, LU_USER), EFI_SUCCESS);
  EXPECT_EQ(name_of(ref.part), u"system");
  // "userdata" falls back to "data".
  ASSERT_EQ(gpt_lookup_partition(W("userdata"), &ref, LU_USER), EFI_SUCCESS);
  EXPECT_EQ(name_of(ref.part), u"data");
  EXPECT_EQ(gpt_lookup_partition(W("vendor"), &ref, LU_USER), EFI_NOT_FOUND);
  EXPECT_EQ(gpt_partition_type(W("vendor"), &type, LU_USER), EFI_NOT_FOUND);
  EXPECT_NE(saved_log().find("Failed to find 'vendor' partition"), std::string::npos);
  EXPECT_EQ(gpt_lookup_partition(nullptr, &ref, LU_USER), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gpt_lookup_partition(W("boot"), nullptr, LU_USER), EFI_INVALID_PARAMETER);

  std::vector<gpt_entry> all = listed();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(name_of(all[0]), u"boot");
  EXPECT_EQ(name_of(all[1]), u"system");
  EXPECT_EQ(name_of(all[2]), u"data");

  gpt_part_ref whole{};
  ASSERT_EQ(gpt_whole_disk(&whole, LU_USER), EFI_SUCCESS);
  EXPECT_EQ(whole.part.starting_lba, 0u);
  EXPECT_EQ(whole.part.ending_lba, 64 * MIB / 512 - 1);
  UINTN block_size = 0;
  ASSERT_EQ(storage_logical_block_size(&block_size), EFI_SUCCESS);
  EXPECT_EQ(block_size, 512u);
  ASSERT_EQ(storage_erase_block_size(&block_size), EFI_SUCCESS);
  EXPECT_EQ(block_size, 512u);

  // The layer's handles are whole media: no partition handle exists.
  EFI_HANDLE part_handle = nullptr;
  EXPECT_EQ(gpt_partition_block_handle(W("boot"), LU_USER, &part_handle), EFI_NOT_FOUND);
}

// gpt_partition_block_handle pairs a table entry with a handle whose device path has a matching
// hard drive node. The node below repeats the entry of system: number 2, start 10240, 16384
// sectors. boot is in the table but gets no such handle.
TEST_F(gpt, partition_handle_found_by_hard_drive_node) {
  disk_double* d = sgdisk_disk();
  std::vector<UINT8> part_path = path_builder()
                                     .pci(0, 3)
                                     .controller(0)
                                     .msg(DP_SUBTYPE_VIRTUAL_MEDIA)
                                     .harddrive(2, 2048 + 8192, 16384)
                                     .end();
  EFI_HANDLE part = add_disk(d, part_path);
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(gpt_partition_block_handle(W("system"), LU_USER, &found), EFI_SUCCESS);
  EXPECT_EQ(found, part);
  EXPECT_EQ(gpt_partition_block_handle(W("boot"), LU_USER, &found), EFI_NOT_FOUND);
  EXPECT_EQ(gpt_partition_block_handle(W("nothing"), LU_USER, &found), EFI_NOT_FOUND);
  EXPECT_NE(saved_log().find("Partition 'nothing' not found"), std::string::npos);
}

// Because the -1 partition sits in the middle, misc lands in the right place only if the rest was
// computed from the lengths on both sides of it.
TEST_F(gpt, builds_from_a_list_and_sgdisk_accepts_it) {
  disk_double* d = disk_of(1024 * MIB);
  // Written before the build so that its survival can be checked: the build has to change the
  // remaining bytes of block 0 and keep these 440.
  d->write(0, std::vector<UINT8>(440, 0x5A));  // boot code that must stay
  gpt_part_desc list[] = {desc(64, u"boot", 1), desc(-1, u"android_userdata", 2),
                          desc(16, u"misc", 3)};
  ASSERT_EQ(gpt_build_table(nullptr, 0, 0, 3, list, LU_USER), EFI_SUCCESS);
  EXPECT_GE(d->flushes, 1);

  std::string verify = sgdisk("-v", d);
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  std::string print = sgdisk("-p", d);
  EXPECT_NE(print.find("First usable sector is 2048, last usable sector is 2095103"),
            std::string::npos)
      << print;
  // 2048 + 64 MiB, then 942 MiB (1022 whole MiB - 80), then 16 MiB up to the MiB-aligned end.
  EXPECT_NE(print.find("   1            2048          133119"), std::string::npos) << print;
  EXPECT_NE(print.find("   2          133120         2062335"), std::string::npos) << print;
  EXPECT_NE(print.find("   3         2062336         2095103"), std::string::npos) << print;
  EXPECT_NE(print.find("android_userdata"), std::string::npos) << print;

  std::vector<UINT8> lba0 = d->read(0, 512);
  EXPECT_EQ(std::vector<UINT8>(lba0.begin(), lba0.begin() + 440), std::vector<UINT8>(440, 0x5A));
  // The 72 bytes after the boot code. Index 6 is byte 446, the first MBR partition entry: type
  // 0xEE at its byte 4, first block 1 at byte 8 and the block count, 2097152 - 1, at byte 12. The
  // other bytes before the closing 55 AA have to be zero.
  std::vector<UINT8> mbr(72, 0);
  mbr[6 + 4] = 0xEE;
  mbr[6 + 8] = 1;
  UINT32 size = 1024 * MIB / 512 - 1;
  memcpy(&mbr[6 + 12], &size, 4);
  mbr[70] = 0x55;
  mbr[71] = 0xAA;
  EXPECT_EQ(std::vector<UINT8>(lba0.begin() + 440, lba0.end()), mbr);

  // The commit forgot the cache; the next lookup reads the new table back.
  gpt_part_ref ref{};
  ASSERT_EQ(gpt_lookup_partition(W("userdata"), &ref, LU_USER), EFI_SUCCESS);
  EXPECT_EQ(name_of(ref.part), u"userdata");
  EXPECT_EQ(ref.part.starting_lba, 133120u);
  EXPECT_EQ(ref.part.unique_guid.Data1, 0x22222222u);
}

// Start block 4096 replaces the default of 2048. The partitions are packed without gaps, a from
// 4096 to 12287 and b from 12288 to 28671, and the space behind b stays free.
TEST_F(gpt, list_without_rest_partition_leaves_space_and_start_lba_is_kept) {
  disk_double* d = disk_of(64 * MIB);
  gpt_part_desc list[] = {desc(4, u"a", 1), desc(8, u"b", 2)};
  ASSERT_EQ(gpt_build_table(nullptr, 0, 4096, 2, list, LU_USER), EFI_SUCCESS);
  std::vector<gpt_entry> all = listed();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].starting_lba, 4096u);
  EXPECT_EQ(all[0].ending_lba, 4096u + 8192 - 1);
  EXPECT_EQ(all[1].ending_lba, 4096u + 8192 + 16384 - 1);
  EXPECT_NE(sgdisk("-v", d).find("No problems found"), std::string::npos);
}

struct bad_list_case {
  const char* name;
  std::vector<INT32> lengths;
  const char* message;
};
class gpt_bad_list : public gpt, public testing::WithParamInterface<bad_list_case> {};

TEST_P(gpt_bad_list, is_refused) {
  disk_double* d = disk_of(64 * MIB);
  std::vector<gpt_part_desc> list;
  for (INT32 l : GetParam().lengths) list.push_back(desc(l, u"p", 1));
  EXPECT_EQ(gpt_build_table(nullptr, 0, 0, list.size(), list.data(), LU_USER),
            EFI_INVALID_PARAMETER);
  EXPECT_NE(saved_log().find(GetParam().message), std::string::npos) << saved_log();
  EXPECT_EQ(d->read(512, 8), std::vector<UINT8>(8, 0));  // nothing written
}

// Indexes in the messages count from 0. A 64 MiB disk offers 62 MiB, as the first and the last MiB
// stay outside the partitions. 40 + 30 = 70 is too much, and 62 alone fits but leaves the -1
// partition 0 MiB, which is refused as well.
INSTANTIATE_TEST_SUITE_P(
    gpt, gpt_bad_list,
    testing::Values(
        bad_list_case{"zero_length", {4, 0}, "Wrong length for partition 1"},
        bad_list_case{"below_minus_one", {-2}, "Wrong length for partition 0"},
        bad_list_case{"two_rest", {-1, 4, -1}, "More than 1 partition has -1 length 2"},
        bad_list_case{"too_big",
                      {40, 30},
                      "partitions are bigger than the disk, partitions 70 MiB disk 62 MiB"},
        bad_list_case{"rest_gets_nothing", {62, -1}, "partitions are bigger than the disk"}),
    [](const testing::TestParamInfo<bad_list_case>& info) { return std::string(info.param.name); });

TEST_F(gpt, more_than_128_partitions_are_refused) {
  disk_of(512 * MIB);
  // 129 MiB fit easily on the 512 MiB disk, so it is the count that gets refused and not the size.
  std::vector<gpt_part_desc> list(129, desc(1, u"p", 1));
  EXPECT_EQ(gpt_build_table(nullptr, 0, 0, list.size(), list.data(), LU_USER),
            EFI_INVALID_PARAMETER);
  EXPECT_NE(saved_log().find("Maximum number of partition supported is 128"), std::string::npos);
}

TEST_F(gpt, raw_image_and_argument_checks) {
  disk_double* d = sgdisk_disk();
  // The raw image: LBA 1 and the entry array of the sgdisk disk.
  std::vector<UINT8> raw = d->read(512, 512 + 16384);
  disk_double* target = new_disk("target.img", 64 * MIB / 512);
  gpt_part_desc one = desc(1, u"x", 1);
  // An image and a list exclude each other, and having neither is an error too. An image one byte
  // short of header block plus entry array is refused as well.
  EXPECT_EQ(gpt_build_table(raw.data(), raw.size(), 0, 1, &one, LU_USER), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gpt_build_table(nullptr, 0, 0, 0, nullptr, LU_USER), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gpt_build_table(raw.data(), raw.size() - 1, 0, 0, nullptr, LU_USER),
            EFI_INVALID_PARAMETER);
  std::vector<UINT8> bad = raw;
  bad[0] = 'X';
  EXPECT_EQ(gpt_build_table(bad.data(), bad.size(), 0, 0, nullptr, LU_USER), EFI_INVALID_PARAMETER);

  // Write it onto an empty disk of the same size.
  uninstall_everything();
  add_disk(target, virtual_path());
  // The image holds just the primary copy. sgdisk finds no problems afterwards, so the build must
  // also have written the alternate copy at the end of the disk. The block numbers in the header
  // stay right because both disks have 131072 blocks.
  ASSERT_EQ(gpt_build_table(raw.data(), raw.size(), 0, 0, nullptr, LU_USER), EFI_SUCCESS);
  std::string verify = sgdisk("-v", target);
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  std::vector<gpt_entry> all = listed();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(name_of(all[1]), u"system");
}

// Corrupts bytes of the disk file.
void damage(disk_double* d, UINT64 offset) {
  std::vector<UINT8> b = d->read(offset, 1);
  // Inverting all bits is certain to change the byte, and a second call restores it.
  b[0] ^= 0xFF;
  d->write(offset, b);
}

struct damage_case {
  const char* name;
  std::vector<UINT64> offsets;  // negative-from-end offsets use the high bit
  size_t partitions;
};
// Real offsets on these disks are far below the top bit. On the 64 MiB disk FROM_END | 488 becomes
// 67108864 - 488 = 67108376, which is byte 24 of the last sector, where the alternate header lies.
constexpr UINT64 FROM_END = 1ull << 63;
class gpt_damage : public gpt, public testing::WithParamInterface<damage_case> {};

TEST_P(gpt_damage, primary_is_served_from_alternate_and_both_give_an_empty_table) {
  disk_double* d = sgdisk_disk();
  // The damage is done before the first gpt call, so no cached table can hide it. The & binds
  // tighter than the ?:, so the flag is tested first.
  for (UINT64 o : GetParam().offsets) damage(d, o & FROM_END ? d->size() - (o & ~FROM_END) : o);
  EXPECT_EQ(listed().size(), GetParam().partitions);
  gpt_part_ref ref{};
  EXPECT_EQ(gpt_lookup_partition(W("boot"), &ref, LU_USER),
            GetParam().partitions ? EFI_SUCCESS : EFI_NOT_FOUND);
  // Reading never repairs the disk.
  for (UINT64 o : GetParam().offsets) {
    UINT64 at = o & FROM_END ? d->size() - (o & ~FROM_END) : o;
    damage(d, at);
    damage(d, at);
  }
  // A new table can always be written.
  gpt_part_desc list[] = {desc(4, u"fresh", 1)};
  // With both copies broken there is no old table to start from, so a list build must not depend
  // on one.
  ASSERT_EQ(gpt_build_table(nullptr, 0, 0, 1, list, LU_USER), EFI_SUCCESS);
  EXPECT_NE(sgdisk("-v", d).find("No problems found"), std::string::npos);
  ASSERT_EQ(gpt_lookup_partition(W("fresh"), &ref, LU_USER), EFI_SUCCESS);
}

// Byte 24 of a header is covered by the header checksum. Byte 60 of the entry array lies in the
// name of the first entry and is covered by the entries checksum. The alternate array fills the 32
// sectors before the last one, so it begins 512 + 16384 bytes from the end.
INSTANTIATE_TEST_SUITE_P(
    gpt, gpt_damage,
    testing::Values(damage_case{"primary_header", {512 + 24}, 3},
                    damage_case{"primary_entries", {1024 + 60}, 3},
                    damage_case{"alternate_header_only", {FROM_END | (512 - 24)}, 3},
                    damage_case{"both_headers", {512 + 24, FROM_END | (512 - 24)}, 0},
                    damage_case{"both_entry_arrays", {1024 + 60, FROM_END | (512 + 16384 - 60)}, 0},
                    damage_case{"no_signature", {512}, 3 /* alternate still good */},
                    damage_case{"no_signature_anywhere", {512, FROM_END | 512}, 0}),
    [](const testing::TestParamInfo<damage_case>& info) { return std::string(info.param.name); });

// Rewrites the primary header with a new field value and a correct CRC.
void patch_header(disk_double* d, size_t field, UINT32 value) {
  std::vector<UINT8> h = d->read(512, 92);
  memcpy(&h[field], &value, 4);
  // The checksum is computed with its own field set to zero. With a wrong one the header would be
  // rejected for that reason, and the patched field would not be judged.
  memset(&h[16], 0, 4);
  UINT32 crc = 0;
  BS->CalculateCrc32(h.data(), 92, &crc);
  memcpy(&h[16], &crc, 4);
  d->write(512, h);
}

TEST_F(gpt, header_with_129_entries_gives_an_empty_table) {
  disk_double* d = sgdisk_disk();
  // Offset 80 is the number of entries. A count above 128 is not treated like damage: the table is
  // emptied although the alternate copy is still good, and loading succeeds.
  patch_header(d, 80, 129);
  EXPECT_EQ(gpt_load_disk(LU_USER), EFI_SUCCESS);
  EXPECT_TRUE(listed().empty());
  EXPECT_NE(saved_log().find("Maximum number of partition supported is 128"), std::string::npos);
  void* buffer = nullptr;
  UINTN size = 0;
  ASSERT_EQ(gpt_copy_header(&buffer, &size, LU_USER), EFI_SUCCESS);
  EXPECT_EQ(size, 92u);
  EXPECT_EQ(std::vector<UINT8>((UINT8*)buffer, (UINT8*)buffer + 92), std::vector<UINT8>(92, 0));
  FreePool(buffer);
}

TEST_F(gpt, entry_size_other_than_128_is_served_from_the_alternate) {
  disk_double* d = sgdisk_disk();
  // Offset 84 is the entry size. Unlike the entry count, a wrong size makes the loader turn to the
  // alternate copy, where sgdisk's 128 still stands.
  patch_header(d, 84, 256);
  EXPECT_EQ(listed().size(), 3u);
}

TEST_F(gpt, copies_for_dumps) {
  disk_double* d = sgdisk_disk();
  void* buffer = nullptr;
  UINTN size = 0;
  ASSERT_EQ(gpt_copy_header(&buffer, &size, LU_USER), EFI_SUCCESS);
  // The copy has the 92 bytes of the header and not the full sector. Comparing vectors checks the
  // length along with the content.
  EXPECT_EQ(std::vector<UINT8>((UINT8*)buffer, (UINT8*)buffer + size), d->read(512, 92));
  FreePool(buffer);
  ASSERT_EQ(gpt_copy_entries(&buffer, &size, LU_USER), EFI_SUCCESS);
  EXPECT_EQ(size, 16384u);
  EXPECT_EQ(std::vector<UINT8>((UINT8*)buffer, (UINT8*)buffer + size), d->read(1024, 16384));
  FreePool(buffer);
}

// Writes entries with the given names directly and a valid header around them.
void write_names(disk_double* d, const std::vector<std::u16string>& names) {
  std::vector<UINT8> entries(16384, 0);
  for (size_t i = 0; i < names.size(); i++) {
    gpt_entry e{};
    e.type_guid.Data1 = 1;
    // Entry i occupies the single block 100 + i, which lets gpt_labels tell from the starting
    // block which entry was matched.
    e.starting_lba = 100 + i;
    e.ending_lba = 100 + i;
    for (size_t c = 0; c < names[i].size() && c < 36; c++) e.name[c] = names[i][c];
    memcpy(&entries[i * 128], &e, 128);
  }
  gpt_header h{};
  memcpy(h.signature, "EFI PART", 8);
  h.revision = 0x10000;
  h.header_size = 92;
  h.my_lba = 1;
  // The header names an alternate copy, but this helper writes none, so the primary has to be good
  // enough on its own.
  h.alternate_lba = d->media.LastBlock;
  h.first_usable_lba = 34;
  h.last_usable_lba = d->media.LastBlock - 33;
  h.entries_lba = 2;
  h.number_of_entries = 128;
  h.size_of_entry = 128;
  // The entries checksum is part of the header, so it must be stored before the header checksum is
  // computed. header_crc32 is still zero at that point, as the calculation requires.
  BS->CalculateCrc32(entries.data(), entries.size(), &h.entries_crc32);
  BS->CalculateCrc32(&h, 92, &h.header_crc32);
  std::vector<UINT8> hb(92);
  memcpy(hb.data(), &h, 92);
  d->write(512, hb);
  d->write(1024, entries);
}

struct label_case {
  const char* name;
  std::vector<std::u16string> names;
  std::u16string label;
  int index;  // entry found (its starting LBA - 100); -1: not found
  std::u16string returned;
};
class gpt_labels : public gpt, public testing::WithParamInterface<label_case> {};

TEST_P(gpt_labels, match_plain_then_prefixed_first_entry_wins) {
  const label_case& c = GetParam();
  disk_double* d = disk_of(8 * MIB);
  write_names(d, c.names);
  gpt_part_ref ref{};
  EFI_STATUS status = gpt_lookup_partition(c16(c.label.c_str()), &ref, LU_USER);
  if (c.index < 0) {
    EXPECT_EQ(status, EFI_NOT_FOUND);
    return;
  }
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(ref.part.starting_lba, 100u + c.index);
  EXPECT_EQ(name_of(ref.part), c.returned);
}

// Together with the 8 characters of android_ this fills the 36-character name field exactly.
const std::u16string LONG28 = u"abcdefghijklmnopqrstuvwxyz01";          // 28 characters
const std::u16string FULL36 = u"abcdefghijklmnopqrstuvwxyz0123456789";  // 36 characters

// For an ordinary label the plain and the prefixed name rank equally and the lower entry wins. The
// fallback from userdata to data comes after a full search: with data at 0 and userdata at 1,
// entry 1 is returned. A 28-character label passes over the prefixed entry 0 and is found plain at
// 1. A label of 37 characters must not match a full field of 36, nor may 35 characters match the
// start of it.
INSTANTIATE_TEST_SUITE_P(
    gpt, gpt_labels,
    testing::Values(
        label_case{"prefixed_boot", {u"misc", u"android_boot"}, u"boot", 1, u"boot"},
        label_case{
            "plain_wins_when_first", {u"vbmeta", u"android_vbmeta"}, u"vbmeta", 0, u"vbmeta"},
        label_case{
            "prefixed_wins_when_first", {u"android_vbmeta", u"vbmeta"}, u"vbmeta", 0, u"vbmeta"},
        label_case{"userdata_to_android_data", {u"boot", u"android_data"}, u"userdata", 1, u"data"},
        label_case{"userdata_itself_first", {u"data", u"userdata"}, u"userdata", 1, u"userdata"},
        label_case{"case_sensitive", {u"Boot"}, u"boot", -1, u""},
        label_case{"no_partial_match", {u"bootloader"}, u"boot", -1, u""},
        label_case{"long_label_exact", {u"android_" + LONG28, LONG28}, LONG28, 1, LONG28},
        label_case{
            "long_label_no_prefix", {u"android_" + LONG28.substr(0, 27) + u"X"}, LONG28, -1, u""},
        label_case{"full_field_name", {FULL36}, FULL36, 0, FULL36},
        label_case{"longer_than_field", {FULL36}, FULL36 + u"X", -1, u""},
        label_case{"prefix_of_full_name", {FULL36}, FULL36.substr(0, 35), -1, u""}),
    [](const testing::TestParamInfo<label_case>& info) { return std::string(info.param.name); });

TEST_F(gpt, unused_and_unnamed_entries_are_not_listed) {
  disk_double* d = disk_of(8 * MIB);
  // The middle entry has a type and a range but an empty name, so it is in use and still left out
  // of the list.
  write_names(d, {u"a", u"", u"c"});
  std::vector<UINT8> zero_type(16, 0);
  d->write(1024 + 2 * 128, zero_type);  // "c" becomes unused; fix the CRCs
  std::vector<UINT8> entries = d->read(1024, 16384);
  std::vector<UINT8> h = d->read(512, 92);
  UINT32 crc = 0;
  // The checksum of the changed entries goes to offset 88 first, then the header checksum is
  // redone over it. That a is still listed shows the table was accepted, so c is missing because
  // of its type.
  BS->CalculateCrc32(entries.data(), entries.size(), &crc);
  memcpy(&h[88], &crc, 4);
  memset(&h[16], 0, 4);
  BS->CalculateCrc32(h.data(), 92, &crc);
  memcpy(&h[16], &crc, 4);
  d->write(512, h);
  std::vector<gpt_entry> all = listed();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(name_of(all[0]), u"a");
  gpt_part_ref ref{};
  EXPECT_EQ(gpt_lookup_partition(W("c"), &ref, LU_USER), EFI_NOT_FOUND);
}

TEST_F(gpt, writing_a_partition_leaves_its_neighbours_alone) {
  disk_double* d = sgdisk_disk();
  gpt_part_ref sys{};
  ASSERT_EQ(gpt_lookup_partition(W("system"), &sys, LU_USER), EFI_SUCCESS);
  UINT64 start = sys.part.starting_lba * 512, end = (sys.part.ending_lba + 1) * 512;
  // The last sector of boot and the first of data act as guards: a fill that is off by one block
  // on either side would overwrite them.
  d->write(start - 512, std::vector<UINT8>(512, 0x11));
  d->write(end, std::vector<UINT8>(512, 0x22));
  std::vector<UINT8> chunk(4 * 512, 0x77);
  // Both block numbers are inclusive. The pattern is 4 blocks long and the range 16384 blocks, so
  // it is laid down 4096 times.
  ASSERT_EQ(storage_fill_pattern(&sys, sys.part.starting_lba, sys.part.ending_lba, chunk.data(), 4),
            EFI_SUCCESS);
  EXPECT_EQ(d->read(start - 512, 512), std::vector<UINT8>(512, 0x11));
  EXPECT_EQ(d->read(end, 512), std::vector<UINT8>(512, 0x22));
  EXPECT_EQ(d->read(start, 512), std::vector<UINT8>(512, 0x77));
  EXPECT_EQ(d->read(end - 512, 512), std::vector<UINT8>(512, 0x77));
  ASSERT_EQ(storage_fill_zeros(&sys, sys.part.starting_lba, sys.part.ending_lba), EFI_SUCCESS);
  EXPECT_EQ(d->read(start - 512, 512), std::vector<UINT8>(512, 0x11));
  EXPECT_EQ(d->read(end, 512), std::vector<UINT8>(512, 0x22));
  EXPECT_NE(sgdisk("-v", d).find("No problems found"), std::string::npos);
}

TEST_F(gpt, exchange_ranges_swaps_and_commits) {
  disk_double* d = sgdisk_disk();
  gpt_part_ref boot{}, sys{};
  ASSERT_EQ(gpt_lookup_partition(W("boot"), &boot, LU_USER), EFI_SUCCESS);
  ASSERT_EQ(gpt_lookup_partition(W("system"), &sys, LU_USER), EFI_SUCCESS);
  // The labels keep their entries and trade their block ranges: boot becomes 10240 to 26623 and
  // system 2048 to 10239. The references filled above are copies and still hold the old ranges for
  // comparison.
  ASSERT_EQ(gpt_exchange_ranges(W("boot"), W("system"), LU_USER), EFI_SUCCESS);
  gpt_part_ref a{}, b{};
  ASSERT_EQ(gpt_lookup_partition(W("boot"), &a, LU_USER), EFI_SUCCESS);
  ASSERT_EQ(gpt_lookup_partition(W("system"), &b, LU_USER), EFI_SUCCESS);
  EXPECT_EQ(a.part.starting_lba, sys.part.starting_lba);
  EXPECT_EQ(b.part.ending_lba, boot.part.ending_lba);
  std::string print = sgdisk("-p", d);
  // sgdisk reads the file, so the new range under number 1 proves that the exchange was written
  // out without a separate commit.
  EXPECT_NE(print.find("   1           10240           26623"), std::string::npos) << print;
  EXPECT_EQ(gpt_exchange_ranges(W("boot"), W("none"), LU_USER), EFI_NOT_FOUND);
}

TEST_F(gpt, cache_is_kept_until_refresh_or_forget) {
  disk_double* d = sgdisk_disk();
  ASSERT_EQ(gpt_load_disk(LU_USER), EFI_SUCCESS);
  // A second load that leaves this count of disk reads unchanged was answered from the cache.
  int reads = d->disk_reads;
  ASSERT_EQ(gpt_load_disk(LU_USER), EFI_SUCCESS);
  EXPECT_EQ(d->disk_reads, reads);
  ASSERT_EQ(gpt_flush_disk(), EFI_SUCCESS);
  EXPECT_EQ(d->flushes, 1);
  // A refresh flushes and then drops the cache, so the load after it has to read the disk again.
  ASSERT_EQ(gpt_refresh_disk(), EFI_SUCCESS);
  EXPECT_EQ(d->flushes, 2);
  ASSERT_EQ(gpt_load_disk(LU_USER), EFI_SUCCESS);
  EXPECT_GT(d->disk_reads, reads);
  gpt_forget_disk();
  EXPECT_EQ(gpt_flush_disk(), EFI_SUCCESS);  // nothing cached
  EXPECT_EQ(d->flushes, 2);
  EXPECT_EQ(gpt_refresh_disk(), EFI_SUCCESS);
}

TEST_F(gpt, factory_unit_of_virtual_media_has_no_disk) {
  sgdisk_disk();
  gpt_part_ref ref{};
  // boot exists on the disk, but the virtual medium answers for the user unit alone, so the lookup
  // already fails at finding a disk.
  EXPECT_EQ(gpt_lookup_partition(W("boot"), &ref, LU_FACTORY), EFI_NOT_FOUND);
  EXPECT_NE(saved_log().find("No disk found for logical unit 1"), std::string::npos) << saved_log();
}

TEST_F(gpt, ufs_logical_units_select_their_disks) {
  disk_double* user = new_disk("user.img", 64 * MIB / 4096, 4096);
  disk_double* factory = new_disk("factory.img", 64 * MIB / 4096, 4096);
  scsi_double scsi;
  // The factory disk is installed first, so taking whichever disk comes first would fail for the
  // user unit. The ufs node, 3 or 0, is what tells the two apart.
  EFI_HANDLE f = add_disk(factory, path_builder().pci(0, 2).ufs(3).end());
  install(&f, EFI_GUID(EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID), &scsi);
  EFI_HANDLE u = add_disk(user, path_builder().pci(0, 2).ufs(0).end());
  install(&u, EFI_GUID(EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID), &scsi);
  gpt_part_desc list[] = {desc(4, u"config", 1)};
  ASSERT_EQ(gpt_build_table(nullptr, 0, 0, 1, list, LU_FACTORY), EFI_SUCCESS);
  gpt_part_desc ulist[] = {desc(8, u"boot", 2)};
  ASSERT_EQ(gpt_build_table(nullptr, 0, 0, 1, ulist, LU_USER), EFI_SUCCESS);
  gpt_part_ref ref{};
  ASSERT_EQ(gpt_lookup_partition(W("config"), &ref, LU_FACTORY), EFI_SUCCESS);
  EXPECT_EQ(ref.handle, f);
  EXPECT_EQ(ref.part.starting_lba, 256u);  // 1 MiB of 4 KiB blocks
  EXPECT_EQ(gpt_lookup_partition(W("config"), &ref, LU_USER), EFI_NOT_FOUND);
  ASSERT_EQ(gpt_lookup_partition(W("boot"), &ref, LU_USER), EFI_SUCCESS);
  EXPECT_EQ(ref.handle, u);
  std::string verify = run("sgdisk -v '" + factory->path + "'");
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;

  // A raw image on UFS is a 4 KiB header block and the entry array.
  std::vector<UINT8> raw(4096 + 16384, 0);
  std::vector<UINT8> header = user->read(4096, 92);
  std::copy(header.begin(), header.end(), raw.begin());
  std::vector<UINT8> entries = user->read(2 * 4096, 16384);
  std::copy(entries.begin(), entries.end(), raw.begin() + 4096);
  // 16896 bytes would be right for 512-byte blocks. Here the header block alone takes 4096, so the
  // image is too short.
  EXPECT_EQ(gpt_build_table(raw.data(), 512 + 16384, 0, 0, nullptr, LU_FACTORY),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(gpt_build_table(raw.data(), raw.size(), 0, 0, nullptr, LU_FACTORY), EFI_SUCCESS);
  ASSERT_EQ(gpt_lookup_partition(W("boot"), &ref, LU_FACTORY), EFI_SUCCESS);
  EXPECT_EQ(ref.handle, f);
}

}  // namespace
}  // namespace storage_test
