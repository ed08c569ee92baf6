// vantorel-vm's settings, parsed from its command line (main.cpp) and read by the device
// models and the host-firmware model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/devices/faults.h"

namespace machine {

struct config {
  std::string disk_path = "vantorel-disk.img";
  uint64_t disk_size = 8ull << 30;  // for a new disk
  uint32_t disk_block_size = 512;   // for a new disk: 512 or 4096
  bool disk_discard = true;         // the disk offers discard and write-zeroes
  std::string rpmb_path = "vantorel-rpmb.bin";
  bool rpmb = true;
  std::string bind_address = "127.0.0.1";
  uint16_t fastboot_port = 5554;
  uint16_t adb_port = 5555;
  bool crashmode = false;
  std::string serial_path;  // empty: console output to stdout only
  bool once = false;
  bool make_disk = false;  // --make-disk: create the disk with the default layout, then stop
  std::string handover_report_path;
  bool usb = false;
  // Host ports of the USB bridge (with --usb): the stock clients' TCP protocols, carried to
  // the device as a USB host would.
  uint16_t usb_fastboot_port = 25554;
  uint16_t usb_adb_port = 25555;
  // Seconds a TCP host may stay idle before the loader closes its connection (0: never);
  // -1 leaves the loader's own default (60 s). Reaches the loader as "HFW.idle_timeout=".
  int64_t idle_timeout = -1;
  std::vector<std::string> extra_words;  // host words after "--"
  std::vector<fault_spec> faults;        // --fault and VANTOREL_FAULTS
  std::string fault_arm_path;            // --fault-arm: faults count once this exists
};

// The settings of this run (valid in every boot's child process).
const config& current_config();
void set_config(const config& value);

}  // namespace machine
