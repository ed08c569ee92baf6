// The runtime kit: what the environment layer (tessaro) needs from the machine it runs on.
// The hosted build supplies it with the simulated machine (machine/); a bare-metal build
// would supply it with start-up code and real drivers. Addresses are identity mapped: a
// physical address is a pointer. All of it is single threaded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rt {

// ---- console: ASCII text to the machine's console (the UART once it is set up) ----
void console_write(const char* text, size_t length);
// printf-style formatting of ASCII messages ("%s %d %u %x %lx %llx %p %c %zu" and widths).
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- heap: a static area in the program's zero-initialised data, below 4 GiB ----
void* malloc(size_t size);                      // null when exhausted or size is 0
void* memalign(size_t alignment, size_t size);  // alignment: a power of two
void free(void* pointer);                       // null is ignored

// ---- memory ranges collected from the host firmware's tables ----
enum memory_range_type : uint32_t {
  RANGE_RAM = 1,
  RANGE_RESERVED = 2,
  RANGE_ACPI = 3,
  RANGE_NVS = 4,
  RANGE_UNUSABLE = 5,
};
struct memory_range {
  uint64_t base;
  uint64_t size;
  uint32_t type;  // memory_range_type
};
// The ranges, in the order the host firmware gave them; count through *count.
const memory_range* memory_ranges(size_t* count);
// Bounds of the program: its load address, the start and end of the heap, and the end of
// its memory image (zero-initialised data included).
uintptr_t image_start();
uintptr_t heap_start();
uintptr_t heap_end();
uintptr_t image_end();

// ---- 8250 serial ----
struct serial_config {
  uint64_t base;       // I/O port or MMIO address
  bool mmio;           // false: port mapped
  uint32_t reg_width;  // register width in bytes
  uint32_t baud;       // 0: leave the runtime's default
};
void serial_set_config(const serial_config& config);
void serial_init();

// ---- real-time clock ----
struct rtc_time {
  int sec;
  int min;
  int hour;
  int mday;  // 1..31
  int mon;   // 0..11
  int year;  // years since 1900
};
int rtc_read_clock(rtc_time* time);  // 0 on success

// ---- PCI (bus 0 only; configuration space through the machine's mechanism) ----
struct pci_address {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
};
// Finds the index-th function with this vendor and device id; false when there is none.
bool pci_find_device(uint16_t vendor, uint16_t device, unsigned index, pci_address* out);
uint8_t pci_read_config8(pci_address address, uint16_t offset);
uint16_t pci_read_config16(pci_address address, uint16_t offset);
uint32_t pci_read_config32(pci_address address, uint16_t offset);
void pci_write_config8(pci_address address, uint16_t offset, uint8_t value);
void pci_write_config16(pci_address address, uint16_t offset, uint16_t value);
void pci_write_config32(pci_address address, uint16_t offset, uint32_t value);

// ---- port I/O ----
uint8_t inb(uint16_t port);
uint16_t inw(uint16_t port);
uint32_t inl(uint16_t port);
void outb(uint16_t port, uint8_t value);
void outw(uint16_t port, uint16_t value);
void outl(uint16_t port, uint32_t value);

// ---- MMIO: register accesses that device models can see ----
uint8_t read8(uintptr_t address);
uint16_t read16(uintptr_t address);
uint32_t read32(uintptr_t address);
void write8(uintptr_t address, uint8_t value);
void write16(uintptr_t address, uint16_t value);
void write32(uintptr_t address, uint32_t value);

// ---- time and the processor ----
void udelay(uint32_t microseconds);
// Stops the processor: the boot ends here.
[[noreturn]] void halt();

// Model-specific registers and the time-stamp counter as the hosted processor offers them
// (src/arch/ reaches them through here in the hosted build).
uint64_t read_tsc();
bool read_msr(uint32_t msr, uint64_t* value);

}  // namespace rt

namespace rt {
// Called by the environment layer once its drivers are up and before it calls the loader:
// the machine installs the platform protocols that no code of this program provides (the
// TCP4 stack, and later the IOC, life-cycle, HECI and graphics protocols). The system
// table is passed as an opaque pointer so that this header needs no UEFI types.
void platform_start(void* system_table);
// Called by the environment layer after the loader returned, before the drivers stop.
void platform_stop(void* system_table);
}  // namespace rt

namespace rt {
// ---- kernel handover ----
// What the loader handed a kernel: its protected-mode code at kernel_address
// (kernel_size bytes, 64-bit entry 0x200 bytes in) and the zero page at boot_params.
struct kernel_handover_info {
  uint64_t kernel_address;
  uint64_t kernel_size;
  uint64_t boot_params;
};
// Takes the place of the jump into the kernel after the boot services ended: the machine
// records the handover and ends the boot.
[[noreturn]] void kernel_handover(const kernel_handover_info& info);
}  // namespace rt
