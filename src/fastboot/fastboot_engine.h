// The engine's own state, shared by the files of the engine alone (fastboot.cpp: the run,
// the transport callbacks and the command lists; fastboot_answer.cpp: the answers and the
// info queue; fastboot_vars.cpp: the variables). Commands never include this: they reach
// the engine through fastboot.h.
#pragma once

#include "fastboot/fastboot.h"

namespace fastboot_engine {

constexpr UINTN ANSWER_SIZE = 64;  // 4-byte code and a 60-byte message
constexpr UINTN CODE_SIZE = 4;
constexpr UINTN MESSAGE_SIZE = ANSWER_SIZE - CODE_SIZE;
constexpr UINTN COMMAND_BUFFER_SIZE = 64;
// Why the current command failed, in words for the host: up to three INFO lines.
constexpr UINTN REASON_SIZE = FASTBOOT_REASON_CHARS + 1;
static_assert(FASTBOOT_REASON_CHARS == 3 * (MESSAGE_SIZE - 1), "three info lines");

// One queued answer.
struct info_node {
  char answer[ANSWER_SIZE];
  info_node* next;
};

// Everything of the engine that changes. fastboot_start clears it and builds the run on
// it; the release at the end of the run frees what it holds and leaves the state values
// for the caller to read (fastboot_get_state).
struct engine_state {
  fastboot_state_value state;
  fastboot_state_value next_state;

  cmdlist_t main_list;
  fastboot_var* variables;  // the newest first

  char response[ANSWER_SIZE];
  // The node being written: the node is freed before the write.
  char info_send_buffer[ANSWER_SIZE];
  char data_answer[ANSWER_SIZE];
  info_node* info_head;
  info_node* info_tail;

  char command_buffer[COMMAND_BUFFER_SIZE];
  UINT32 command_length;

  void* download_buffer;
  UINTN download_max;
  UINTN download_size;
  UINT32 received;
  UINT32 progress_mark;

  // Run results.
  android_boot* result_boot;
  void* result_efiimage;
  UINTN result_imagesize;
  boot_target result_target;

  // Start-up failure: every command is then refused with this status.
  EFI_STATUS init_status;

  // Why the command being served fails: the first error it logged, or the reason a
  // handler gave (fastboot_set_reason). Sent before a "FAIL" that names only a status,
  // then forgotten.
  char reason[REASON_SIZE];

  // Info lines sent while a handler still runs (progress): one write at a time, from
  // this buffer, waited for before the next write.
  char now_buffer[ANSWER_SIZE];
  bool now_pending;
  bool serving;   // a received command is being served (the main loop's side)
  bool settling;  // the transport is being run for such a write
  // Counts the hosts greeted so far; the command being served belongs to the host of
  // serving_host. When a host went away while its command ran (the transport is run for
  // progress lines) and the next one was greeted, what is left of that command's answer
  // is not sent to the newcomer.
  UINT64 host_count;
  UINT64 serving_host;
  // A host greeted while a command of the host before it still ran: its first command is
  // asked for only once that command has ended, so that nothing it sends reaches the
  // buffers the running command uses.
  bool receive_deferred;
};

// The one engine (zero-initialised plain data).
extern engine_state engine;

// Whether the command being served has lost its host to a newer one.
inline bool command_host_replaced() {
  return engine.serving && engine.host_count != engine.serving_host;
}

// ---- between the engine's files ----

// A write or read on the connection failed (fastboot.cpp).
void connection_lost();
// Sends the head of the info queue (fastboot_answer.cpp).
void send_next_info();
// While a handler runs: sends the queued info lines and then an "INFO" line of text at
// once, each write completed before the next, and leaves the command's state as it was.
// False when the connection cannot take them (fastboot_answer.cpp).
bool send_info_now(const char* text);
// Waits until the write of send_info_now has completed; false when it did not
// (fastboot_answer.cpp).
bool settle_info_now();
// The transmit completion of a send_info_now write (fastboot_answer.cpp).
bool is_info_now_buffer(const void* buffer);
void info_now_sent();
// Frees the info queue (fastboot_answer.cpp).
void free_info_queue();
// Forgets the reason and, while a command is served, takes the errors it logs as the
// reason (fastboot_answer.cpp).
void begin_reason();
void end_reason();
// Frees every variable (fastboot_vars.cpp).
void free_variables();

}  // namespace fastboot_engine
