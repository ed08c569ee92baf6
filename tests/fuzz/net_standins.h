// Stand-ins for the fuzz targets of the fastboot engine and the TCP transport: the boot
// and runtime services those sources call, on the C heap, with events whose notify
// functions are called at once when signalled (as the environment layer does), a clock
// that the harness sets, and a protocol registry of a few handles.
#pragma once

#include "efi/efi.h"

#include <cstddef>
#include <cstdint>

// Points BS and RT at the stand-in tables. Called before the first input.
void net_standins_init();

// Pool allocations above this size fail (the engine then takes a smaller download buffer).
extern size_t net_pool_limit;
// Pool blocks not freed yet.
extern long net_pool_blocks;

// The wall clock GetTime reports, in seconds from the start of a day in 2024.
extern uint64_t net_clock_seconds;

// Installs one protocol on a handle of its own (or on `handle` when it is not null) for
// LocateHandleBuffer and OpenProtocol; net_registry_clear forgets them all.
EFI_HANDLE net_registry_install(EFI_GUID* guid, void* interface, EFI_HANDLE handle = nullptr);
void net_registry_clear();

// Whether an event still exists (created and not closed).
bool net_event_alive(EFI_EVENT event);
// Events created and not closed.
long net_events_alive();
