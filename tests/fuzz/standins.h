// Stand-ins for the fuzz targets: the few UEFI services and loader pieces that the parsers
// under test call, each small and bounds-checked, so that a parser can be compiled alone.
//
// - Boot services: pool memory on the C heap, CalculateCrc32, and one disk handle whose
//   Block I/O and Disk I/O read and write a byte buffer (fuzz_disk_set).
// - Runtime services: SetVariable reads every byte it is given and keeps nothing.
// - The log, the storage type and the loader hooks that the parsers' files refer to.
#pragma once

#include "efi/efi.h"

#include <cstddef>
#include <cstdint>

// Whether the storage stand-in reports UFS (4096-byte table blocks); false at start.
extern bool fuzz_storage_ufs;

// Points BS and RT at the stand-in tables. Called once before the first input.
void fuzz_standins_init();

// The disk: a copy of size bytes of data padded with zeros to a whole number of blocks
// of block_size bytes (at least min_size bytes in all).
void fuzz_disk_set(const uint8_t* data, size_t size, uint32_t block_size, size_t min_size);
