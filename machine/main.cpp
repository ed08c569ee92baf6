// vantorel-vm: the service-mode boot loader on a simulated machine.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "machine/firmware/host_firmware.h"
#include "machine/firmware/options.h"

int main(int argc, char** argv) {
  machine::config settings;
  std::string error;
  switch (machine::parse_options(argc, argv, &settings, &error)) {
    case machine::parse_status::help:
      machine::print_usage(stdout);
      return 0;
    case machine::parse_status::error:
      std::fprintf(stderr, "vantorel-vm: %s\n", error.c_str());
      machine::print_usage(stderr);
      return machine::kExitUsage;
    case machine::parse_status::run:
      break;
  }
  if (!machine::add_environment_faults(std::getenv("VANTOREL_FAULTS"), &settings, &error)) {
    std::fprintf(stderr, "vantorel-vm: %s\n", error.c_str());
    return machine::kExitUsage;
  }
  return machine::run_machine(settings);
}
