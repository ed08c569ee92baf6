// Fastboot over TCP: the "FB01" handshake and the 8-byte big-endian length in front of
// every message, over the TCP server; and the ADB entries, which use the server as it is.
//
// One message is never split across two engine reads: a read ends at the end of its
// message or when the engine's buffer is full, and in the second case the rest of the
// message is dropped before the next length is read. So a command longer than the command
// buffer is refused once, and bytes behind a download's data in the same message are never
// taken for a command.
#include "efi/bytes.h"
#include "fastboot/transport/transport.h"
#include "libvantorel/log.h"

namespace {

enum framing_state : UINT32 {
  HANDSHAKE = 1,  // "FB01" sent, waiting for the host's 4 bytes
  READY = 2,
  WAIT_LENGTH = 3,  // waiting for an 8-byte length
  RECEIVING = 4,    // receiving a message body
  FAILED = 5,
  SKIPPING = 6,  // dropping the rest of a message that the last read could not take
};

constexpr UINT32 MAX_ANSWER = 64;
constexpr UINT32 LENGTH_SIZE = 8;
constexpr UINT32 DISCARD_SIZE = 4096;

constexpr UINT8 HANDSHAKE_TEXT[4] = {'F', 'B', '0', '1'};

// The module's state: made by fastboot_tcp_start, each connection's part set again when the
// connection begins.
struct framing {
  framing_state state;
  UINT8 handshake[4];       // what goes out, kept until its transmit completes
  UINT8 host_handshake[4];  // what the host answers
  UINT8* buffer;            // the engine's receive buffer
  UINT32 most;              // the most it asked for
  UINT32 received;          // bytes received into it
  UINT64 remaining;         // bytes of the current message still to come
  UINT64 skip;              // bytes of the last message that its read could not take
  UINT8 length[LENGTH_SIZE];
  UINT8 send[LENGTH_SIZE + MAX_ANSWER];
  void* write_buffer;  // the engine's buffer of the write in flight
  UINT32 write_length;
  bool write_pending;
  UINT8 discard[DISCARD_SIZE];  // where skipped bytes go
  transport_start_cb start_cb;
  transport_data_cb rx_cb;
  transport_data_cb tx_cb;
};

framing fb;

UINT64 min64(UINT64 a, UINT64 b) { return a < b ? a : b; }

// A line that also goes to the progress display: the text, then its end of line.
template <typename... Args>
void listening_line(const CHAR16* format, Args... args) {
  log_printf(format, args...);
  log_printf(W("\n"));
}

// After a framing failure nothing more reaches the engine: the connection is reset, so that
// the host learns it at once and the next host can connect.
void fail() {
  fb.state = FAILED;
  tcp_disconnect();
}

EFI_STATUS on_connection() {
  fb.state = HANDSHAKE;
  fb.remaining = 0;
  fb.skip = 0;
  fb.write_pending = false;
  fb.buffer = nullptr;
  fb.most = 0;
  fb.received = 0;
  CopyMem(fb.handshake, HANDSHAKE_TEXT, sizeof(fb.handshake));
  EFI_STATUS status = tcp_write(fb.handshake, sizeof(fb.handshake));
  if (EFI_ERROR(status)) {
    log_error(W("tcp_write failed during initialization: %r\n"), status);
    return status;
  }
  status = tcp_read(fb.host_handshake, sizeof(fb.host_handshake));
  if (EFI_ERROR(status)) {
    log_error(W("tcp_read failed during initialization: %r\n"), status);
    return status;
  }
  return EFI_SUCCESS;
}

// Receives the next part of the current message into the engine's buffer.
EFI_STATUS read_body(const CHAR16* message) {
  UINT32 want = static_cast<UINT32>(min64(fb.most - fb.received, fb.remaining));
  EFI_STATUS status = tcp_read(fb.buffer + fb.received, want);
  if (EFI_ERROR(status)) log_error(message, status);
  return status;
}

// Ends an engine read with what it has. What is left of the message is dropped before the
// next read takes a length.
void deliver() {
  if (fb.remaining > 0) {
    log_printf(W("Message longer than the read of %d bytes: %ld bytes dropped\n"), fb.most,
               fb.remaining);
    fb.skip = fb.remaining;
    fb.remaining = 0;
  }
  fb.state = READY;
  if (fb.rx_cb) fb.rx_cb(fb.buffer, fb.received);
}

// Reads (and drops) the next piece of the message being skipped.
EFI_STATUS read_skipped() {
  return tcp_read(fb.discard, static_cast<UINT32>(min64(fb.skip, sizeof(fb.discard))));
}

// Reads the length of the engine's next message.
EFI_STATUS read_length() {
  fb.state = WAIT_LENGTH;
  return tcp_read(fb.length, LENGTH_SIZE);
}

void on_receive(void* buffer, UINT32 length) {
  switch (fb.state) {
    case HANDSHAKE:
      if (buffer == fb.host_handshake && length == sizeof(HANDSHAKE_TEXT) &&
          CompareMem(fb.host_handshake, HANDSHAKE_TEXT, sizeof(HANDSHAKE_TEXT)) == 0) {
        fb.state = READY;
        if (fb.start_cb) fb.start_cb();
        return;
      }
      log_error(W("Invalid fastboot TCP protocol version\n"));
      fail();
      return;
    case WAIT_LENGTH:
      if (buffer != fb.length || length != LENGTH_SIZE) {
        log_error(W("Waiting data size %d\n"), length);
        fail();
        return;
      }
      fb.remaining = bytes::be64(fb.length);
      fb.state = RECEIVING;
      if (fb.remaining == 0 || fb.most == 0) {
        deliver();  // an empty message is complete at once
        return;
      }
      read_body(W("transport_tcp_rx tcp_read failed: %r\n"));
      return;
    case RECEIVING:
      if (length > fb.most - fb.received || length > fb.remaining) {
        log_error(W("received too much data\n"));
        fail();
        return;
      }
      fb.received += length;
      fb.remaining -= length;
      if (fb.received == fb.most || fb.remaining == 0) {
        deliver();
        return;
      }
      read_body(W("Transport_tcp_rx tcp_read failed: %r\n"));
      return;
    case SKIPPING: {
      if (buffer != fb.discard || length > fb.skip) {
        log_error(W("received too much data\n"));
        fail();
        return;
      }
      fb.skip -= length;
      EFI_STATUS status = fb.skip > 0 ? read_skipped() : read_length();
      if (EFI_ERROR(status)) log_error(W("fastboot_tcp_read failed: %r\n"), status);
      return;
    }
    case FAILED:
      return;
    default:
      log_error(W("Inconsistent TCP state %d at rx\n"), static_cast<UINT32>(fb.state));
      return;
  }
}

// Only the completion of the engine's own write reaches it: the handshake's "FB01" may
// complete after the host's answer made the state READY.
void on_transmit(void* buffer, UINT32 length) {
  (void)length;
  if (buffer != fb.send || !fb.write_pending) return;
  fb.write_pending = false;
  if (fb.state != READY) return;
  if (fb.tx_cb) fb.tx_cb(fb.write_buffer, fb.write_length);
}

}  // namespace

EFI_STATUS fastboot_tcp_start(transport_start_cb start_cb, transport_data_cb rx_cb,
                              transport_data_cb tx_cb) {
  if (!start_cb || !rx_cb || !tx_cb) return EFI_INVALID_PARAMETER;
  SetMem(&fb, sizeof(fb), 0);
  fb.start_cb = start_cb;
  fb.rx_cb = rx_cb;
  fb.tx_cb = tx_cb;
  EFI_IPv4_ADDRESS address = {};
  EFI_STATUS status =
      tcp_start(FASTBOOT_TCP_PORT, on_connection, on_receive, on_transmit, &address);
  if (EFI_ERROR(status)) return status;
  const UINT8* a = address.Addr;
  listening_line(W("Fastboot is listening on TCP %d.%d.%d.%d:%d"), a[0], a[1], a[2], a[3],
                 FASTBOOT_TCP_PORT);
  log_printf(W("Fastboot is listening on TCP %d.%d.%d.%d:%d\n"), a[0], a[1], a[2], a[3],
             FASTBOOT_TCP_PORT);
  return EFI_SUCCESS;
}

EFI_STATUS fastboot_tcp_read(void* buffer, UINT32 length) {
  if (fb.state != READY) {
    log_error(W("Inconsistent TCP state %d at read\n"), static_cast<UINT32>(fb.state));
    return EFI_INVALID_PARAMETER;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  fb.buffer = static_cast<UINT8*>(buffer);
  fb.most = length;
  fb.received = 0;
  EFI_STATUS status;
  if (fb.skip > 0) {
    fb.state = SKIPPING;
    status = read_skipped();
  } else {
    status = read_length();
  }
  if (EFI_ERROR(status)) {
    fb.state = READY;
    log_error(W("fastboot_tcp_read failed: %r\n"), status);
  }
  return status;
}

EFI_STATUS fastboot_tcp_write(void* buffer, UINT32 length) {
  if (fb.state != READY) {
    log_error(W("Inconsistent TCP state %d at write\n"), static_cast<UINT32>(fb.state));
    return EFI_NOT_STARTED;
  }
  if (length > MAX_ANSWER) {
    log_error(W("Invalid size %d\n"), length);
    return EFI_INVALID_PARAMETER;
  }
  if (!buffer && length > 0) return EFI_INVALID_PARAMETER;
  if (fb.write_pending) return EFI_NOT_READY;  // the send buffer is still in flight
  bytes::put_be64(fb.send, length);
  if (length > 0) CopyMem(fb.send + LENGTH_SIZE, buffer, length);
  fb.write_buffer = buffer;
  fb.write_length = length;
  fb.write_pending = true;  // before the call: the transmit may complete inside it
  EFI_STATUS status = tcp_write(fb.send, length + LENGTH_SIZE);
  if (EFI_ERROR(status)) fb.write_pending = false;
  return status;
}

EFI_STATUS adb_tcp_start(transport_start_cb start_cb, transport_data_cb rx_cb,
                         transport_data_cb tx_cb) {
  EFI_IPv4_ADDRESS address = {};
  EFI_STATUS status = tcp_start(ADB_TCP_PORT, start_cb, rx_cb, tx_cb, &address);
  if (EFI_ERROR(status)) return status;
  const UINT8* a = address.Addr;
  listening_line(W("ADB is listening on TCP %d.%d.%d.%d:%d"), a[0], a[1], a[2], a[3], ADB_TCP_PORT);
  log_printf(W("ADB is listening on TCP %d.%d.%d.%d:%d\n"), a[0], a[1], a[2], a[3], ADB_TCP_PORT);
  return EFI_SUCCESS;
}
