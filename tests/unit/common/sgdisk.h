// Partition tables made by sgdisk for the tests, each made once.
//
// sgdisk waits a second after every write (it syncs and lets the kernel re-read the
// table); the unit tests run it through a wrapper that takes the wait out
// (tests/tools/sgdisk_nowait.c), and still each run costs a process or two. What sgdisk
// writes onto a blank disk depends only on its arguments and the disk's size, so each such
// table is made once on a scratch file, kept, and copied onto every blank disk that asks
// for the same table.
//
// Kept where: in the program's memory, and, when VANTOREL_TEST_TABLES names a folder, in
// that folder too, so that the many programs of one CTest run (one per test case) share
// each table. A process that finds a table missing makes it under a lock while the others
// wait for it. Before the first unit test of a run starts, CTest empties the folder and
// makes every table the last run used, all at once (remake_listed_tables).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// The bytes sgdisk wrote onto a blank disk, and what it printed.
struct sgdisk_table {
  struct piece {
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };
  uint64_t size = 0;   // of the disk, in bytes
  std::string output;  // stdout and stderr of the run
  std::vector<piece> written;

  // The disk's bytes [offset, offset + length) after the run (zero where nothing was
  // written).
  std::vector<uint8_t> bytes(uint64_t offset, uint64_t length) const;
  // The first head bytes and the last tail bytes of the disk.
  std::vector<uint8_t> head(uint64_t length) const { return bytes(0, length); }
  std::vector<uint8_t> tail(uint64_t length) const { return bytes(size - length, length); }
};

// What sgdisk args does on a blank (all-zero) disk of size bytes, made once per run as
// the header says.
const sgdisk_table& sgdisk_on_blank_disk(const std::string& args, uint64_t size);

// Runs "sgdisk args" on the disk file at path and returns its output. On a file that holds
// no data yet (a sparse file that was only sized) the table is copied from
// sgdisk_on_blank_disk; on any other file sgdisk runs on the file itself.
std::string sgdisk(const std::string& args, const std::string& path);

// Empties folder, then makes in it every table listed there by the run before (the ones
// its tests used), many at a time; how many were made.
size_t remake_listed_tables(const std::string& folder);

}  // namespace test_support
