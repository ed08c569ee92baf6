// The machine's network stack: the UEFI TCP4 service binding and TCP4 protocol over
// non-blocking host sockets. The loader listens on its own port numbers (5554 fastboot,
// 5555 ADB); the stack maps them to the host ports of the configuration, bound to its
// address (127.0.0.1 unless told otherwise).
//
// Completions are delivered by signalling the token's event from Poll (receive, transmit,
// close) and from the machine's timer tick (accept), never from inside the call that
// posted the token, so the loader's handlers never run nested inside its own calls.
// A close with AbortOnClose resets the host socket at the next Poll, whatever is queued.
// A connection reset by Configure (no data) is freed with its buffers.
//
// Fault injection for the tests: the environment variable VANTOREL_TCP_FAULTS lists, for
// the connections in the order they are accepted, "rx:N" (cut once N bytes came from the
// host: the host socket is reset and the loader sees a reset connection), "tx:N" (the same
// once N bytes went to the host; the transmit that would pass them fails) or "-" (none).
#pragma once

#include <string>

#include "efi/efi.h"
#include "machine/config.h"

namespace machine {

// Opens the host listening sockets for the loader's ports before the first boot, so that a
// client that connects while the loader restarts waits in the backlog instead of being
// refused. Each boot's child process inherits them. false, with a message, when a port
// cannot be bound.
bool tcp4_open_listeners(const config& settings, std::string* error);

// Installs the service binding on a new handle (platform start of each boot) and removes it.
void tcp4_install(EFI_SYSTEM_TABLE* system_table);
void tcp4_uninstall(EFI_SYSTEM_TABLE* system_table);

// Completes a pending Accept when a host has connected. Called from the machine's timer
// points (the clock read and delays), which stand in for the timer interrupt that drives a
// firmware network stack: without a connection, nobody polls.
void tcp4_tick();

// The host port that a loader port maps to.
uint16_t tcp4_host_port(const config& settings, uint16_t loader_port);

}  // namespace machine
