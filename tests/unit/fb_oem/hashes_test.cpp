// Partition hashes: the hash of a byte range against BoringSSL, the file-system detection
// over small crafted images (ext4 superblock magic and state, SquashFS magic, Ias headers
// with the size rule) and the bounds of every read.
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "oem_env.h"

namespace oem_test {

// The expected digests come from BoringSSL, independent of the code under test. SHA1 writes 20
// bytes without knowing the buffer's size, so the vector is sized first. This helper, md5_of and
// hex stand outside the unnamed namespace and have external linkage: a second definition with the
// same signature in oem_test would clash at link time.
std::vector<UINT8> sha1_of(const std::vector<UINT8>& data) {
  std::vector<UINT8> d(20);
  SHA1(data.data(), data.size(), d.data());
  return d;
}
// As sha1_of, with the 16 bytes of an MD5 digest.
std::vector<UINT8> md5_of(const std::vector<UINT8>& data) {
  std::vector<UINT8> d(16);
  MD5(data.data(), data.size(), d.data());
  return d;
}
// Digests are compared as text so that a failed test prints them readably.
std::string hex(const std::vector<UINT8>& bytes) {
  std::string s;
  for (UINT8 b : bytes) {
    // Two hex digits and the terminator.
    char t[3];
    snprintf(t, sizeof t, "%02x", b);
    s += t;
  }
  return s;
}

namespace {

// Test data in which the position matters: i * 7 alone repeats every 256 bytes, and i >> 9 adds
// one for each 512-byte block, so neighbouring blocks differ. Swapping or repeating one of them
// changes the digest. The whole pattern repeats after 128 KiB.
std::vector<UINT8> numbered(size_t size, UINT8 seed) {
  std::vector<UINT8> v(size);
  for (size_t i = 0; i < size; i++) v[i] = UINT8(i * 7 + seed + (i >> 9));
  return v;
}
// On-disk fields are little-endian whatever the host: 0xEF53 becomes the bytes 53 EF.
std::vector<UINT8> le16(UINT16 v) { return {UINT8(v), UINT8(v >> 8)}; }
std::vector<UINT8> le32(UINT32 v) {
  return {UINT8(v), UINT8(v >> 8), UINT8(v >> 16), UINT8(v >> 24)};
}

// Shared by the range, algorithm and detection tests; it turns a label into the partition
// reference that the hashing functions take.
class hashes : public oem_env {
 protected:
  gpt_part_ref ref(const char16_t* label) {
    gpt_part_ref r{};
    // EXPECT, since ASSERT can only be used in a function returning void. The cast is needed
    // because CHAR16 and char16_t are distinct types of the same width.
    EXPECT_EQ(gpt_lookup_partition(reinterpret_cast<const CHAR16*>(label), &r, LU_USER),
              EFI_SUCCESS);
    return r;
  }
};

// ---- a byte range ----

struct range_case {
  const char* name;
  const char16_t* label;
  // Null selects the default algorithm.
  const char* algorithm;
  // In bytes from the start of the partition; it need not be a multiple of the block size.
  UINT64 length;
};

class ranges : public hashes, public testing::WithParamInterface<range_case> {};

// Fills a partition, hashes its first c.length bytes and compares the result with BoringSSL's
// digest of the same bytes read back from the disk.
TEST_P(ranges, digest_of_the_partition_bytes) {
  const range_case& c = GetParam();
  std::string label;
  // Narrowing is lossless because the labels are plain ASCII; the disk helpers take a std::string,
  // the partition lookup UTF-16.
  for (const char16_t* p = c.label; *p; p++) label += char(*p);
  // The whole partition is filled, not just the range, so a hash that ran too far would take in
  // pattern bytes and differ.
  put(label, 0, numbered(size_of(label), 5));
  // The choice is state kept between calls and hash_partition_range takes no algorithm, so this
  // has to come first.
  ASSERT_EQ(set_hash_algorithm(c.algorithm), EFI_SUCCESS);
  gpt_part_ref part = ref(c.label);
  UINT8 digest[DIGEST_MAX_SIZE] = {};
  ASSERT_EQ(hash_partition_range(&part, c.length, digest), EFI_SUCCESS);
  std::vector<UINT8> bytes = bytes_of(label, c.length);
  // The null test comes first: building a std::string from a null pointer is undefined.
  bool md5 = c.algorithm && std::string(c.algorithm) == "md5";
  std::vector<UINT8> want = md5 ? md5_of(bytes) : sha1_of(bytes);
  // The buffer has room for the longest digest; only the 16 or 20 bytes that the algorithm
  // produces are compared.
  EXPECT_EQ(hex(std::vector<UINT8>(digest, digest + want.size())), hex(want));
}

// With 512-byte blocks "system" has 65536 bytes and "fw" 34816 * 512 = 17825792, exactly 17 pieces
// of 1 MiB. The several_pieces case ends with a piece of 5 bytes; exactly_the_partition ends on
// both a piece boundary and the partition's last byte.
INSTANTIATE_TEST_SUITE_P(
    fb_oem, ranges,
    testing::Values(range_case{"one_byte", u"system", "sha1", 1},
                    range_case{"vbmeta_head", u"vbmeta", "sha1", 4096},
                    range_case{"whole_partition", u"system", "sha1", 128 * BS},
                    range_case{"whole_partition_md5", u"system", "md5", 128 * BS},
                    range_case{"default_is_sha1", u"boot", nullptr, 64 * BS},
                    // More than one 1 MiB piece, ending inside the last.
                    range_case{"several_pieces", u"fw", "sha1", 3 * 1048576 + 5},
                    range_case{"several_pieces_md5", u"fw", "md5", 2 * 1048576},
                    range_case{"exactly_the_partition", u"fw", "sha1", 34816 * BS}),
    [](const testing::TestParamInfo<range_case>& info) { return std::string(info.param.name); });

TEST_F(hashes, range_errors) {
  gpt_part_ref part = ref(u"system");
  UINT8 digest[DIGEST_MAX_SIZE];
  // A length of zero is an error, not the digest of an empty message.
  EXPECT_EQ(hash_partition_range(&part, 0, digest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hash_partition_range(nullptr, 1, digest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hash_partition_range(&part, 1, nullptr), EFI_INVALID_PARAMETER);
  // One byte past the end: refused before that piece is read.
  int reads = disk->disk_reads;
  // 65537 bytes fit into one piece, so the first bounds check already fails and the read counter
  // must not move.
  EXPECT_EQ(hash_partition_range(&part, 128 * BS + 1, digest), EFI_END_OF_MEDIA);
  EXPECT_EQ(disk->disk_reads, reads);
  EXPECT_TRUE(
      logged("attempt to read outside of partition system, (len 65537 offset 0 partition "
             "len 65536)"))
      << log_now();
  gpt_part_ref fw = ref(u"fw");
  // One piece too many: the 17 pieces inside the partition pass, and the eighteenth, starting at
  // offset 17825792, is refused. The offset in the log shows that the bounds are checked piece by
  // piece.
  EXPECT_EQ(hash_partition_range(&fw, 34816 * BS + 1048576, digest), EFI_END_OF_MEDIA);
  EXPECT_TRUE(logged("(len 1048576 offset 17825792 partition len 17825792)")) << log_now();
}

// The steps depend on each other, since every call changes the choice that the next check sees.
TEST_F(hashes, algorithm_choice) {
  EXPECT_EQ(current_hash_algorithm(), DIGEST_SHA1);
  EXPECT_EQ(set_hash_algorithm("md5"), EFI_SUCCESS);
  EXPECT_EQ(current_hash_algorithm(), DIGEST_MD5);
  // A refused name does not keep the earlier choice: md5 was set, and afterwards SHA-1 is current
  // again.
  EXPECT_EQ(set_hash_algorithm("sha256"), EFI_UNSUPPORTED);
  EXPECT_EQ(current_hash_algorithm(), DIGEST_SHA1);
  // Names are matched with their case.
  EXPECT_EQ(set_hash_algorithm("MD5"), EFI_UNSUPPORTED);
  // Set to md5 again so that the reset by null below has something to undo.
  EXPECT_EQ(set_hash_algorithm("md5"), EFI_SUCCESS);
  EXPECT_EQ(set_hash_algorithm(nullptr), EFI_SUCCESS);
  EXPECT_EQ(current_hash_algorithm(), DIGEST_SHA1);
}

// ---- file-system detection ----

// Bytes placed at an offset of the partition.
struct patch {
  // Byte offset from the start of the partition; it may lie at or behind its end.
  UINT64 at;
  std::vector<UINT8> bytes;
};

// Builds the 28-byte header with only the fields that detection needs: the magic at 0, the data
// length at 12 and the data offset at 16. A data length of 0 marks an image of several files,
// whose length table starts at byte 28, right behind the header.
std::vector<UINT8> ias_header(UINT32 data_length, UINT32 data_offset) {
  std::vector<UINT8> h = {'i', 'p', 'k', '.'};
  h.resize(28, 0);
  std::vector<UINT8> l = le32(data_length), o = le32(data_offset);
  std::copy(l.begin(), l.end(), h.begin() + 12);
  std::copy(o.begin(), o.end(), h.begin() + 16);
  return h;
}
// The length table of a multi-file image, 4 bytes per file. Three entries take 12 bytes, so the
// first file can start at 28 + 12 = 40.
std::vector<UINT8> table(std::vector<UINT32> lengths) {
  std::vector<UINT8> t;
  for (UINT32 l : lengths) {
    std::vector<UINT8> b = le32(l);
    t.insert(t.end(), b.begin(), b.end());
  }
  return t;
}
const std::vector<UINT8> MULTIBOOT = le32(0x1BADB002);
// Stored little-endian, this reads "hsqs" on the disk.
const std::vector<UINT8> SQUASHFS = le32(0x73717368);
constexpr UINT64 SYSTEM_SIZE = 128 * BS;

// One disk layout and the expected verdict. On failure only the status and the log are compared,
// so type and size are mere fillers in those rows.
struct fs_case {
  const char* name;
  const char* label;
  // Handed to detect_hash_filesystem; it moves the Ias check to 16 MiB into the partition and
  // drops the Multiboot test.
  bool bootloader;
  // Written in the order given.
  std::vector<patch> patches;
  EFI_STATUS status;
  hash_fs_type type;
  UINT64 size;
  const char* logged;  // expected in the log, or null
};

class detection : public hashes, public testing::WithParamInterface<fs_case> {};

// Lays out the patches, runs the detection and checks the verdict; the log text tells apart
// failures that share a status.
TEST_P(detection, decides_what_is_hashed) {
  const fs_case& c = GetParam();
  std::string label = c.label;
  // What lies behind the partition must never count.
  put("after", 0, std::vector<UINT8>(size_of("after"), 0));
  // This must follow the zeroing above: in ext4_partition_too_short the patch starts at offset
  // 1024 of a 1024-byte partition and so lands behind it.
  for (const patch& p : c.patches) put(label, p.at, p.bytes);
  std::u16string wide(label.begin(), label.end());
  gpt_part_ref part = ref(wide.c_str());
  hash_fs_type type = HASH_FS_EXT4;
  UINT64 size = 0;
  EXPECT_EQ(detect_hash_filesystem(&part, c.bootloader, &type, &size), c.status);
  if (!EFI_ERROR(c.status)) {
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.size);
  }
  if (c.logged) EXPECT_TRUE(logged(c.logged)) << log_now();
}

// The start of a superblock, cut off right after the state field: magic at 56, state at 58. Placed
// at 1024, they lie at bytes 1080 and 1082 of the partition.
std::vector<UINT8> ext4_superblock(UINT16 magic, UINT16 state) {
  std::vector<UINT8> sb(60, 0);
  std::vector<UINT8> m = le16(magic), s = le16(state);
  std::copy(m.begin(), m.end(), sb.begin() + 56);
  std::copy(s.begin(), s.end(), sb.begin() + 58);
  return sb;
}

// The image size rule: ((O + L + 259) rounded down to 256) + 516, in 32 bits.
constexpr UINT64 ias_size(UINT32 o, UINT32 l) {
  // For O = 28 and L = 1: 288 rounds down to 256, and 516 more gives 772. For L = 0xFFFFFF00 the
  // sum wraps to 31, rounds down to 0 and leaves 516. Widening to 64 bits comes last so that the
  // wrap is kept.
  return UINT64(UINT32(UINT32(o + l + 259) & ~255u) + 516);
}

// Ext4 needs bit 0 of the state: 1 and 5 pass, 0 and 2 do not. In a multi-file image each file
// starts where the previous one ends: with data at 40 and lengths 100, 200, 300 the second starts
// at 140, giving 599, rounded to 512, plus 516 = 1028. A first length of 65535 puts the second
// file at 65571, outside the 65536 bytes, so its magic cannot be read and the status is
// EFI_END_OF_MEDIA instead of EFI_COMPROMISED_DATA.
INSTANTIATE_TEST_SUITE_P(
    fb_oem, detection,
    testing::Values(
        fs_case{"ext4_clean",
                "system",
                false,
                {{1024, ext4_superblock(0xEF53, 1)}},
                EFI_SUCCESS,
                HASH_FS_EXT4,
                SYSTEM_SIZE,
                "Checking 0 of Ext4"},
        fs_case{"ext4_state_with_more_bits",
                "system",
                false,
                {{1024, ext4_superblock(0xEF53, 5)}},
                EFI_SUCCESS,
                HASH_FS_EXT4,
                SYSTEM_SIZE,
                nullptr},
        fs_case{"ext4_not_clean",
                "system",
                false,
                {{1024, ext4_superblock(0xEF53, 2)}},
                EFI_COMPROMISED_DATA,
                HASH_FS_EXT4,
                0,
                "Ext4 invalid FS [02]"},
        fs_case{"ext4_wrong_magic",
                "system",
                false,
                {{1024, ext4_superblock(0xEF54, 1)}},
                EFI_COMPROMISED_DATA,
                HASH_FS_EXT4,
                0,
                "Bad ias magic"},
        // A partition of 1024 bytes is too short for the superblock: the magic behind it
        // (in the next partition) does not count.
        fs_case{"ext4_partition_too_short",
                "tiny",
                false,
                {{1024, ext4_superblock(0xEF53, 1)}},
                EFI_COMPROMISED_DATA,
                HASH_FS_EXT4,
                0,
                "Checking 2 of Ias"},
        fs_case{"squashfs",
                "system",
                false,
                {{0, SQUASHFS}},
                EFI_SUCCESS,
                HASH_FS_SQUASHFS,
                SYSTEM_SIZE,
                "Checking 1 of SquashFS"},
        fs_case{"unclean_ext4_then_squashfs",
                "system",
                false,
                {{0, SQUASHFS}, {1024, ext4_superblock(0xEF53, 0)}},
                EFI_SUCCESS,
                HASH_FS_SQUASHFS,
                SYSTEM_SIZE,
                nullptr},
        fs_case{"squashfs_in_small_partition",
                "tiny",
                false,
                {{0, SQUASHFS}},
                EFI_SUCCESS,
                HASH_FS_SQUASHFS,
                1024,
                nullptr},
        fs_case{
            "nothing", "system", false, {}, EFI_COMPROMISED_DATA, HASH_FS_EXT4, 0, "Bad ias magic"},
        fs_case{"ias_single_file",
                "system",
                false,
                {{0, ias_header(1000, 28)}, {28, MULTIBOOT}},
                EFI_SUCCESS,
                HASH_FS_IAS,
                ias_size(28, 1000),
                nullptr},
        fs_case{"ias_single_file_rounding",
                "system",
                false,
                {{0, ias_header(1, 28)}, {28, MULTIBOOT}},
                EFI_SUCCESS,
                HASH_FS_IAS,
                772,
                nullptr},
        fs_case{"ias_single_without_multiboot",
                "system",
                false,
                {{0, ias_header(1000, 28)}},
                EFI_COMPROMISED_DATA,
                HASH_FS_EXT4,
                0,
                "Bad multiboot magic"},
        fs_case{"ias_bigger_than_partition",
                "system",
                false,
                {{0, ias_header(SYSTEM_SIZE, 28)}, {28, MULTIBOOT}},
                EFI_COMPROMISED_DATA,
                HASH_FS_EXT4,
                0,
                "Ias-multiboot image is bigger than the partition"},
        // The sum wraps in 32 bits, so the image is counted as 516 bytes.
        fs_case{"ias_size_is_32_bit",
                "system",
                false,
                {{0, ias_header(0xFFFFFF00, 28)}, {28, MULTIBOOT}},
                EFI_SUCCESS,
                HASH_FS_IAS,
                516,
                nullptr},
        fs_case{"ias_multi_second_file",
                "system",
                false,
                {{0, ias_header(0, 40)}, {28, table({100, 200, 300})}, {140, MULTIBOOT}},
                EFI_SUCCESS,
                HASH_FS_IAS,
                ias_size(140, 200),
                "Found the multiboot in the 2th file"},
        fs_case{"ias_multi_first_file",
                "system",
                false,
                {{0, ias_header(0, 36)}, {28, table({100, 200})}, {36, MULTIBOOT}},
                EFI_SUCCESS,
                HASH_FS_IAS,
                ias_size(36, 100),
                "Checking multiboot with offset=36, len=100"},
        fs_case{"ias_multi_none",
                "system",
                false,
                {{0, ias_header(0, 36)}, {28, table({100, 200})}},
                EFI_COMPROMISED_DATA,
                HASH_FS_EXT4,
                0,
                "Checking multiboot with offset=136, len=200"},
        fs_case{"ias_multi_file_longer_than_partition",
                "system",
                false,
                {{0, ias_header(0, 36)}, {28, table({100, 70000})}},
                EFI_COMPROMISED_DATA,
                HASH_FS_EXT4,
                0,
                "Get error file length"},
        fs_case{"ias_multi_file_outside_partition",
                "system",
                false,
                {{0, ias_header(0, 36)}, {28, table({65535, 100})}},
                EFI_END_OF_MEDIA,
                HASH_FS_EXT4,
                0,
                "Failed to read the multiboot magic: "},
        // A table of fewer than 4 bytes has no entry.
        fs_case{"ias_multi_empty_table",
                "system",
                false,
                {{0, ias_header(0, 31)}},
                EFI_COMPROMISED_DATA,
                HASH_FS_EXT4,
                0,
                "Bad multiboot magic"},
        // A data offset inside the header leaves no room for a table.
        fs_case{"ias_data_offset_inside_header",
                "system",
                false,
                {{0, ias_header(0, 8)}, {8, MULTIBOOT}},
                EFI_COMPROMISED_DATA,
                HASH_FS_EXT4,
                0,
                "Bad multiboot magic"},
        // A table that cannot lie inside the partition is refused before it is read.
        fs_case{"ias_table_beyond_partition",
                "system",
                false,
                {{0, ias_header(0, 0x7FFFFFF0)}},
                EFI_END_OF_MEDIA,
                HASH_FS_EXT4,
                0,
                "Failed to multi files: "},
        // The boot-loader case: the Ias image 16 MiB in, no Multiboot test, 16 MiB counted.
        fs_case{"bootloader_ias",
                "fw",
                true,
                {{0x1000000, ias_header(1000, 28)}},
                EFI_SUCCESS,
                HASH_FS_IAS,
                0x1000000 + ias_size(28, 1000),
                nullptr},
        fs_case{"bootloader_ias_too_big",
                "fw",
                true,
                {{0x1000000, ias_header(0x100000, 28)}},
                EFI_COMPROMISED_DATA,
                HASH_FS_EXT4,
                0,
                "Ias-multiboot image is bigger than the partition"},
        fs_case{"bootloader_ias_not_at_start",
                "fw",
                true,
                {{0, ias_header(1000, 28)}},
                EFI_COMPROMISED_DATA,
                HASH_FS_EXT4,
                0,
                "Bad ias magic"},
        fs_case{"bootloader_ext4",
                "fw",
                true,
                {{1024, ext4_superblock(0xEF53, 1)}},
                EFI_SUCCESS,
                HASH_FS_EXT4,
                34816 * BS,
                nullptr},
        // Without the boot-loader rule the 16 MiB offset is not looked at.
        fs_case{"ias_at_16_mib_without_bootloader_rule",
                "fw",
                false,
                {{0x1000000, ias_header(1000, 28)}},
                EFI_COMPROMISED_DATA,
                HASH_FS_EXT4,
                0,
                "Bad ias magic"}),
    [](const testing::TestParamInfo<fs_case>& info) { return std::string(info.param.name); });

// Both signatures are valid here and do not overlap, so the order of the checks alone decides. In
// unclean_ext4_then_squashfs the same layout with a bad state falls through to SquashFS.
TEST_F(hashes, detection_tries_in_order) {
  put("system", 1024, ext4_superblock(0xEF53, 1));
  put("system", 0, SQUASHFS);
  gpt_part_ref part = ref(u"system");
  hash_fs_type type;
  UINT64 size = 0;
  // ASSERT, because type has no initial value and must not be read after a failure.
  ASSERT_EQ(detect_hash_filesystem(&part, false, &type, &size), EFI_SUCCESS);
  EXPECT_EQ(type, HASH_FS_EXT4);
  std::string log = log_now();
  EXPECT_NE(log.find("Checking 0 of Ext4"), std::string::npos);
  // The search stops at the first match: SquashFS is not even tried.
  EXPECT_EQ(log.find("Checking 1 of SquashFS"), std::string::npos);
}

}  // namespace
}  // namespace oem_test
