// The verification library's system primitives: pool memory, printing through the
// loader's log, the library's error-report format and the fatal stop.
#pragma once

#include <cstddef>

// A pool allocation of boot-services data, or null.
void* avb_alloc(size_t size);
// The same, zero-filled.
void* avb_alloc_zero(size_t size);
// Releases a block of avb_alloc (null is ignored). A refusal of the firmware is shown on
// the console ("Warning: Bad avb_free: %r\n") and followed by a 3-second stall.
void avb_free(void* pointer);

// Prints ASCII text through the loader's log; text that is not ASCII is skipped.
void avb_print(const char* text);
// Prints every piece up to the terminating null, each like avb_print.
void avb_print_list(const char* text, ...);

// One report: the base name of file, ":", the decimal line, the marker (": ERROR: ",
// ": DEBUG: ", ": FATAL: "), then the pieces up to the terminating null.
void avb_report_list(const char* file, int line, const char* marker, ...);

// Prints "\nABORTING...\n" and stops the loader for good.
[[noreturn]] void avb_abort();
// A fatal library report ("<source base name>:<line>: FATAL: <message>"), then avb_abort.
[[noreturn]] void avb_fatal_report(const char* file, int line, const char* message);

#define avb_error(...) avb_report_list(__FILE__, __LINE__, ": ERROR: ", __VA_ARGS__, nullptr)
#define avb_debug(...) avb_report_list(__FILE__, __LINE__, ": DEBUG: ", __VA_ARGS__, nullptr)
#define avb_fatal(message) avb_fatal_report(__FILE__, __LINE__, message)
