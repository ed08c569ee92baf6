// The transport layer shared by fastboot and crash-mode ADB: a registry of transports
// with one selected at a time, the USB device transport and the TCP transport.
//
// Everything is single-threaded and polled: the engine calls transport_run from its main
// loop and every callback below is called from inside that call, never from inside the
// read or write that posted the transfer.
//
// Notes for the engines:
// - Lengths are 32-bit byte counts.
// - At most one read should be outstanding; up to 16 writes may be (they go out in order;
//   each completes through the transmit callback).
// - Receive buffers: the USB transport receives whole 512-byte packets. The whole
//   packets of a read land directly in the engine's buffer; what is left of it (all of a
//   read shorter than one packet, such as the 64-byte fastboot command or the 24-byte
//   ADB header) is received into the transport's own packet buffer and copied out. So a
//   buffer needs room for the length asked for and no more; the receive callback gets
//   the engine's buffer and at most that length (a longer packet is cut to it, so a
//   64-byte command buffer sees 64 for a command that did not fit).
// - The fastboot TCP write takes at most 64 bytes; the buffer of a TCP write must stay
//   valid until its transmit callback.
#pragma once

#include "efi/efi.h"
#include "efi/protocols.h"

// Called when a host connection begins (USB: the host set the configuration; TCP: the
// connection was accepted, and for fastboot the "FB01" handshake was exchanged).
typedef EFI_STATUS (*transport_start_cb)();
// Called with the buffer the data landed in (the one given to read or write) and the
// number of bytes.
typedef void (*transport_data_cb)(void* buffer, UINT32 length);

struct transport {
  const char* name;  // ASCII, used in the messages
  EFI_STATUS(*start)
  (transport_start_cb start_cb, transport_data_cb rx_cb, transport_data_cb tx_cb);
  EFI_STATUS (*stop)();
  EFI_STATUS (*run)();  // one polling step; EFI_TIMEOUT is a normal poll result
  EFI_STATUS (*read)(void* buffer, UINT32 length);
  EFI_STATUS (*write)(void* buffer, UINT32 length);
};

// ---- registry ----

// Keeps the table (not copied). EFI_INVALID_PARAMETER for a null table or count 0.
EFI_STATUS transport_register(const transport* table, UINTN count);
// Starts the first registered transport that is supported and keeps it selected.
// EFI_INVALID_PARAMETER for a null callback, EFI_NOT_READY with nothing registered,
// EFI_UNSUPPORTED when every transport was unsupported, or the first other failure.
EFI_STATUS transport_start(transport_start_cb start_cb, transport_data_cb rx_cb,
                           transport_data_cb tx_cb);
// Forward to the selected transport; EFI_NOT_STARTED without one. transport_stop forgets
// the selection whatever the stop answered.
EFI_STATUS transport_stop();
EFI_STATUS transport_run();
EFI_STATUS transport_read(void* buffer, UINT32 length);
EFI_STATUS transport_write(void* buffer, UINT32 length);
// The module's exit: forgets the registered table and the selection (without stopping the
// selected transport), as at load.
void transport_exit();

// ---- the protocols' transport tables ----

// "USB for fastboot", "TCP for fastboot".
extern const transport FASTBOOT_TRANSPORTS[];
extern const UINTN FASTBOOT_TRANSPORT_COUNT;
// "USB for adb", "TCP for adb".
extern const transport ADB_TRANSPORTS[];
extern const UINTN ADB_TRANSPORT_COUNT;

// ---- USB device transport ----

constexpr UINT32 USB_PACKET_SIZE = 512;
// The device-mode protocol's GUID (USB_DEVICE_MODE_PROTOCOL_GUID), which the transport locates.
extern EFI_GUID usb_device_mode_guid;

// Finds the device-mode protocol (none: EFI_UNSUPPORTED), brings the controller up, binds
// the descriptors with the given interface identity and strings, and connects.
EFI_STATUS usb_start(UINT8 subclass, UINT8 protocol, const CHAR16* config_string,
                     const CHAR16* interface_string, transport_start_cb start_cb,
                     transport_data_cb rx_cb, transport_data_cb tx_cb);
EFI_STATUS usb_stop();
EFI_STATUS usb_run();
// Queues the receive of the read's whole packets, and of the rest when they came (see
// the notes above); one receive callback reports the read.
EFI_STATUS usb_read(void* buffer, UINT32 length);
// Sends length bytes, or queues them behind the sends not yet completed (16 at most, else
// EFI_NOT_READY). The buffer must stay valid until its transmit callback.
EFI_STATUS usb_write(void* buffer, UINT32 length);
// The table entries: fastboot (subclass 0x42, protocol 3) and ADB (0x42, protocol 1).
EFI_STATUS fastboot_usb_start(transport_start_cb start_cb, transport_data_cb rx_cb,
                              transport_data_cb tx_cb);
EFI_STATUS fastboot_usb_read(void* buffer, UINT32 length);  // capped at 8 MiB
EFI_STATUS adb_usb_start(transport_start_cb start_cb, transport_data_cb rx_cb,
                         transport_data_cb tx_cb);

// ---- TCP transport ----

constexpr UINT16 FASTBOOT_TCP_PORT = 5554;
constexpr UINT16 ADB_TCP_PORT = 5555;
// Seconds after which a connection on which nothing happened (nothing received or sent,
// no read or write posted) is closed, so that the next host is served.
constexpr UINT32 TCP_DEFAULT_IDLE_TIMEOUT = 60;

// Listens on the port through the platform's TCP4 service (none: EFI_UNSUPPORTED) and
// accepts one connection at a time; *address receives the station address.
EFI_STATUS tcp_start(UINT16 port, transport_start_cb start_cb, transport_data_cb rx_cb,
                     transport_data_cb tx_cb, EFI_IPv4_ADDRESS* address);
EFI_STATUS tcp_stop();
// Polls the connection when there is one; success otherwise. Closes a connection idle for
// longer than the idle timeout.
EFI_STATUS tcp_run();
// Receives exactly length bytes; the receive callback comes once, with all of them.
// EFI_NOT_READY while a read is in progress, EFI_NOT_STARTED without a connection (or
// with one that is being closed).
EFI_STATUS tcp_read(void* buffer, UINT32 length);
// Queues one transmit (16 at most outstanding, else EFI_NOT_READY).
EFI_STATUS tcp_write(void* buffer, UINT32 length);
// A read or write that the stack refuses or completes with an error ends the connection
// (EFI_NOT_READY for a busy read or a full ring does not): the server resets it, passes
// nothing more of it to the engine and accepts the next host, whose start callback begins
// everything afresh. tcp_disconnect ends it the same way.
void tcp_disconnect();
// The idle timeout in seconds (0: never); a setting that outlives tcp_start and tcp_stop.
void tcp_set_idle_timeout(UINT32 seconds);
UINT32 tcp_idle_timeout();
// The module's exit: forgets the server (without stopping it) and puts the idle timeout
// back to TCP_DEFAULT_IDLE_TIMEOUT, as at load.
void tcp_exit();

// Fastboot over TCP: the "FB01" handshake and 8-byte big-endian message lengths.
EFI_STATUS fastboot_tcp_start(transport_start_cb start_cb, transport_data_cb rx_cb,
                              transport_data_cb tx_cb);
// Completes at the end of a message or when `length` bytes are in, whichever is first.
EFI_STATUS fastboot_tcp_read(void* buffer, UINT32 length);
// One message of at most 64 bytes.
EFI_STATUS fastboot_tcp_write(void* buffer, UINT32 length);
EFI_STATUS adb_tcp_start(transport_start_cb start_cb, transport_data_cb rx_cb,
                         transport_data_cb tx_cb);
