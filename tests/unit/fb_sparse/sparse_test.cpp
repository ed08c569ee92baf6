// The sparse decoder over a file-backed disk partitioned by sgdisk: header recognition,
// every chunk type, the staging of small raw chunks, malformed images (refused after the
// earlier chunks are written, nothing written outside the partition), and images made by
// img2simg and split by simg2simg as the fastboot client splits them.
#include <fstream>
#include <random>

#include "fastboot/flash.h"
#include "fastboot/sparse.h"
#include "unit/common/fastboot_double.h"
#include "unit/common/sgdisk.h"
#include "unit/storage/storage_env.h"

namespace storage_test {
namespace {

// Sectors of the test disk. The system partition spans 2048 to 10239 inclusive, 8192 sectors, so
// it starts at byte 1048576 and ends at 5242880, the bounds that the error messages below spell
// out.
constexpr UINT64 BS = 512;
constexpr UINT64 SYSTEM_FIRST = 2048, SYSTEM_LAST = 10239;  // 4 MiB
constexpr UINT64 SYSTEM_START = SYSTEM_FIRST * BS;
constexpr UINT64 SYSTEM_SIZE = (SYSTEM_LAST - SYSTEM_FIRST + 1) * BS;
// First byte behind system, which is also sector 10240, where the second partition begins. With no
// gap between the two, a write that runs one byte too far lands in checked data.
constexpr UINT64 NEXT_START = SYSTEM_START + SYSTEM_SIZE;
// Filled in before each flash. It differs from zero, so a block left alone can be told from one
// that a zero fill wrote.
constexpr UINT8 OLD = 0xAB;
// 1024 of these blocks fill the system partition exactly, which is what the cases near its end
// count on.
constexpr UINT32 SBS = 4096;  // the images' block size

// ---- building images ----

void put16(std::vector<UINT8>& v, UINT16 x) { v.insert(v.end(), {UINT8(x), UINT8(x >> 8)}); }
// Little-endian whatever the host is: 0x44332211 is stored as 11 22 33 44.
void put32(std::vector<UINT8>& v, UINT32 x) {
  v.insert(v.end(), {UINT8(x), UINT8(x >> 8), UINT8(x >> 16), UINT8(x >> 24)});
}

// Repeatable test data. The multiplier repeats every 256 bytes, so the shifted term adds one more
// for each 2 KiB, and data moved by a few blocks does not compare equal. With seed 1, byte 0 is 1,
// byte 1 is 14 and byte 2048 is 2. The seed tells one chunk's data from another's.
std::vector<UINT8> numbered(size_t size, UINT8 seed) {
  std::vector<UINT8> v(size);
  for (size_t i = 0; i < size; i++) v[i] = UINT8(i * 13 + seed + (i >> 11));
  return v;
}

// One chunk as it will be encoded. Nothing ties blocks to the size of data, so a case can make the
// two disagree.
struct chunk {
  UINT16 type;
  UINT32 blocks;
  std::vector<UINT8> data;
  INT64 size_adjust = 0;  // added to the total-size field (malformed chunks)
};

// The defaults describe a well-formed header. The cases fill the members by position, as in
// {chunks, magic, major, 40, 16}, so reordering them would change what those cases test.
struct image_spec {
  std::vector<chunk> chunks;
  UINT32 magic = 0xED26FF3A;
  UINT16 major = 1;
  UINT16 file_header_size = 28;
  UINT16 chunk_header_size = 12;
  UINT32 block_size = SBS;
  // Changes the declared chunk count and leaves the data alone: 1 declares one chunk more than the
  // image holds.
  INT32 chunk_count_adjust = 0;
  size_t cut = 0;  // bytes removed from the end
};

// Encodes the header, then the chunks one after another, then cuts the tail. The fields are
// written as the spec gives them, without checks, so that broken images can be built too.
std::vector<UINT8> build(const image_spec& s) {
  std::vector<UINT8> v;
  UINT32 blocks = 0;
  for (const chunk& c : s.chunks) blocks += c.blocks;
  put32(v, s.magic);
  put16(v, s.major);
  put16(v, 0);
  put16(v, s.file_header_size);
  put16(v, s.chunk_header_size);
  put32(v, s.block_size);
  put32(v, blocks);
  // The sum is made in signed arithmetic, so an empty chunk list with an adjustment of 1 declares
  // one chunk.
  put32(v, UINT32(INT32(s.chunks.size()) + s.chunk_count_adjust));
  put32(v, 0);
  // The fields above take 28 bytes. A larger header size pads with a non-zero byte that a decoder
  // would notice if it read chunks from there; a smaller one cuts the last field short.
  v.resize(s.file_header_size, 0xEE);
  for (const chunk& c : s.chunks) {
    size_t at = v.size();
    put16(v, c.type);
    put16(v, 0);
    put32(v, c.blocks);
    // The total size covers the chunk header and its data. It is computed in 64 bits, so a
    // negative adjustment works: a skip with -1 declares 12 + 0 - 1 = 11.
    put32(v, UINT32(INT64(s.chunk_header_size + c.data.size()) + c.size_adjust));
    // The four fields take 12 bytes. A size of 16 adds four padding bytes, and 11 cuts off the
    // last byte of the total size.
    v.resize(at + s.chunk_header_size, 0xEE);
    v.insert(v.end(), c.data.begin(), c.data.end());
  }
  // Done last, so the header still describes the whole image. The cut must not exceed the image
  // size, or the subtraction would wrap.
  v.resize(v.size() - s.cut);
  return v;
}

// A consistent raw chunk, with exactly as many data bytes as its blocks produce.
chunk raw(UINT32 blocks, UINT8 seed) { return {0xCAC1, blocks, numbered(blocks * SBS, seed)}; }
// Carries four bytes of data however many blocks it produces; expected() repeats those bytes in
// stored order.
chunk fill(UINT32 blocks, UINT32 pattern) {
  std::vector<UINT8> d;
  put32(d, pattern);
  return {0xCAC2, blocks, d};
}
// Moves the output position by its blocks and has no data, so its total size is the bare chunk
// header.
chunk skip(UINT32 blocks) { return {0xCAC3, blocks, {}}; }
// Has data but zero blocks, so the chunk after it must land where this one would have.
chunk crc() {
  std::vector<UINT8> d;
  put32(d, 0x12345678);
  return {0xCAC4, 0, d};
}

// ---- recording the disk writes ----

struct disk_write {
  // Counted from the start of the disk, not of the partition, which is why the tests add
  // SYSTEM_START.
  UINT64 offset;
  UINTN size;
};
// At namespace scope because the hook below is a plain function without a context pointer. Its
// contents outlive a test, so whoever installs the hook clears it.
std::vector<disk_write> writes;
EFI_DISK_WRITE original_write = nullptr;
// Stands in for the disk's WriteDisk. It records the request before passing it on, so a write that
// then fails is counted as well.
EFI_STATUS EFIAPI recording_write(EFI_DISK_IO* self, UINT32 id, UINT64 offset, UINTN size,
                                  VOID* buffer) {
  writes.push_back({offset, size});
  return original_write(self, id, offset, size, buffer);
}

// Gives each test a small disk with two adjacent partitions of known old contents, and watches the
// writes made to it. Tests flash "system" and then read the disk directly to see what landed
// inside and behind it.
class fb_sparse : public env_test {
 protected:
  void SetUp() override {
    env_test::SetUp();
    flash_exit();
    // 16384 sectors are 8 MiB: 1 MiB in front of system, its 4 MiB, the small second partition and
    // room for the alternate table.
    disk = new_disk("disk.img", 16384);
    // An alignment of one sector makes sgdisk take the sector numbers as given. The second
    // partition has 64 sectors and follows system directly.
    std::string out = test_support::sgdisk("-a 1 -o -n 1:" + std::to_string(SYSTEM_FIRST) + ":" +
                                               std::to_string(SYSTEM_LAST) +
                                               " -c 1:system -n 2:10240:10303 -c 2:next",
                                           disk->path);
    ASSERT_NE(out.find("operation has completed successfully"), std::string::npos) << out;
    // Covers both partitions in one go, 4 MiB of system plus the 64 sectors behind it.
    disk->write(SYSTEM_START, std::vector<UINT8>(SYSTEM_SIZE + 64 * BS, OLD));
    // Must be saved before the pointer is replaced; the other way round, recording_write would
    // find itself here and recurse.
    original_write = disk->d.dio.WriteDisk;
    disk->d.dio.WriteDisk = &recording_write;
    // Drops what an earlier test recorded, since the list is shared by the tests of this file.
    writes.clear();
    add_disk(disk, virtual_path());
  }
  void TearDown() override {
    flash_exit();
    env_test::TearDown();
  }
  // Stops at the first byte that differs. An empty range counts as matching.
  bool bytes_are(UINT64 offset, size_t size, UINT8 value) {
    for (UINT8 b : disk->read(offset, size))
      if (b != value) return false;
    return true;
  }
  // Flushes first because some tests look for messages of a successful flash, which may not have
  // reached the saved log yet.
  std::string log_text() {
    log_flush_to_var(TRUE);
    return saved_log();
  }
  // The partition as the chunks describe it, over the old contents; a chunk list that
  // stops early leaves the rest old.
  std::vector<UINT8> expected(const std::vector<chunk>& chunks) {
    // Starts from the old contents, so skipped blocks and the space after the last chunk need no
    // code of their own. The chunks must fit in the partition, as the copies below do no bounds
    // check.
    std::vector<UINT8> out(SYSTEM_SIZE, OLD);
    size_t at = 0;
    for (const chunk& c : chunks) {
      size_t n = size_t(c.blocks) * SBS;
      if (c.type == 0xCAC1) std::copy(c.data.begin(), c.data.end(), out.begin() + at);
      // The pattern restarts at each chunk. As blocks are multiples of four bytes, that is the
      // same as repeating it without a break.
      if (c.type == 0xCAC2)
        for (size_t i = 0; i < n; i++) out[at + i] = c.data[i % 4];
      // Advances by the declared blocks, not by the data size. That is what moves past a skip and
      // leaves the position alone for a crc chunk.
      at += n;
    }
    return out;
  }

  disk_double* disk = nullptr;
};

// ---- recognising a sparse header ----

struct header_case {
  const char* name;
  image_spec spec;
  size_t size;  // bytes of the image handed over; 0: all
  bool sparse;
};

class header : public fb_sparse, public testing::WithParamInterface<header_case> {};

// Flashes the same bytes whether or not they are recognised, and tells the two paths apart by what
// the partition holds afterwards.
TEST_P(header, is_recognised_or_written_raw) {
  const header_case& c = GetParam();
  std::vector<UINT8> image = build(c.spec);
  // Can cut or pad. The 28-byte header becomes 27 bytes in one case; the header built with a size
  // of 27 is padded back to 28 in another, so that its length alone does not decide the result.
  if (c.size) image.resize(c.size, 0);
  EXPECT_EQ(sparse_is_valid(image.data(), image.size()), c.sparse);
  // Not sparse: flash writes the bytes as they are.
  ASSERT_EQ(flash_partition(image.data(), image.size(), W("system")), EFI_SUCCESS) << log_text();
  // A decoded image leaves the payload of its first chunk here, which starts 01 0E, while the
  // image itself starts with the magic 3A FF 26 ED. The comparison thus shows whether it was
  // decoded or copied.
  std::vector<UINT8> got = disk->read(SYSTEM_START, image.size());
  if (c.sparse)
    EXPECT_NE(got, image);
  else
    EXPECT_EQ(got, image);
}

// The refused cases lie just past a limit: 27 bytes where the header needs 28, a magic off by one
// bit, major version 2 where 0 and 1 pass, and header sizes of 27 and 11 where 28 and 12 are the
// least. Longer headers of 40 and 16 are accepted, so a decoder has to step by the declared sizes.
INSTANTIATE_TEST_SUITE_P(
    fb, header,
    testing::Values(header_case{"valid_v1", {{raw(1, 1)}}, 0, true},
                    header_case{"valid_v0", {{raw(1, 1)}, 0xED26FF3A, 0}, 0, true},
                    header_case{"long_headers", {{raw(1, 1)}, 0xED26FF3A, 1, 40, 16}, 0, true},
                    header_case{"header_of_27_bytes", {{}}, 27, false},
                    header_case{"wrong_magic", {{}, 0xED26FF3B}, 28, false},
                    header_case{"major_version_2", {{raw(1, 1)}, 0xED26FF3A, 2}, 0, false},
                    header_case{"file_header_27", {{}, 0xED26FF3A, 1, 27}, 28, false},
                    header_case{"chunk_header_11", {{raw(1, 1)}, 0xED26FF3A, 1, 28, 11}, 0, false}),
    [](const testing::TestParamInfo<header_case>& info) { return std::string(info.param.name); });

// Covers the entry points without a disk write. The image is valid as a whole, but only 27 bytes
// of it are offered, one less than the file header, so the size argument must be honoured before
// any field is read.
TEST_F(fb_sparse, null_and_short_data_are_not_sparse) {
  EXPECT_FALSE(sparse_is_valid(nullptr, 100));
  std::vector<UINT8> image = build({{raw(1, 1)}});
  EXPECT_FALSE(sparse_is_valid(image.data(), 27));
  EXPECT_EQ(sparse_flash(nullptr, 100), EFI_INVALID_PARAMETER);
}

// ---- decoding ----

TEST_F(fb_sparse, every_chunk_type_lands_in_order) {
  // Two small raw chunks are staged and written as one; the 2 MiB one goes straight
  // from the image after the staged bytes; the fill and the skip write out what waits.
  std::vector<chunk> chunks = {raw(1, 1),           raw(2, 2), raw(512, 3), crc(),
                               fill(3, 0x44332211), skip(4),   raw(1, 4),   fill(1, 0)};
  std::vector<UINT8> image = build({chunks});
  ASSERT_EQ(flash_partition(image.data(), image.size(), W("system")), EFI_SUCCESS) << log_text();
  // Compares the whole partition. The chunks produce 524 blocks, so the last 500 must still be
  // old.
  EXPECT_EQ(disk->read(SYSTEM_START, SYSTEM_SIZE), expected(chunks));
  EXPECT_TRUE(bytes_are(NEXT_START, 64 * BS, OLD));
  // Guards the indexing below. It asks for at least four because the writes after the one at block
  // 522 are not pinned down here.
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(writes[0].offset, SYSTEM_START);
  // The raw chunks of one and two blocks arrive in a single write of 12288 bytes.
  EXPECT_EQ(writes[0].size, 3 * SBS);
  EXPECT_EQ(writes[1].offset, SYSTEM_START + 3 * SBS);
  EXPECT_EQ(writes[1].size, 512 * SBS);
  // 1 + 2 + 512 blocks precede the fill, and the crc chunk between adds none, so it starts at
  // block 515.
  EXPECT_EQ(writes[2].offset, SYSTEM_START + 515 * SBS);  // the fill
  EXPECT_EQ(writes[2].size, 3 * SBS);
  // The fill ends at block 518 and the skip covers four more, so the next raw chunk starts at 522.
  // Nothing is written for the skipped blocks.
  EXPECT_EQ(writes[3].offset, SYSTEM_START + 522 * SBS);  // after the skip
  std::string log = log_text();
  // The crc chunk is reported and otherwise passed over; its checksum value is arbitrary and does
  // not fail the flash.
  EXPECT_NE(log.find("crc chunk not implemented yet 4"), std::string::npos) << log;
  EXPECT_NE(log.find("Found a valid sparse image"), std::string::npos) << log;
  EXPECT_NE(
      log.find("sparse header : magic ED26FF3A, major 1, minor 0, fdhrsz 28, chdrsz 12, bz 4096"),
      std::string::npos)
      << log;
}

// Starts from the plain flash environment, because the 4 MiB partition of fb_sparse could not hold
// the 11 MiB image. The test sets up its own disk and write hook.
class fb_sparse_big : public fastboot_double::flash_env {};

TEST_F(fb_sparse_big, staging_buffer_is_written_out_when_full) {
  // Eleven raw chunks of 1 MiB: ten fill the 10 MiB staging buffer, the eleventh makes
  // it go out first.
  disk_double* big = new_disk("big.img", 65536);
  // Sectors 2048 to 32767 make a partition of 15 MiB on a disk of 32 MiB.
  std::string out = test_support::sgdisk("-a 1 -o -n 1:2048:32767 -c 1:system", big->path);
  ASSERT_NE(out.find("completed successfully"), std::string::npos) << out;
  // Same order as in the other fixture: save the real function, then install the hook that calls
  // it.
  original_write = big->d.dio.WriteDisk;
  big->d.dio.WriteDisk = &recording_write;
  add_disk(big, virtual_path());
  writes.clear();

  std::vector<chunk> chunks;
  // 256 blocks of 4 KiB are 1 MiB. The seed is the chunk number, so swapped chunks would show up.
  for (UINT8 i = 0; i < 11; i++) chunks.push_back(raw(256, i));
  std::vector<UINT8> image = build({chunks});
  ASSERT_EQ(flash_partition(image.data(), image.size(), W("system")), EFI_SUCCESS);
  // Exactly two: the full buffer when the eleventh chunk does not fit any more, and that last
  // chunk at the end of the image.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size, 10u << 20);
  EXPECT_EQ(writes[1].size, 1u << 20);
  EXPECT_EQ(writes[1].offset, 2048 * BS + (10u << 20));
  std::vector<UINT8> got = big->read(2048 * BS, 11u << 20);
  // Compared chunk by chunk, so that a failure names the chunk instead of one position in 11 MiB.
  for (size_t i = 0; i < chunks.size(); i++)
    ASSERT_TRUE(
        std::equal(chunks[i].data.begin(), chunks[i].data.end(), got.begin() + i * (1u << 20)))
        << i;
}

// ---- malformed images ----

struct bad_case {
  const char* name;
  image_spec spec;
  size_t good_chunks;  // chunks before the bad one, which stay written
  EFI_STATUS status;
  const char* message;
};

class malformed : public fb_sparse, public testing::WithParamInterface<bad_case> {};

// Checks the refusal from three sides: the status, the logged reason, and the disk, where the
// chunks before the bad one are in place and nothing else has changed.
TEST_P(malformed, is_refused_after_the_earlier_chunks) {
  const bad_case& c = GetParam();
  std::vector<UINT8> image = build(c.spec);
  // The file header must pass; otherwise flash would take the image for raw data and the chunk
  // checks would not be reached.
  ASSERT_TRUE(sparse_is_valid(image.data(), image.size()));
  EXPECT_EQ(flash_partition(image.data(), image.size(), W("system")), c.status);
  std::string log = log_text();
  EXPECT_NE(log.find(c.message), std::string::npos) << log;
  std::vector<chunk> good(c.spec.chunks.begin(), c.spec.chunks.begin() + c.good_chunks);
  EXPECT_EQ(disk->read(SYSTEM_START, SYSTEM_SIZE), expected(good));
  EXPECT_TRUE(bytes_are(NEXT_START, 64 * BS, OLD));
  // The sector just before the partition was not written by the setup and still reads as zero, so
  // a write that starts too early would be seen.
  EXPECT_TRUE(bytes_are(SYSTEM_START - BS, BS, 0));
}

chunk with_size(chunk c, INT64 adjust) {
  c.size_adjust = adjust;
  return c;
}
// One block with exactly one block of data, so that the type is the one thing wrong with it.
chunk typed(UINT16 type) { return {type, 1, numbered(SBS, 7)}; }
// Its total size agrees with its data, so what has to be noticed is a pattern of other than four
// bytes.
chunk short_fill(size_t bytes) { return {0xCAC2, 1, std::vector<UINT8>(bytes, 0x5A)}; }

image_spec spec_of(std::vector<chunk> chunks) { return image_spec{std::move(chunks)}; }
// The declared sizes and counts stay those of the whole image, as in a download that stopped
// early.
image_spec cut(std::vector<chunk> chunks, size_t bytes) {
  image_spec s{std::move(chunks)};
  s.cut = bytes;
  return s;
}
image_spec more_chunks(std::vector<chunk> chunks, INT32 extra) {
  image_spec s{std::move(chunks)};
  s.chunk_count_adjust = extra;
  return s;
}
// Changes the declared block size alone; the helpers above still size their data by SBS.
image_spec block_size(std::vector<chunk> chunks, UINT32 size) {
  image_spec s{std::move(chunks)};
  s.block_size = size;
  return s;
}

// The first number in a "truncated" message is what is left of the image at that chunk: a
// two-block raw chunk takes 12 + 8192 bytes, so cutting one leaves 8203. The write ranges are disk
// bytes: after 601 blocks the position is 1048576 + 601 * 4096 = 3510272, and 2 MiB more ends at
// 5607424, past 5242880. The fill at 5148672 would partly fit but is refused as a whole. A block
// size of zero is refused even where a raw chunk of no blocks and no data would seem consistent.
INSTANTIATE_TEST_SUITE_P(
    fb, malformed,
    testing::Values(
        bad_case{"last_chunk_truncated", cut({raw(1, 1), fill(1, 7), raw(2, 2)}, 1), 2,
                 EFI_INVALID_PARAMETER, "sparse chunk truncated, 8203, "},
        bad_case{"chunk_header_truncated", cut({raw(1, 1), skip(1)}, 4), 1, EFI_INVALID_PARAMETER,
                 "sparse chunk truncated, 8, "},
        bad_case{"total_size_claims_too_much", spec_of({raw(1, 1), with_size(raw(1, 2), 1)}), 1,
                 EFI_INVALID_PARAMETER, "sparse chunk truncated, 4108, "},
        bad_case{"total_size_below_header", spec_of({raw(1, 1), with_size(skip(1), -1)}), 1,
                 EFI_INVALID_PARAMETER, "sparse chunk malformated, 11, 12"},
        bad_case{"unknown_type_above", spec_of({raw(1, 1), typed(0xCAC5)}), 1,
                 EFI_INVALID_PARAMETER, "Unknow chunk type CAC5"},
        bad_case{"unknown_type_below", spec_of({raw(1, 1), typed(0xCAC0)}), 1,
                 EFI_INVALID_PARAMETER, "Unknow chunk type CAC0"},
        bad_case{"raw_shorter_than_its_blocks", spec_of({raw(1, 1), {0xCAC1, 2, numbered(SBS, 3)}}),
                 1, EFI_INVALID_PARAMETER, "inconsistent raw chunk"},
        bad_case{"raw_longer_than_its_blocks",
                 spec_of({raw(1, 1), {0xCAC1, 1, numbered(SBS + 4, 3)}}), 1, EFI_INVALID_PARAMETER,
                 "inconsistent raw chunk"},
        bad_case{"raw_not_whole_blocks", block_size({{0xCAC1, 1, numbered(SBS, 3)}}, SBS + 1), 0,
                 EFI_INVALID_PARAMETER, "inconsistent raw chunk"},
        bad_case{"block_size_zero", block_size({{0xCAC1, 0, {}}, {0xCAC2, 5, {1, 2, 3, 4}}}, 0), 0,
                 EFI_INVALID_PARAMETER, "inconsistent raw chunk"},
        bad_case{"fill_without_a_pattern", spec_of({raw(1, 1), short_fill(3)}), 1,
                 EFI_INVALID_PARAMETER, "sparse fill chunk malformated, 3"},
        // 1024 blocks of 4 KiB fill the 4 MiB partition. A staged raw chunk outside it
        // fails when the staged bytes are written out on the way out.
        bad_case{"staged_raw_past_the_partition", spec_of({skip(1000), fill(24, 5), raw(1, 2)}), 2,
                 EFI_INVALID_PARAMETER,
                 "Attempt to write outside of partition [1048576 5242880] [5242880 5246976]"},
        bad_case{"large_raw_past_the_partition", spec_of({raw(1, 1), skip(600), raw(512, 2)}), 2,
                 EFI_INVALID_PARAMETER,
                 "Attempt to write outside of partition [1048576 5242880] [3510272 5607424]"},
        bad_case{"fill_past_the_partition", spec_of({raw(1, 1), skip(1000), fill(100, 9)}), 2,
                 EFI_INVALID_PARAMETER,
                 "Attempt to write outside of partition [1048576 5242880] [5148672 5558272]"},
        bad_case{"skip_past_the_partition", spec_of({raw(1, 1), skip(1024)}), 1,
                 EFI_INVALID_PARAMETER,
                 "Attempt to skip outside of partition [1048576 5242880] [1052672 5246976]"}),
    [](const testing::TestParamInfo<bad_case>& info) { return std::string(info.param.name); });

// ---- the walk alone ----

// The parser over a byte view, without a disk: the chunks it hands out before it stops.
class walk : public env_test {
 protected:
  // The types of the chunks read before the walk ended; *status its end.
  std::vector<UINT16> types_read(const std::vector<UINT8>& image, EFI_STATUS* status) {
    std::vector<UINT16> types;
    // Holds the position between calls; begin has to succeed before next may use it.
    sparse_walk w;
    *status = sparse_walk_begin(byte_view(image.data(), image.size()), &w);
    // An error from begin skips the loop, so the caller sees that status with an empty list.
    for (bool end = false; !EFI_ERROR(*status);) {
      sparse_chunk c;
      *status = sparse_walk_next(&w, &c, &end);
      // Leaves before the push, so neither the failing call nor the one that reports the end
      // counts as a chunk.
      if (EFI_ERROR(*status) || end) break;
      // What a chunk hands out lies inside the image.
      if (!c.data.empty()) {
        // The view is compared by address, which holds only because chunks refer to the image's
        // own bytes rather than to a copy.
        EXPECT_GE(c.data.data(), image.data());
        EXPECT_LE(c.data.data() + c.data.size(), image.data() + image.size());
      }
      types.push_back(c.type);
    }
    return types;
  }
};

// Repeats the main refusals without a partition, so a failure here points at the parser and not at
// the writing. Declaring more chunks than are present ends normally after a whole chunk, but is an
// error when there is no chunk at all.
TEST_F(walk, hands_out_the_chunks_before_a_bad_one) {
  struct walk_case {
    const char* name;
    image_spec spec;
    size_t good_chunks;
    EFI_STATUS status;
  };
  const walk_case cases[] = {
      {"whole", spec_of({raw(1, 1), crc(), fill(2, 7), skip(3)}), 4, EFI_SUCCESS},
      {"ends_after_a_whole_chunk", more_chunks({raw(1, 1), skip(1)}, 2), 2, EFI_SUCCESS},
      {"chunk_header_truncated", cut({raw(1, 1), skip(1)}, 4), 1, EFI_INVALID_PARAMETER},
      {"total_size_claims_too_much", spec_of({raw(1, 1), with_size(raw(1, 2), 1)}), 1,
       EFI_INVALID_PARAMETER},
      {"total_size_below_header", spec_of({raw(1, 1), with_size(skip(1), -1)}), 1,
       EFI_INVALID_PARAMETER},
      {"unknown_type", spec_of({raw(1, 1), typed(0xCAC5)}), 1, EFI_INVALID_PARAMETER},
      {"raw_shorter_than_its_blocks", spec_of({{0xCAC1, 2, numbered(SBS, 3)}}), 0,
       EFI_INVALID_PARAMETER},
      {"fill_without_a_pattern", spec_of({raw(1, 1), short_fill(3)}), 1, EFI_INVALID_PARAMETER},
      {"block_size_zero", block_size({{0xCAC1, 0, {}}}, 0), 0, EFI_INVALID_PARAMETER},
      {"no_chunk_at_all", more_chunks({}, 1), 0, EFI_INVALID_PARAMETER},
  };
  for (const walk_case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_STATUS status = EFI_SUCCESS;
    std::vector<UINT16> types = types_read(build(c.spec), &status);
    EXPECT_EQ(status, c.status);
    // Has to stop the test on a mismatch, because the loop below indexes both lists.
    ASSERT_EQ(types.size(), c.good_chunks);
    for (size_t i = 0; i < types.size(); i++) EXPECT_EQ(types[i], c.spec.chunks[i].type);
  }
}

// Checks the fields a writer depends on, calling next once for each chunk and once more to learn
// of the end.
TEST_F(walk, chunks_carry_their_data_and_output) {
  std::vector<UINT8> image = build({{raw(2, 9), fill(3, 0x44332211), skip(5)}});
  sparse_walk w;
  ASSERT_EQ(sparse_walk_begin(byte_view(image.data(), image.size()), &w), EFI_SUCCESS);
  EXPECT_EQ(w.header.block_size, SBS);
  EXPECT_EQ(w.header.total_chunks, 3u);
  sparse_chunk c;
  bool end = false;
  ASSERT_EQ(sparse_walk_next(&w, &c, &end), EFI_SUCCESS);
  EXPECT_EQ(c.output, 2 * SBS);
  // The data begins behind the 28-byte file header and the 12-byte chunk header, at byte 40 of the
  // image itself.
  EXPECT_EQ(c.data.data(), image.data() + 28 + 12);
  EXPECT_EQ(c.data.size(), 2 * SBS);
  ASSERT_EQ(sparse_walk_next(&w, &c, &end), EFI_SUCCESS);
  EXPECT_EQ(c.type, SPARSE_CHUNK_FILL);
  EXPECT_EQ(c.output, 3 * SBS);
  // The stored bytes 11 22 33 44 come back as the same number.
  EXPECT_EQ(c.pattern, 0x44332211u);
  ASSERT_EQ(sparse_walk_next(&w, &c, &end), EFI_SUCCESS);
  EXPECT_EQ(c.type, SPARSE_CHUNK_DONT_CARE);
  // The output size counts the blocks to pass over, although the chunk has no data.
  EXPECT_EQ(c.output, 5 * SBS);
  // The end is reported by a further successful call, not together with the last chunk.
  ASSERT_EQ(sparse_walk_next(&w, &c, &end), EFI_SUCCESS);
  EXPECT_TRUE(end);
  // A view that stops inside the header is no sparse image.
  EXPECT_EQ(sparse_walk_begin(byte_view(image.data(), 27), &w), EFI_INVALID_PARAMETER);
}

// ---- where the image ends ----

// Data that ends exactly after a whole chunk while the header counts more chunks ends the
// image there (the rest of the partition stays as it was); any other shortfall is refused.
struct end_case {
  const char* name;
  image_spec spec;
  size_t present_chunks;  // chunks whose bytes are all in the image
  EFI_STATUS status;
  const char* message;  // in the log; null: no warning either
};

class image_end : public fb_sparse, public testing::WithParamInterface<end_case> {};

// Same checks as for the malformed images, with the warning added: an early but orderly end is a
// success that leaves a trace in the log.
TEST_P(image_end, is_accepted_only_after_a_whole_chunk) {
  const end_case& c = GetParam();
  std::vector<UINT8> image = build(c.spec);
  ASSERT_TRUE(sparse_is_valid(image.data(), image.size()));
  EXPECT_EQ(flash_partition(image.data(), image.size(), W("system")), c.status);
  std::string log = log_text();
  // Without a message the log must be free of the warning, so an image with its full count does
  // not set it off.
  if (c.message)
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  else
    EXPECT_EQ(log.find("Warning: sparse image ends"), std::string::npos) << log;
  std::vector<chunk> present(c.spec.chunks.begin(), c.spec.chunks.begin() + c.present_chunks);
  EXPECT_EQ(disk->read(SYSTEM_START, SYSTEM_SIZE), expected(present));
  EXPECT_TRUE(bytes_are(NEXT_START, 64 * BS, OLD));
}

// Combines both kinds of shortfall. A higher declared count must not turn a chunk that was cut in
// the middle into an accepted end.
image_spec cut_more(std::vector<chunk> chunks, size_t bytes, INT32 extra) {
  image_spec s = more_chunks(std::move(chunks), extra);
  s.cut = bytes;
  return s;
}
// With headers of 40 and 16 bytes, the end of the data is recognised only if the walk steps by the
// declared sizes and not by the usual 28 and 12.
image_spec long_header_more_chunks(std::vector<chunk> chunks, INT32 extra) {
  image_spec s = more_chunks(std::move(chunks), extra);
  s.file_header_size = 40;
  s.chunk_header_size = 16;
  return s;
}

// The limit lies at a single byte. With no byte after the last whole chunk the image is accepted
// and the log says, for example, 2 of 3 chunks; with 1 of the 12 header bytes present it is
// refused. A complete header without its data leaves 12 bytes and is refused too. An image with no
// chunk has 0 bytes left after its 28.
INSTANTIATE_TEST_SUITE_P(
    fb, image_end,
    testing::Values(
        end_case{"all_declared_chunks", spec_of({raw(1, 1), fill(1, 3)}), 2, EFI_SUCCESS, nullptr},
        end_case{"one_declared_chunk_left_out", more_chunks({raw(1, 1), fill(1, 3)}, 1), 2,
                 EFI_SUCCESS, "Warning: sparse image ends after 2 of 3 chunks"},
        // A piece of a split image whose closing don't-care chunk was left out.
        end_case{"piece_without_its_closing_skip", more_chunks({skip(10), raw(3, 1)}, 1), 2,
                 EFI_SUCCESS, "Warning: sparse image ends after 2 of 3 chunks"},
        end_case{"several_declared_chunks_left_out", more_chunks({raw(1, 1)}, 5), 1, EFI_SUCCESS,
                 "Warning: sparse image ends after 1 of 6 chunks"},
        end_case{"longer_headers", long_header_more_chunks({raw(2, 4)}, 1), 1, EFI_SUCCESS,
                 "Warning: sparse image ends after 1 of 2 chunks"},
        end_case{"no_whole_chunk", more_chunks({}, 1), 0, EFI_INVALID_PARAMETER,
                 "sparse chunk truncated, 0, 28"},
        end_case{"one_byte_of_a_chunk_header", cut({raw(1, 1), skip(1)}, 11), 1,
                 EFI_INVALID_PARAMETER, "sparse chunk truncated, 1, "},
        end_case{"chunk_header_cut", cut({raw(1, 1), skip(1)}, 4), 1, EFI_INVALID_PARAMETER,
                 "sparse chunk truncated, 8, "},
        end_case{"chunk_header_without_its_data", cut({raw(1, 1), raw(1, 2)}, SBS), 1,
                 EFI_INVALID_PARAMETER, "sparse chunk truncated, 12, "},
        end_case{"chunk_data_cut", cut({raw(1, 1), raw(2, 2)}, 1), 1, EFI_INVALID_PARAMETER,
                 "sparse chunk truncated, 8203, "},
        end_case{"chunk_data_cut_with_more_declared", cut_more({raw(1, 1), raw(2, 2)}, 1, 1), 1,
                 EFI_INVALID_PARAMETER, "sparse chunk truncated, 8203, "},
        end_case{"chunk_header_cut_with_more_declared", cut_more({raw(1, 1), skip(1)}, 4, 2), 1,
                 EFI_INVALID_PARAMETER, "sparse chunk truncated, 8, "}),
    [](const testing::TestParamInfo<end_case>& info) { return std::string(info.param.name); });

// The header declares 200 bytes and the image has 100. Recognition passes, as the first 28 bytes
// are in order, so the walk has to refuse a chunk area that would start beyond the end.
TEST_F(fb_sparse, file_header_longer_than_the_image) {
  image_spec s{{}};
  s.file_header_size = 200;
  std::vector<UINT8> image = build(s);
  image.resize(100);
  ASSERT_TRUE(sparse_is_valid(image.data(), image.size()));
  EXPECT_EQ(flash_partition(image.data(), image.size(), W("system")), EFI_INVALID_PARAMETER);
  EXPECT_NE(log_text().find("sparse chunk truncated, 0, 100"), std::string::npos);
  EXPECT_TRUE(bytes_are(SYSTEM_START, SYSTEM_SIZE, OLD));
}

TEST_F(fb_sparse, failed_disk_write_ends_the_decode) {
  // The raw chunk is 2 MiB, large enough to be written at once and not staged, so the failure
  // comes up while the fill is still to be decoded.
  std::vector<UINT8> image = build({{raw(512, 1), fill(1, 3)}});
  disk->fail_disk_writes = true;
  EXPECT_EQ(flash_partition(image.data(), image.size(), W("system")), EFI_DEVICE_ERROR);
  EXPECT_NE(log_text().find("Failed to write bytes: Device Error"), std::string::npos);
  // The failed request is the one recorded; a second entry would mean that the fill was tried
  // after the error.
  EXPECT_EQ(writes.size(), 1u);
}

// ---- images made by the peer tools ----

std::vector<UINT8> read_file(const std::string& path) {
  // A file that cannot be opened gives an empty vector, which the callers' checks then reject.
  std::ifstream in(path, std::ios::binary);
  return std::vector<UINT8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write_file(const std::string& path, const std::vector<UINT8>& data) {
  // The stream is a temporary, so the file is flushed and closed when the statement ends and the
  // tools can read it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), data.size());
}

TEST_F(fb_sparse, img2simg_image_split_by_simg2simg_rebuilds_the_raw_image) {
  // Random data, zero runs, a repeated word and holes, as a client meets them; the split
  // pieces each carry don't-care runs for what the others hold.
  std::vector<UINT8> rawimg(SYSTEM_SIZE - 8 * SBS);
  // A fixed seed gives the same image, and so the same split, on each run.
  std::mt19937 rng(7);
  for (auto& b : rawimg) b = UINT8(rng());
  // Blocks 64 to 199 become zero, and the next line gives blocks 300 to 399 one repeated word, so
  // the encoder has runs to turn into something other than raw data.
  std::fill(rawimg.begin() + 64 * SBS, rawimg.begin() + 200 * SBS, 0);
  for (size_t i = 300 * SBS; i < 400 * SBS; i += 4) memcpy(&rawimg[i], "\x01\x02\x03\x04", 4);
  write_file(file("raw.img"), rawimg);
  // The limit of 1000000 bytes per piece is well below the random part alone, which forces a split
  // into several files.
  std::string out =
      run("img2simg '" + file("raw.img") + "' '" + file("s.img") + "' && simg2simg '" +
          file("s.img") + "' '" + file("part") + "' 1000000 && ls '" + dir_ + "'");
  // Finding part.2 proves at least three pieces. It also keeps the loop below from passing with
  // nothing flashed.
  ASSERT_NE(out.find("part.2"), std::string::npos) << out;
  std::vector<UINT8> whole = read_file(file("s.img"));
  ASSERT_TRUE(sparse_is_valid(whole.data(), whole.size()));
  // The pieces are numbered from 0, and the first missing number ends the loop. Each is flashed to
  // the same partition on top of the ones before it.
  for (int piece = 0;; piece++) {
    std::string name = file("part." + std::to_string(piece));
    if (access(name.c_str(), R_OK) != 0) break;
    std::vector<UINT8> data = read_file(name);
    ASSERT_EQ(flash_partition(data.data(), data.size(), W("system")), EFI_SUCCESS)
        << name << log_text();
  }
  // Holds only if no piece overwrote what another had written, since none of them contains the
  // whole image.
  EXPECT_TRUE(disk->read(SYSTEM_START, rawimg.size()) == rawimg);
  EXPECT_TRUE(bytes_are(SYSTEM_START + rawimg.size(), 8 * SBS, OLD));
  EXPECT_TRUE(bytes_are(NEXT_START, 64 * BS, OLD));
}

}  // namespace
}  // namespace storage_test
