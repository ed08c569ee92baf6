// The machine's I/O controller (IOC) protocol: the platform protocol through which the
// loader says it is ready, holds off the controller's heartbeat timeout and hands over the
// controller's firmware. The simulated controller records what it is given: the calls are
// counted, and each firmware image is kept in a file beside the disk image
// (<disk>.ioc-firmware), announced on stderr.
#pragma once

#include <cstdint>
#include <string>

#include "efi/efi.h"

namespace machine {

void ioc_install(EFI_SYSTEM_TABLE* system_table);
void ioc_uninstall(EFI_SYSTEM_TABLE* system_table);

// What the controller was given during this boot.
struct ioc_record {
  unsigned ready_calls = 0;
  unsigned heartbeat_calls = 0;
  uint32_t last_heartbeat_seconds = 0;
  unsigned firmware_updates = 0;
  std::string firmware;  // the last image
};
const ioc_record& ioc_recorded();

// Where a firmware image handed to the controller is kept.
std::string ioc_firmware_path();

}  // namespace machine
