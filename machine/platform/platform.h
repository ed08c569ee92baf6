// Platform protocols that the machine installs into the layer's system table (the TCP4
// stack over host sockets, and later the IOC, life-cycle, HECI and graphics protocols).
//
// For every entry of PLATFORM_PROTOCOL_LIST, in order:
// - prepare runs once in the host-firmware model before the first boot (for example to
//   open host sockets that every boot's child inherits); false, with *error set, stops
//   the run before it starts;
// - install runs in each boot when the layer's drivers are up (rt::platform_start), and
//   remove, in reverse order, after the loader returned (rt::platform_stop);
// - tick runs at the machine's timer points (rt::udelay, rt::rtc_read_clock), standing in
//   for the timer interrupt of a real platform.
// Any of them may be null. An installer reports its own failures on stderr with the
// "vantorel-vm: " prefix; the boot then goes on without the protocol.
//
// To add a protocol: declare its functions in its own header under machine/platform/ and
// add one line to the list in platform.cpp.
#pragma once

#include <string>

#include "machine/config.h"

struct _EFI_SYSTEM_TABLE;
typedef struct _EFI_SYSTEM_TABLE EFI_SYSTEM_TABLE;

namespace machine {

struct platform_protocol {
  const char* name;
  bool (*prepare)(const config& settings, std::string* error);
  void (*install)(EFI_SYSTEM_TABLE* system_table);
  void (*remove)(EFI_SYSTEM_TABLE* system_table);
  void (*tick)();
};

// Ended by an entry with a null name.
extern const platform_protocol PLATFORM_PROTOCOL_LIST[];

// Runs every prepare hook; false (with *error) at the first failure.
bool platform_prepare(const config& settings, std::string* error);
// Runs every tick hook.
void platform_tick();

}  // namespace machine
