// The checks of a raw table before it is written: tables made by sgdisk, then damaged one
// way each, handed to gpt_build_table on a disk that holds another table. A refused table
// is never written (no Disk I/O write at all) and leaves the cached table as it was; an
// accepted one is what sgdisk -v reads back.
#include <functional>
#include <map>

#include "unit/common/run.h"
#include "unit/common/sgdisk.h"
#include "unit/storage/storage_env.h"

namespace storage_test {
namespace {

constexpr UINT64 MIB = 1048576;
constexpr UINT64 B = 512;
constexpr UINT64 DISK = 64 * MIB;
constexpr UINT64 LAST = DISK / B - 1;

// Bytes that sgdisk wrote, each made once (sgdisk takes a second per run).
//   "plain"   the first 34 blocks of a disk with boot, android_system and data
//   "bigger"  the same layout on a 128 MiB disk
//   "small"   a table of 64 entries (its first 18 blocks)
//   "moved"   the main entry array moved to LBA 40 (its first 72 blocks)
//   "backup"  the file sgdisk --backup writes for the plain disk
//   "old"     the whole first and last 34 blocks of the disk that the tests write onto
const std::vector<UINT8>& made(const std::string& kind) {
  static std::map<std::string, std::vector<UINT8>> cache;
  auto found = cache.find(kind);
  if (found != cache.end()) return found->second;
  static const std::string layout =
      "-n 1:2048:+4M -c 1:boot -u 1:01020304-0506-0708-090A-0B0C0D0E0F10 "
      "-n 2:0:+8M -c 2:android_system -n 3:0:+1M -c 3:data";
  struct recipe {
    UINT64 size;
    std::string args;
    UINT64 blocks;  // of the disk's start kept; 0: the backup file
  };
  static const std::map<std::string, recipe> recipes = {
      {"plain", {DISK, "-o " + layout, 34}},
      {"bigger", {2 * DISK, "-o " + layout, 34}},
      {"small", {DISK, "-o -S 64 " + layout, 18}},
      {"moved", {DISK, "-o -j 40 " + layout, 72}},
      {"backup", {DISK, "-o " + layout, 0}},
      {"old", {DISK, "-o -n 1:2048:+2M -c 1:old -n 2:0:+2M -c 2:older", 34}},
  };
  const recipe& r = recipes.at(kind);
  const test_support::sgdisk_table& table = test_support::sgdisk_on_blank_disk(r.args, r.size);
  EXPECT_NE(table.output.find("operation has completed successfully"), std::string::npos)
      << table.output;
  std::vector<UINT8> bytes;
  if (r.blocks) {
    bytes = table.head(r.blocks * B);
    if (kind == "old") {
      std::vector<UINT8> tail = table.tail(34 * B);
      bytes.insert(bytes.end(), tail.begin(), tail.end());
    }
  } else {
    std::string dir = test_support::make_temp_dir("vt-gptchk");
    EXPECT_FALSE(dir.empty());
    std::string path = dir + "/disk.img";
    std::string backup = dir + "/backup.bin";
    {
      disk_double scratch(path, r.size / B, B);
      for (const auto& piece : table.written) scratch.write(piece.offset, piece.bytes);
    }
    std::string out2 = run("sgdisk --backup='" + backup + "' '" + path + "'");
    EXPECT_NE(out2.find("operation has completed successfully"), std::string::npos) << out2;
    {
      disk_double file(backup, 0, 1, false);
      bytes = file.read(0, file.size());
    }
    test_support::remove_tree(dir);
  }
  return cache.emplace(kind, std::move(bytes)).first->second;
}

// ---- damaging an image (protective MBR block first, header at B, array at 2B) ----

gpt_header header_of(const std::vector<UINT8>& img) {
  gpt_header h;
  memcpy(&h, &img[B], sizeof h);
  return h;
}
void put_header(std::vector<UINT8>& img, const gpt_header& h) { memcpy(&img[B], &h, sizeof h); }
gpt_entry entry_of(const std::vector<UINT8>& img, unsigned n) {
  gpt_entry e;
  memcpy(&e, &img[2 * B + (n - 1) * 128], sizeof e);
  return e;
}
void put_entry(std::vector<UINT8>& img, unsigned n, const gpt_entry& e) {
  memcpy(&img[2 * B + (n - 1) * 128], &e, sizeof e);
}
// Recomputes the array CRC (as far as the image holds the array) and the header CRC
// (over header size bytes, at most a block), so that the checks behind them are reached.
void fix_crcs(std::vector<UINT8>& img) {
  gpt_header h = header_of(img);
  UINT64 bytes = UINT64(h.number_of_entries) * 128;
  if (2 * B + bytes <= img.size()) BS->CalculateCrc32(&img[2 * B], bytes, &h.entries_crc32);
  put_header(img, h);
  UINT32 size = h.header_size < 92 ? 92 : h.header_size > B ? B : h.header_size;
  memset(&img[B + 16], 0, 4);
  UINT32 crc = 0;
  BS->CalculateCrc32(&img[B], size, &crc);
  memcpy(&img[B + 16], &crc, 4);
}

// Changes one entry and fixes the CRCs.
std::function<void(std::vector<UINT8>&)> with_entry(unsigned n,
                                                    std::function<void(gpt_entry&)> change) {
  return [n, change](std::vector<UINT8>& img) {
    gpt_entry e = entry_of(img, n);
    change(e);
    put_entry(img, n, e);
    fix_crcs(img);
  };
}
// Changes the header and fixes the CRCs.
std::function<void(std::vector<UINT8>&)> with_header(std::function<void(gpt_header&)> change) {
  return [change](std::vector<UINT8>& img) {
    gpt_header h = header_of(img);
    change(h);
    put_header(img, h);
    fix_crcs(img);
  };
}

struct table_case {
  const char* name;
  const char* base;
  std::function<void(std::vector<UINT8>&)> damage;
  const char* reason;  // empty: the table is accepted
};

void PrintTo(const table_case& c, std::ostream* os) { *os << c.name; }

std::string ascii(const CHAR16* text) {
  std::string s;
  for (UINTN i = 0; text[i]; i++) s.push_back(char(text[i]));
  return s;
}
std::u16string name_of(const gpt_entry& e) {
  std::u16string s;
  for (UINTN i = 0; i < GPT_NAME_CHARS && e.name[i]; i++) s.push_back(char16_t(e.name[i]));
  return s;
}

// A 64 MiB disk of 512-byte blocks holding the "old" table.
class table_checks : public env_test {
 protected:
  void SetUp() override {
    env_test::SetUp();
    disk = new_disk("disk.img", DISK / B);
    const std::vector<UINT8>& old = made("old");
    disk->write(0, std::vector<UINT8>(old.begin(), old.begin() + 34 * B));
    disk->write(DISK - 34 * B, std::vector<UINT8>(old.begin() + 34 * B, old.end()));
    add_disk(disk, virtual_path());
  }
  std::vector<std::u16string> names() {
    gpt_part_ref* parts = nullptr;
    UINTN count = 0;
    EXPECT_EQ(gpt_enumerate_partitions(&parts, &count, LU_USER), EFI_SUCCESS);
    std::vector<std::u16string> out;
    for (UINTN i = 0; i < count; i++) out.push_back(name_of(parts[i].part));
    if (parts) FreePool(parts);
    return out;
  }
  std::vector<UINT8> cached_header() {
    void* buffer = nullptr;
    UINTN size = 0;
    EXPECT_EQ(gpt_copy_header(&buffer, &size, LU_USER), EFI_SUCCESS);
    std::vector<UINT8> out(static_cast<UINT8*>(buffer), static_cast<UINT8*>(buffer) + size);
    FreePool(buffer);
    return out;
  }
  std::string sgdisk(const std::string& args) {
    return run("sgdisk " + args + " '" + disk->path + "'");
  }

  disk_double* disk = nullptr;
};

class gpt_checks : public table_checks, public testing::WithParamInterface<table_case> {};

TEST_P(gpt_checks, refused_before_any_write_or_read_back_by_sgdisk) {
  const table_case& c = GetParam();
  std::vector<UINT8> img = made(c.base);
  if (c.damage) c.damage(img);
  ASSERT_EQ(names(), (std::vector<std::u16string>{u"old", u"older"}));
  std::vector<UINT8> header_before = cached_header();
  std::vector<UINT8> head = disk->read(0, 34 * B), tail = disk->read(DISK - 34 * B, 34 * B);
  disk->disk_writes = 0;

  gpt_refusal why;
  EFI_STATUS status = gpt_build_table(img.data() + B, img.size() - B, 0, 0, nullptr, LU_USER, &why);
  if (*c.reason) {
    EXPECT_EQ(status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(ascii(why.text), c.reason);
    EXPECT_NE(saved_log().find(c.reason), std::string::npos) << saved_log();
    EXPECT_EQ(disk->disk_writes, 0);
    EXPECT_TRUE(disk->read(0, 34 * B) == head);
    EXPECT_TRUE(disk->read(DISK - 34 * B, 34 * B) == tail);
    // The cache still holds the old table: nothing of the refused one was kept.
    EXPECT_EQ(cached_header(), header_before);
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"old", u"older"}));
    return;
  }
  ASSERT_EQ(status, EFI_SUCCESS) << ascii(why.text);
  EXPECT_EQ(why.text[0], 0);
  std::string verify = sgdisk("-v");
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"boot", u"system", u"data"}));
  std::string print = sgdisk("-p");
  EXPECT_NE(print.find("Main partition table begins at sector 2 "), std::string::npos) << print;
}

const char16_t FULL_NAME[] = u"abcdefghijklmnopqrstuvwxyz0123456789";

INSTANTIATE_TEST_SUITE_P(
    gpt, gpt_checks,
    testing::Values(
        table_case{"as_made", "plain", nullptr, ""},
        table_case{"array_of_64_entries", "small", nullptr, ""},
        table_case{"array_moved_to_lba_40", "moved", nullptr, ""},
        table_case{"sgdisk_backup_file", "backup", nullptr, ""},
        table_case{"longer_header_with_its_crc", "plain",
                   with_header([](gpt_header& h) { h.header_size = 100; }), ""},
        table_case{"unused_entry_is_not_judged", "plain",
                   with_entry(5,
                              [](gpt_entry& e) {
                                e.starting_lba = 9;
                                e.ending_lba = 1;
                                for (UINTN i = 0; i < 36; i++) e.name[i] = 'x';
                              }),
                   ""},
        table_case{"no_signature", "plain", [](std::vector<UINT8>& img) { img[B] = 'X'; },
                   "Invalid GPT: no \"EFI PART\" signature"},
        table_case{"header_crc", "plain", [](std::vector<UINT8>& img) { img[B + 60] ^= 1; },
                   "Invalid GPT: header CRC mismatch"},
        table_case{"header_size_91", "plain",
                   with_header([](gpt_header& h) { h.header_size = 91; }),
                   "Invalid GPT: header size 91, not 92 to 512"},
        table_case{"header_size_beyond_block", "plain",
                   with_header([](gpt_header& h) { h.header_size = 513; }),
                   "Invalid GPT: header size 513, not 92 to 512"},
        table_case{"entry_size_256", "plain",
                   with_header([](gpt_header& h) { h.size_of_entry = 256; }),
                   "Invalid GPT: entry size 256, not 128"},
        table_case{"129_entries", "plain",
                   with_header([](gpt_header& h) { h.number_of_entries = 129; }),
                   "Invalid GPT: 129 entries, at most 128"},
        table_case{"array_crc", "plain",
                   [](std::vector<UINT8>& img) { img[2 * B + 128 + 56] ^= 1; },
                   "Invalid GPT: entry array CRC mismatch"},
        table_case{"array_at_lba_1", "plain", with_header([](gpt_header& h) { h.entries_lba = 1; }),
                   "Invalid GPT: entry array at LBA 1"},
        table_case{"one_byte_short", "plain", [](std::vector<UINT8>& img) { img.pop_back(); },
                   "Invalid GPT: image too short for the entry array"},
        table_case{"header_block_only", "plain", [](std::vector<UINT8>& img) { img.resize(2 * B); },
                   "Invalid GPT: image too short for the entry array"},
        table_case{"table_of_a_bigger_disk", "bigger", nullptr,
                   "Invalid GPT: last usable LBA 262110 beyond this disk"},
        table_case{"last_usable_over_alternate_array", "plain",
                   with_header([](gpt_header& h) { h.last_usable_lba = LAST - 32; }),
                   "Invalid GPT: last usable LBA 131039 beyond this disk"},
        table_case{"first_usable_in_array", "plain",
                   with_header([](gpt_header& h) { h.first_usable_lba = 33; }),
                   "Invalid GPT: first usable LBA 33 inside the entry array"},
        table_case{"usable_area_inverted", "plain", with_header([](gpt_header& h) {
                     h.first_usable_lba = 4000;
                     h.last_usable_lba = 3999;
                   }),
                   "Invalid GPT: first usable LBA 4000 > last 3999"},
        table_case{"entry_beyond_last_usable", "plain",
                   with_entry(3, [](gpt_entry& e) { e.ending_lba = LAST - 32; }),
                   "Invalid GPT: entry 3 outside usable LBAs 34-131038"},
        table_case{"entry_before_first_usable", "plain",
                   with_entry(1, [](gpt_entry& e) { e.starting_lba = 33; }),
                   "Invalid GPT: entry 1 outside usable LBAs 34-131038"},
        table_case{"entry_inverted", "plain",
                   with_entry(2, [](gpt_entry& e) { e.ending_lba = e.starting_lba - 1; }),
                   "Invalid GPT: entry 2 ends before it starts"},
        table_case{"entries_overlap", "plain",
                   with_entry(3, [](gpt_entry& e) { e.starting_lba = 10240 + 16384 - 1; }),
                   "Invalid GPT: entry 3 overlaps entry 2"},
        table_case{"entry_inside_an_earlier_one", "plain",
                   with_entry(3,
                              [](gpt_entry& e) {
                                e.starting_lba = 4096;
                                e.ending_lba = 4096;
                              }),
                   "Invalid GPT: entry 3 overlaps entry 1"},
        table_case{"unterminated_name", "plain",
                   with_entry(2,
                              [](gpt_entry& e) {
                                for (UINTN i = 0; i < 36; i++) e.name[i] = FULL_NAME[i];
                              }),
                   "Invalid GPT: entry 2 name not terminated"}),
    [](const testing::TestParamInfo<table_case>& info) { return std::string(info.param.name); });

TEST_F(table_checks, longer_header_is_written_as_the_92_bytes_it_keeps) {
  std::vector<UINT8> img = made("plain");
  with_header([](gpt_header& h) { h.header_size = 100; })(img);
  ASSERT_EQ(gpt_build_table(img.data() + B, img.size() - B, 0, 0, nullptr, LU_USER), EFI_SUCCESS);
  gpt_header written;
  std::vector<UINT8> bytes = disk->read(B, sizeof written);
  memcpy(&written, bytes.data(), sizeof written);
  EXPECT_EQ(written.header_size, 92u);
}

// A disk of 4096-byte blocks: its own LBA 1 and entry array are a table for it, and its
// usable area is counted in its blocks.
class gpt_checks_4k : public env_test {};

TEST_F(gpt_checks_4k, own_table_flashes_back_and_the_usable_area_is_counted_in_its_blocks) {
  constexpr UINT64 big = 4096;
  disk_double* d = new_disk("disk4k.img", DISK / big, big);
  add_disk(d, virtual_path());
  gpt_part_desc list[1] = {};
  list[0].length_mib = 8;
  list[0].label[0] = 'x';
  list[0].type_guid.Data1 = 7;
  ASSERT_EQ(gpt_build_table(nullptr, 0, 0, 1, list, LU_USER), EFI_SUCCESS);
  std::vector<UINT8> own = d->read(big, big + 16384);
  std::vector<UINT8> before = d->read(0, 6 * big);
  ASSERT_EQ(gpt_build_table(own.data(), own.size(), 0, 0, nullptr, LU_USER), EFI_SUCCESS);
  EXPECT_TRUE(d->read(0, 6 * big) == before);

  // The alternate array takes the 4 blocks before the last one: 16378 is the highest
  // usable block.
  gpt_header h;
  memcpy(&h, own.data(), sizeof h);
  for (UINT64 last_usable : {16378u, 16379u}) {
    h.last_usable_lba = last_usable;
    h.header_crc32 = 0;
    BS->CalculateCrc32(&h, sizeof h, &h.header_crc32);
    memcpy(own.data(), &h, sizeof h);
    gpt_refusal why;
    d->disk_writes = 0;
    EFI_STATUS status = gpt_build_table(own.data(), own.size(), 0, 0, nullptr, LU_USER, &why);
    if (last_usable == 16378) {
      EXPECT_EQ(status, EFI_SUCCESS) << ascii(why.text);
      continue;
    }
    EXPECT_EQ(status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(ascii(why.text), "Invalid GPT: last usable LBA 16379 beyond this disk");
    EXPECT_EQ(d->disk_writes, 0);
  }
}

}  // namespace
}  // namespace storage_test
