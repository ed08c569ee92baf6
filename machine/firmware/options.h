// vantorel-vm's command line.
#pragma once

#include <cstdio>
#include <string>

#include "machine/config.h"

namespace machine {

// Exit statuses of vantorel-vm.
constexpr int EXIT_STOPPED = 0;          // reset into a target the host firmware boots, or --once
constexpr int EXIT_LOADER_RETURNED = 1;  // the loader returned (early failure) or the layer failed
constexpr int EXIT_USAGE = 2;            // bad command line
constexpr int EXIT_HALTED = 3;           // the machine was halted
constexpr int EXIT_MACHINE_FAILED = 4;   // the machine could not be set up or a boot crashed
constexpr int EXIT_BAD_RECORD = 5;       // a reset left a reboot record that does not check out
constexpr int EXIT_HANDOVER = 6;         // the loader handed over to a kernel

enum class parse_status {
  run,    // *out holds the settings
  help,   // --help: print the usage and stop
  error,  // *error says what is wrong
};

// Parses argv[1..argc-1] over the defaults of config. Options take their value as the
// next argument or after "=" (--disk=PATH). Everything after "--" is extra host words.
parse_status parse_options(int argc, const char* const* argv, config* out, std::string* error);

// Appends the faults of the VANTOREL_FAULTS list (null or empty: none); false with *error
// for a bad list.
bool add_environment_faults(const char* list, config* settings, std::string* error);

// The usage text, exit statuses included.
void print_usage(std::FILE* to);

// Parses a size: a decimal number with an optional K, M, G or T suffix (powers of 1024).
bool parse_size(const std::string& text, uint64_t* out);

}  // namespace machine
