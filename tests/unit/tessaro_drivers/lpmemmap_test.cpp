// The memory-map driver: the map built from memory ranges, and GetMemoryMap,
// AllocatePages and FreePages over it.
#include <vector>

#include "driver_env.h"
#include "tessaro/drivers/drivers.h"
#include "tessaro/drivers/lpmemmap/lpmemmap.h"

namespace {

using driver_test::console_capture;

// The ranges and program bounds the driver sees in a test.
std::vector<rt::memory_range> test_ranges;
// The four source functions below take no context argument, so their data lives at namespace
// scope. SetUp assigns every one of these again before each test, which lets a test overwrite them
// freely as long as it does so before init().
uintptr_t test_image_start, test_heap_start, test_image_end;

// The returned pointer aims into test_ranges, so it holds only until that vector is next changed.
// An empty vector gives a null pointer and a count of 0, which the driver must answer with
// EFI_NOT_FOUND.
const rt::memory_range* ranges_source(size_t* count) {
  *count = test_ranges.size();
  return test_ranges.empty() ? nullptr : test_ranges.data();
}
uintptr_t image_start_source() { return test_image_start; }
uintptr_t heap_start_source() { return test_heap_start; }
uintptr_t image_end_source() { return test_image_end; }
// The initialisers are positional and the three address functions share one type, so swapping two
// of them would still compile and quietly move the program's bounds.
const tessaro::lpmemmap_source TEST_SOURCE = {ranges_source, image_start_source, heap_start_source,
                                              image_end_source};

// Holds just the descriptor fields the tests compare; the virtual address and attributes are
// dropped. The defaulted operator== lets a whole map be compared as one vector.
struct desc {
  UINT32 type;
  UINT64 start;
  UINT64 pages;
  bool operator==(const desc&) const = default;
};
// GoogleTest finds this through argument-dependent lookup when it prints a failed comparison.
// std::dec is restored after the address because the base sticks to the stream and would otherwise
// turn the page count into hex.
std::ostream& operator<<(std::ostream& os, const desc& d) {
  return os << "{type " << d.type << ", 0x" << std::hex << d.start << std::dec << ", " << d.pages
            << " pages}";
}

class MemoryMap : public testing::Test {
 protected:
  // The driver is left uninitialised here, so a test can replace the ranges or the program bounds
  // before it calls init().
  void SetUp() override {
    st_ = driver_test::fresh_system_table();
    // Free memory from 0 to 16 MiB, the program at 1 MiB (image 1-2 MiB, heap 2-4 MiB).
    test_ranges = {{0, 0x1000000, rt::RANGE_RAM}};
    // With these bounds init() yields four descriptors: 0x100 free pages, 0x100 pages of loader
    // code, 0x200 pages of loader data and 0xC00 free pages, together the 0x1000 pages of 16 MiB.
    // Indexes into map() in later tests count from this layout.
    test_image_start = 0x100000;
    test_heap_start = 0x200000;
    test_image_end = 0x400000;
  }
  void TearDown() override {
    // Tests that expect init() to fail, or that call exit themselves, leave the flag false, so
    // exit is not called for a driver that is not running.
    if (initialised_) EXPECT_EQ(tessaro::lpmemmap_exit(st_), EFI_SUCCESS);
  }
  // Stores the outcome for TearDown. Every call overwrites the flag, so after several attempts the
  // last one decides.
  EFI_STATUS init() {
    EFI_STATUS status = tessaro::lpmemmap_init_from(st_, &TEST_SOURCE);
    initialised_ = !EFI_ERROR(status);
    return status;
  }
  // Reads the map in two calls: the first passes size 0 and learns the bytes needed, the second
  // fills a buffer of exactly that size. The checks are EXPECT_ because ASSERT_ returns without a
  // value and cannot be used in a function that returns one.
  std::vector<desc> map() {
    UINTN size = 0, key = 0, dsize = 0;
    UINT32 version = 0;
    // The size query still needs a real pointer: a null buffer gives EFI_INVALID_PARAMETER even
    // when the size is 0.
    EFI_MEMORY_DESCRIPTOR probe;
    EXPECT_EQ(st_->BootServices->GetMemoryMap(&size, &probe, &key, &dsize, &version),
              EFI_BUFFER_TOO_SMALL);
    std::vector<EFI_MEMORY_DESCRIPTOR> buffer(size / sizeof(EFI_MEMORY_DESCRIPTOR));
    EXPECT_EQ(st_->BootServices->GetMemoryMap(&size, buffer.data(), &key, &dsize, &version),
              EFI_SUCCESS);
    // The loop below steps through the buffer as an array of EFI_MEMORY_DESCRIPTOR, which is right
    // only while the reported descriptor size equals the size of that type.
    EXPECT_EQ(dsize, 40u);
    EXPECT_EQ(version, 1u);
    std::vector<desc> out;
    for (const auto& d : buffer) out.push_back({d.Type, d.PhysicalStart, d.NumberOfPages});
    return out;
  }
  // The memory type comes in as a plain UINT32 and is cast here, so tests can pass values that
  // have no enumerator, such as 14 or 0x80000000.
  EFI_STATUS allocate(EFI_ALLOCATE_TYPE type, UINT32 memory_type, UINTN pages, UINT64* address) {
    return st_->BootServices->AllocatePages(type, static_cast<EFI_MEMORY_TYPE>(memory_type), pages,
                                            address);
  }
  EFI_SYSTEM_TABLE* st_ = nullptr;
  bool initialised_ = false;
};

TEST_F(MemoryMap, ServicesUnsupportedUntilInitAndAfterExit) {
  UINTN size = 0, key, dsize;
  UINT32 version;
  EFI_MEMORY_DESCRIPTOR d;
  UINT64 address = 0;
  EXPECT_EQ(st_->BootServices->GetMemoryMap(&size, &d, &key, &dsize, &version), EFI_UNSUPPORTED);
  ASSERT_EQ(init(), EFI_SUCCESS);
  // The header checksum covers 376 bytes of the table, so a service pointer changed there makes
  // the stored value stale. It is therefore checked after init and again after exit.
  EXPECT_TRUE(driver_test::header_crc_ok(&st_->BootServices->Hdr, 376));
  EXPECT_EQ(st_->BootServices->GetMemoryMap(&size, &d, &key, &dsize, &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(tessaro::lpmemmap_exit(st_), EFI_SUCCESS);
  // The driver was already shut down above; without this TearDown would call exit a second time.
  initialised_ = false;
  EXPECT_TRUE(driver_test::header_crc_ok(&st_->BootServices->Hdr, 376));
  EXPECT_EQ(st_->BootServices->GetMemoryMap(&size, &d, &key, &dsize, &version), EFI_UNSUPPORTED);
  EXPECT_EQ(allocate(AllocateAnyPages, EfiLoaderData, 1, &address), EFI_UNSUPPORTED);
  EXPECT_EQ(tessaro::lpmemmap_init(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::lpmemmap_init_from(st_, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::lpmemmap_exit(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryMap, BuildsSortedMapAndMarksTheProgram) {
  // The ranges are given out of order, so the expected map proves the sorting. The single RAM
  // range turns into four descriptors because the program lies in its middle.
  test_ranges = {
      {0x2000000, 0x100000, rt::RANGE_ACPI},   {0x1000000, 0x1000000, rt::RANGE_RESERVED},
      {0, 0x1000000, rt::RANGE_RAM},           {0x2100000, 0x1000, rt::RANGE_NVS},
      {0x2200000, 0x2000, rt::RANGE_UNUSABLE},
  };
  ASSERT_EQ(init(), EFI_SUCCESS);
  // Page counts are sizes divided by 0x1000, for example 0x1000000 bytes of reserved memory become
  // 0x1000 pages. The hole from 0x2101000 to 0x2200000 gets no descriptor.
  std::vector<desc> expected = {
      {EfiConventionalMemory, 0, 0x100},          {EfiLoaderCode, 0x100000, 0x100},
      {EfiLoaderData, 0x200000, 0x200},           {EfiConventionalMemory, 0x400000, 0xC00},
      {EfiReservedMemoryType, 0x1000000, 0x1000}, {EfiACPIReclaimMemory, 0x2000000, 0x100},
      {EfiACPIMemoryNVS, 0x2100000, 1},           {EfiUnusableMemory, 0x2200000, 2},
  };
  EXPECT_EQ(map(), expected);
}

TEST_F(MemoryMap, ProgramBoundsAreRoundedToPages) {
  // The image start rounds down to 0x100000, while the heap start rounds up to 0x201000 and the
  // end up to 0x400000. The page shared by image and heap thus counts as code: 0x101 pages of
  // code, then 0x400000 - 0x201000 = 0x1FF pages of data.
  test_image_start = 0x100234;
  test_heap_start = 0x200010;
  test_image_end = 0x3FFF01;
  ASSERT_EQ(init(), EFI_SUCCESS);
  std::vector<desc> expected = {
      {EfiConventionalMemory, 0, 0x100},
      {EfiLoaderCode, 0x100000, 0x101},
      {EfiLoaderData, 0x201000, 0x1FF},
      {EfiConventionalMemory, 0x400000, 0xC00},
  };
  EXPECT_EQ(map(), expected);
}

TEST_F(MemoryMap, BadRangesPreventTheMap) {
  // An empty message means the failure must print nothing. In "past the top" the end wraps,
  // 0xFFFFFFFFFFFFF000 + 0x2000 = 0x1000, and is reported as an overlap. In "program straddles
  // ranges" both ranges have the same type and touch at 0x180000, yet init fails, because the
  // program from 0x100000 to 0x400000 must fit inside one range.
  struct {
    const char* name;
    std::vector<rt::memory_range> ranges;
    EFI_STATUS status;
    const char* message;
  } cases[] = {
      {"none", {}, EFI_NOT_FOUND, ""},
      {"unaligned base",
       {{0x800, 0x1000000, 1}},
       EFI_INVALID_PARAMETER,
       "tessaro: Memory ranges are not 4096 bytes aligned\n"},
      {"unaligned size",
       {{0, 0x1000800, 1}},
       EFI_INVALID_PARAMETER,
       "tessaro: Memory ranges are not 4096 bytes aligned\n"},
      {"overlapping",
       {{0x800000, 0x1000000, 2}, {0, 0x1000000, 1}},
       EFI_INVALID_PARAMETER,
       "tessaro: Memory ranges are overlapping\n"},
      {"past the top",
       {{0, 0x1000000, 1}, {0xFFFFFFFFFFFFF000, 0x2000, 2}},
       EFI_INVALID_PARAMETER,
       "tessaro: Memory ranges are overlapping\n"},
      {"unknown type 6", {{0, 0x1000000, 1}, {0x1000000, 0x1000, 6}}, EFI_NOT_FOUND, ""},
      {"unknown type 0", {{0, 0x1000000, 0}}, EFI_NOT_FOUND, ""},
      {"program outside RAM",
       {{0, 0x100000, 1}, {0x100000, 0xF00000, 2}},
       EFI_INVALID_PARAMETER,
       ""},
      {"program straddles ranges",
       {{0, 0x180000, 1}, {0x180000, 0xE80000, 1}},
       EFI_INVALID_PARAMETER,
       ""},
  };
  // All cases share one system table, so each failed init must also leave the driver in a state
  // from which the next attempt can start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_ranges = c.ranges;
    std::string printed;
    {
      // The capture lives only in this block; its text is copied out before it is destroyed, and
      // the comparison happens afterwards.
      console_capture out;
      EXPECT_EQ(init(), c.status);
      printed = out.text();
    }
    EXPECT_EQ(printed, c.message);
    UINTN size = 0, key, dsize;
    UINT32 version;
    EFI_MEMORY_DESCRIPTOR d;
    EXPECT_EQ(st_->BootServices->GetMemoryMap(&size, &d, &key, &dsize, &version), EFI_UNSUPPORTED)
        << "no map is left behind";
  }
}

TEST_F(MemoryMap, AdjacentRangesDoNotOverlap) {
  // The end of a range is exclusive: the first one stops at 0x1000000, exactly where the other
  // begins.
  test_ranges = {{0x1000000, 0x1000, 2}, {0, 0x1000000, 1}};
  EXPECT_EQ(init(), EFI_SUCCESS);
}

TEST_F(MemoryMap, GetMemoryMapArguments) {
  ASSERT_EQ(init(), EFI_SUCCESS);
  UINTN size = 0, key = 0, dsize = 0;
  UINT32 version = 0;
  EFI_MEMORY_DESCRIPTOR buffer[16];
  // The buffer has room for 16 descriptors, but the driver must go by the size it is told, which
  // is 0.
  EXPECT_EQ(st_->BootServices->GetMemoryMap(&size, buffer, &key, &dsize, &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u * 40u);
  // The call before wrote the needed size here. Setting it back to 0 shows that a null buffer is
  // reported ahead of a size that is too small.
  size = 0;
  EXPECT_EQ(st_->BootServices->GetMemoryMap(&size, nullptr, &key, &dsize, &version),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(st_->BootServices->GetMemoryMap(nullptr, buffer, &key, &dsize, &version),
            EFI_INVALID_PARAMETER);
  size = sizeof(buffer);
  EXPECT_EQ(st_->BootServices->GetMemoryMap(&size, buffer, nullptr, &dsize, &version),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(st_->BootServices->GetMemoryMap(&size, buffer, &key, nullptr, &version),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(st_->BootServices->GetMemoryMap(&size, buffer, &key, &dsize, nullptr),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(st_->BootServices->GetMemoryMap(&size, buffer, &key, &dsize, &version), EFI_SUCCESS);
  EXPECT_EQ(size, 160u);
  // The map key is the CRC-32 of the returned descriptor bytes, so it can be recomputed from the
  // buffer alone.
  UINT32 crc = 0;
  ASSERT_EQ(st_->BootServices->CalculateCrc32(buffer, size, &crc), EFI_SUCCESS);
  EXPECT_EQ(key, crc);
  UINT64 address;
  ASSERT_EQ(allocate(AllocateAnyPages, EfiLoaderData, 1, &address), EFI_SUCCESS);
  UINTN key2 = 0;
  // The successful call lowered size to 160. The allocation splits the first free descriptor in
  // three, giving 6 descriptors or 240 bytes, so the full buffer size has to be restored.
  size = sizeof(buffer);
  ASSERT_EQ(st_->BootServices->GetMemoryMap(&size, buffer, &key2, &dsize, &version), EFI_SUCCESS);
  EXPECT_NE(key2, key) << "the key follows the map";
}

TEST_F(MemoryMap, AllocatePagesArguments) {
  ASSERT_EQ(init(), EFI_SUCCESS);
  UINT64 address = 0x800000;
  // The allocation type is an int so that 3 can be stored. Two cases aim at overflow:
  // 0xFFFFFFFFFFFFF000 plus two pages wraps past zero, and 1 << 53 pages of 4096 bytes are 2^65
  // bytes, which truncate to 0 in 64 bits. In the last case 0xFFF000 plus two pages ends at
  // 0x1001000, one page beyond RAM.
  struct {
    const char* name;
    int type;
    UINT32 memory_type;
    UINTN pages;
    bool null_address;
    UINT64 address;
    EFI_STATUS status;
  } cases[] = {
      {"type above 2", 3, EfiLoaderData, 1, false, 0, EFI_INVALID_PARAMETER},
      {"null address", AllocateAnyPages, EfiLoaderData, 1, true, 0, EFI_INVALID_PARAMETER},
      {"no pages", AllocateAnyPages, EfiLoaderData, 0, false, 0, EFI_INVALID_PARAMETER},
      {"conventional", AllocateAnyPages, EfiConventionalMemory, 1, false, 0, EFI_INVALID_PARAMETER},
      {"type 14", AllocateAnyPages, 14, 1, false, 0, EFI_INVALID_PARAMETER},
      {"type 0x7FFFFFFF", AllocateAnyPages, 0x7FFFFFFF, 1, false, 0, EFI_INVALID_PARAMETER},
      {"unaligned address", AllocateAddress, EfiLoaderData, 1, false, 0x800010,
       EFI_INVALID_PARAMETER},
      {"address wraps", AllocateAddress, EfiLoaderData, 2, false, 0xFFFFFFFFFFFFF000,
       EFI_NOT_FOUND},
      {"pages exceed the address space", AllocateAddress, EfiLoaderData, UINTN(1) << 53, false,
       0x1000, EFI_NOT_FOUND},
      {"limit below 0xFFF", AllocateMaxAddress, EfiLoaderData, 1, false, 0xFFE, EFI_NOT_FOUND},
      {"too many pages", AllocateAnyPages, EfiLoaderData, 0x10000, false, 0, EFI_NOT_FOUND},
      {"address in use", AllocateAddress, EfiLoaderData, 1, false, 0x100000, EFI_NOT_FOUND},
      {"address of page 0", AllocateAddress, EfiLoaderData, 1, false, 0, EFI_NOT_FOUND},
      {"address past RAM", AllocateAddress, EfiLoaderData, 1, false, 0x1000000, EFI_NOT_FOUND},
      {"range running out of RAM", AllocateAddress, EfiLoaderData, 2, false, 0xFFF000,
       EFI_NOT_FOUND},
  };
  std::vector<desc> before = map();
  for (const auto& c : cases) {
    // The address is both input and output, so each case sets it afresh.
    address = c.address;
    EXPECT_EQ(allocate(static_cast<EFI_ALLOCATE_TYPE>(c.type), c.memory_type, c.pages,
                       c.null_address ? nullptr : &address),
              c.status)
        << c.name;
  }
  EXPECT_EQ(map(), before) << "failed allocations leave the map alone";
  // OEM memory types are accepted.
  EXPECT_EQ(allocate(AllocateAnyPages, 0x80000000, 1, &address), EFI_SUCCESS);
  // Index 1, because page 0 stays behind as a descriptor of its own and the allocation starts at
  // 0x1000.
  EXPECT_EQ(map()[1], (desc{0x80000000, 0x1000, 1}));
}

TEST_F(MemoryMap, PageZeroIsNeverHandedOut) {
  ASSERT_EQ(init(), EFI_SUCCESS);
  UINT64 address = 0x1FFF;
  EXPECT_EQ(allocate(AllocateMaxAddress, EfiLoaderData, 1, &address), EFI_NOT_FOUND)
      << "the page at 0x1000 ends at 0x2000, above the limit";
  address = 0x2000;  // lowered to 0x1FFF
  EXPECT_EQ(allocate(AllocateMaxAddress, EfiLoaderData, 1, &address), EFI_NOT_FOUND);
  address = 0x2FFF;
  ASSERT_EQ(allocate(AllocateMaxAddress, EfiLoaderData, 1, &address), EFI_SUCCESS);
  EXPECT_EQ(address, 0x1000u);
  std::vector<desc> m = map();
  // Guards the three indexed reads below; a shorter map ends the test here.
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m[0], (desc{EfiConventionalMemory, 0, 1})) << "page 0 stays in the map";
  EXPECT_EQ(m[1], (desc{EfiLoaderData, 0x1000, 1}));
  // Of the 0x100 pages below the image, page 0 and the allocated page are gone, which leaves 0xFE.
  EXPECT_EQ(m[2], (desc{EfiConventionalMemory, 0x2000, 0xFE}));
  // The next allocation comes after it, never from page 0.
  ASSERT_EQ(allocate(AllocateAnyPages, EfiBootServicesData, 2, &address), EFI_SUCCESS);
  EXPECT_EQ(address, 0x2000u);
}

TEST_F(MemoryMap, AllocateCarvesDescriptors) {
  ASSERT_EQ(init(), EFI_SUCCESS);
  UINT64 address = 0x800000;
  ASSERT_EQ(allocate(AllocateAddress, EfiACPIReclaimMemory, 3, &address), EFI_SUCCESS);
  EXPECT_EQ(address, 0x800000u);
  // The request lands inside the free descriptor at 0x400000, which splits in three: 0x400 pages
  // before it, the 3 allocated, and 0xC00 - 0x403 = 0x7FD after it.
  std::vector<desc> expected = {
      {EfiConventionalMemory, 0, 0x100},   {EfiLoaderCode, 0x100000, 0x100},
      {EfiLoaderData, 0x200000, 0x200},    {EfiConventionalMemory, 0x400000, 0x400},
      {EfiACPIReclaimMemory, 0x800000, 3}, {EfiConventionalMemory, 0x803000, 0x7FD},
  };
  EXPECT_EQ(map(), expected);
  // The whole rest of a descriptor: no descriptor after it.
  address = 0x803000;
  // These are all the pages of that last descriptor, so it changes its type and the number of
  // descriptors stays at six.
  ASSERT_EQ(allocate(AllocateAddress, EfiLoaderData, 0x7FD, &address), EFI_SUCCESS);
  EXPECT_EQ(map().size(), expected.size());
  EXPECT_EQ(map().back(), (desc{EfiLoaderData, 0x803000, 0x7FD}));
  // Below an address above the first free space: the first fitting descriptor's start.
  address = 0xFFFFFFFF;
  // The search runs upwards from low addresses. 0x200 pages do not fit below the image, and the
  // next free descriptor, at 0x400000, still has 0x400.
  ASSERT_EQ(allocate(AllocateMaxAddress, EfiLoaderData, 0x200, &address), EFI_SUCCESS);
  EXPECT_EQ(address, 0x400000u) << "0x1000..0x100000 is too small for 0x200 pages";
}

TEST_F(MemoryMap, FreePages) {
  ASSERT_EQ(init(), EFI_SUCCESS);
  UINT64 address = 0x800000;
  ASSERT_EQ(allocate(AllocateAddress, EfiLoaderData, 3, &address), EFI_SUCCESS);
  EXPECT_EQ(st_->BootServices->FreePages(0x801010, 1), EFI_INVALID_PARAMETER);
  // This address is aligned but lies outside every descriptor, hence the different error.
  EXPECT_EQ(st_->BootServices->FreePages(0x2000000, 1), EFI_NOT_FOUND);
  // An address inside the allocation frees all of it.
  EXPECT_EQ(st_->BootServices->FreePages(0x801000, 1), EFI_SUCCESS);
  std::vector<desc> m = map();
  // The freed block keeps its own descriptor between two free neighbours, so the count stays at
  // six instead of falling back to four.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[4], (desc{EfiConventionalMemory, 0x800000, 3})) << "not merged";
  // The freed pages can be taken again.
  address = 0x802000;
  // Takes the last of the three freed pages, so a freed descriptor can be split like any other
  // free one.
  EXPECT_EQ(allocate(AllocateAddress, EfiLoaderData, 1, &address), EFI_SUCCESS);
}

TEST_F(MemoryMap, MarkRange) {
  ASSERT_EQ(init(), EFI_SUCCESS);
  // The bounds are a start and an exclusive end, so equal values describe an empty range, which is
  // refused.
  EXPECT_EQ(tessaro::memmap_mark_range(0x600000, 0x600000, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::memmap_mark_range(0x150000, 0x160000, 2), EFI_INVALID_PARAMETER)
      << "not conventional";
  EXPECT_EQ(tessaro::memmap_mark_range(0xFFF000, 0x1001000, 2), EFI_INVALID_PARAMETER)
      << "past the end";
  EXPECT_EQ(tessaro::memmap_mark_range(0x400000, 0x401000, 4), EFI_SUCCESS);
  // Index 3 is the free descriptor at 0x400000. The marked page sits at its very start, so it
  // takes over that index and the remaining free pages follow.
  EXPECT_EQ(map()[3], (desc{4, 0x400000, 1})) << "at the start: nothing before";
}

}  // namespace

namespace {

// With the machine's own ranges: the program and its heap are marked, and pages come from
// guest RAM.
TEST(MemoryMapOnTheMachine, MarksProgramAndAllocatesGuestRam) {
  // The real ranges differ between machines, so this test checks properties of the map instead of
  // an exact list.
  EFI_SYSTEM_TABLE* st = driver_test::fresh_system_table();
  ASSERT_EQ(tessaro::lpmemmap_init(st), EFI_SUCCESS);
  UINTN size = 0, key, dsize;
  UINT32 version;
  EFI_MEMORY_DESCRIPTOR probe;
  ASSERT_EQ(st->BootServices->GetMemoryMap(&size, &probe, &key, &dsize, &version),
            EFI_BUFFER_TOO_SMALL);
  std::vector<EFI_MEMORY_DESCRIPTOR> m(size / 40);
  ASSERT_EQ(st->BootServices->GetMemoryMap(&size, m.data(), &key, &dsize, &version), EFI_SUCCESS);
  // The same rounding the driver applies: image start down, heap start and image end up to a page
  // boundary.
  const UINT64 image = rt::image_start() & ~0xFFFull;
  const UINT64 heap = (rt::heap_start() + 0xFFF) & ~0xFFFull;
  const UINT64 end = (rt::image_end() + 0xFFF) & ~0xFFFull;
  // Both flags start false, so a map without a code or data descriptor fails too.
  bool code = false, data = false;
  // Descriptors must be sorted and must not overlap; gaps between them are allowed.
  for (size_t i = 0; i < m.size(); i++) {
    if (i > 0)
      EXPECT_GE(m[i].PhysicalStart, m[i - 1].PhysicalStart + m[i - 1].NumberOfPages * 4096);
    if (m[i].Type == EfiLoaderCode) {
      code = m[i].PhysicalStart == image && m[i].NumberOfPages == (heap - image) / 4096;
    }
    if (m[i].Type == EfiLoaderData) {
      data = m[i].PhysicalStart == heap && m[i].NumberOfPages == (end - heap) / 4096;
    }
  }
  EXPECT_TRUE(code);
  EXPECT_TRUE(data);
  UINT64 address = 0;
  ASSERT_EQ(st->BootServices->AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &address),
            EFI_SUCCESS);
  // The whole four-page block has to lie either above the program or below it.
  EXPECT_TRUE(address >= end || address + 4 * 4096 <= image) << std::hex << address;
  EXPECT_NE(address, 0u);
  EXPECT_EQ(st->BootServices->FreePages(address, 4), EFI_SUCCESS);
  EXPECT_EQ(tessaro::lpmemmap_exit(st), EFI_SUCCESS);
}

}  // namespace
