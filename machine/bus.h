// The simulated machine's buses: port I/O, MMIO and PCI configuration space. Device models
// register here; the runtime kit (rt::inb, rt::read32, rt::pci_*) dispatches to them.
// Devices react synchronously: a write runs the device's logic before it returns.
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine {

// A device that answers port I/O in [base, base + length). size is 1, 2 or 4 bytes; offset
// is relative to base.
class io_device {
 public:
  virtual ~io_device() = default;
  virtual uint32_t io_read(uint16_t offset, unsigned size) = 0;
  virtual void io_write(uint16_t offset, unsigned size, uint32_t value) = 0;
};

// A device that answers MMIO in [base, base + length).
class mmio_device {
 public:
  virtual ~mmio_device() = default;
  virtual uint32_t mmio_read(uint64_t offset, unsigned size) = 0;
  virtual void mmio_write(uint64_t offset, unsigned size, uint32_t value) = 0;
};

// Registration fails (returns false) on an overlap with a registered range.
bool io_register(uint16_t base, uint16_t length, io_device* device);
void io_unregister(io_device* device);
bool mmio_register(uint64_t base, uint64_t length, mmio_device* device);
void mmio_unregister(mmio_device* device);

// A PCI function on bus 0. The model owns its 256-byte configuration space; the bus keeps
// the header's read-only fields read-only and handles BAR sizing (writes of all ones).
class pci_function {
 public:
  virtual ~pci_function() = default;
  uint8_t config[256] = {};
  // Size of BAR n in bytes (0: not implemented) and whether it is an I/O BAR.
  virtual uint32_t bar_size(unsigned bar) const = 0;
  virtual bool bar_is_io(unsigned bar) const = 0;
  // Called after a configuration write (for example a new BAR address or command bits).
  virtual void config_written(uint16_t offset, unsigned size) {
    (void)offset;
    (void)size;
  }
};

// Adds a function at bus 0, device `device`, function `function`; the machine assigns its
// BARs (I/O from 0xC000 up, memory from 0xE0000000 up) and enables decoding, as firmware
// would. false when that address is taken.
bool pci_add(pci_function* function, uint8_t device, uint8_t function_number);
void pci_remove(pci_function* function);
// Removes every device and range (used between tests).
void bus_reset();

// ---- dispatch, as the runtime kit uses it ----
// Port access: the registered device answers; an unclaimed port reads all ones and
// ignores writes. size is 1, 2 or 4.
uint32_t io_read(uint16_t port, unsigned size);
void io_write(uint16_t port, unsigned size, uint32_t value);
// MMIO: true when a registered device took the access; otherwise the caller treats the
// address as plain memory.
bool mmio_read(uint64_t address, unsigned size, uint32_t* value);
bool mmio_write(uint64_t address, unsigned size, uint32_t value);
// Configuration space of bus 0. An absent function reads all ones and ignores writes.
uint32_t pci_config_read(uint8_t device, uint8_t function, uint16_t offset, unsigned size);
void pci_config_write(uint8_t device, uint8_t function, uint16_t offset, unsigned size,
                      uint32_t value);
// The index-th function (in device, function order) with these ids.
bool pci_find(uint16_t vendor, uint16_t device_id, unsigned index, uint8_t* device,
              uint8_t* function);

}  // namespace machine
