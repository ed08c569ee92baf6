// The verification library's system primitives: reports and the fatal stop.
#pragma once

#include <cstddef>

// Prints "\nABORTING...\n" and stops the loader for good.
[[noreturn]] void avb_abort();
// A fatal library report ("<source base name>:<line>: FATAL: <message>"), then avb_abort.
[[noreturn]] void avb_fatal_report(const char* file, int line, const char* message);
#define avb_fatal(message) avb_fatal_report(__FILE__, __LINE__, message)
