// The machine's buses: port and MMIO ranges, and PCI configuration space of bus 0.
#include "machine/bus.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace machine {

namespace {

// The device is borrowed: its owner must unregister it before destroying it. base + length may
// reach 0x10000, which does not fit 16 bits, so sums are made in 32.
struct io_range {
  uint16_t base;
  uint16_t length;
  io_device* device;
};
struct mmio_range {
  uint64_t base;
  uint64_t length;
  mmio_device* device;
};
struct pci_slot {
  pci_function* function = nullptr;
};

// Both limits are exclusive. The I/O window holds 16 KiB and the memory window 492 MiB.
constexpr uint32_t IO_BAR_BASE = 0xC000;
constexpr uint32_t IO_BAR_LIMIT = 0x10000;
constexpr uint64_t MEM_BAR_BASE = 0xE0000000;
constexpr uint64_t MEM_BAR_LIMIT = 0xFEC00000;

// The buses' state: the registered ranges, the PCI slots and where the next BARs go;
// bus_reset puts it back as it is at start.
struct bus_state {
  std::vector<io_range> io_ranges;
  std::vector<mmio_range> mmio_ranges;
  pci_slot pci_slots[32][8];
  // These only move up: pci_remove does not hand a window back, only bus_reset starts again from
  // the base.
  uint32_t next_io_bar = IO_BAR_BASE;
  uint64_t next_mem_bar = MEM_BAR_BASE;
};

// A function-local static: the buses are usable from any constructor or test.
bus_state& buses() {
  static bus_state state;
  return state;
}

// Size 1 gives 0xFF and size 2 gives 0xFFFF. Four bytes are a case of their own because shifting a
// 32-bit value by 32 is undefined.
uint32_t ones(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1); }

// Header bytes that a configuration write may not change (type 0 header).
bool config_byte_read_only(uint16_t offset) {
  // The command register at 0x04 and 0x05 is in none of these ranges and stays writable.
  if (offset < 0x04) return true;                    // vendor and device id
  if (offset >= 0x06 && offset < 0x0C) return true;  // status, revision, class
  if (offset == 0x0E) return true;                   // header type
  if (offset >= 0x2C && offset < 0x30) return true;  // subsystem ids
  if (offset == 0x34) return true;                   // capabilities pointer
  if (offset == 0x3D) return true;                   // interrupt pin
  return false;
}

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint32_t bar_type_bits(const pci_function* f, unsigned bar) {
  return f->bar_is_io(bar) ? 0x1u : 0x0u;  // memory BARs: 32-bit, not prefetchable
}

// Returns nullptr both for an empty slot and for numbers out of range, so callers need a single
// test.
pci_function* function_at(uint8_t device, uint8_t function) {
  if (device >= 32 || function >= 8) return nullptr;
  return buses().pci_slots[device][function].function;
}

// Address bits below the BAR's size are forced to zero and the type bit is put back. For an I/O
// BAR of 0x20 bytes, a write of all ones is stored as 0xFFFFFFE1, from which software derives the
// size. A BAR of size 0 always reads 0.
void write_bar_register(pci_function* f, unsigned bar, uint32_t value) {
  uint32_t size = f->bar_size(bar);
  uint32_t reg = 0;
  if (size != 0) {
    uint32_t mask = ~(size - 1);
    reg = (value & mask) | bar_type_bits(f, bar);
  }
  std::memcpy(&f->config[0x10 + 4 * bar], &reg, 4);
}

}  // namespace

bool io_register(uint16_t base, uint16_t length, io_device* device) {
  if (!device || length == 0 || uint32_t(base) + length > 0x10000u) return false;
  for (const io_range& r : buses().io_ranges) {
    // Ranges are half-open, so neighbours may touch: 0x70 and 0x72 with length 2 each do not
    // overlap.
    if (base < uint32_t(r.base) + r.length && r.base < uint32_t(base) + length) return false;
  }
  buses().io_ranges.push_back({base, length, device});
  return true;
}

void io_unregister(io_device* device) {
  auto& v = buses().io_ranges;
  // Walking backwards keeps erase from shifting entries that are still to be visited. A device may
  // hold several ranges; all of them go.
  for (size_t i = v.size(); i-- > 0;) {
    if (v[i].device == device) v.erase(v.begin() + long(i));
  }
}

bool mmio_register(uint64_t base, uint64_t length, mmio_device* device) {
  // The last test refuses a range whose end wraps around 64 bits, which the overlap comparison
  // below could not handle.
  if (!device || length == 0 || base + length < base) return false;
  for (const mmio_range& r : buses().mmio_ranges) {
    if (base < r.base + r.length && r.base < base + length) return false;
  }
  buses().mmio_ranges.push_back({base, length, device});
  return true;
}

void mmio_unregister(mmio_device* device) {
  auto& v = buses().mmio_ranges;
  for (size_t i = v.size(); i-- > 0;) {
    if (v[i].device == device) v.erase(v.begin() + long(i));
  }
}

uint32_t io_read(uint16_t port, unsigned size) {
  for (const io_range& r : buses().io_ranges) {
    // Registration refuses overlaps, so the first match is the only one. The device sees an offset
    // from its own base.
    if (port >= r.base && port - r.base < r.length) {
      return r.device->io_read(uint16_t(port - r.base), size) & ones(size);
    }
  }
  return ones(size);
}

void io_write(uint16_t port, unsigned size, uint32_t value) {
  for (const io_range& r : buses().io_ranges) {
    if (port >= r.base && port - r.base < r.length) {
      r.device->io_write(uint16_t(port - r.base), size, value & ones(size));
      return;
    }
  }
}

bool mmio_read(uint64_t address, unsigned size, uint32_t* value) {
  for (const mmio_range& r : buses().mmio_ranges) {
    // Subtracting the base first avoids computing the range's end. When no range matches, *value
    // is left untouched.
    if (address >= r.base && address - r.base < r.length) {
      *value = r.device->mmio_read(address - r.base, size) & ones(size);
      return true;
    }
  }
  return false;
}

bool mmio_write(uint64_t address, unsigned size, uint32_t value) {
  for (const mmio_range& r : buses().mmio_ranges) {
    if (address >= r.base && address - r.base < r.length) {
      r.device->mmio_write(address - r.base, size, value & ones(size));
      return true;
    }
  }
  return false;
}

bool pci_add(pci_function* f, uint8_t device, uint8_t function_number) {
  if (!f || device >= 32 || function_number >= 8) return false;
  pci_slot& slot = buses().pci_slots[device][function_number];
  if (slot.function) return false;
  // Check every BAR first so that a bad model leaves no half-assigned windows.
  uint32_t io_cursor = buses().next_io_bar;
  // Both cursors are working copies. A return false in the loop leaves the bus as it was, since
  // the shared cursors and the slot change only after all six BARs fit.
  uint64_t mem_cursor = buses().next_mem_bar;
  uint32_t assigned[6] = {};
  bool any_io = false, any_mem = false;
  for (unsigned bar = 0; bar < 6; ++bar) {
    uint32_t size = f->bar_size(bar);
    if (size == 0) continue;
    if (!is_power_of_two(size)) return false;
    if (f->bar_is_io(bar)) {
      // The two low bits of an I/O BAR are not address bits, so a window cannot be smaller than 4
      // bytes; for memory BARs the four low bits make it 16.
      if (size < 4) size = 4;
      // Rounds up to a multiple of the size, which works only for powers of two: cursor 0xC020 and
      // size 0x40 give 0xC040.
      uint32_t at = (io_cursor + size - 1) & ~(size - 1);
      if (at + uint64_t(size) > IO_BAR_LIMIT) return false;
      assigned[bar] = at;
      io_cursor = at + size;
      any_io = true;
    } else {
      if (size < 16) size = 16;
      uint64_t at = (mem_cursor + size - 1) & ~uint64_t(size - 1);
      if (at + size > MEM_BAR_LIMIT) return false;
      assigned[bar] = uint32_t(at);
      mem_cursor = at + size;
      any_mem = true;
    }
  }
  // From here on nothing can fail, so the assignment is stored as a whole.
  buses().next_io_bar = io_cursor;
  buses().next_mem_bar = mem_cursor;
  slot.function = f;
  for (unsigned bar = 0; bar < 6; ++bar) write_bar_register(f, bar, assigned[bar]);
  uint16_t command;
  std::memcpy(&command, &f->config[0x04], 2);
  // Bit 0 enables I/O decoding, bit 1 memory decoding and bit 2 bus mastering. Bits the model has
  // already set are kept; a function with both kinds of BAR gets 0x7 added.
  command = uint16_t(command | (any_io ? 0x1 : 0) | (any_mem ? 0x2 : 0) | 0x4);
  std::memcpy(&f->config[0x04], &command, 2);
  // The model is told only once all BARs and the command register are stored, so its first
  // callback already sees the complete header. The command register is announced last.
  for (unsigned bar = 0; bar < 6; ++bar) {
    if (f->bar_size(bar) != 0) f->config_written(uint16_t(0x10 + 4 * bar), 4);
  }
  f->config_written(0x04, 2);
  return true;
}

// Clears the slot only. Port and MMIO ranges that the device registered stay until they are
// unregistered separately.
void pci_remove(pci_function* f) {
  for (auto& dev : buses().pci_slots) {
    for (auto& slot : dev) {
      if (slot.function == f) slot.function = nullptr;
    }
  }
}

uint32_t pci_config_read(uint8_t device, uint8_t function, uint16_t offset, unsigned size) {
  pci_function* f = function_at(device, function);
  if (!f || (size != 1 && size != 2 && size != 4) || offset + size > 256) return ones(size);
  // Starts at zero because memcpy fills only the low size bytes on this little-endian platform.
  uint32_t value = 0;
  std::memcpy(&value, &f->config[offset], size);
  return value;
}

void pci_config_write(uint8_t device, uint8_t function, uint16_t offset, unsigned size,
                      uint32_t value) {
  pci_function* f = function_at(device, function);
  if (!f || (size != 1 && size != 2 && size != 4) || offset + size > 256) return;
  // Going byte by byte lets one write span writable and read-only fields: four bytes at 0x04
  // change the command register and leave the status register alone.
  for (unsigned i = 0; i < size; ++i) {
    uint16_t at = uint16_t(offset + i);
    if (at >= 0x10 && at < 0x28) continue;  // BARs are handled as whole registers below
    if (config_byte_read_only(at)) continue;
    f->config[at] = uint8_t(value >> (8 * i));
  }
  // A BAR write: merge the written bytes into the register, then keep only the bits that
  // its size lets software set (all ones read back as the size mask).
  for (unsigned bar = 0; bar < 6; ++bar) {
    uint16_t reg = uint16_t(0x10 + 4 * bar);
    // Skips BARs that the write does not touch; a write across a boundary reaches both neighbours.
    if (offset + size <= reg || offset >= reg + 4) continue;
    uint32_t current;
    std::memcpy(&current, &f->config[reg], 4);
    for (unsigned i = 0; i < size; ++i) {
      uint16_t at = uint16_t(offset + i);
      if (at < reg || at >= reg + 4) continue;
      unsigned shift = 8 * (at - reg);
      // Replaces one byte of the register. Writing 0xE100 as two bytes at 0x12 sets the upper half
      // of BAR 0 and keeps its lower half.
      current = (current & ~(0xFFu << shift)) | (((value >> (8 * i)) & 0xFFu) << shift);
    }
    write_bar_register(f, bar, current);
  }
  // Runs once per accepted write, after all bytes are stored, even if every byte was read-only.
  f->config_written(offset, size);
}

bool pci_find(uint16_t vendor, uint16_t device_id, unsigned index, uint8_t* device,
              uint8_t* function) {
  for (uint8_t d = 0; d < 32; ++d) {
    for (uint8_t fn = 0; fn < 8; ++fn) {
      pci_function* f = buses().pci_slots[d][fn].function;
      if (!f) continue;
      uint16_t v, id;
      std::memcpy(&v, &f->config[0], 2);
      std::memcpy(&id, &f->config[2], 2);
      if (v != vendor || id != device_id) continue;
      // index counts matches only: with 1 the first match is passed over and the second returned.
      if (index-- == 0) {
        *device = d;
        *function = fn;
        return true;
      }
    }
  }
  return false;
}

// Devices are not owned here, so they are only forgotten, not destroyed; their configuration bytes
// stay as they are.
void bus_reset() { buses() = bus_state{}; }

}  // namespace machine
