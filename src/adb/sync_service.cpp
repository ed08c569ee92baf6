// The "sync" service: the read-only part of the file-synchronisation protocol. STAT tells
// whether a path names a dump source; RECV streams it as "DATA" pieces of at most 64 KiB
// and ends it with "DONE", or answers "FAIL" with the reason when the source cannot be
// opened or read. The stream is packed into writes of the negotiated maximum payload: a
// write carries as many pieces, headers and data, as fit (a header is never split, a
// piece's data may continue in the next write), and the "DONE" joins the last data. Every
// host "OKAY" sends exactly one write, so the host paces the transfer.
#include "adb/services.h"
#include "adb/sync_service_request.h"
#include "libvantorel/log.h"
#include "libvantorel/security.h"
#include "libvantorel/text.h"

namespace {

constexpr UINT32 STAT_MODE_FILE = 0x81B6;  // regular file, 0666
constexpr UINTN PIECE_SIZE = 65536;
constexpr UINTN SYNC_HEADER_SIZE = 8;  // "DATA" or "DONE" and a 32-bit length
constexpr UINT64 PROGRESS_STEP = 5ULL * 1024 * 1024;
constexpr UINTN CONTEXT_COUNT = 5;
// How much of a path a failure reason quotes, and the longest reason sent.
constexpr UINTN QUOTED_PATH = 128;
constexpr UINTN REASON_SIZE = 256;

enum sync_state : UINT32 {
  SYNC_FREE = 0,
  SYNC_IDLE = 1,
  SYNC_STAT_PATH = 2,
  SYNC_RECV_PATH = 3,
  SYNC_SENDING = 4,
};

struct sync_context {
  UINT32 state;
  dump_source source;
  const UINT8* piece;
  UINTN piece_size;
  UINTN piece_sent;
  bool header_next;
  UINT64 total_sent;
  // A read that failed after the write it would have joined was already filled: its
  // "FAIL" goes out with the next "OKAY".
  EFI_STATUS pending_failure;
  char path[QUOTED_PATH + 1];  // the path being sent, for a failure reason
};

// The service's state: its contexts, freed by adb_services_exit.
struct sync_service_state {
  sync_context contexts[CONTEXT_COUNT];
  // The NUL-terminated copy of a request's path.
  char path_buffer[ADB_RX_BUFFER_SIZE + 1];
};

sync_service_state service_state;

using bytes::put_le32;

const char* copy_path(byte_view path) {
  byte_view kept = path.first(ADB_RX_BUFFER_SIZE);
  if (!kept.empty()) memcpy(service_state.path_buffer, kept.data(), kept.size());
  service_state.path_buffer[kept.size()] = 0;
  return service_state.path_buffer;
}

bool is_leap(UINTN year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Seconds since 1970-01-01 00:00:00 of a UEFI time (taken as UTC).
UINT32 epoch_seconds(const EFI_TIME& t) {
  static const UINT16 days_before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (t.Year < 1970 || t.Month < 1 || t.Month > 12 || t.Day < 1) return 0;
  UINT64 days = 0;
  for (UINTN y = 1970; y < t.Year; ++y) days += is_leap(y) ? 366 : 365;
  days += days_before_month[t.Month - 1];
  if (t.Month > 2 && is_leap(t.Year)) days += 1;
  days += t.Day - 1U;
  return static_cast<UINT32>(days * 86400 + t.Hour * 3600U + t.Minute * 60U + t.Second);
}

// Bounded text building for failure reasons.
struct reason_text {
  char text[REASON_SIZE];
  UINTN n;
  void put(const char* s) {
    for (; s && *s && n + 1 < sizeof(text); ++s) text[n++] = *s;
    text[n] = 0;
  }
  void put_status(EFI_STATUS status) {
    CHAR16 name[64];
    StatusToString(name, status);
    name[63] = 0;
    for (const CHAR16* c = name; *c && n + 1 < sizeof(text); ++c)
      text[n++] = *c < 0x80 ? static_cast<char>(*c) : '?';
    text[n] = 0;
  }
};

// Answers "FAIL" with the reason, cut to what one write carries. The file ends here: the
// context is idle again and serves the host's next request.
EFI_STATUS send_failure(adb_socket* socket, sync_context* c, const reason_text& reason) {
  log_printf(W("sync service: FAIL %a\n"), reason.text);
  c->state = SYNC_IDLE;
  UINT8 message[8 + REASON_SIZE];
  UINTN length = reason.n;
  UINT32 room = adb_max_payload() > 8 ? adb_max_payload() - 8 : 0;
  if (length > room) length = room;
  put_le32(message, SYNC_ID_FAIL);
  put_le32(message + 4, static_cast<UINT32>(length));
  memcpy(message + 8, reason.text, length);
  return adb_socket_write(socket, message, static_cast<UINT32>(8 + length));
}

// A dump source that did not open: on a locked device none does.
EFI_STATUS fail_open(adb_socket* socket, sync_context* c, const char* path, EFI_STATUS status) {
  reason_text reason{};
  if (!device_is_unlocked()) {
    reason.put("Dump sources are not available on a locked device");
  } else {
    reason.put("Cannot open '");
    reason.put(path);
    reason.put("': ");
    reason.put_status(status);
  }
  return send_failure(socket, c, reason);
}

// A read error in the middle of a file: the source is closed and the host told.
EFI_STATUS fail_read(adb_socket* socket, sync_context* c, EFI_STATUS status) {
  dump_source_close(&c->source);
  reason_text reason{};
  reason.put("Cannot read '");
  reason.put(c->path);
  reason.put("': ");
  reason.put_status(status);
  return send_failure(socket, c, reason);
}

void count_sent(sync_context* c, UINTN n) {
  c->total_sent += n;
  if (c->total_sent >= PROGRESS_STEP && c->total_sent % PROGRESS_STEP < n)
    log_printf(W("%d MB have been sent\n"), c->total_sent / (1024 * 1024));
}

// Fills one write with what comes next in the stream, up to the negotiated maximum
// payload, and sends it. The pieces are read from the source as their headers come due;
// the end of the stream puts "DONE" in and makes the context idle. A read error in the
// first place of a write answers "FAIL" at once; after other content the write goes out
// as it is and the "FAIL" follows at the next "OKAY".
EFI_STATUS send_next_piece(adb_socket* socket, sync_context* c) {
  if (EFI_ERROR(c->pending_failure)) return fail_read(socket, c, c->pending_failure);
  UINT8* out = adb_socket_write_buffer(socket);
  if (!out) return EFI_INVALID_PARAMETER;
  UINTN room = adb_max_payload();
  UINTN fill = 0;
  while (fill < room) {
    if (c->header_next) {
      if (room - fill < SYNC_HEADER_SIZE) break;
      void* data = nullptr;
      UINTN length = PIECE_SIZE;
      EFI_STATUS status = dump_source_read(&c->source, &data, &length);
      if (EFI_ERROR(status)) {
        if (fill == 0) return fail_read(socket, c, status);
        c->pending_failure = status;
        break;
      }
      if (length == 0) {
        dump_source_close(&c->source);
        c->state = SYNC_IDLE;
        put_le32(out + fill, SYNC_ID_DONE);
        put_le32(out + fill + 4, 0);
        fill += SYNC_HEADER_SIZE;
        break;
      }
      c->piece = static_cast<const UINT8*>(data);
      c->piece_size = length;
      c->piece_sent = 0;
      c->header_next = false;
      put_le32(out + fill, SYNC_ID_DATA);
      put_le32(out + fill + 4, static_cast<UINT32>(length));
      fill += SYNC_HEADER_SIZE;
      continue;
    }
    UINTN n = c->piece_size - c->piece_sent;
    if (n > room - fill) n = room - fill;
    memcpy(out + fill, c->piece + c->piece_sent, n);
    fill += n;
    c->piece_sent += n;
    if (c->piece_sent == c->piece_size) c->header_next = true;
    count_sent(c, n);
  }
  return adb_socket_write_filled(socket, static_cast<UINT32>(fill));
}

// The reply says a regular file for every path that names a dump source, also one that
// will not open: only the RECV's "FAIL" can tell the host why, and a host takes a STAT of
// zeros for a missing file and asks no further.
EFI_STATUS do_stat(adb_socket* socket, sync_context* c, const char* path) {
  EFI_STATUS okay = adb_socket_okay(socket);
  if (EFI_ERROR(okay)) return okay;
  c->state = SYNC_IDLE;
  UINT32 mode = 0, time = 0;
  bool known = dump_source_known(path);
  if (known) {
    mode = STAT_MODE_FILE;
    EFI_TIME now;
    EFI_STATUS status = RT->GetTime(&now, nullptr);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to get the current time: %r\n"), status);
    } else {
      time = epoch_seconds(now);
    }
  }
  UINT8 reply[16];
  put_le32(reply, SYNC_ID_STAT);
  put_le32(reply + 4, mode);
  put_le32(reply + 8, 0);
  put_le32(reply + 12, time);
  EFI_STATUS written = adb_socket_write(socket, reply, sizeof(reply));
  return known ? written : EFI_NOT_FOUND;
}

EFI_STATUS do_receive(adb_socket* socket, sync_context* c, const char* path) {
  EFI_STATUS status = adb_socket_okay(socket);
  if (EFI_ERROR(status)) return status;
  c->state = SYNC_IDLE;
  status = dump_source_open(&c->source, path);
  if (EFI_ERROR(status)) return fail_open(socket, c, path, status);
  stra_copy(c->path, path, sizeof(c->path));
  c->total_sent = 0;
  c->pending_failure = EFI_SUCCESS;
  c->state = SYNC_SENDING;
  c->header_next = true;
  return send_next_piece(socket, c);
}

// A protocol violation: logged by the caller, then the socket is closed.
EFI_STATUS refuse(adb_socket* socket) {
  EFI_STATUS status = adb_socket_close(socket);
  return EFI_ERROR(status) ? status : EFI_INVALID_PARAMETER;
}

EFI_STATUS sync_open(const char* arguments, void** context) {
  if (!arguments || !context || arguments[0]) return EFI_INVALID_PARAMETER;
  for (sync_context& c : service_state.contexts) {
    if (c.state == SYNC_FREE) {
      c = sync_context{};
      c.state = SYNC_IDLE;
      *context = &c;
      return EFI_SUCCESS;
    }
  }
  log_error(W("Failed to allocate sync service context structure\n"));
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS sync_ready(adb_socket*) { return EFI_SUCCESS; }

EFI_STATUS sync_close(adb_socket* socket) {
  auto* c = static_cast<sync_context*>(adb_socket_context(socket));
  if (!c) return EFI_SUCCESS;
  if (c->state == SYNC_SENDING) dump_source_close(&c->source);
  c->state = SYNC_FREE;
  return EFI_SUCCESS;
}

EFI_STATUS sync_okay(adb_socket* socket) {
  auto* c = static_cast<sync_context*>(adb_socket_context(socket));
  if (!c || c->state != SYNC_SENDING) return EFI_SUCCESS;
  return send_next_piece(socket, c);
}

EFI_STATUS sync_write(adb_socket* socket, const void* data, UINT32 length) {
  auto* c = static_cast<sync_context*>(adb_socket_context(socket));
  if (!c || !data) {
    log_error(W("sync service: invalid context\n"));
    return refuse(socket);
  }
  byte_view message(data, length);
  switch (c->state) {
    case SYNC_IDLE:
      break;
    case SYNC_RECV_PATH:
      return do_receive(socket, c, copy_path(message));
    case SYNC_STAT_PATH:
      return do_stat(socket, c, copy_path(message));
    default:
      log_error(W("sync service: unexpected state %d\n"), c->state);
      return refuse(socket);
  }

  // A path in the same payload must lie inside it.
  sync_request request;
  if (!sync_parse_request(message, &request)) {
    log_error(W("sync service: message is too short\n"));
    return refuse(socket);
  }
  switch (request.id) {
    case SYNC_ID_RECV:
      c->state = SYNC_RECV_PATH;
      if (!request.path_follows) return adb_socket_okay(socket);
      return do_receive(socket, c, copy_path(request.path));
    case SYNC_ID_STAT:
      c->state = SYNC_STAT_PATH;
      if (!request.path_follows) return adb_socket_okay(socket);
      return do_stat(socket, c, copy_path(request.path));
    case SYNC_ID_QUIT:
      return adb_socket_close(socket);
    default:
      log_error(W("sync service: unexpected message 0x%08X\n"), request.id);
      return refuse(socket);
  }
}

}  // namespace

const adb_service ADB_SERVICES[] = {
    {"reboot", reboot_open, reboot_ready, reboot_close, reboot_okay, reboot_write},
    {"sync", sync_open, sync_ready, sync_close, sync_okay, sync_write},
};
const UINTN ADB_SERVICE_COUNT = sizeof(ADB_SERVICES) / sizeof(ADB_SERVICES[0]);

void adb_services_exit() {
  for (sync_context& c : service_state.contexts) {
    if (c.state == SYNC_SENDING) dump_source_close(&c.source);
    c = sync_context{};
  }
  adb_memory_dumps_exit();
}
