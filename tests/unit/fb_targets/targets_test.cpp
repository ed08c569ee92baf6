// The special flash targets over a file-backed disk partitioned by sgdisk: partition
// tables from gpt binary lists and raw images (checked with sgdisk), the MBR boot code,
// the ESP targets, the I/O controller's firmware, "oemvars" and its text parser, and the
// kernel and ramdisk replacement of a boot image made by mkbootimg.
#include <fstream>
#include <map>
#include <random>

#include "fastboot/flash.h"
#include "fastboot/flash_targets.h"
#include "libvantorel/guid.h"
#include "libvantorel/targets.h"
#include "unit/common/sgdisk.h"
#include "unit/storage/storage_env.h"

namespace storage_test {
namespace {

// Sector size of the main test disk; the tests with 4096-byte blocks use a constant of their own.
constexpr UINT64 BS = 512;
constexpr UINT64 MIB = 1048576;
// 524288 sectors. The refusal message for oversized tables reports 254 MiB of this 256 MiB disk as
// usable.
constexpr UINT64 DISK_BLOCKS = 256 * MIB / BS;
// Sector 10240 is byte 5242880. These two values repeat what the sgdisk call in SetUp creates and
// must change together with it.
constexpr UINT64 BOOT_START = 10240 * BS;  // after the 4 MiB system partition at 1 MiB
constexpr UINT64 BOOT_SIZE = 4 * MIB;
constexpr UINT8 OLD = 0xAB;

// Both types are 16 bits wide but distinct to the compiler, so u"" literals in the case tables
// need this cast to reach the EFI functions.
const CHAR16* c16(const char16_t* s) { return reinterpret_cast<const CHAR16*>(s); }

// The same size and seed give the same bytes on each run. Pieces that are compared with one
// another use different seeds, so a mix-up would be visible.
std::vector<UINT8> random_bytes(size_t size, unsigned seed) {
  std::vector<UINT8> v(size);
  std::mt19937 rng(seed);
  for (auto& b : v) b = UINT8(rng());
  return v;
}
std::vector<UINT8> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<UINT8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// The temporary stream closes at the end of the statement, so a tool started next sees the
// complete file.
void write_file(const std::string& path, const std::vector<UINT8>& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), data.size());
}
// Reads a little-endian field. The caller makes sure that four bytes are there, as nothing is
// checked.
UINT32 le32(const std::vector<UINT8>& v, size_t at) {
  return UINT32(v[at]) | UINT32(v[at + 1]) << 8 | UINT32(v[at + 2]) << 16 | UINT32(v[at + 3]) << 24;
}
void set_le32(std::vector<UINT8>& v, size_t at, UINT32 x) {
  for (int i = 0; i < 4; i++) v[at + i] = UINT8(x >> (8 * i));
}

// Sets up a disk with system, boot and misc, each filled with old contents, and removes the EFI
// variables that the tests may create. The tests call flash_partition with a target's name and
// look at the disk, the saved log or the variables for the effect.
class fb_targets : public env_test {
 protected:
  void SetUp() override {
    env_test::SetUp();
    flash_exit();
    disk = new_disk("disk.img", DISK_BLOCKS);
    // system and boot have 8192 sectors each and misc has 2048, one directly after another, so an
    // overrun of boot shows up in misc.
    std::string out = sgdisk(
        "-a 1 -o -n 1:2048:10239 -c 1:system -n 2:10240:18431 -c 2:boot "
        "-n 3:18432:20479 -c 3:misc");
    ASSERT_NE(out.find("operation has completed successfully"), std::string::npos) << out;
    // Fills the three partitions together, sectors 2048 to 20479.
    disk->write(2048 * BS, std::vector<UINT8>((20480 - 2048) * BS, OLD));
    handle = add_disk(disk, virtual_path());
  }
  void TearDown() override {
    // Variables are not part of the disk image, so they are removed by name, under both GUIDs. A
    // new case that sets another name has to add it here, or the variable may leak into later
    // tests.
    for (const char16_t* name : {u"Foo", u"Bar", u"Baz", u"GUID", u"A", u"B", u"C"}) {
      del_efi_variable(&loader_guid, c16(name));
      del_efi_variable(&other_guid, c16(name));
    }
    flash_exit();
    env_test::TearDown();
  }
  std::string sgdisk(const std::string& args) { return test_support::sgdisk(args, disk->path); }
  // Reads the log as it was last saved, without a flush. That is enough for error messages, which
  // save the log themselves.
  bool logged(const std::string& text) { return saved_log().find(text) != std::string::npos; }
  // Asks the partition code, not the disk, so it also shows whether the cached table was replaced.
  bool found(const char16_t* label) {
    gpt_part_ref ref{};
    return !EFI_ERROR(gpt_lookup_partition(c16(label), &ref, LU_USER));
  }
  // The primary and alternate tables as they lie on the disk.
  std::vector<UINT8> tables() {
    // The first 34 sectors are the protective MBR, the header and 32 sectors of entries. The
    // alternate copy has no MBR, so it takes the last 33.
    std::vector<UINT8> out = disk->read(0, 34 * BS);
    std::vector<UINT8> alt = disk->read((DISK_BLOCKS - 33) * BS, 33 * BS);
    out.insert(out.end(), alt.begin(), alt.end());
    return out;
  }

  // The binary form of 12345678-9abc-def0-0123-456789abcdef, which the variable texts below spell
  // out. The two have to stay equal.
  EFI_GUID other_guid = {
      0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  disk_double* disk = nullptr;
  EFI_HANDLE handle = nullptr;
};

// ---- partition tables ----

gpt_part_desc desc(INT32 mib, const char16_t* label, UINT8 tag) {
  gpt_part_desc d{};
  // A length of -1 asks for the rest of the disk, and one entry of a list may do so.
  d.length_mib = mib;
  // The structure starts out zeroed, so a shorter label ends in a NUL. A label of GPT_NAME_CHARS
  // characters would get none.
  for (size_t i = 0; label[i] && i < GPT_NAME_CHARS; i++) d.label[i] = label[i];
  d.type_guid =
      EFI_GUID{0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
  // Derived from the tag, so entries with different tags have different GUIDs; tag 2 begins with
  // 0x02020202.
  d.unique_guid = EFI_GUID{0x01010101u * tag, 0x2222, 0x3333, {tag, 1, 2, 3, 4, 5, 6, 7}};
  return d;
}

// Builds the flashable list: three 32-bit fields, namely the magic, the first LBA and the count,
// followed by the descriptors as they lie in memory. The adjustment makes the count disagree with
// the entries that follow.
std::vector<UINT8> gpt_binary(const std::vector<gpt_part_desc>& parts, UINT32 start_lba = 0,
                              INT64 count_adjust = 0) {
  std::vector<UINT8> v(12);
  set_le32(v, 0, 0x6A8B0DA1);
  set_le32(v, 4, start_lba);
  // Cut to 32 bits after the addition: 3 + 0xFFFFFFF0 gives 4294967283, the count that the
  // huge_count case expects to see reported.
  set_le32(v, 8, UINT32(INT64(parts.size()) + count_adjust));
  const UINT8* p = reinterpret_cast<const UINT8*>(parts.data());
  v.insert(v.end(), p, p + parts.size() * sizeof(gpt_part_desc));
  return v;
}

TEST_F(fb_targets, gpt_binary_writes_a_new_table) {
  std::vector<UINT8> file =
      gpt_binary({desc(16, u"alpha", 1), desc(-1, u"beta", 2), desc(8, u"gamma", 3)});
  // 12 bytes of header and 3 * 108 of descriptors. The check pins the structure's layout, since
  // padding would change the file format.
  ASSERT_EQ(file.size(), 336u);
  // A new table succeeds with this status and not with EFI_SUCCESS, so a caller that compares with
  // EFI_SUCCESS alone would take it for a failure.
  EXPECT_EQ(flash_partition(file.data(), file.size(), W("gpt")), FLASH_REFRESH_PARTITION_VARS);
  EXPECT_TRUE(found(u"alpha"));
  EXPECT_TRUE(found(u"beta"));
  EXPECT_TRUE(found(u"gamma"));
  EXPECT_FALSE(found(u"system"));
  // An independent reader checks both copies of the table and their checksums.
  std::string out = sgdisk("-v");
  EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
  out = sgdisk("-i 3");
  // gamma is 8 MiB, which makes 16384 sectors. It comes after the entry that takes the rest of the
  // disk, so space for it had to be kept back.
  EXPECT_NE(out.find("Partition size: 16384 sectors"), std::string::npos) << out;
  EXPECT_NE(out.find("'gamma'"), std::string::npos) << out;
}

// The EFI variables and their contents, but the log: every error message saves the log.
std::map<std::string, std::vector<UINT8>> variables() {
  std::map<std::string, std::vector<UINT8>> out;
  // An empty name starts the enumeration; after that, the name and GUID of the last result lead to
  // the next one.
  CHAR16 name[256] = {};
  EFI_GUID guid{};
  for (;;) {
    // Set again on each pass, because the call overwrites it with the length of the name it found.
    UINTN size = sizeof(name);
    if (RT->GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) break;
    if (StrCmp(name, W("VantorelLogs")) == 0) continue;
    // The key is the 16 raw GUID bytes followed by the name, so equal names under different GUIDs
    // stay apart.
    std::string key(reinterpret_cast<const char*>(&guid), sizeof(guid));
    for (UINTN i = 0; name[i]; i++) key.push_back(char(name[i]));
    UINTN data_size = 0;
    UINT32 attributes = 0;
    UINT8 probe = 0;
    // A size of zero makes the call fail and report the size needed. Nothing is stored in the
    // probe byte.
    EXPECT_EQ(RT->GetVariable(name, &guid, &attributes, &data_size, &probe), EFI_BUFFER_TOO_SMALL);
    // The attributes go in front of the contents, so a variable that keeps its data but changes
    // its attributes also compares unequal.
    std::vector<UINT8> data(data_size + 4);
    memcpy(data.data(), &attributes, 4);
    EXPECT_EQ(RT->GetVariable(name, &guid, &attributes, &data_size, data.data() + 4), EFI_SUCCESS);
    out[key] = data;
  }
  return out;
}

// Turns a null pointer into an empty string, so the answer can be compared even when no refusal is
// recorded. It keeps the low byte of each character, which is enough for the texts used here.
std::string ascii(const CHAR16* text) {
  std::string s;
  for (UINTN i = 0; text && text[i]; i++) s.push_back(char(text[i]));
  return s;
}

struct table_refusal {
  const char* name;
  // A function instead of the bytes, so a file is built when its test runs and the table below
  // stays short.
  std::vector<UINT8> (*file)();
  const char* message;  // logged
  const char* answer;   // the reason handed to the host
};
// Lets the test framework print the case by name and not as the raw bytes of the structure.
void PrintTo(const table_refusal& c, std::ostream* os) { *os << c.name; }

class gpt_refused : public fb_targets, public testing::WithParamInterface<table_refusal> {};

// A refused table must leave no trace. The test compares the sectors of both table copies, the
// cached table, the variables and the number of disk writes with what they were before.
TEST_P(gpt_refused, leaves_the_old_table) {
  const table_refusal& c = GetParam();
  std::vector<UINT8> before = tables();
  std::vector<UINT8> file = c.file();
  ASSERT_TRUE(found(u"boot"));
  void* header = nullptr;
  UINTN header_size = 0;
  // Hands out an allocated copy, which the test frees. It is taken before the flash, so the
  // comparison below covers the whole cached table and not just one name.
  ASSERT_EQ(gpt_copy_header(&header, &header_size, LU_USER), EFI_SUCCESS);
  std::vector<UINT8> cached(static_cast<UINT8*>(header), static_cast<UINT8*>(header) + header_size);
  FreePool(header);
  UINT8 value[3] = {1, 2, 3};
  // Ensures that there is at least one variable to lose, so the comparison afterwards cannot pass
  // on two empty sets.
  ASSERT_EQ(RT->SetVariable(const_cast<CHAR16*>(W("Foo")), &loader_guid,
                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                            sizeof value, value),
            EFI_SUCCESS);
  std::map<std::string, std::vector<UINT8>> variables_before = variables();
  ASSERT_FALSE(variables_before.empty());
  // Counting starts here. A refusal that first wrote the table and then restored it would still
  // fail the check, although the sectors would match.
  disk->disk_writes = 0;

  EXPECT_EQ(flash_partition(file.data(), file.size(), W("gpt")), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(logged(c.message)) << saved_log();
  // The host gets its own text, which in several cases differs from the logged one.
  EXPECT_EQ(ascii(flash_target_refusal()), c.answer);
  EXPECT_EQ(disk->disk_writes, 0);
  EXPECT_TRUE(tables() == before);
  EXPECT_TRUE(variables() == variables_before);
  // The cached table is the old one, header and all.
  ASSERT_EQ(gpt_copy_header(&header, &header_size, LU_USER), EFI_SUCCESS);
  EXPECT_EQ(
      std::vector<UINT8>(static_cast<UINT8*>(header), static_cast<UINT8*>(header) + header_size),
      cached);
  FreePool(header);
  EXPECT_TRUE(found(u"boot"));
  // The next flash writes its partition, and says nothing of the refused table.
  EXPECT_EQ(flash_partition("misc data", 9, W("misc")), EFI_SUCCESS);
  // The reason belongs to one flash and is gone after the next one, so it cannot be reported for
  // the wrong command.
  EXPECT_EQ(flash_target_refusal(), nullptr);
}

// The valid list from which most refused ones are made by a single change.
std::vector<gpt_part_desc> three() {
  return {desc(16, u"alpha", 1), desc(-1, u"beta", 2), desc(8, u"gamma", 3)};
}

// Partition numbers in the messages count from 0, so "partition 1" is the second entry. A list has
// to have exactly the size its count implies: 3 entries need 336 bytes, and 335 and 337 are both
// refused. A file too short for the 12-byte header, or with another magic, gets the general answer
// instead. The raw images carry the GPT signature at byte 512 or 4096, and that position shows the
// block size they were made for.
INSTANTIATE_TEST_SUITE_P(
    fb, gpt_refused,
    testing::Values(table_refusal{"one_byte_short",
                                  [] {
                                    std::vector<UINT8> f = gpt_binary(three());
                                    f.pop_back();
                                    return f;
                                  },
                                  "Unsupport gpt binary format",
                                  "Invalid gpt binary: 335 bytes for 3 partitions"},
                    table_refusal{"one_byte_long",
                                  [] {
                                    std::vector<UINT8> f = gpt_binary(three());
                                    f.push_back(0);
                                    return f;
                                  },
                                  "Unsupport gpt binary format",
                                  "Invalid gpt binary: 337 bytes for 3 partitions"},
                    table_refusal{"count_disagrees", [] { return gpt_binary(three(), 0, 1); },
                                  "Unsupport gpt binary format",
                                  "Invalid gpt binary: 336 bytes for 4 partitions"},
                    table_refusal{"huge_count", [] { return gpt_binary(three(), 0, 0xFFFFFFF0); },
                                  "Unsupport gpt binary format",
                                  "Invalid gpt binary: 336 bytes for 4294967283 partitions"},
                    table_refusal{"header_only_11_bytes",
                                  [] {
                                    std::vector<UINT8> f = gpt_binary({});
                                    // An empty list is the bare 12-byte header, so this leaves 11
                                    // bytes.
                                    f.pop_back();
                                    return f;
                                  },
                                  "Unsupport gpt binary format", "Unsupported GPT image format"},
                    table_refusal{"wrong_magic",
                                  [] {
                                    std::vector<UINT8> f = gpt_binary(three());
                                    // Flips the lowest bit of the first byte, so the magic is
                                    // wrong and the length still right.
                                    f[0] ^= 1;
                                    return f;
                                  },
                                  "Unsupport gpt binary format", "Unsupported GPT image format"},
                    table_refusal{"zero_length",
                                  [] {
                                    return gpt_binary({desc(16, u"a", 1), desc(0, u"b", 2)});
                                  },
                                  "Wrong length for partition 1", "Wrong length for partition 1"},
                    table_refusal{"two_rest_of_disk",
                                  [] {
                                    return gpt_binary({desc(-1, u"a", 1), desc(-1, u"b", 2)});
                                  },
                                  "More than 1 partition has -1 length 1",
                                  "More than 1 partition has -1 length 1"},
                    table_refusal{
                        "bigger_than_the_disk",
                        [] {
                          // Each of the two would fit alone; the sum of 300 MiB is what exceeds
                          // the 254 MiB.
                          return gpt_binary({desc(200, u"a", 1), desc(100, u"b", 2)});
                        },
                        "partitions are bigger than the disk, partitions 300 MiB disk 254 MiB",
                        "partitions are bigger than the disk: 300 MiB, disk 254 MiB"},
                    table_refusal{"more_than_128_entries",
                                  [] {
                                    std::vector<gpt_part_desc> parts;
                                    // One entry over the limit, at 1 MiB each. 129 MiB would fit
                                    // on the disk, so the count is what gets refused.
                                    for (int i = 0; i < 129; i++)
                                      parts.push_back(desc(1, u"p", UINT8(i)));
                                    return gpt_binary(parts);
                                  },
                                  "Maximum number of partition supported is 128",
                                  "Maximum number of partition supported is 128"},
                    table_refusal{"unterminated_label",
                                  [] {
                                    std::vector<gpt_part_desc> parts = three();
                                    // Overwrites the terminator and everything after it, so a
                                    // reader that looks for the NUL would run on into the type
                                    // GUID.
                                    for (UINTN i = 0; i < GPT_NAME_CHARS; i++)
                                      parts[1].label[i] = 'b';
                                    return gpt_binary(parts);
                                  },
                                  "Invalid GPT list: label of partition 1 not terminated",
                                  "Invalid GPT list: label of partition 1 not terminated"},
                    table_refusal{"raw_image_one_byte_short",
                                  [] {
                                    std::vector<UINT8> f(512 + 16896 - 1, 0);
                                    // The signature alone makes this a raw image. The rest of the
                                    // header is zero, so its size field is the first thing found
                                    // wrong.
                                    memcpy(&f[512], "EFI PART", 8);
                                    return f;
                                  },
                                  "Invalid GPT: header size 0, not 92 to 512",
                                  "Invalid GPT: header size 0, not 92 to 512"},
                    table_refusal{"raw_image_of_4096_byte_blocks",
                                  [] {
                                    // One block for the MBR, one for the header and 16384 bytes of
                                    // entries, in 4096-byte blocks. The length is right for such a
                                    // disk, and the block size is what does not fit.
                                    std::vector<UINT8> f(2 * 4096 + 16384, 0);
                                    memcpy(&f[4096], "EFI PART", 8);
                                    return f;
                                  },
                                  "Invalid GPT: image has 4096-byte blocks, disk 512",
                                  "Invalid GPT: image has 4096-byte blocks, disk 512"},
                    table_refusal{"empty", [] { return std::vector<UINT8>(); },
                                  "Unsupport gpt binary format", "Unsupported GPT image format"}),
    [](const testing::TestParamInfo<table_refusal>& info) { return std::string(info.param.name); });

TEST_F(fb_targets, raw_gpt_image_made_by_sgdisk_becomes_the_table) {
  // The protective-MBR block, the header block and the entry array of another disk file.
  std::string other = file("other.img");
  write_file(other, {});
  // Grows the empty file to the size of the test disk without writing its contents. With equal
  // sizes, the block numbers that sgdisk puts into the header also fit the disk that is flashed.
  ASSERT_EQ(truncate(other.c_str(), off_t(DISK_BLOCKS * BS)), 0);
  std::string out =
      test_support::sgdisk("-o -n 1:2048:+32M -c 1:vendor -n 2:0:+16M -c 2:odm", other);
  ASSERT_NE(out.find("completed successfully"), std::string::npos) << out;
  // 34 sectors: the MBR, the header and 128 entries of 128 bytes. The alternate copy is not part
  // of the image.
  std::vector<UINT8> image = disk_double(other, 0, BS, false).read(0, 512 + 16896);
  EXPECT_EQ(flash_partition(image.data(), image.size(), W("gpt")), FLASH_REFRESH_PARTITION_VARS)
      << saved_log();
  EXPECT_TRUE(found(u"vendor"));
  EXPECT_TRUE(found(u"odm"));
  EXPECT_FALSE(found(u"boot"));
  out = sgdisk("-v");
  EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
  // The boot code of the disk stays; the protective MBR record is written.
  EXPECT_EQ(disk->read(510, 2), (std::vector<UINT8>{0x55, 0xAA}));
}

// A disk of 4096-byte blocks: its own first blocks (protective MBR, header, entry array)
// flash back as they are; an image of 512-byte blocks is refused before anything is written.
class fb_targets_4k : public env_test {};

// Flashes a disk's own table back to it. The result has to be identical byte for byte, which
// catches any place that assumes 512-byte blocks.
TEST_F(fb_targets_4k, own_first_blocks_flash_back_and_512_byte_images_are_refused) {
  flash_exit();
  constexpr UINT64 big = 4096;
  // 16384 blocks of 4096 bytes, 64 MiB in all.
  disk_double* d = new_disk("disk4k.img", 64 * MIB / big, big);
  add_disk(d, virtual_path());
  std::vector<gpt_part_desc> list = {desc(8, u"boot", 1), desc(-1, u"data", 2)};
  // The table is built by the code's own function here, and the bytes read back from the disk
  // serve as the image.
  ASSERT_EQ(gpt_build_table(nullptr, 0, 0, list.size(), list.data(), LU_USER), EFI_SUCCESS);
  // With 4096-byte blocks, the 16384 bytes of entries take four blocks, so the table is six blocks
  // at the start and five at the end, where there is no MBR.
  std::vector<UINT8> before = d->read(0, 6 * big);
  std::vector<UINT8> end_before = d->read(d->size() - 5 * big, 5 * big);

  d->disk_writes = 0;
  std::vector<UINT8> small(34 * 512, 0);
  std::copy(before.begin(), before.begin() + 512, small.begin());
  // Puts the disk's own header, 92 bytes, where a 512-byte image has it. The signature is found
  // there and gives the image away as one made for smaller blocks.
  memcpy(&small[512], &before[big], 92);
  EXPECT_EQ(flash_partition(small.data(), small.size(), W("gpt")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ascii(flash_target_refusal()), "Invalid GPT: image has 512-byte blocks, disk 4096");
  EXPECT_EQ(d->disk_writes, 0);

  EXPECT_EQ(flash_partition(before.data(), before.size(), W("gpt")), FLASH_REFRESH_PARTITION_VARS)
      << ascii(flash_target_refusal());
  // Makes sure that the table was really written; the comparisons below would also hold if nothing
  // had happened.
  EXPECT_GT(d->disk_writes, 0);
  EXPECT_TRUE(d->read(0, 6 * big) == before);
  EXPECT_TRUE(d->read(d->size() - 5 * big, 5 * big) == end_before);
  gpt_part_ref ref{};
  ASSERT_EQ(gpt_lookup_partition(W("data"), &ref, LU_USER), EFI_SUCCESS);
  // Partitions start at 1 MiB, which is block 256, and the 8 MiB of boot take 2048 blocks.
  EXPECT_EQ(ref.part.starting_lba, 256u + 2048);
  // Needed at the end as well, because this fixture has no TearDown of its own to do it.
  flash_exit();
}

TEST_F(fb_targets, gpt_of_the_factory_unit_returns_the_status) {
  // A virtual-media disk has no factory unit.
  std::vector<UINT8> file = gpt_binary(three());
  // The lookup error must come back unchanged. Falling back to the ordinary disk would replace the
  // wrong table, which the next line rules out.
  EXPECT_EQ(flash_partition(file.data(), file.size(), W("gpt-gpp1")), EFI_NOT_FOUND);
  EXPECT_TRUE(found(u"boot"));
}

// ---- MBR ----

TEST_F(fb_targets, mbr_writes_only_the_boot_code) {
  std::vector<UINT8> before = disk->read(0, 512);
  // 441 bytes are one more than the boot code area holds. The same buffer serves for the refused
  // and the accepted flash.
  std::vector<UINT8> code = random_bytes(441, 3);
  EXPECT_EQ(flash_partition(code.data(), 441, W("mbr")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(disk->read(0, 512), before);
  EXPECT_EQ(flash_partition(code.data(), 440, W("mbr")), EFI_SUCCESS);
  std::vector<UINT8> after = disk->read(0, 512);
  EXPECT_TRUE(std::equal(code.begin(), code.begin() + 440, after.begin()));
  // The bytes from 440 on hold the disk signature, the partition records and the closing 55 AA.
  // Overwriting them would damage the protective MBR.
  EXPECT_TRUE(std::equal(before.begin() + 440, before.end(), after.begin() + 440));
  EXPECT_NE(sgdisk("-v").find("No problems found"), std::string::npos);
}

// ---- targets that end in a failure here ----

struct failing_target {
  const char16_t* label;
  EFI_STATUS status;
  // Each text has to appear in the saved log; their order is not checked.
  std::vector<const char*> messages;
};

class refused_target : public fb_targets, public testing::WithParamInterface<failing_target> {};

// The same 4096 bytes go to each target. The comparison runs from the first sector to the end of
// misc, so it covers the primary table and the three partitions.
TEST_P(refused_target, reports_its_failure) {
  const failing_target& c = GetParam();
  std::vector<UINT8> data = random_bytes(4096, 1);
  std::vector<UINT8> before = disk->read(0, 20480 * BS);
  EXPECT_EQ(flash_partition(data.data(), data.size(), c16(c.label)), c.status);
  for (const char* m : c.messages) EXPECT_TRUE(logged(m)) << m << "\n" << saved_log();
  EXPECT_TRUE(disk->read(0, 20480 * BS) == before);
}

INSTANTIATE_TEST_SUITE_P(
    fb, refused_target,
    testing::Values(
        // The environment gives no partition its own handle, so no ESP can be found.
        failing_target{
            u"/ESP/EFI/BOOT/x.efi",
            EFI_NOT_FOUND,
            {"Failed to get ESP partition: Not Found", "Failed to get partition ESP: Not Found"}},
        failing_target{u"/ESP/", EFI_NOT_FOUND, {"Failed to get partition ESP: Not Found"}},
        failing_target{u"sfu", EFI_NOT_FOUND, {"Failed to get partition ESP: Not Found"}},
        failing_target{u"ifwi", EFI_NOT_FOUND, {"Failed to get partition ESP: Not Found"}},
        // This disk has no boot-loader partition at all.
        failing_target{u"bootloader", EFI_NOT_FOUND, {"Failed to find 'bootloader' partition"}},
        failing_target{u"ioc", EFI_UNSUPPORTED, {"IOC UART Protocol is not supported"}}),
    [](const testing::TestParamInfo<failing_target>& info) {
      // Numbered, because the labels contain slashes, which test names may not have.
      return "case_" + std::to_string(info.index);
    });

// ---- I/O controller ----

struct ioc_double {
  // Has to stay the first member: update() receives a pointer to it and casts it back to the whole
  // structure.
  ioc_uefi_interface iface{};
  std::vector<UINT8> received;
  // What update() returns; a test sets it to an error to play a failing controller.
  EFI_STATUS result = EFI_SUCCESS;
  ioc_double() {
    iface.SuppressHeartBeatTimeout = &suppress;
    iface.SetCmReady = &ready;
    iface.FirmwareUpdate = &update;
  }
  static EFI_STATUS EFIAPI suppress(ioc_uefi_interface*, UINT32) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI ready(ioc_uefi_interface*) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI update(ioc_uefi_interface* self, void* data, UINT32 size) {
    ioc_double* d = reinterpret_cast<ioc_double*>(self);
    // Copies the data during the call, as the caller's buffer need not outlive it. The bytes are
    // recorded even when an error is to be returned.
    d->received.assign(static_cast<UINT8*>(data), static_cast<UINT8*>(data) + size);
    return d->result;
  }
};

TEST_F(fb_targets, ioc_firmware_goes_to_the_controller) {
  ioc_double ioc;
  EFI_HANDLE h = nullptr;
  // Until the protocol is installed, the same target ends in EFI_UNSUPPORTED, as the
  // refused_target cases show.
  install(&h, ioc_uefi_protocol_guid, &ioc.iface);
  std::vector<UINT8> firmware = random_bytes(5000, 2);
  EXPECT_EQ(flash_partition(firmware.data(), firmware.size(), W("ioc")), EFI_SUCCESS);
  // Compared as a whole, so the firmware must arrive in one call and in full length; a second call
  // would replace the first one's bytes.
  EXPECT_EQ(ioc.received, firmware);
  ioc.result = EFI_DEVICE_ERROR;
  EXPECT_EQ(flash_partition(firmware.data(), firmware.size(), W("ioc")), EFI_DEVICE_ERROR);
  EXPECT_TRUE(logged("Failed to flash ioc firmware: Device Error")) << saved_log();
}

// ---- text parser ----

struct recorded_lines {
  std::vector<std::string> lines;
  size_t fail_at = 0;  // 1-based call that fails; 0: none
};
// The context is the recorded_lines of the test. The line is stored before the check, so the one
// that fails is in the list as well. A fail_at of 0 matches no call, because the size is at least
// 1 by then.
EFI_STATUS record_line(char* line, void* context) {
  recorded_lines* r = static_cast<recorded_lines*>(context);
  r->lines.push_back(line);
  return r->lines.size() == r->fail_at ? EFI_ABORTED : EFI_SUCCESS;
}

TEST_F(fb_targets, text_parser_cuts_lines_and_counts_every_one) {
  // Covers blanks at both ends, a CR before the newline, an empty line, a line of blanks only, a
  // vertical tab as trailing blank, and a last line without a newline.
  std::string text = "  first \t\r\n\n \t \nsecond\x0b\nthird";
  recorded_lines r;
  EXPECT_EQ(parse_text_buffer(text.data(), text.size(), record_line, &r), EFI_SUCCESS);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"first", "second", "third"}));

  // An error on the third physical line reports line 3 and ends the walk.
  std::string failing = "one\n\ntwo\nthree\n";
  recorded_lines f;
  f.fail_at = 2;
  EXPECT_EQ(parse_text_buffer(failing.data(), failing.size(), record_line, &f), EFI_ABORTED);
  EXPECT_EQ(f.lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(logged("Failed at line 3: Aborted")) << saved_log();

  recorded_lines none;
  // A null buffer is accepted together with a size of zero, and the callback is not called.
  EXPECT_EQ(parse_text_buffer(nullptr, 0, record_line, &none), EFI_SUCCESS);
  EXPECT_TRUE(none.lines.empty());
  // Data without a terminating NUL is read only within its size.
  char unterminated[3] = {'a', 'b', 'c'};
  // The size leaves out the third character. It has to be absent from the recorded line, since
  // there is no NUL to stop at.
  EXPECT_EQ(parse_text_buffer(unterminated, 2, record_line, &none), EFI_SUCCESS);
  EXPECT_EQ(none.lines, std::vector<std::string>{"ab"});
}

// ---- oemvars ----

struct expected_var {
  const char16_t* name;
  bool other;                // under other_guid instead of loader_guid
  std::vector<UINT8> value;  // empty: the variable must be absent
  UINT32 attributes;
};

struct oemvars_case {
  const char* name;
  std::string text;
  EFI_STATUS status;
  std::vector<const char*> messages;
  std::vector<expected_var> vars;
  bool preset_foo = false;  // Foo exists before the file is flashed
};

// Contents without a terminator, as the "d" attribute stores them; str() below adds the NUL that
// plain string values carry.
std::vector<UINT8> bytes(const std::string& s) { return std::vector<UINT8>(s.begin(), s.end()); }
std::vector<UINT8> str(const char* s) { return std::vector<UINT8>(s, s + strlen(s) + 1); }

class oemvars : public fb_targets, public testing::WithParamInterface<oemvars_case> {};

// Flashes a text file and looks up each expected variable. The failing cases also list variables,
// because lines before the bad one stay applied and lines after it are not reached.
TEST_P(oemvars, sets_the_variables) {
  const oemvars_case& c = GetParam();
  // Gives the delete case something to delete; without it, an absent variable would prove nothing.
  if (c.preset_foo)
    ASSERT_EQ(set_efi_variable(&loader_guid, W("Foo"), 3, "old", TRUE, TRUE), EFI_SUCCESS);
  EXPECT_EQ(flash_partition(c.text.data(), c.text.size(), W("oemvars")), c.status);
  for (const char* m : c.messages) EXPECT_TRUE(logged(m)) << m << "\n" << saved_log();
  for (const expected_var& v : c.vars) {
    UINTN size = 0;
    void* data = nullptr;
    UINT32 attributes = 0;
    EFI_STATUS status = get_efi_variable(v.other ? &other_guid : &loader_guid, c16(v.name), &size,
                                         &data, &attributes);
    // An empty value stands for absence, so there is nothing further to compare for this entry.
    if (v.value.empty()) {
      EXPECT_EQ(status, EFI_NOT_FOUND) << std::string(v.name, v.name + 3);
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(static_cast<UINT8*>(data), static_cast<UINT8*>(data) + size),
              v.value);
    EXPECT_EQ(attributes, v.attributes);
    // The lookup allocated the contents, and the caller has to free them.
    FreePool(data);
  }
}

// Non-volatile is 1, boot service access 2 and runtime access 4. A line without attributes gets
// all three, and "b" drops runtime access.
constexpr UINT32 NV_BS_RT = 7, NV_BS = 3;

INSTANTIATE_TEST_SUITE_P(
    fb, oemvars,
    testing::Values(
        oemvars_case{
            "data_escapes", "[d] Foo %01%02", EFI_SUCCESS, {}, {{u"Foo", false, {1, 2}, NV_BS_RT}}},
        oemvars_case{
            "string_with_nul", "Foo bar", EFI_SUCCESS, {}, {{u"Foo", false, str("bar"), NV_BS_RT}}},
        oemvars_case{"delete_absent", "Foo", EFI_SUCCESS, {}, {{u"Foo", false, {}, 0}}},
        oemvars_case{"delete_present", "Foo\n", EFI_SUCCESS, {}, {{u"Foo", false, {}, 0}}, true},
        oemvars_case{"blanks_around",
                     " \t Foo \t  some value\t \r\n",
                     EFI_SUCCESS,
                     {},
                     {{u"Foo", false, str("some value"), NV_BS_RT}}},
        oemvars_case{"escapes_in_strings",
                     "Foo %41%4a%4G%\nBar 100%\nBaz %2",
                     EFI_SUCCESS,
                     {},
                     {{u"Foo", false, str("AJ%4G%"), NV_BS_RT},
                      {u"Bar", false, str("100%"), NV_BS_RT},
                      {u"Baz", false, str("%2"), NV_BS_RT}}},
        oemvars_case{"boot_service_only",
                     "[b] Foo x\n[bd] Bar y",
                     EFI_SUCCESS,
                     {},
                     {{u"Foo", false, str("x"), NV_BS}, {u"Bar", false, bytes("y"), NV_BS}}},
        oemvars_case{"comments",
                     "# a comment\nFoo bar#tail\n  # another\nBar #only a comment",
                     EFI_SUCCESS,
                     {},
                     {{u"Foo", false, str("bar"), NV_BS_RT}, {u"Bar", false, {}, 0}}},
        oemvars_case{"guid_lines",
                     "Foo 1\nGUID = 12345678-9abc-DEF0-0123-456789abcdef\nBar 2\n"
                     "GUID=12345678-9ABC-DEF0-0123-456789ABCDEF # same\nBaz 3",
                     EFI_SUCCESS,
                     {},
                     {{u"Foo", false, str("1"), NV_BS_RT},
                      {u"Bar", true, str("2"), NV_BS_RT},
                      {u"Bar", false, {}, 0},
                      {u"Baz", true, str("3"), NV_BS_RT}}},
        // A GUID that does not parse makes the line a variable line named "GUID".
        oemvars_case{"bad_guid_is_a_variable",
                     "GUID = 12345678-9abc-def0-0123-456789abcde\nFoo x",
                     EFI_SUCCESS,
                     {},
                     {{u"GUID", false, str("= 12345678-9abc-def0-0123-456789abcde"), NV_BS_RT},
                      {u"Foo", false, str("x"), NV_BS_RT}}},
        oemvars_case{
            "fastboot_guid_reserved",
            "A 1\nGUID = 1ac80a82-4f0c-456b-9a99-debeb431fcc1\nB 2",
            EFI_ACCESS_DENIED,
            {"fastboot GUID is reserved for Vantorel use", "Failed at line 3: Access Denied"},
            {{u"A", false, str("1"), NV_BS_RT}}},
        oemvars_case{
            "unknown_attribute",
            "A 1\n[x] B 2\nC 3",
            EFI_INVALID_PARAMETER,
            {"Unknown attribute code 'x'", "Invalid attribute specification", "Failed at line 2"},
            {{u"A", false, str("1"), NV_BS_RT}, {u"B", false, {}, 0}, {u"C", false, {}, 0}}},
        oemvars_case{"two_data_types",
                     "\n\n[dd] B 2",
                     EFI_INVALID_PARAMETER,
                     {"multiple oem var types specified", "Invalid attribute specification",
                      "Failed at line 3"},
                     {{u"B", false, {}, 0}}},
        oemvars_case{"unclosed_attributes",
                     "[d B 2",
                     EFI_INVALID_PARAMETER,
                     {"Unclosed attributes specification", "Invalid attribute specification",
                      "Failed at line 1"},
                     {{u"B", false, {}, 0}}},
        oemvars_case{"authenticated_write_refused",
                     "[a] Foo x\nBar y",
                     EFI_UNSUPPORTED,
                     {"EFI variable setting failed: Unsupported", "Failed at line 1"},
                     {{u"Foo", false, {}, 0}, {u"Bar", false, {}, 0}}}),
    [](const testing::TestParamInfo<oemvars_case>& info) { return std::string(info.param.name); });

TEST_F(fb_targets, filtered_oemvars_take_only_their_guid_and_ignore_write_errors) {
  // The fastboot GUID's lines are skipped by the filter before the reserved test.
  std::string text =
      "Foo 1\nGUID = 12345678-9abc-def0-0123-456789abcdef\n[a] Bar 2\nBaz 3\n"
      "GUID = 1ac80a82-4f0c-456b-9a99-debeb431fcc1\nA 4";
  // Foo comes before any GUID line, so it still belongs to the loader GUID and is filtered out. A
  // stands under the reserved GUID, which would be refused in an unfiltered file but is passed
  // over here.
  EXPECT_EQ(flash_oemvars_filtered(text.data(), text.size(), &other_guid), EFI_SUCCESS)
      << saved_log();
  UINTN size = 0;
  void* data = nullptr;
  EXPECT_EQ(get_efi_variable(&loader_guid, W("Foo"), &size, &data, nullptr), EFI_NOT_FOUND);
  // Bar passed the filter, but its authenticated write was refused. The walk went on regardless,
  // as Baz on the next line shows.
  EXPECT_EQ(get_efi_variable(&other_guid, W("Bar"), &size, &data, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(get_efi_variable(&other_guid, W("Baz"), &size, &data, nullptr), EFI_SUCCESS);
  // The explicit length of 2 includes the terminating NUL, which is part of the stored value.
  EXPECT_EQ(std::string(static_cast<char*>(data), size), std::string("3", 2));
  FreePool(data);
  // A bad attribute block is still a failure.
  std::string bad = "GUID = 12345678-9abc-def0-0123-456789abcdef\n[z] Baz 3";
  // Only failed writes are forgiven; a line that cannot be parsed still ends the flash, even with
  // a filter in place.
  EXPECT_EQ(flash_oemvars_filtered(bad.data(), bad.size(), &other_guid), EFI_INVALID_PARAMETER);
}

// The line parser alone: what it makes of one line, with the GUID it carries from line to
// line, before any variable is written.
TEST_F(fb_targets, oemvars_lines_parse_into_variables) {
  struct line_case {
    const char* name;
    std::string line;
    const EFI_GUID* filter;
    EFI_STATUS status;
    bool is_variable;
    const char* var_name;
    std::vector<UINT8> value;  // with the terminator when there is one; empty: no value
    UINT32 attributes;
  };
  // The flag that the letter "a" adds. In "[ab]" it joins the boot-service-only attributes, and no
  // blank is needed after the bracket.
  constexpr UINT32 auth = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  const std::string other_text = "GUID = 12345678-9abc-def0-0123-456789abcdef";
  const line_case cases[] = {
      {"string", "Foo bar baz", nullptr, EFI_SUCCESS, true, "Foo", str("bar baz"), NV_BS_RT},
      {"raw_data", "[d] Foo %01%02", nullptr, EFI_SUCCESS, true, "Foo", {1, 2}, NV_BS_RT},
      {"letters_together", "[ab]Foo x", nullptr, EFI_SUCCESS, true, "Foo", str("x"), NV_BS | auth},
      {"no_value", "Foo", nullptr, EFI_SUCCESS, true, "Foo", {}, NV_BS_RT},
      {"comment_cuts_the_value", "Foo x#y", nullptr, EFI_SUCCESS, true, "Foo", str("x"), NV_BS_RT},
      {"only_a_comment", "# Foo x", nullptr, EFI_SUCCESS, false, nullptr, {}, 0},
      {"only_attributes", "[d]", nullptr, EFI_SUCCESS, false, nullptr, {}, 0},
      {"guid_line", other_text, nullptr, EFI_SUCCESS, false, nullptr, {}, 0},
      {"bad_attribute", "[z] Foo x", nullptr, EFI_INVALID_PARAMETER, false, nullptr, {}, 0},
      // A filter that is not the current GUID skips the line before its attributes.
      {"filtered_out", "[z] Foo x", &other_guid, EFI_SUCCESS, false, nullptr, {}, 0},
      {"filtered_in", "Foo x", &loader_guid, EFI_SUCCESS, true, "Foo", str("x"), NV_BS_RT},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh parser for each case, starting at the loader GUID. A null filter lets the lines of
    // any GUID through.
    oemvars_parser parser = {loader_guid, c.filter};
    // The parser takes a modifiable buffer, so each case works on a copy and the table stays
    // intact.
    std::string line = c.line;
    // Starts as true, so the cases without a variable pass only if the parser clears it.
    bool is_variable = true;
    oemvars_variable v{};
    EXPECT_EQ(oemvars_parse_line(&parser, line.data(), &is_variable, &v), c.status);
    EXPECT_EQ(is_variable, c.is_variable);
    if (!c.is_variable) continue;
    EXPECT_EQ(std::string(v.name), c.var_name);
    EXPECT_TRUE(guid_equal(&v.guid, &loader_guid));
    EXPECT_EQ(v.attributes, c.attributes);
    if (c.value.empty()) {
      // A missing value is a null pointer with size 0, which differs from an empty string and its
      // terminator.
      EXPECT_EQ(v.value, nullptr);
      EXPECT_EQ(v.size, 0u);
    } else {
      ASSERT_NE(v.value, nullptr);
      EXPECT_EQ(std::vector<UINT8>(v.value, v.value + v.size), c.value);
    }
  }
  // A GUID line changes the GUID of the lines after it.
  oemvars_parser parser = {loader_guid, nullptr};
  std::string guid = other_text, var = "Bar 2";
  bool is_variable = true;
  oemvars_variable v{};
  // The GUID line itself yields no variable; its effect is kept in the parser and shows up in the
  // next call.
  ASSERT_EQ(oemvars_parse_line(&parser, guid.data(), &is_variable, &v), EFI_SUCCESS);
  ASSERT_EQ(oemvars_parse_line(&parser, var.data(), &is_variable, &v), EFI_SUCCESS);
  ASSERT_TRUE(is_variable);
  EXPECT_TRUE(guid_equal(&v.guid, &other_guid));
}

// ---- kernel and ramdisk replacement ----

struct boot_parts {
  // The three pieces in the order they have in the image. Each starts on a page boundary, so a
  // change in one piece's page count moves those behind it.
  std::vector<UINT8> kernel, ramdisk, second;
};

// Rounds up to whole pages: 5000 bytes take 6144 with pages of 2048, and 0 stays 0. The page size
// must not be zero.
UINT64 align(UINT64 n, UINT64 page) { return (n + page - 1) / page * page; }

class boot_image : public fb_targets {
 protected:
  // A boot image made by mkbootimg, written at the start of "boot".
  std::vector<UINT8> make(const boot_parts& p, UINT32 page = 2048) {
    write_file(file("kernel"), p.kernel);
    write_file(file("ramdisk"), p.ramdisk);
    write_file(file("second"), p.second);
    // Header version 0 is the layout whose field offsets check() reads. The command line and board
    // name give the header contents that a replacement has to preserve.
    std::string out =
        run("mkbootimg --header_version 0 --pagesize " + std::to_string(page) + " --kernel '" +
            file("kernel") + "' --ramdisk '" + file("ramdisk") + "' --second '" + file("second") +
            "' --cmdline 'console=ttyS0 quiet' --board vt -o '" + file("boot.img") + "'");
    std::vector<UINT8> image = read_file(file("boot.img"));
    EXPECT_FALSE(image.empty()) << out;
    // The rest of the partition keeps the old non-zero bytes, so padding that was not cleared
    // shows up in check().
    disk->write(BOOT_START, image);
    return image;
  }
  // Checks the image on the partition field by field against the expected pieces, the
  // header block of the original and zero padding.
  void check(const std::vector<UINT8>& original, const boot_parts& p) {
    // Taken from the original header, so that the expected layout does not depend on what the
    // replacement wrote.
    UINT32 page = le32(original, 36);
    std::vector<UINT8> got = disk->read(BOOT_START, BOOT_SIZE);
    ASSERT_EQ(std::string(got.begin(), got.begin() + 8), "ANDROID!");
    // The size fields hold the exact byte counts, not the rounded ones.
    EXPECT_EQ(le32(got, 8), p.kernel.size());
    EXPECT_EQ(le32(got, 16), p.ramdisk.size());
    EXPECT_EQ(le32(got, 24), p.second.size());
    EXPECT_EQ(le32(got, 36), page);
    // Everything else in the 1632-byte header block is the original's.
    for (size_t i = 0; i < 1632; i++) {
      // Skips the kernel and ramdisk sizes, the two fields a replacement may change. The checksum
      // and command line are thus expected to stay as they were.
      if ((i >= 8 && i < 12) || (i >= 16 && i < 20)) continue;
      ASSERT_EQ(got[i], original[i]) << "header byte " << i;
    }
    // The pieces start behind one page of header, and the position then advances by whole pages.
    size_t at = page;
    for (const std::vector<UINT8>* piece : {&p.kernel, &p.ramdisk, &p.second}) {
      EXPECT_TRUE(std::equal(piece->begin(), piece->end(), got.begin() + at)) << at;
      for (size_t i = at + piece->size(); i < at + align(piece->size(), page); i++)
        ASSERT_EQ(got[i], 0) << i;
      at += align(piece->size(), page);
    }
    // The header block ends at byte 1632, and the rest of its page is padding.
    for (size_t i = 1632; i < page; i++) ASSERT_EQ(got[i], 0) << i;

    // The peer tool reads the same pieces back.
    write_file(file("new.img"), std::vector<UINT8>(got.begin(), got.begin() + at));
    std::string out =
        run("unpack_bootimg --boot_img '" + file("new.img") + "' --out '" + file("out") + "'");
    EXPECT_EQ(read_file(file("out/kernel")), p.kernel) << out;
    EXPECT_EQ(read_file(file("out/ramdisk")), p.ramdisk) << out;
    EXPECT_EQ(read_file(file("out/second")), p.second) << out;
  }
};

struct replace_case {
  const char* name;
  size_t kernel, ramdisk;  // new sizes; 0: keep the current piece
  UINT32 page;
};

class replace : public boot_image, public testing::WithParamInterface<replace_case> {};

TEST_P(replace, moves_the_pieces_behind) {
  // Builds an image, replaces one or both pieces, and expects the untouched ones unchanged at
  // their new positions.
  const replace_case& c = GetParam();
  // With 2048-byte pages these take 3, 2 and 1 pages, and none fills its last page, so each has
  // padding to check.
  boot_parts old = {random_bytes(5000, 1), random_bytes(3000, 2), random_bytes(1000, 3)};
  std::vector<UINT8> original = make(old, c.page);
  boot_parts want = old;
  if (c.kernel) {
    want.kernel = random_bytes(c.kernel, 4);
    ASSERT_EQ(flash_partition(want.kernel.data(), want.kernel.size(), W("kernel")), EFI_SUCCESS)
        << saved_log();
  }
  // In the case with both, this flash works on the image that the kernel flash has just rewritten
  // and not on the original.
  if (c.ramdisk) {
    want.ramdisk = random_bytes(c.ramdisk, 5);
    ASSERT_EQ(flash_partition(want.ramdisk.data(), want.ramdisk.size(), W("ramdisk")), EFI_SUCCESS)
        << saved_log();
  }
  check(original, want);
}

// The kernel of 100 bytes shrinks to one page, so the pieces behind it move towards the start;
// 9000 bytes need five pages and push them back. A ramdisk of 4097 bytes goes one byte into its
// second 4 KiB page. The largest kernel is what the partition leaves after a page of header, 4096
// bytes of ramdisk and 2048 of second stage, so the image ends exactly at the partition's end.
INSTANTIATE_TEST_SUITE_P(fb, replace,
                         testing::Values(replace_case{"larger_kernel", 9000, 0, 2048},
                                         replace_case{"smaller_kernel", 100, 0, 2048},
                                         replace_case{"larger_ramdisk", 0, 20000, 2048},
                                         replace_case{"both_with_4k_pages", 70000, 4097, 4096},
                                         replace_case{"kernel_filling_the_partition",
                                                      BOOT_SIZE - 2048 - 4096 - 2048, 0, 2048}),
                         [](const testing::TestParamInfo<replace_case>& info) {
                           return std::string(info.param.name);
                         });

struct bad_boot_case {
  const char* name;
  // Edits a copy in memory, which is then written over the good image.
  void (*damage)(std::vector<UINT8>& header);  // applied to the image on disk
  size_t kernel;                               // size of the new kernel
  EFI_STATUS status;
  const char* message;
};

class bad_boot : public boot_image, public testing::WithParamInterface<bad_boot_case> {};

// Refusals have to come before the first write. The comparison would catch a header that was
// already updated when the size turned out wrong.
TEST_P(bad_boot, is_refused_and_the_partition_stays) {
  const bad_boot_case& c = GetParam();
  std::vector<UINT8> image =
      make({random_bytes(5000, 1), random_bytes(3000, 2), random_bytes(1000, 3)});
  c.damage(image);
  disk->write(BOOT_START, image);
  // Reads 4096 bytes beyond the partition, into misc, to catch an overrun.
  std::vector<UINT8> before = disk->read(BOOT_START, BOOT_SIZE + 4096);
  std::vector<UINT8> kernel = random_bytes(c.kernel, 9);
  EXPECT_EQ(flash_partition(kernel.data(), kernel.size(), W("kernel")), c.status);
  EXPECT_TRUE(logged(c.message)) << saved_log();
  EXPECT_TRUE(disk->read(BOOT_START, BOOT_SIZE + 4096) == before);
}

// One byte more than the largest kernel that fits needs a further page and is refused. In 32 bits,
// 0xFFFFFFFF + 2047 would wrap to 2046 and round down to no page at all, so the sum has to be made
// in a wider type. A ramdisk of 4 MiB would fill the partition without the header, and a page of
// 512 bytes cannot hold the 1632-byte header.
INSTANTIATE_TEST_SUITE_P(
    fb, bad_boot,
    testing::Values(bad_boot_case{"kernel_too_large", [](std::vector<UINT8>&) {},
                                  BOOT_SIZE - 2048 - 4096 - 2048 + 1, EFI_INVALID_PARAMETER,
                                  "Kernel image is too large to fit in the boot partition"},
                    bad_boot_case{"no_magic", [](std::vector<UINT8>& h) { h[0] = 'X'; }, 100,
                                  EFI_UNSUPPORTED,
                                  "boot partition does not contain a valid bootimage"},
                    // Sizes whose 32-bit page rounding would wrap to almost nothing.
                    bad_boot_case{"kernel_size_wraps",
                                  [](std::vector<UINT8>& h) { set_le32(h, 8, 0xFFFFFFFF); }, 100,
                                  EFI_INVALID_PARAMETER, "Invalid boot image size"},
                    bad_boot_case{"image_larger_than_the_partition",
                                  [](std::vector<UINT8>& h) { set_le32(h, 16, BOOT_SIZE); }, 100,
                                  EFI_INVALID_PARAMETER, "Invalid boot image size"},
                    bad_boot_case{"page_size_zero",
                                  [](std::vector<UINT8>& h) { set_le32(h, 36, 0); }, 100,
                                  EFI_INVALID_PARAMETER, "Invalid boot image size"},
                    bad_boot_case{"page_smaller_than_the_header",
                                  [](std::vector<UINT8>& h) { set_le32(h, 36, 512); }, 100,
                                  EFI_INVALID_PARAMETER, "Invalid boot image size"}),
    [](const testing::TestParamInfo<bad_boot_case>& info) { return std::string(info.param.name); });

TEST_F(fb_targets, kernel_without_a_boot_partition) {
  // Renames the partition behind the back of the code under test, so its space and contents are
  // still there but the label "boot" is gone.
  ASSERT_NE(sgdisk("-c 2:notboot").find("completed successfully"), std::string::npos);
  // Drops the cached table; otherwise the old label would still be found.
  gpt_forget_disk();
  UINT8 kernel[16] = {};
  EXPECT_EQ(flash_partition(kernel, sizeof kernel, W("kernel")), EFI_NOT_FOUND);
  EXPECT_TRUE(logged("Unable to get information on the boot partition")) << saved_log();
  // The lookup fails first, so the result is the same even when neither a kernel nor a ramdisk is
  // given.
  EXPECT_EQ(flash_boot_image_parts(nullptr, 0, nullptr, 0), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace storage_test
