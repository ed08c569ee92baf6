// vantorel-vm: the service-mode boot loader on a simulated machine.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "machine/disk_image.h"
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
      return machine::EXIT_USAGE;
    case machine::parse_status::run:
      break;
  }
  // Runs after the options are parsed, so that faults from the environment are added to settings
  // already filled in. A failure counts as a usage error.
  if (!machine::add_environment_faults(std::getenv("VANTOREL_FAULTS"), &settings, &error)) {
    std::fprintf(stderr, "vantorel-vm: %s\n", error.c_str());
    return machine::EXIT_USAGE;
  }
  // Making a disk is a run of its own: it ends with EXIT_STOPPED and run_machine is not called.
  // The fault check above still applies, so a failure there prevents the disk from being made.
  if (settings.make_disk) {
    if (!machine::disk_image_create(settings.disk_path, settings.disk_size,
                                    settings.disk_block_size, &error)) {
      std::fprintf(stderr, "vantorel-vm: disk %s: %s\n", settings.disk_path.c_str(), error.c_str());
      return machine::EXIT_MACHINE_FAILED;
    }
    return machine::EXIT_STOPPED;
  }
  return machine::run_machine(settings);
}
