// The runtime kit over the simulated machine: console, serial set-up, clock, PCI, ports,
// MMIO, delays, halt and the processor's counters. The heap is in heap.cpp, the memory
// ranges in memory.cpp, the platform hooks in platform/platform.cpp.
#include "runtime/runtime.h"

#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "machine/bus.h"
#include "machine/devices/uart.h"
#include "machine/platform/platform.h"
#include "machine/runtime/boot_end.h"
#include "machine/runtime/delay.h"

namespace machine {

namespace {
boot_end_handler the_handler = nullptr;
delay_handler the_delay = nullptr;

rt::serial_config serial = {UART_BASE, false, 1, 0};
bool serial_ready = false;

// Register k of the configured UART.
uint8_t uart_read(unsigned k) {
  uint64_t at = serial.base + uint64_t(k) * serial.reg_width;
  if (!serial.mmio) return rt::inb(uint16_t(at));
  return serial.reg_width == 4 ? uint8_t(rt::read32(at)) : rt::read8(at);
}
void uart_write(unsigned k, uint8_t v) {
  uint64_t at = serial.base + uint64_t(k) * serial.reg_width;
  if (!serial.mmio) {
    rt::outb(uint16_t(at), v);
  } else if (serial.reg_width == 4) {
    rt::write32(at, v);
  } else {
    rt::write8(at, v);
  }
}
}  // namespace

delay_handler set_delay_handler(delay_handler handler) {
  delay_handler old = the_delay;
  the_delay = handler;
  return old;
}

boot_end_handler set_boot_end_handler(boot_end_handler handler) {
  boot_end_handler old = the_handler;
  the_handler = handler;
  return old;
}

void end_boot(boot_end how) {
  console_flush();
  if (the_handler) {
    the_handler(how);
    if (how != boot_end::halt) return;
  }
  std::fflush(stderr);
  _exit(how == boot_end::halt         ? CHILD_HALTED
        : how == boot_end::reset_warm ? CHILD_RESET_WARM
                                      : CHILD_RESET);
}

}  // namespace machine

namespace rt {

// ---- console ----

void console_write(const char* text, size_t length) {
  if (!text) return;
  // Once the serial driver is set up, bytes go out through the UART's registers, waiting
  // for the transmitter as a driver would; before that, straight out of the line.
  if (!machine::serial_ready) {
    machine::uart_output(text, length);
    return;
  }
  for (size_t i = 0; i < length; ++i) {
    for (int spin = 0; spin < 100000 && !(machine::uart_read(5) & 0x20); ++spin) {
    }
    machine::uart_write(0, uint8_t(text[i]));
  }
}

void console_printf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n < 0) return;
  size_t length = size_t(n) < sizeof(buffer) ? size_t(n) : sizeof(buffer) - 1;
  console_write(buffer, length);
}

// ---- serial ----

void serial_set_config(const serial_config& config) {
  machine::serial = config;
  if (machine::serial.reg_width == 0) machine::serial.reg_width = 1;
  machine::serial_ready = false;
}

void serial_init() {
  // Without a UART model at the configured place the console stays on the direct path.
  if (!machine::serial.mmio && !machine::uart_present()) {
    machine::serial_ready = false;
    return;
  }
  uint32_t baud = machine::serial.baud ? machine::serial.baud : 115200;
  uint32_t divisor = 115200 / baud;
  if (divisor == 0) divisor = 1;
  machine::uart_write(1, 0x00);  // no interrupts
  machine::uart_write(3, 0x80);  // divisor latch access
  machine::uart_write(0, uint8_t(divisor));
  machine::uart_write(1, uint8_t(divisor >> 8));
  machine::uart_write(3, 0x03);  // 8 data bits, no parity, 1 stop bit
  machine::uart_write(2, 0x07);  // FIFOs on and cleared
  machine::uart_write(4, 0x03);  // DTR, RTS
  machine::serial_ready = true;
}

// ---- clock ----

int rtc_read_clock(rtc_time* time) {
  machine::platform_tick();
  if (!time) return -1;
  std::time_t now = std::time(nullptr);
  std::tm t{};
  if (!localtime_r(&now, &t)) return -1;
  time->sec = t.tm_sec > 59 ? 59 : t.tm_sec;
  time->min = t.tm_min;
  time->hour = t.tm_hour;
  time->mday = t.tm_mday;
  time->mon = t.tm_mon;
  time->year = t.tm_year;
  return 0;
}

// ---- PCI ----

bool pci_find_device(uint16_t vendor, uint16_t device, unsigned index, pci_address* out) {
  uint8_t d, f;
  if (!out || !machine::pci_find(vendor, device, index, &d, &f)) return false;
  *out = {0, d, f};
  return true;
}

namespace {
uint32_t config_read(pci_address a, uint16_t offset, unsigned size) {
  if (a.bus != 0) return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
  return machine::pci_config_read(a.device, a.function, offset, size);
}
void config_write(pci_address a, uint16_t offset, unsigned size, uint32_t value) {
  if (a.bus != 0) return;
  machine::pci_config_write(a.device, a.function, offset, size, value);
}
}  // namespace

uint8_t pci_read_config8(pci_address a, uint16_t o) { return uint8_t(config_read(a, o, 1)); }
uint16_t pci_read_config16(pci_address a, uint16_t o) { return uint16_t(config_read(a, o, 2)); }
uint32_t pci_read_config32(pci_address a, uint16_t o) { return config_read(a, o, 4); }
void pci_write_config8(pci_address a, uint16_t o, uint8_t v) { config_write(a, o, 1, v); }
void pci_write_config16(pci_address a, uint16_t o, uint16_t v) { config_write(a, o, 2, v); }
void pci_write_config32(pci_address a, uint16_t o, uint32_t v) { config_write(a, o, 4, v); }

// ---- ports ----

uint8_t inb(uint16_t port) { return uint8_t(machine::io_read(port, 1)); }
uint16_t inw(uint16_t port) { return uint16_t(machine::io_read(port, 2)); }
uint32_t inl(uint16_t port) { return machine::io_read(port, 4); }
void outb(uint16_t port, uint8_t value) { machine::io_write(port, 1, value); }
void outw(uint16_t port, uint16_t value) { machine::io_write(port, 2, value); }
void outl(uint16_t port, uint32_t value) { machine::io_write(port, 4, value); }

// ---- MMIO ----

namespace {
template <typename T>
T mmio_load(uintptr_t address) {
  uint32_t v;
  if (machine::mmio_read(address, sizeof(T), &v)) return T(v);
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(T));
  return value;
}
template <typename T>
void mmio_store(uintptr_t address, T value) {
  if (machine::mmio_write(address, sizeof(T), value)) return;
  std::memcpy(reinterpret_cast<void*>(address), &value, sizeof(T));
}
}  // namespace

uint8_t read8(uintptr_t address) { return mmio_load<uint8_t>(address); }
uint16_t read16(uintptr_t address) { return mmio_load<uint16_t>(address); }
uint32_t read32(uintptr_t address) { return mmio_load<uint32_t>(address); }
void write8(uintptr_t address, uint8_t value) { mmio_store(address, value); }
void write16(uintptr_t address, uint16_t value) { mmio_store(address, value); }
void write32(uintptr_t address, uint32_t value) { mmio_store(address, value); }

// ---- time and the processor ----

void udelay(uint32_t microseconds) {
  machine::platform_tick();
  if (machine::the_delay) {
    machine::the_delay(microseconds);
    return;
  }
  timespec t{time_t(microseconds / 1000000), long(microseconds % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void halt() {
  machine::end_boot(machine::boot_end::halt);
  _exit(machine::CHILD_HALTED);  // not reached: end_boot does not return for a halt
}

uint64_t read_tsc() { return __rdtsc(); }

bool read_msr(uint32_t msr, uint64_t* value) {
  if (!value) return false;
  switch (msr) {
    case 0xCE:  // platform information: maximum non-turbo ratio 31 (3.1 GHz base clock)
      *value = 0x1Full << 8;
      return true;
    default:
      return false;
  }
}

}  // namespace rt
