// Memory dump sources: physical memory as a sparse image ("ram") or as an ELF64 core file
// ("vmcore"). Both describe the memory map once at open (at most 256 chunk or program
// headers) and then hand out memory in place; memory is identity-mapped.
#include "adb/services.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"

namespace {

constexpr UINT64 PAGE = 4096;
constexpr UINTN MAP_BYTES = 10240;
constexpr UINTN MAX_DESCRIPTORS = MAP_BYTES / sizeof(EFI_MEMORY_DESCRIPTOR);
constexpr UINTN MAX_CHUNKS = 256;
constexpr UINTN MAX_PHDRS = 256;  // the note and at most 255 load headers
constexpr UINT64 RAW_SPLIT = 0xFFFFF000;
constexpr UINT64 DONT_CARE_SPLIT = 0xFFFFF000ULL * PAGE;
constexpr UINT16 CHUNK_RAW = 0xCAC1;
constexpr UINT16 CHUNK_DONT_CARE = 0xCAC3;
constexpr UINT32 SPARSE_MAGIC = 0xED26FF3A;
constexpr UINT64 KERNEL_DIRECT_MAP = 0xFFFF880000000000ULL;

#pragma pack(push, 1)
struct sparse_header {
  UINT32 magic;
  UINT16 major_version;
  UINT16 minor_version;
  UINT16 file_hdr_sz;
  UINT16 chunk_hdr_sz;
  UINT32 blk_sz;
  UINT32 total_blks;
  UINT32 total_chunks;
  UINT32 image_checksum;
};
struct chunk_header {
  UINT16 chunk_type;
  UINT16 reserved;
  UINT32 chunk_sz;  // blocks
  UINT32 total_sz;  // bytes, header included
};
struct elf64_header {
  UINT8 e_ident[16];
  UINT16 e_type;
  UINT16 e_machine;
  UINT32 e_version;
  UINT64 e_entry;
  UINT64 e_phoff;
  UINT64 e_shoff;
  UINT32 e_flags;
  UINT16 e_ehsize;
  UINT16 e_phentsize;
  UINT16 e_phnum;
  UINT16 e_shentsize;
  UINT16 e_shnum;
  UINT16 e_shstrndx;
};
struct elf64_phdr {
  UINT32 p_type;
  UINT32 p_flags;
  UINT64 p_offset;
  UINT64 p_vaddr;
  UINT64 p_paddr;
  UINT64 p_filesz;
  UINT64 p_memsz;
  UINT64 p_align;
};
struct ram_headers {
  sparse_header file;
  chunk_header chunks[MAX_CHUNKS];
};
struct vmcore_headers {
  elf64_header elf;
  elf64_phdr phdrs[MAX_PHDRS];
};
#pragma pack(pop)
static_assert(sizeof(sparse_header) == 28 && sizeof(chunk_header) == 12, "sparse layout");
static_assert(sizeof(elf64_header) == 64 && sizeof(elf64_phdr) == 56, "ELF layout");

struct region {
  UINT64 start;
  UINT64 end;
  UINT32 type;
};

struct memory_context {
  bool in_use;
  UINT8 map[MAP_BYTES];
  region regions[MAX_DESCRIPTORS];
  UINTN region_count;
  UINT64 start;  // boundaries; an end of 0 is the end of memory
  UINT64 end;
  bool header_sent;
  UINT64 cursor;
  UINT64 region_end;
  UINTN next;   // next chunk or program header
  UINTN count;  // chunks or load headers
};

// The dumps' state: one context per source (a source is open at most once at a time)
// and the headers each streams first; the in-use marks are cleared by
// adb_memory_dumps_exit.
struct memory_dumps_state {
  memory_context ram_context;
  ram_headers ram_out;
  memory_context vmcore_context;
  vmcore_headers vmcore_out;
  UINT64 vmcore_header_size;
};

memory_dumps_state dumps;

// Boundaries from the words, the memory map sorted by start, and the walk position reset.
EFI_STATUS memory_prepare(memory_context* c, UINTN count, char** words) {
  c->start = 0;
  c->end = 0;
  if (count >= 1 && !dump_parse_hex(words[0], &c->start)) return EFI_INVALID_PARAMETER;
  if (count == 2) {
    UINT64 length = 0;
    if (!dump_parse_hex(words[1], &length) || !size_add(c->start, length, &c->end))
      return EFI_INVALID_PARAMETER;
  }
  if (c->start % PAGE || c->end % PAGE) {
    log_error(W("Boundaries must be multiple of %d bytes\n"), PAGE);
    return EFI_INVALID_PARAMETER;
  }

  UINTN size = sizeof(c->map), key = 0, descriptor_size = 0;
  UINT32 version = 0;
  EFI_STATUS status = BS->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(c->map),
                                       &key, &descriptor_size, &version);
  if (!EFI_ERROR(status) &&
      (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || size > sizeof(c->map)))
    status = EFI_COMPROMISED_DATA;
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get the current memory map: %r\n"), status);
    return status;
  }
  c->region_count = 0;
  for (UINTN offset = 0; offset + descriptor_size <= size; offset += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, c->map + offset, sizeof(d));
    region r = {d.PhysicalStart, 0, d.Type};
    UINT64 bytes = 0;
    if (!size_mul(d.NumberOfPages, PAGE, &bytes) || !size_add(d.PhysicalStart, bytes, &r.end))
      return EFI_COMPROMISED_DATA;
    // Insertion by physical start keeps the walk in address order.
    UINTN i = c->region_count++;
    while (i > 0 && c->regions[i - 1].start > r.start) {
      c->regions[i] = c->regions[i - 1];
      --i;
    }
    c->regions[i] = r;
  }
  c->header_sent = false;
  c->next = 0;
  c->count = 0;
  return EFI_SUCCESS;
}

UINT64 min64(UINT64 a, UINT64 b) { return a < b ? a : b; }
UINT64 max64(UINT64 a, UINT64 b) { return a > b ? a : b; }

EFI_STATUS add_chunk(UINT64 size, bool raw, UINT64* output) {
  if (size % PAGE) {
    log_error(W("chunk size must be multiple of %d bytes\n"), PAGE);
    return EFI_INVALID_PARAMETER;
  }
  UINT64 split = raw ? RAW_SPLIT : DONT_CARE_SPLIT;
  while (size > 0) {
    UINT64 piece = min64(size, split);
    if (dumps.ram_context.count == MAX_CHUNKS) {
      log_error(W("Failed to allocate a new chunk\n"));
      return EFI_OUT_OF_RESOURCES;
    }
    UINT64 blocks = piece / PAGE;
    if (blocks > ~dumps.ram_out.file.total_blks) return EFI_INVALID_PARAMETER;
    chunk_header& h = dumps.ram_out.chunks[dumps.ram_context.count++];
    h.chunk_type = raw ? CHUNK_RAW : CHUNK_DONT_CARE;
    h.reserved = 0;
    h.chunk_sz = static_cast<UINT32>(blocks);
    h.total_sz = static_cast<UINT32>(sizeof(chunk_header) + (raw ? piece : 0));
    *output += sizeof(chunk_header) + (raw ? piece : 0);
    dumps.ram_out.file.total_chunks++;
    dumps.ram_out.file.total_blks += static_cast<UINT32>(blocks);
    size -= piece;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ram_build(UINT64* output) {
  memory_context& c = dumps.ram_context;
  dumps.ram_out.file = sparse_header{SPARSE_MAGIC,
                                     1,
                                     0,
                                     sizeof(sparse_header),
                                     sizeof(chunk_header),
                                     static_cast<UINT32>(PAGE),
                                     0,
                                     0,
                                     0};
  *output = 0;
  UINT64 previous_end = 0;
  bool finished = false;
  for (UINTN i = 0; i < c.region_count && !finished; ++i) {
    const region& r = c.regions[i];
    if (r.end <= c.start) continue;
    if (r.start < previous_end) {
      log_error(W("overlap detected, aborting\n"));
      return EFI_INVALID_PARAMETER;
    }
    if (r.start > previous_end) {
      UINT64 from = max64(previous_end, c.start);
      UINT64 to = c.end ? min64(r.start, c.end) : r.start;
      if (to > from) {
        EFI_STATUS status = add_chunk(to - from, false, output);
        if (EFI_ERROR(status)) return status;
      }
      if (c.end && c.end <= r.start) {
        finished = true;
        break;
      }
    }
    UINT64 from = max64(r.start, c.start);
    UINT64 to = c.end ? min64(r.end, c.end) : r.end;
    if (to > from) {
      EFI_STATUS status = add_chunk(to - from, r.type == EfiConventionalMemory, output);
      if (EFI_ERROR(status)) return status;
    }
    if (c.end && c.end <= r.end) finished = true;
    previous_end = r.end;
  }
  if (c.end && !finished) {
    log_error(W("End boundary is in unreachable memory region (>= 0x%lx)\n"), previous_end);
    return EFI_INVALID_PARAMETER;
  }
  if (c.count == 0) {
    log_error(W("Start boundary is in unreachable memory region\n"));
    return EFI_INVALID_PARAMETER;
  }
  if (!c.end) c.end = previous_end;
  *output += sizeof(sparse_header);
  return EFI_SUCCESS;
}

EFI_STATUS ram_open(dump_source* record, UINTN count, char** words) {
  if (count > 2) return EFI_INVALID_PARAMETER;
  if (dumps.ram_context.in_use) return EFI_ALREADY_STARTED;
  dumps.ram_context.in_use = true;
  UINT64 output = 0;
  EFI_STATUS status = memory_prepare(&dumps.ram_context, count, words);
  if (!EFI_ERROR(status)) status = ram_build(&output);
  if (EFI_ERROR(status)) {
    dumps.ram_context.in_use = false;
    return status;
  }
  record->total = output;
  record->context = &dumps.ram_context;
  return EFI_SUCCESS;
}

EFI_STATUS ram_read(dump_source* record, void** data, UINTN* length) {
  memory_context& c = dumps.ram_context;
  if (record->context != &c) return EFI_INVALID_PARAMETER;
  if (!c.header_sent) {
    if (*length < sizeof(sparse_header)) return EFI_INVALID_PARAMETER;
    *data = &dumps.ram_out.file;
    *length = sizeof(sparse_header);
    c.header_sent = true;
    c.cursor = c.start;
    c.region_end = c.start;
    return EFI_SUCCESS;
  }
  if (c.cursor == c.region_end) {
    if (*length < sizeof(chunk_header) || c.next >= c.count) {
      log_error(W("Invalid parameter in %a\n"), "ram_read");
      return EFI_INVALID_PARAMETER;
    }
    const chunk_header& h = dumps.ram_out.chunks[c.next++];
    *data = const_cast<chunk_header*>(&h);
    *length = sizeof(chunk_header);
    c.region_end = c.cursor + static_cast<UINT64>(h.chunk_sz) * PAGE;
    if (h.chunk_type == CHUNK_DONT_CARE) c.cursor = c.region_end;
    return EFI_SUCCESS;
  }
  UINT64 n = min64(*length, c.region_end - c.cursor);
  *data = reinterpret_cast<void*>(static_cast<uintptr_t>(c.cursor));
  *length = static_cast<UINTN>(n);
  c.cursor += n;
  return EFI_SUCCESS;
}

void ram_close(dump_source* record) {
  if (record->context == &dumps.ram_context) dumps.ram_context.in_use = false;
  record->context = nullptr;
}

EFI_STATUS vmcore_build(UINT64* output) {
  memory_context& c = dumps.vmcore_context;
  dumps.vmcore_out.elf = elf64_header{};
  elf64_header& e = dumps.vmcore_out.elf;
  const UINT8 ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  memcpy(e.e_ident, ident, sizeof(ident));
  e.e_type = 4;
  e.e_machine = 0x3E;
  e.e_version = 1;
  e.e_phoff = sizeof(elf64_header);
  e.e_ehsize = sizeof(elf64_header);
  e.e_phentsize = sizeof(elf64_phdr);
  dumps.vmcore_out.phdrs[0] = elf64_phdr{};
  dumps.vmcore_out.phdrs[0].p_type = 4;

  UINT64 header_size = sizeof(elf64_header) + sizeof(elf64_phdr);
  UINTN phnum = 1;
  for (UINTN i = 0; i < c.region_count; ++i) {
    const region& r = c.regions[i];
    if (r.type != EfiConventionalMemory || r.end <= c.start || (c.end && r.start >= c.end))
      continue;
    if (phnum == MAX_PHDRS) {
      log_error(W("Not enough program headers\n"));
      return EFI_OUT_OF_RESOURCES;
    }
    UINT64 from = max64(r.start, c.start);
    UINT64 to = c.end ? min64(r.end, c.end) : r.end;
    elf64_phdr& p = dumps.vmcore_out.phdrs[phnum++];
    p = elf64_phdr{1, 7, 0, from + KERNEL_DIRECT_MAP, from, to - from, to - from, 0};
    header_size += sizeof(elf64_phdr);
  }
  if (phnum == 1) {
    log_error(W("No memory region to dump found\n"));
    return EFI_INVALID_PARAMETER;
  }
  e.e_phnum = static_cast<UINT16>(phnum);
  UINT64 size = header_size;
  for (UINTN i = 1; i < phnum; ++i) {
    dumps.vmcore_out.phdrs[i].p_offset = size;
    size += dumps.vmcore_out.phdrs[i].p_filesz;
  }
  c.count = phnum - 1;
  dumps.vmcore_header_size = header_size;
  *output = size;
  return EFI_SUCCESS;
}

EFI_STATUS vmcore_open(dump_source* record, UINTN count, char** words) {
  if (count > 2) return EFI_INVALID_PARAMETER;
  if (dumps.vmcore_context.in_use) return EFI_ALREADY_STARTED;
  dumps.vmcore_context.in_use = true;
  UINT64 output = 0;
  EFI_STATUS status = memory_prepare(&dumps.vmcore_context, count, words);
  if (!EFI_ERROR(status)) status = vmcore_build(&output);
  if (EFI_ERROR(status)) {
    dumps.vmcore_context.in_use = false;
    return status;
  }
  record->total = output;
  record->context = &dumps.vmcore_context;
  return EFI_SUCCESS;
}

EFI_STATUS vmcore_read(dump_source* record, void** data, UINTN* length) {
  memory_context& c = dumps.vmcore_context;
  if (record->context != &c) return EFI_INVALID_PARAMETER;
  if (!c.header_sent) {
    if (*length < dumps.vmcore_header_size) return EFI_INVALID_PARAMETER;
    *data = &dumps.vmcore_out;
    *length = static_cast<UINTN>(dumps.vmcore_header_size);
    c.header_sent = true;
    c.cursor = 0;
    c.region_end = 0;
    return EFI_SUCCESS;
  }
  if (c.cursor == c.region_end) {
    if (c.next >= c.count) {
      log_error(W("Invalid parameter in %a\n"), "vmcore_read");
      return EFI_INVALID_PARAMETER;
    }
    const elf64_phdr& p = dumps.vmcore_out.phdrs[1 + c.next++];
    c.cursor = p.p_paddr;
    c.region_end = p.p_paddr + p.p_filesz;
  }
  UINT64 n = min64(*length, c.region_end - c.cursor);
  *data = reinterpret_cast<void*>(static_cast<uintptr_t>(c.cursor));
  *length = static_cast<UINTN>(n);
  c.cursor += n;
  return EFI_SUCCESS;
}

void vmcore_close(dump_source* record) {
  if (record->context == &dumps.vmcore_context) dumps.vmcore_context.in_use = false;
  record->context = nullptr;
}

}  // namespace

const dump_source_entry DUMP_SOURCE_RAM = {"ram", ram_open, ram_read, ram_close};
const dump_source_entry DUMP_SOURCE_VMCORE = {"vmcore", vmcore_open, vmcore_read, vmcore_close};

void adb_memory_dumps_exit() { SetMem(&dumps, sizeof(dumps), 0); }
