#include "machine/devices/uart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "machine/bus.h"
#include "machine/devices/devices.h"
#include "machine/runtime/boot_end.h"

namespace machine {

namespace {

// The console's state: the line being collected and the serial log it is copied to.
struct console_output {
  char buffer[4096];
  size_t length = 0;
  int log_fd = -1;
};

console_output& output() {
  static console_output state;
  return state;
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the console is gone; output is dropped
    p += w;
    n -= size_t(w);
  }
}

// Registers of an 8250: enough for a polled transmitter. LSR always reports an empty
// transmitter; nothing is ever received.
class uart_8250 final : public io_device {
 public:
  uint32_t io_read(uint16_t offset, unsigned) override {
    bool dlab = (lcr_ & 0x80) != 0;
    switch (offset) {
      case 0:
        return dlab ? dll_ : 0;  // RBR: no data
      case 1:
        return dlab ? dlm_ : ier_;
      case 2:
        return 0xC1;  // IIR: FIFOs enabled, no interrupt pending
      case 3:
        return lcr_;
      case 4:
        return mcr_;
      case 5:
        return 0x60;  // LSR: THR empty, transmitter empty
      case 6:
        return 0xB0;  // MSR: CTS, DSR, DCD
      case 7:
        return scr_;
      default:
        return 0xFF;
    }
  }
  void io_write(uint16_t offset, unsigned, uint32_t value) override {
    uint8_t v = uint8_t(value);
    bool dlab = (lcr_ & 0x80) != 0;
    switch (offset) {
      case 0:
        if (dlab) {
          dll_ = v;
        } else {
          char c = char(v);
          uart_output(&c, 1);
        }
        break;
      case 1:
        if (dlab)
          dlm_ = v;
        else
          ier_ = v & 0x0F;
        break;
      case 2:
        break;  // FCR
      case 3:
        lcr_ = v;
        break;
      case 4:
        mcr_ = v & 0x1F;
        break;
      case 7:
        scr_ = v;
        break;
      default:
        break;
    }
  }

 private:
  uint8_t dll_ = 1, dlm_ = 0, ier_ = 0, lcr_ = 0x03, mcr_ = 0, scr_ = 0;
};

// The device of this boot: its registers, and whether it is on the bus. uart_destroy puts
// it back as it is at power-on.
struct uart_slot {
  uart_8250 device;
  bool registered = false;
};

uart_slot& the_uart() {
  static uart_slot slot;
  return slot;
}

}  // namespace

void console_flush() {
  if (output().length == 0) return;
  write_all(STDOUT_FILENO, output().buffer, output().length);
  if (output().log_fd >= 0) write_all(output().log_fd, output().buffer, output().length);
  output().length = 0;
}

void uart_output(const char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    output().buffer[output().length++] = bytes[i];
    if (bytes[i] == '\n' || output().length == sizeof(output().buffer)) console_flush();
  }
}

bool uart_open_log(const char* path) {
  if (output().log_fd >= 0) {
    ::close(output().log_fd);
    output().log_fd = -1;
  }
  if (!path || !*path) return true;
  output().log_fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (output().log_fd < 0) {
    std::fprintf(stderr, "vantorel-vm: cannot open serial log %s: %s\n", path,
                 std::strerror(errno));
    return false;
  }
  return true;
}

bool uart_present() { return the_uart().registered; }

bool uart_create(const config&) {
  uart_slot& uart = the_uart();
  if (uart.registered) return true;
  if (!io_register(UART_BASE, 8, &uart.device)) {
    std::fprintf(stderr, "vantorel-vm: UART ports 0x%x are taken\n", UART_BASE);
    return false;
  }
  uart.registered = true;
  return true;
}

void uart_destroy() {
  uart_slot& uart = the_uart();
  if (!uart.registered) return;
  console_flush();
  io_unregister(&uart.device);
  uart = uart_slot{};
}

}  // namespace machine
