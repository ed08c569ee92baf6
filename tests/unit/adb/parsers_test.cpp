// The crash-mode parsers over byte views, alone: message header and payload checks, the
// OPEN split, sync request headers and dump-source paths, each over a table of inputs
// with broken ones among them.
#include <gtest/gtest.h>

#include <string>

#include "adb/adb_message.h"
#include "adb/dump_source_path.h"
#include "adb/sync_service_request.h"

namespace {

using namespace std::string_literals;

// The length comes from s.size(), not from a terminator, so NUL bytes inside a test string stay
// part of the view.
byte_view view_of(const std::string& s) { return byte_view(s.data(), s.size()); }
std::string text_of(byte_view v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// char(v) keeps the low 8 bits, so the lowest byte comes first: le32(9) is 09 00 00 00. The braces
// list four characters, so le32(0) is four NUL bytes, not an empty string.
std::string le32(UINT32 v) {
  return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// Six words make 24 bytes. The two arguments are fixed at 1 and 2, different values, so a reader
// that swaps them is noticed.
std::string header(UINT32 command, UINT32 length, UINT32 check, UINT32 magic) {
  return le32(command) + le32(1) + le32(2) + le32(length) + le32(check) + le32(magic);
}

// Reading and checking are separate steps: a bad magic or an oversized length still reads, and
// only adb_check_header refuses it. A good magic is the bitwise complement of the command. The
// length limit is inclusive: ADB_RX_BUFFER_SIZE passes, one more is too_long.
TEST(adb_message, header_is_read_little_endian_and_checked) {
  struct row {
    const char* what;
    std::string bytes;
    bool reads;
    adb_header_check check;
  } rows[] = {
      {"a good header", header(ADB_OPEN, 5, 0, ~ADB_OPEN), true, adb_header_check::ok},
      {"a bad magic", header(ADB_OPEN, 5, 0, ADB_OPEN), true, adb_header_check::bad_magic},
      {"the longest payload", header(ADB_WRTE, ADB_RX_BUFFER_SIZE, 0, ~ADB_WRTE), true,
       adb_header_check::ok},
      {"a payload past the buffer", header(ADB_WRTE, ADB_RX_BUFFER_SIZE + 1, 0, ~ADB_WRTE), true,
       adb_header_check::too_long},
      {"a short header", header(ADB_OPEN, 5, 0, ~ADB_OPEN).substr(0, 23), false,
       adb_header_check::ok},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    adb_msg_header h{};
    ASSERT_EQ(adb_read_header(view_of(r.bytes), &h), r.reads);
    // The 23-byte header is one byte short and leaves no fields to compare, so the check value in
    // its row is not used.
    if (!r.reads) continue;
    EXPECT_EQ(h.arg0, 1u);
    EXPECT_EQ(h.arg1, 2u);
    EXPECT_EQ(adb_check_header(h), r.check);
  }
}

TEST(adb_message, payload_length_and_byte_sum) {
  // Long enough for the eight-byte lanes and their folding (more than 128 words).
  std::string long_payload(2000, '\xff');
  // This is 510000, more than 16 bits can hold, so a total cut to that width would not match.
  UINT32 long_sum = 2000 * 0xff;
  struct row {
    const char* what;
    std::string payload;
    // In the short row, check is the true sum of the two bytes present, so only the length of 3
    // can cause the refusal.
    UINT32 length, check;
    adb_payload_check verdict;
  } rows[] = {
      {"a good payload", "abc", 3, 'a' + 'b' + 'c', adb_payload_check::ok},
      {"a wrong sum", "abc", 3, 'a' + 'b' + 'c' + 1, adb_payload_check::corrupted},
      {"a short payload", "ab", 3, 'a' + 'b', adb_payload_check::wrong_length},
      {"an empty payload", "", 0, 0, adb_payload_check::ok},
      {"high bytes, many lanes", long_payload, 2000, long_sum, adb_payload_check::ok},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    adb_msg_header h{ADB_WRTE, 1, 2, r.length, r.check, ~ADB_WRTE};
    EXPECT_EQ(adb_check_payload(h, view_of(r.payload)), r.verdict);
  }
  EXPECT_EQ(adb_byte_sum(view_of(long_payload)), long_sum);
}

// The sum of every length around the 16- and 64-byte strides, at every alignment, against
// a byte-by-byte sum.
TEST(adb_message, byte_sum_of_every_length_and_alignment) {
  std::string bytes(300, '\0');
  // 37 is odd, so the low byte runs through all 256 values before it repeats (11, 48, 85 and so
  // on), and a byte taken from the wrong place changes most sums.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 11);
  // Sixteen successive start offsets cover every address remainder modulo 16, wherever the
  // string's buffer lies. Lengths run up to 300 at offset 0 and up to 285 at offset 15.
  for (size_t offset = 0; offset < 16; ++offset)
    for (size_t length = 0; offset + length <= bytes.size(); ++length) {
      UINT32 expected = 0;
      // Without the cast, bytes from 0x80 up would count as negative where char is signed.
      for (size_t i = 0; i < length; ++i) expected += static_cast<UINT8>(bytes[offset + i]);
      ASSERT_EQ(adb_byte_sum(byte_view(bytes.data() + offset, length)), expected)
          << "offset " << offset << " length " << length;
    }
}

TEST(adb_message, open_payload_splits_at_the_first_colon_and_ends_at_nul) {
  struct row {
    // A std::string with the s suffix keeps the NULs written in the literal: "sync:\0"s has six
    // bytes.
    std::string payload;
    bool parses;
    const char* name;
    // Tells "sync:" from "reboot": both have empty arguments, but only the first has a colon. A
    // colon behind the NUL does not count.
    bool has_arguments;
    const char* arguments;
  } rows[] = {
      {"sync:\0"s, true, "sync", true, ""},
      {"reboot:bootloader\0"s, true, "reboot", true, "bootloader"},
      {"reboot"s, true, "reboot", false, ""},
      {"shell:a:b\0junk:x"s, true, "shell", true, "a:b"},
      {"\0sync:"s, true, "", false, ""},
      {":x"s, true, "", true, "x"},
      {""s, false, "", false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.payload);
    adb_open_request request{};
    ASSERT_EQ(adb_parse_open(view_of(r.payload), &request), r.parses);
    if (!r.parses) continue;
    EXPECT_EQ(text_of(request.name), r.name);
    EXPECT_EQ(request.has_arguments, r.has_arguments);
    EXPECT_EQ(text_of(request.arguments), r.arguments);
  }
  EXPECT_TRUE(adb_view_equals(view_of("sync"), "sync"));
  // Equality needs the same length, so a prefix fails in both directions.
  EXPECT_FALSE(adb_view_equals(view_of("syn"), "sync"));
  EXPECT_FALSE(adb_view_equals(view_of("syncs"), "sync"));
}

// A message is a four-byte id, a little-endian path length, then the path. With no bytes after the
// header the path is left to the next write; with some but too few, as 9 bytes for a length of 10,
// the request is refused. Adding the 8-byte header to 0xFFFFFFFF in 32 bits would wrap to 7, so
// that row catches a wrapping bounds check.
TEST(sync_request, header_and_the_path_that_follows) {
  struct row {
    const char* what;
    std::string message;
    bool parses;
    UINT32 id;
    bool follows;
    const char* path;
  } rows[] = {
      {"a path in the same write", "STAT"s + le32(9) + "part:misc", true, SYNC_ID_STAT, true,
       "part:misc"},
      {"bytes after the path", "RECV"s + le32(3) + "ramXYZ", true, SYNC_ID_RECV, true, "ram"},
      {"the path in the next write", "RECV"s + le32(9), true, SYNC_ID_RECV, false, ""},
      {"an empty path that follows", "STAT"s + le32(0) + "x", true, SYNC_ID_STAT, true, ""},
      {"a path past the message", "RECV"s + le32(10) + "part:misc", false, 0, false, ""},
      {"a huge length", "RECV"s + le32(0xFFFFFFFF) + "p", false, 0, false, ""},
      {"a short header", "QUI"s, false, 0, false, ""},
      {"QUIT", "QUIT"s + le32(0), true, SYNC_ID_QUIT, false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    sync_request request{};
    ASSERT_EQ(sync_parse_request(view_of(r.message), &request), r.parses);
    if (!r.parses) continue;
    EXPECT_EQ(request.id, r.id);
    EXPECT_EQ(request.path_follows, r.follows);
    EXPECT_EQ(text_of(request.path), r.path);
  }
}

// Empty words between colons are dropped, a NUL ends the path, and eight words are the most
// accepted. A path with no words is refused.
TEST(dump_path, split_into_words_and_the_name) {
  struct row {
    std::string path;
    EFI_STATUS status;
    std::vector<std::string> words;
    std::string name;  // also of a path that does not split
  } rows[] = {
      {"part:misc", EFI_SUCCESS, {"part", "misc"}, "part"},
      {"::part::misc::", EFI_SUCCESS, {"part", "misc"}, "part"},
      {"ram\0:1000"s, EFI_SUCCESS, {"ram"}, "ram"},
      {"a:1:2:3:4:5:6:7", EFI_SUCCESS, {"a", "1", "2", "3", "4", "5", "6", "7"}, "a"},
      {"a:1:2:3:4:5:6:7:8", EFI_INVALID_PARAMETER, {}, "a"},
      {":::", EFI_INVALID_PARAMETER, {}, ""},
      {"", EFI_INVALID_PARAMETER, {}, ""},
      {std::string(DUMP_MAX_PATH, 'x'),
       EFI_SUCCESS,
       {std::string(DUMP_MAX_PATH, 'x')},
       std::string(DUMP_MAX_PATH, 'x')},
      {std::string(DUMP_MAX_PATH + 1, 'x'),
       EFI_INVALID_PARAMETER,
       {},
       std::string(DUMP_MAX_PATH + 1, 'x')},
  };
  // Every row splits into the same object, so words or a count left from the row before would show
  // up.
  static dump_path split;
  for (const row& r : rows) {
    SCOPED_TRACE(r.path.substr(0, 40));
    ASSERT_EQ(dump_path_split(view_of(r.path), &split), r.status);
    // Checked before the status is looked at, because the name must also come out of refused
    // paths, such as the one with nine words.
    EXPECT_EQ(text_of(dump_path_name(view_of(r.path))), r.name);
    if (EFI_ERROR(r.status)) continue;
    // Must stop the test on a mismatch, since the loop below indexes split.words by the expected
    // count.
    ASSERT_EQ(split.count, r.words.size());
    for (size_t i = 0; i < r.words.size(); i++) EXPECT_EQ(split.words[i], r.words[i]);
  }
}

}  // namespace
