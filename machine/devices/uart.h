// The 8250 UART model at 0x3F8. Transmitted bytes go to stdout and, with --serial PATH,
// to that file too. Output is buffered per line and flushed by console_flush().
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine {

constexpr uint16_t UART_BASE = 0x3F8;

// Sends bytes out of the UART's line, as if transmitted (used by the console before the
// UART is set up, and by the device itself).
void uart_output(const char* bytes, size_t length);
// Opens the serial log file, emptied first (the boots of one run append to it); empty path: none.
// false when it cannot be opened.
bool uart_open_log(const char* path);
// Whether the UART model is registered on the bus.
bool uart_present();

}  // namespace machine
