// The engine's answers: the final answer of a command and the queue of "INFO" lines that
// go out before it, one 64-byte write at a time.
#include <stdarg.h>

#include "fastboot/fastboot_engine.h"
#include "fastboot/transport/transport.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"

using namespace fastboot_engine;

namespace {

// Formats into out (size bytes, zero-filled, always terminated; longer texts are cut).
// False for a null format.
bool format_ascii(char* out, UINTN size, const char* format, va_list args) {
  if (!out || size == 0 || !format) return false;
  SetMem(out, size, 0);
  fastboot_vformat(out, size, format, args);
  return true;
}

// Builds one 64-byte answer: the code, then the formatted message.
bool build_answer(char* answer, const char* code, const char* format, va_list args) {
  SetMem(answer, ANSWER_SIZE, 0);
  CopyMem(answer, code, CODE_SIZE);
  if (!format_ascii(answer + CODE_SIZE, MESSAGE_SIZE, format, args)) {
    log_error(W("Failed to build reason string\n"));
    return false;
  }
  return true;
}

// ---- the info queue ----

void queue_answer(const char* code, const char* format, va_list args) {
  if (command_host_replaced()) return;  // the newcomer hears nothing of an older command
  info_node* node = static_cast<info_node*>(AllocatePool(sizeof(info_node)));
  if (!node) {
    log_error(W("Failed to allocate memory\n"));
    return;
  }
  if (!build_answer(node->answer, code, format, args)) {
    FreePool(node);
    return;
  }
  node->next = nullptr;
  if (engine.info_tail)
    engine.info_tail->next = node;
  else
    engine.info_head = node;
  engine.info_tail = node;
  engine.state = FB_STATE_SENDING_INFO;
}

void queue_answer_va(const char* code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  queue_answer(code, format, args);
  va_end(args);
}

// ---- the reason of a failure ----

void clear_reason() { engine.reason[0] = 0; }

// Keeps text as the reason without its line end.
void keep_reason(const char* text) {
  UINTN n = stra_copy(engine.reason, text, sizeof(engine.reason));
  while (n > 0 && (engine.reason[n - 1] == '\n' || engine.reason[n - 1] == '\r'))
    engine.reason[--n] = 0;
}

// The first error a command logs is where its failure became certain: that one says why.
void note_error(const char* text) {
  if (engine.reason[0] || !text) return;
  keep_reason(text);
}

// A "FAIL" whose only conversion is a status name ("Flash failure: %r") tells the host
// what went wrong but not why; the reason goes first, as info lines. Messages that name
// more (a label, a store) already say it.
bool names_only_status(const char* code, const char* format) {
  if (CompareMem(code, "FAIL", CODE_SIZE) != 0 || !format) return false;
  bool status = false;
  for (const char* p = format; p[0]; p++) {
    if (p[0] != '%') continue;
    if (p[1] == '%') {
      p++;
      continue;
    }
    if (p[1] != 'r') return false;
    status = true;
  }
  return status;
}

// Queues text as info lines of at most 59 characters, broken at the last blank that
// keeps a line within that (or inside a word longer than a line).
void queue_wrapped(const char* text) {
  constexpr UINTN width = MESSAGE_SIZE - 1;
  char piece[width + 1];
  UINTN left = stra_len(text);
  while (left > width) {
    UINTN cut = width;
    while (cut > 0 && text[cut] != ' ') cut--;
    if (cut == 0) cut = width;
    CopyMem(piece, text, cut);
    piece[cut] = 0;
    queue_answer_va("INFO", "%a", piece);
    text += cut;
    left -= cut;
    while (left > 0 && text[0] == ' ') text++, left--;
  }
  if (left) queue_answer_va("INFO", "%a", text);
}

void send_reason_first(const char* code, const char* format) {
  if (!engine.reason[0]) return;
  if (names_only_status(code, format)) queue_wrapped(engine.reason);
  clear_reason();
}

// The final answer of a command.
// Whether the command's host was replaced by a newer one (the transport runs while
// progress lines go out, and may greet the next host then): the answer is then dropped.
// Checked again after every step that may run the transport.
bool answer_dropped(const char* code) {
  if (!command_host_replaced()) return false;
  log_printf(W("Answer %a not sent: its host went away\n"), code);
  return true;
}

void answer(const char* code, const char* format, va_list args) {
  if (answer_dropped(code)) return;
  send_reason_first(code, format);
  if (answer_dropped(code)) return;
  if (engine.state == FB_STATE_SENDING_INFO) {
    queue_answer(code, format, args);
    return;
  }
  if (!build_answer(engine.response, code, format, args)) return;
  settle_info_now();
  if (answer_dropped(code)) return;
  log_printf(W("SENT %a\n"), engine.response);
  engine.state = engine.next_state;
  if (EFI_ERROR(transport_write(engine.response, ANSWER_SIZE))) connection_lost();
}

}  // namespace

void fastboot_engine::begin_reason() {
  clear_reason();
  log_set_error_observer(note_error);
}

void fastboot_engine::end_reason() {
  log_set_error_observer(nullptr);
  clear_reason();
}

void fastboot_set_reason(const char* format, ...) {
  if (!format) return;
  char text[REASON_SIZE];
  va_list args;
  va_start(args, format);
  format_ascii(text, sizeof(text), format, args);
  va_end(args);
  log_printf(W("%a\n"), text);
  keep_reason(text);
}

const char* fastboot_reason() { return engine.reason; }

// ---- info lines while a handler runs ----

namespace {

// Longest wait for one such write to complete.
constexpr UINT64 NOW_WAIT_POLLS = 200000;

// Writes the 64 bytes of engine.now_buffer and runs the transport until the write has
// completed.
bool write_now() {
  if (!settle_info_now()) return false;
  log_printf(W("SENT %a\n"), engine.now_buffer);
  engine.now_pending = true;
  if (EFI_ERROR(transport_write(engine.now_buffer, ANSWER_SIZE))) {
    engine.now_pending = false;
    connection_lost();
    return false;
  }
  return settle_info_now();
}

}  // namespace

bool fastboot_engine::is_info_now_buffer(const void* buffer) {
  return engine.now_pending && buffer == engine.now_buffer;
}

void fastboot_engine::info_now_sent() { engine.now_pending = false; }

bool fastboot_engine::settle_info_now() {
  // The transport is run only from the main loop's side (a command being served), never
  // from inside one of its own callbacks.
  if (!engine.now_pending || engine.settling || !engine.serving) return !engine.now_pending;
  engine.settling = true;
  for (UINT64 i = 0; engine.now_pending && i < NOW_WAIT_POLLS; i++) {
    EFI_STATUS status = transport_run();
    if (EFI_ERROR(status) && status != EFI_TIMEOUT) break;
  }
  engine.settling = false;
  return !engine.now_pending;
}

bool fastboot_engine::send_info_now(const char* text) {
  // Only a handler that is being served sends early; its answer comes after the lines.
  if (engine.state != FB_STATE_COMMAND && engine.state != FB_STATE_SENDING_INFO) return false;
  if (command_host_replaced()) return false;
  queue_answer_va("INFO", "%a", text);
  while (engine.info_head) {
    info_node* node = engine.info_head;
    engine.info_head = node->next;
    if (!engine.info_head) engine.info_tail = nullptr;
    CopyMem(engine.now_buffer, node->answer, ANSWER_SIZE);
    FreePool(node);
    if (!write_now()) return false;
    if (engine.state == FB_STATE_OFFLINE || command_host_replaced()) return false;
  }
  engine.state = FB_STATE_COMMAND;
  return true;
}

void fastboot_engine::free_info_queue() {
  while (engine.info_head) {
    info_node* next = engine.info_head->next;
    FreePool(engine.info_head);
    engine.info_head = next;
  }
  engine.info_tail = nullptr;
}

// Sends the head of the queue; the queue's last answer moves the state to next_state.
void fastboot_engine::send_next_info() {
  info_node* node = engine.info_head;
  if (!node) return;
  engine.info_head = node->next;
  if (!engine.info_head) {
    engine.info_tail = nullptr;
    engine.state = engine.next_state;
  }
  CopyMem(engine.info_send_buffer, node->answer, ANSWER_SIZE);
  FreePool(node);
  settle_info_now();
  if (command_host_replaced()) return;  // the newcomer's state was set by its greeting
  log_printf(W("SENT %a\n"), engine.info_send_buffer);
  if (EFI_ERROR(transport_write(engine.info_send_buffer, ANSWER_SIZE))) connection_lost();
}

void fastboot_okay(const char* format, ...) {
  va_list args;
  va_start(args, format);
  answer("OKAY", format, args);
  va_end(args);
}

void fastboot_fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  answer("FAIL", format, args);
  va_end(args);
}

void fastboot_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  queue_answer("INFO", format, args);
  va_end(args);
}

void fastboot_info_long_string(const char* text) {
  if (!text) return;
  constexpr UINTN piece_length = MESSAGE_SIZE - 1;  // 59 characters
  char piece[piece_length + 1];
  UINTN left = stra_len(text);
  while (left >= MESSAGE_SIZE) {
    CopyMem(piece, text, piece_length);
    piece[piece_length] = 0;
    queue_answer_va("INFO", "%a", piece);
    text += piece_length;
    left -= piece_length;
  }
  queue_answer_va("INFO", "%a", text);
}
