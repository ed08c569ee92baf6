/*
 * Drives the platform protocols from one table, skipping null hooks and stopping at the null name.
 * The started flag is the gate between the phases: ticks pass only after platform_start has
 * finished and before platform_stop begins.
 */
#include "machine/platform/platform.h"

#include <cstddef>

#include "machine/platform/acpi.h"
#include "machine/platform/ioc.h"
#include "machine/platform/tcp4.h"
#include "machine/platform/usb_bridge.h"
#include "runtime/runtime.h"

namespace machine {

const platform_protocol PLATFORM_PROTOCOL_LIST[] = {
    {"tcp4", tcp4_open_listeners, tcp4_install, tcp4_uninstall, tcp4_tick},
    {"ioc", nullptr, ioc_install, ioc_uninstall, nullptr},
    {"acpi", nullptr, acpi_install, acpi_uninstall, nullptr},
    {"usb-bridge", usb_bridge_open_listeners, usb_bridge_install, usb_bridge_uninstall,
     usb_bridge_tick},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

namespace {
// Whether the layer is between platform_start and platform_stop: ticks before that have
// no protocol to drive.
bool started = false;
}  // namespace

bool platform_prepare(const config& settings, std::string* error) {
  for (const platform_protocol* p = PLATFORM_PROTOCOL_LIST; p->name; ++p) {
    // The first failure ends the walk; hooks that already ran are not undone.
    if (p->prepare && !p->prepare(settings, error)) return false;
  }
  return true;
}

void platform_tick() {
  if (!started) return;
  for (const platform_protocol* p = PLATFORM_PROTOCOL_LIST; p->name; ++p) {
    if (p->tick) p->tick();
  }
}

}  // namespace machine

namespace rt {

void platform_start(void* system_table) {
  auto* st = static_cast<EFI_SYSTEM_TABLE*>(system_table);
  for (const machine::platform_protocol* p = machine::PLATFORM_PROTOCOL_LIST; p->name; ++p) {
    if (p->install) p->install(st);
  }
  // Set last, so a timer point reached while a protocol is being installed ticks nothing.
  machine::started = true;
}

void platform_stop(void* system_table) {
  auto* st = static_cast<EFI_SYSTEM_TABLE*>(system_table);
  // Cleared first, so no tick reaches a protocol that has already been removed.
  machine::started = false;
  size_t n = 0;
  while (machine::PLATFORM_PROTOCOL_LIST[n].name) ++n;
  // Tests before decrementing because n is unsigned: four entries are visited as 3, 2, 1, 0.
  while (n-- > 0) {
    if (machine::PLATFORM_PROTOCOL_LIST[n].remove) machine::PLATFORM_PROTOCOL_LIST[n].remove(st);
  }
}

}  // namespace rt
