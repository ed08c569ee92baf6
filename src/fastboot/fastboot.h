// The fastboot protocol engine: one run serves a host over a transport, one command at a
// time. It owns the command lists and their dispatch, the variables that "getvar" reads,
// the answers (immediate ones and the queue of "INFO" lines), the receive and transmit
// state machine, the download buffer and the progress display.
//
// Everything is single-threaded: handlers run from the main loop of fastboot_start, the
// transport callbacks from inside transport_run called by that loop.
#pragma once

#include <stdarg.h>

#include "efi/bytes.h"
#include "efi/efi.h"
#include "libvantorel/android.h"
#include "libvantorel/targets.h"

// ---- the run ----

// One fastboot run: sets the engine up, serves the host until a handler stops it and
// hands out what the host asked for. *target is set to TARGET_NONE at entry and receives
// the run's target if one was chosen; the prepared boot of a "boot" command (released
// with android_boot_free), the EFI image (a heap copy) and its size are written only when
// the run ends normally, all owned by the caller. EFI_INVALID_PARAMETER for a null
// argument; the transport's registration, start, run or stop failure otherwise.
EFI_STATUS fastboot_start(android_boot** boot, void** efiimage, UINTN* imagesize,
                          boot_target* target);

// Engine states. The state takes next_state after the next answer went to the transport.
enum fastboot_state_value : UINT32 {
  FB_STATE_OFFLINE = 0,         // set up, no host connection yet
  FB_STATE_COMMAND = 1,         // a command was received and waits for the main loop
  FB_STATE_READY = 2,           // a command receive is posted
  FB_STATE_START_DOWNLOAD = 3,  // the "DATA" answer is on its way
  FB_STATE_DOWNLOADING = 4,     // receiving download data
  FB_STATE_SENDING_INFO = 5,    // queued answers are being sent
  FB_STATE_EXIT_PENDING = 6,    // the last answer before leaving is being sent
  FB_STATE_STOP = 7,            // the main loop stops the transport and returns
  // Not entered: a failed write or read lets the host go (the transport drops the
  // connection) and the engine waits in FB_STATE_OFFLINE for the next host.
  FB_STATE_ERROR = 8,
};

// ---- commands ----

// A command handler: argc words in argv, argv[0] being the command word. Handlers answer
// through fastboot_okay, fastboot_fail and fastboot_info.
typedef void (*fastboot_handler)(INTN argc, char** argv);

// One command (static data of the code that defines it).
struct fastboot_cmd {
  const char* name;  // compared exactly
  UINT32 min_state;  // 0: allowed locked and unlocked; 1: unlocked only
  fastboot_handler handler;
};

// A command list: nodes referring to commands, searched from the latest registered.
struct fastboot_cmdlist_node {
  const fastboot_cmd* cmd;
  fastboot_cmdlist_node* next;
};
typedef fastboot_cmdlist_node* cmdlist_t;

// The main list, into which "oem" and "flashing" register themselves.
cmdlist_t* fastboot_main_cmdlist();
// Puts cmd at the head of *list. EFI_INVALID_PARAMETER for a null pointer,
// EFI_OUT_OF_RESOURCES when the node cannot be allocated.
EFI_STATUS fastboot_register_command(cmdlist_t* list, const fastboot_cmd* cmd);
// Frees the nodes (not the commands) and empties the list.
void fastboot_free_command_list(cmdlist_t* list);
// Finds argv[0] in list, refuses it below its min_state, else runs its handler. Every
// refusal is answered "FAIL".
void fastboot_run_command_list(cmdlist_t list, INTN argc, char** argv);

// ---- the command split ----

constexpr UINT32 FASTBOOT_MAX_WORDS = 16;

// One word of a command: where it starts in the command's bytes and how long it is.
struct fastboot_word {
  UINT32 offset;
  UINT32 length;
};

struct fastboot_words {
  UINT32 count;
  fastboot_word word[FASTBOOT_MAX_WORDS];
};

// Splits a command as received: the text ends at the end of the view or at its first NUL.
// The first word ends at ':', '=' or a blank, the others at blanks; runs of delimiters
// are skipped before each word, and the one delimiter behind a word is its end (so
// "getvar::x" gives "getvar" and ":x"). Every word lies inside the view, is not empty and
// holds none of its delimiters. EFI_INVALID_PARAMETER for no word or more than 16
// (*words is then undefined).
EFI_STATUS fastboot_split_command(byte_view command, fastboot_words* words);

// ---- variables ----

constexpr UINTN FASTBOOT_VAR_TEXT_SIZE = 64;  // name and value, NUL included

// The value of a dynamic variable, read when asked for; null reads as "".
typedef const char* (*fastboot_var_cb)();

struct fastboot_var {
  char name[FASTBOOT_VAR_TEXT_SIZE];
  char value[FASTBOOT_VAR_TEXT_SIZE];
  fastboot_var_cb value_callback;  // when set, supplies the value instead of `value`
  fastboot_var* next;
};

// Creates the variable or replaces its value. EFI_INVALID_PARAMETER for a null argument,
// a name of 64 characters or more, or without memory for a new record;
// EFI_BUFFER_TOO_SMALL for a value of 64 characters or more.
EFI_STATUS fastboot_publish(const char* name, const char* value);
// Creates the variable if needed and makes callback supply its value. The same failures.
EFI_STATUS fastboot_publish_dynamic(const char* name, fastboot_var_cb callback);
// The newest variable; follow `next` to the oldest.
const fastboot_var* fastboot_first_var();
// The variable with exactly this name, or null.
const fastboot_var* fastboot_find_var(const char* name);
// The value to answer: the callback's result ("" for null, or for a text of 64
// characters or more, which is logged) or the stored value.
const char* fastboot_var_value(const fastboot_var* var);
// Deletes every variable whose name begins with prefix.
void fastboot_unpublish_prefix(const char* prefix);

// ---- answers ----

// The final answer of a command, printf-style (gnu-efi conversions: %a ASCII, %s CHAR16,
// %r status, %d %ld %x %08x %X %lX %llX). Texts longer than 59 characters are cut.
// While info lines are being sent the answer joins their queue.
void fastboot_okay(const char* format, ...);
void fastboot_fail(const char* format, ...);
// Queues one "INFO" line; the queue goes out after the handler returned.
void fastboot_info(const char* format, ...);
// Queues a text of any length as "INFO" lines of at most 59 characters, never read as a
// format.
void fastboot_info_long_string(const char* text);
// Says why the command being served fails, in words for the host: the info lines sent
// before a "FAIL" whose message names only a status ("Flash failure: %r"). Without it the
// first error the command logged is that reason. The text is also logged; at most 177
// characters are kept.
void fastboot_set_reason(const char* format, ...);
constexpr UINTN FASTBOOT_REASON_CHARS = 177;
// The reason kept so far for the command being served ("" when none).
const char* fastboot_reason();

// The answers' formatter: writes at most size - 1 characters and a NUL into out and
// returns how many it wrote. Conversions: %a (ASCII), %s (CHAR16), %r (status name), %c,
// %d, %u, %x, %X with an optional '0' flag, width and 'l'/'ll' (64-bit), and %%.
UINTN fastboot_vformat(char* out, UINTN size, const char* format, va_list args);
UINTN fastboot_format(char* out, UINTN size, const char* format, ...);

// ---- leaving the run ----

// Ends the run with target and no image: answers "OKAY" (logging message first with
// log_line when given).
void fastboot_reboot(boot_target target, const CHAR16* message);
// Ends the run handing back a copy of the EFI image (efiimage, size bytes) and target.
// Sends no answer. EFI_INVALID_PARAMETER for a boot image (it leaves the run through
// fastboot_set_boot); EFI_OUT_OF_RESOURCES when the copy cannot be allocated (the run then
// goes on in both cases).
EFI_STATUS fastboot_set_boot_images(const void* bootimage, const void* efiimage, UINTN size,
                                    boot_target target);
// Ends the run handing back a prepared boot (the engine owns it until then). Sends no
// answer.
void fastboot_set_boot(android_boot* boot);

// ---- download ----

// The download buffer and the size of the current download.
void fastboot_download(void** buffer, UINTN* size);
// The download buffer's size (0 while no buffer exists).
UINTN fastboot_max_download_size();
// Makes size the current download size.
void fastboot_set_download_size(UINTN size);
// Sends the "DATA" answer for the current download size and receives the data next.
// Used by the "download" command once the size has been accepted.
void fastboot_begin_download();

// ---- progress of long work ----

// Shows the progress of the work that the loops report (libvantorel/progress.h) from now
// to fastboot_progress_end as "INFO" lines the host prints while the command runs ("erasing
// userdata: 40%"), named by the format ("erasing %s"). Lines go out at most once per
// FASTBOOT_PROGRESS_INTERVAL_MS, the first one only when the work has taken that long, and
// only when the percentage moved. Info lines queued before are sent first. Begins nest:
// the outermost names the work and its end stops the lines.
void fastboot_progress_begin(const char* format, ...);
void fastboot_progress_end();
// The milliseconds clock of the pacing and the step in which it moves (null: the wall
// clock, which reads whole seconds); for tests.
void fastboot_progress_set_clock(UINT64 (*clock_ms)(), UINT64 resolution_ms);

constexpr UINT64 FASTBOOT_PROGRESS_INTERVAL_MS = 1000;

// When a progress line is due: not before an interval since the work began or since the
// last line, however coarse the clock (the clock's resolution is added to the wait), and
// only for a percentage other than the last line's.
struct fastboot_pacer {
  UINT64 gap_ms;   // the interval and the clock's resolution
  UINT64 last_ms;  // the start, then the last line
  UINT32 last_percent;
  bool sent;
};
void fastboot_pacer_begin(fastboot_pacer* pacer, UINT64 now_ms, UINT64 resolution_ms);
// True (and the line counted as sent) when a line for percent is due at now_ms.
bool fastboot_pacer_due(fastboot_pacer* pacer, UINT64 now_ms, UINT32 percent);
// done of total as a whole percentage, at most 100 (0 for a total of 0).
UINT32 fastboot_percent(UINT64 done, UINT64 total);

// ---- logging ----

// log_printf of the formatted text, then of "\n": the fastboot and ADB progress lines.
void log_line(const CHAR16* format, ...);

// ---- the engine's state ----

// The engine state and next_state as they are now.
fastboot_state_value fastboot_get_state();
fastboot_state_value fastboot_get_next_state();
