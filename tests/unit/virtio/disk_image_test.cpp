// The default disk and the checks of an existing disk, judged by sgdisk.
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <regex>

#include "machine/disk_image.h"
#include "virtio_env.h"

namespace virtio_test {
namespace {

// Makes disk images in a temporary directory through machine::disk_image_open and
// disk_image_create, then holds them against a fixed table of partitions, with sgdisk's printed
// text as an independent reading of the GPT. run() feeds these checks: it returns a command's
// output and sets status to the raw wait status of pclose, or to -1 if the pipe could not be
// opened. The remaining tests open files that already exist, whose size comes from the file and
// not from the request, and ask for disks that must be refused with a reason.
std::string run(const std::string& command, int* status) {
  std::string output;
  // The redirection lands at the end of the string, so in a pipeline it applies to the last
  // command, as does the status that pclose returns.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    *status = -1;
    return output;
  }
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
  *status = ::pclose(pipe);
  return output;
}

// The place of a row matters: row 0 of LAYOUT is checked against partition 1, row 16 against
// partition 17.
struct expected_partition {
  const char* name;
  uint64_t mib;  // 0: the rest
  const char* code;
};

// sgdisk's codes: EF00 EFI System, A004 Android misc, A005 metadata, A009 persistent,
// A026 persist, A010 meta, A002 boot, 8300 Linux data.
const expected_partition LAYOUT[] = {
    {"bootloader", 64, "EF00"}, {"bootloader2", 64, "EF00"}, {"misc", 1, "A004"},
    {"metadata", 16, "A005"},   {"persistent", 1, "A009"},   {"teedata", 16, "A026"},
    {"vbmeta_a", 1, "A010"},    {"vbmeta_b", 1, "A010"},     {"boot_a", 64, "A002"},
    {"boot_b", 64, "A002"},     {"tos_a", 16, "A002"},       {"tos_b", 16, "A002"},
    {"system_a", 2048, "8300"}, {"system_b", 2048, "8300"},  {"vendor_a", 512, "8300"},
    {"vendor_b", 512, "8300"},  {"userdata", 0, "8300"},
};

class default_disk : public testing::TestWithParam<uint32_t> {};

TEST_P(default_disk, sgdisk_finds_the_layout_and_no_problem) {
  const uint32_t block_size = GetParam();
  // The fixed partitions add up to 5444 MiB, so a disk of 8192 MiB leaves roughly 2.7 GiB for
  // userdata.
  const uint64_t size = 8ull << 30;
  temp_dir dir;
  std::string path = dir.file("vantorel-disk.img");
  machine::disk_image disk;
  std::string error, note;
  ASSERT_TRUE(machine::disk_image_open(path, size, block_size, &disk, &error, &note)) << error;
  EXPECT_EQ(disk.size, size);
  EXPECT_EQ(disk.block_size, block_size);
  EXPECT_FALSE(disk.read_only);
  EXPECT_TRUE(note.empty());
  // Sparse: the file holds the tables, not 8 GiB.
  struct stat st;
  ASSERT_EQ(::fstat(disk.fd, &st), 0);
  // st_blocks counts units of 512 bytes whatever the block size of the disk, so the product is the
  // space really allocated.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 16ull << 20);
  machine::disk_image_close(&disk);

  // A disk of 4096-byte blocks needs sgdisk told so; it reads 512 by default for files.
  int status = 0;
  std::string verify = run("sgdisk -v '" + path + "'", &status);
  if (block_size == 4096) {
    // sgdisk cannot be told the block size of an image file; check that the header is at
    // byte 4096 instead, which is how the block size is recorded.
    std::vector<uint8_t> header = read_file(path, 4096, 8);
    // A GPT header sits in block 1, so its signature is at byte 4096 here and at byte 512 on a
    // disk of 512-byte blocks.
    EXPECT_EQ(std::string(header.begin(), header.end()), "EFI PART");
    int fd = ::open(path.c_str(), O_RDONLY);
    // 512 goes in and 4096 must come back, so the answer has to come from the content of the file.
    EXPECT_EQ(machine::disk_image_block_size(fd, 512), 4096u);
    ::close(fd);
    return;
  }
  EXPECT_EQ(status, 0) << verify;
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;

  std::string print = run("sgdisk -p '" + path + "'", &status);
  ASSERT_EQ(status, 0) << print;
  // "   1            2048          133119   64.0 MiB    EF00  bootloader"
  std::regex row(R"(^\s+(\d+)\s+(\d+)\s+(\d+)\s+\S+ \S+\s+([0-9A-F]{4})\s+(\S+)\s*$)");
  std::vector<std::smatch> rows;
  std::istringstream lines(print);
  std::string line;
  unsigned count = 0;
  uint64_t previous_end = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    // Headings and the disk summary do not have the shape of a row and are skipped; count moves on
    // for matched rows only.
    if (!std::regex_match(line, m, row)) continue;
    // Has to end the test before LAYOUT is indexed, should sgdisk list an eighteenth partition.
    ASSERT_LT(count, std::size(LAYOUT)) << line;
    const expected_partition& e = LAYOUT[count];
    EXPECT_EQ(std::stoul(m[1]), count + 1);
    EXPECT_EQ(m[5].str(), e.name);
    EXPECT_EQ(m[4].str(), e.code) << e.name;
    uint64_t first = std::stoull(m[2]);
    uint64_t last = std::stoull(m[3]);
    EXPECT_GT(first, previous_end) << e.name;  // in order, without overlap
    // Both sector numbers are inclusive. Sectors 2048 to 133119 are 131072 sectors, times 512
    // gives 67108864 bytes, which is 64 << 20. userdata has no fixed size and must be larger than
    // 1000 MiB.
    if (e.mib)
      EXPECT_EQ((last - first + 1) * 512, e.mib << 20) << e.name;
    else
      EXPECT_GT(last - first + 1, 1000u * 2048) << "userdata takes the rest";
    previous_end = last;
    ++count;
  }
  // The assertion in the loop catches extra partitions; this one catches missing rows and rows
  // whose format no longer matches.
  EXPECT_EQ(count, std::size(LAYOUT)) << print;

  // Unique GUIDs: disk and every partition.
  std::set<std::string> guids;
  std::string disk_info = run("sgdisk -p '" + path + "' | grep -i 'Disk identifier'", &status);
  guids.insert(disk_info);
  for (unsigned i = 1; i <= std::size(LAYOUT); ++i) {
    std::string info = run("sgdisk -i " + std::to_string(i) + " '" + path + "'", &status);
    std::smatch m;
    std::regex unique(R"(Partition unique GUID: ([0-9A-F-]+))");
    ASSERT_TRUE(std::regex_search(info, m, unique)) << info;
    guids.insert(m[1].str());
    if (std::string(LAYOUT[i - 1].name) == "persistent") {
      std::regex last(R"(Last sector: (\d+))");
      ASSERT_TRUE(std::regex_search(info, m, last)) << info;
      // The last sector still belongs to the partition, so adding 1 gives the byte just past it. A
      // last sector of 99 gives 51200, and the two reads then look at bytes 51199 and 51198.
      uint64_t end = (std::stoull(m[1]) + 1) * 512;
      EXPECT_EQ(read_file(path, end - 1, 1)[0], 1) << "unlock allowed";
      EXPECT_EQ(read_file(path, end - 2, 1)[0], 0);
    }
  }
  // The set drops duplicates, so 17 partition GUIDs and the line of the disk must leave 18
  // entries.
  EXPECT_EQ(guids.size(), std::size(LAYOUT) + 1);
}

INSTANTIATE_TEST_SUITE_P(block_sizes, default_disk, testing::Values(512u, 4096u));

TEST(existing_disk, is_opened_as_it_is) {
  temp_dir dir;
  std::string path = dir.file("disk.img");
  machine::disk_image disk;
  std::string error, note;
  ASSERT_TRUE(machine::disk_image_open(path, 8ull << 30, 512, &disk, &error, &note)) << error;
  machine::disk_image_close(&disk);
  // Opening it again does not rewrite it, whatever the creation settings say.
  std::vector<uint8_t> before = read_file(path, 512, 512);
  ASSERT_TRUE(machine::disk_image_open(path, 10ull << 30, 4096, &disk, &error, &note)) << error;
  EXPECT_EQ(disk.size, 8ull << 30);
  EXPECT_EQ(disk.block_size, 512u);
  machine::disk_image_close(&disk);
  // Bytes 512 to 1023 are the GPT header, which holds the disk GUID and a checksum of the
  // partition entries, so a table made anew with other GUIDs would differ here.
  EXPECT_EQ(read_file(path, 512, 512), before);
}

TEST(existing_disk, read_only_file_is_offered_read_only) {
  if (::geteuid() == 0) GTEST_SKIP() << "root can write a read-only file";
  temp_dir dir;
  std::string path = dir.file("disk.img");
  // The fill pattern has no GPT signature at byte 512, and the open below must succeed even so.
  fill_pattern(path, 1 << 20);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  machine::disk_image disk;
  std::string error, note;
  ASSERT_TRUE(machine::disk_image_open(path, 0, 512, &disk, &error, &note)) << error;
  EXPECT_TRUE(disk.read_only);
  EXPECT_NE(note.find("vantorel-vm: disk " + path + " is not writable"), std::string::npos) << note;
  machine::disk_image_close(&disk);
}

TEST(existing_disk, unusable_disks_are_refused_with_a_reason) {
  temp_dir dir;
  struct bad_case {
    const char* name;
    uint64_t size;
    uint32_t block_size;  // configured
    const char* reason;
  } cases[] = {
      {"tiny", 4096, 512, "too small for a GPT"},
      {"empty", 0, 512, "too small for a GPT"},
      {"odd size", (1 << 20) + 100, 512, "not a multiple of the 512-byte block size"},
      {"not whole 4096-byte blocks", (1 << 20) + 512, 4096,
       "not a multiple of the 4096-byte block size"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    fill_pattern(path, c.size);
    machine::disk_image disk;
    std::string error, note;
    // The files exist, so the 8 GiB asked for does not help: even the empty one is judged by its
    // own length and not laid out as a new disk. The two odd sizes leave remainders of 100 and of
    // 512 bytes.
    EXPECT_FALSE(machine::disk_image_open(path, 8ull << 30, c.block_size, &disk, &error, &note));
    // rfind from position 0 can match at the very start only, so a result of 0 means that the
    // message begins with this prefix.
    EXPECT_EQ(error.rfind("vantorel-vm: disk " + path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(new_disk, refuses_sizes_the_layout_does_not_fit) {
  temp_dir dir;
  struct bad_case {
    uint64_t size;
    uint32_t block_size;
    const char* reason;
  } cases[] = {
      {1ull << 30, 512, "too small for the default layout"},
      {(8ull << 30) + 512, 4096, "not a multiple of the 4096-byte block size"},
      {8ull << 30, 1024, "block size 1024"},
  };
  for (const bad_case& c : cases) {
    // The cases share one path, which works because the failure before must have left nothing
    // there.
    std::string path = dir.file("new.img");
    std::string error;
    EXPECT_FALSE(machine::disk_image_create(path, c.size, c.block_size, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    struct stat st;
    EXPECT_NE(::stat(path.c_str(), &st), 0) << "a failed creation leaves no file";
  }
  // The smallest disk that fits is accepted.
  std::string path = dir.file("min.img");
  std::string error;
  // Rounds up to whole blocks, as the size of a disk must be: 1000 would become (1000 + 511) / 512
  // * 512 = 1024.
  uint64_t min = (machine::default_disk_min_size(512) + 511) / 512 * 512;
  EXPECT_TRUE(machine::disk_image_create(path, min, 512, &error)) << error;
}

}  // namespace
}  // namespace virtio_test
