// The host-firmware model: runs each boot as a fresh child process, hands the loader its
// command line and device-security-information block, and after a reset reads the CMOS
// reboot record to decide whether to start the loader again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/config.h"
#include "machine/firmware/reboot_record.h"

namespace machine {

// Why the machine was (re)started; passed to the loader as "HFW.reset=".
enum class start_reason { power_on, warm_reset, cold_reset };

// The host command-line words of one boot: the model's defaults, the extra words of the
// configuration, then (with --crashmode) the crash-mode word, which ends the loader's
// parsing. An extra word replaces the default with the same key ("key=").
std::vector<std::string> build_host_words(const config& settings, start_reason reason);

// The serial number the host firmware reports: stable for a disk path ("VT" and 12
// hexadecimal digits).
std::string derived_serial_number(const config& settings);

// Fills the device-security-information block at DEV_SEC_INFO_ADDRESS (guest memory must
// be set up). false when the low RAM window is missing.
bool place_device_security_info(const config& settings);

// How a boot's child ended, decoded from its wait status.
enum class boot_outcome {
  returned_success,
  returned_failure,
  reset,
  halted,
  setup_failed,
  crashed,
  handover,  // the loader handed over to a kernel (the machine took the jump's place)
};
struct boot_result {
  boot_outcome outcome;
  int detail;  // the signal number for crashed; 1 for a warm reset
};
boot_result decode_wait_status(int status);

// What the host firmware does after a boot ended (the record already taken from CMOS).
struct next_step {
  bool boot_again;
  int exit_status;      // when not booting again
  std::string message;  // for stderr, without the prefix
};
// For a reset, record is what the reset left in CMOS (ignored otherwise).
next_step after_boot(const boot_result& result, const reboot_record& record, bool once);

// Runs boots until one ends the run; returns vantorel-vm's exit status. A fastboot or ADB
// port of 0 is first replaced by a free port of the bind address, which the network
// stack then listens on and reports.
int run_machine(const config& settings);

}  // namespace machine
