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

// The final answer of a command.
void answer(const char* code, const char* format, va_list args) {
  if (engine.state == FB_STATE_SENDING_INFO) {
    queue_answer(code, format, args);
    return;
  }
  if (!build_answer(engine.response, code, format, args)) return;
  log_printf(W("SENT %a\n"), engine.response);
  engine.state = engine.next_state;
  if (EFI_ERROR(transport_write(engine.response, ANSWER_SIZE))) connection_lost();
}

}  // namespace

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
