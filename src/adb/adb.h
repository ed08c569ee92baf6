// The crash-mode debug bridge engine: frames and checks ADB messages, answers the
// connection handshake, keeps up to five sockets and routes each socket's traffic to a
// service (services.h).
//
// Wire format: every message is a 24-byte little-endian header, optionally followed by a
// payload whose byte sum the header carries. The device speaks version 0x01000000 and
// keeps checksums; a host offering any later version is answered with 0x01000000, which
// makes it checksum too.
#pragma once

#include "efi/efi.h"
#include "libvantorel/targets.h"

struct transport;

// ---- protocol constants ----
constexpr UINT32 ADB_SYNC = 0x434E5953;
constexpr UINT32 ADB_CNXN = 0x4E584E43;
constexpr UINT32 ADB_OPEN = 0x4E45504F;
constexpr UINT32 ADB_OKAY = 0x59414B4F;
constexpr UINT32 ADB_CLSE = 0x45534C43;
constexpr UINT32 ADB_WRTE = 0x45545257;
constexpr UINT32 ADB_AUTH = 0x48545541;

constexpr UINT32 ADB_VERSION = 0x01000000;
constexpr UINT32 ADB_DEVICE_MAX_PAYLOAD = 0x40000;  // 256 KiB
constexpr UINT32 ADB_RX_BUFFER_SIZE = 4096;         // the largest payload received
// The smallest maximum payload a host may offer: the longest sync message the device
// sends in one write, the 16-byte STAT reply (DATA, DONE and FAIL headers are 8 bytes).
constexpr UINT32 ADB_MIN_PAYLOAD = 16;
constexpr UINTN ADB_MAX_SOCKETS = 5;
constexpr UINT32 ADB_WRITE_BUFFER_SIZE = 262144;

#pragma pack(push, 1)
struct adb_msg_header {
  UINT32 command;
  UINT32 arg0;
  UINT32 arg1;
  UINT32 data_length;
  UINT32 data_check;  // sum of the payload bytes
  UINT32 magic;       // ~command
};
#pragma pack(pop)
static_assert(sizeof(adb_msg_header) == 24, "ADB header layout");

// A header and a reference to its payload (data_length bytes at data).
struct adb_msg {
  adb_msg_header header;
  void* data;
};

struct adb_service;

// One stream between a host socket (remote id) and a device service. The socket at index
// i of the table has the local id i + 1; local id 0 marks a free one.
struct adb_socket {
  UINT32 local_id;
  UINT32 remote_id;
  adb_msg control;  // "OKAY" and "CLSE"
  adb_msg write;    // "WRTE", with write_buffer as payload
  UINT8 write_buffer[ADB_WRITE_BUFFER_SIZE];
  const adb_service* service;
  void* context;  // set by the service's open
};

// ---- the engine (called by efi_main) ----

// Registers the ADB transports, wipes the RPMB keys held in memory (the lock state is read
// first and stays cached) and starts a transport. The registry's or the start's failure.
EFI_STATUS adb_init();
// One polling step: runs the transport and dispatches a complete message. The transport's
// failure (other than EFI_TIMEOUT) ends the crash-mode loop.
EFI_STATUS adb_run();
// The boot target the host chose (TARGET_NONE until then).
boot_target adb_get_boot_target();
void adb_set_boot_target(boot_target target);
// Closes every socket and stops the transport (EFI_SUCCESS).
EFI_STATUS adb_exit();

// ---- for the services ----

// Fills the header (data length and payload must already be set) and writes it; the
// payload follows when the header's transmission completes. The transport's status.
EFI_STATUS adb_send_message(adb_msg* message, UINT32 command, UINT32 arg0, UINT32 arg1);
// "OKAY", "WRTE" (length bytes copied into the socket's buffer) and "CLSE" on a socket.
// EFI_INVALID_PARAMETER for a null socket, and for a write longer than the negotiated
// maximum payload.
EFI_STATUS adb_socket_okay(adb_socket* socket);
EFI_STATUS adb_socket_write(adb_socket* socket, const void* data, UINT32 length);
EFI_STATUS adb_socket_close(adb_socket* socket);
// A "WRTE" built in place: a service fills the socket's write buffer (the negotiated
// maximum payload fits it) and sends its first length bytes. Null for a null socket;
// EFI_INVALID_PARAMETER as adb_socket_write.
UINT8* adb_socket_write_buffer(adb_socket* socket);
EFI_STATUS adb_socket_write_filled(adb_socket* socket, UINT32 length);
// The service's context (null for a null socket).
void* adb_socket_context(adb_socket* socket);
// The maximum payload agreed with the host.
UINT32 adb_max_payload();
