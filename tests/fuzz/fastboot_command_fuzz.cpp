// Fuzz target of the fastboot engine's command receive, split and dispatch (fastboot.cpp
// with the transport registry), behind a scripted host that speaks in messages, as the TCP
// framing delivers them: one read takes one message and what it cannot take is dropped.
// The input is the host's messages, disconnects, writes that fail, whether reads and writes
// complete inside the call that posts them (as firmware stacks may), and the lock state; the
// commands are small stand-ins (getvar with info lines, download, flash, reboot, and oem
// with its own list). Checked on every step:
// - a handler is called only for a command message shorter than the command buffer,
//   at most once, with 1 to 16 words that are non-empty, lie inside the received bytes
//   and hold no delimiter (the first word none of ':', '=' and blank, the others no blank);
// - a message of 64 bytes or more is refused with one FAIL and nothing is dispatched;
//   download data never reaches a handler;
// - every command gets exactly one final answer (OKAY, FAIL or DATA), after its INFO lines,
//   before the next command is read; answers are 64 bytes, DATA 12;
// - a connected engine is never wedged: it always has a read posted or a write in flight;
// - a run frees every pool block it allocated.
// Every message is also split on its own, over an exact-size copy, and the words are
// compared with a plain strtok walk over a terminated copy.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fastboot/commands.h"
#include "fastboot/fastboot.h"
#include "fastboot/flashing.h"
#include "fastboot/info.h"
#include "fastboot/oem.h"
#include "fastboot/transport/transport.h"
#include "libvantorel/gpt.h"
#include "libvantorel/security.h"
#include "libvantorel/targets.h"
#include "libvantorel/text.h"
#include "net_standins.h"

#define CHECK(condition)                \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

namespace {

// Where read bytes go, so that the reads are not optimised away.
volatile UINT8 touched;

// ---- the host ----

struct step {
  enum { message, disconnect, fail_write, at_once } kind;
  std::string bytes;
};

struct host_state {
  std::deque<step> steps;
  transport_start_cb start_cb;
  transport_data_cb rx_cb;
  transport_data_cb tx_cb;
  bool connected;
  void* read_buffer;
  UINT32 read_length;
  bool read_posted;
  std::deque<std::pair<void*, UINT32>> tx;
  bool fail_next_write;
  void* command_buffer;  // where command reads land (the first read of a connection)
  // The command being served: its bytes, the handler calls and the final answers so far.
  bool serving;
  std::string command;
  int handler_calls;
  int finals;
  bool refused;  // 64 bytes or more
  bool in_download;
  bool at_once;  // reads and writes may complete inside the call, as firmware stacks do
  bool in_rx;    // inside a receive completion
  bool in_tx;    // inside a transmit completion
};
host_state h;

bool deliver_next();

void command_done() {
  if (!h.serving) return;
  // One final answer, unless the connection was lost on the way.
  CHECK(h.finals == 1);
  CHECK(!h.refused || h.handler_calls == 0);
  CHECK(h.handler_calls <= 1);
  h.serving = false;
}

EFI_STATUS host_start(transport_start_cb s, transport_data_cb rx, transport_data_cb tx) {
  h.start_cb = s;
  h.rx_cb = rx;
  h.tx_cb = tx;
  return EFI_SUCCESS;
}

EFI_STATUS host_stop() { return EFI_SUCCESS; }

EFI_STATUS host_read(void* buffer, UINT32 length) {
  CHECK(!h.read_posted && buffer);
  if (!h.command_buffer) h.command_buffer = buffer;
  // The read of the next command, or of download data: either way the command served so
  // far has had its final answer (a download's is its DATA; the data's own answer follows).
  command_done();
  if (buffer == h.command_buffer) CHECK(length == 64);
  h.in_download = buffer != h.command_buffer;
  h.read_buffer = buffer;
  h.read_length = length;
  h.read_posted = true;
  // At once, but not inside another receive completion: longer chains are the host's
  // run's to continue.
  if (h.at_once && !h.in_rx && h.connected && !h.steps.empty() &&
      h.steps.front().kind == step::message)
    deliver_next();
  return EFI_SUCCESS;
}

EFI_STATUS host_write(void* buffer, UINT32 length) {
  CHECK(buffer);
  const char* a = static_cast<const char*>(buffer);
  bool data = length == 12 && memcmp(a, "DATA", 4) == 0;
  CHECK(data || length == 64);
  bool info = length == 64 && memcmp(a, "INFO", 4) == 0;
  CHECK(info || data || memcmp(a, "OKAY", 4) == 0 || memcmp(a, "FAIL", 4) == 0);
  if (h.serving) {
    CHECK(h.finals == 0);  // nothing after the final answer
    if (!info) h.finals++;
    if (h.refused) CHECK(memcmp(a, "FAILInappropriate command buffer or length", 43) == 0);
  }
  // The message is terminated within its 60 bytes.
  if (!data) CHECK(memchr(a + 4, 0, 60));
  // A command received before the host left is still served; its answer has nowhere to go.
  if (!h.connected) {
    h.serving = false;
    return EFI_NOT_STARTED;
  }
  if (h.fail_next_write) {
    h.fail_next_write = false;
    h.serving = false;  // the host is lost: nothing more is expected of this command
    h.connected = false;
    return EFI_DEVICE_ERROR;
  }
  CHECK(h.tx.empty());  // one write at a time
  if (h.at_once && !h.in_tx) {
    h.in_tx = true;
    h.tx_cb(buffer, length);
    h.in_tx = false;
    return EFI_SUCCESS;
  }
  h.tx.emplace_back(buffer, length);
  return EFI_SUCCESS;
}

// Hands the next message to the posted read.
bool deliver_next() {
  if (!h.read_posted || h.steps.empty() || h.steps.front().kind != step::message) return false;
  step next = h.steps.front();
  h.steps.pop_front();
  UINT32 n =
      next.bytes.size() < h.read_length ? static_cast<UINT32>(next.bytes.size()) : h.read_length;
  memcpy(h.read_buffer, next.bytes.data(), n);
  h.read_posted = false;
  if (h.read_buffer == h.command_buffer) {
    h.serving = true;
    h.command.assign(static_cast<char*>(h.read_buffer), n);
    h.handler_calls = 0;
    h.finals = 0;
    h.refused = n >= 64;
  }
  bool nested = h.in_rx;
  h.in_rx = true;
  h.rx_cb(h.read_buffer, n);
  h.in_rx = nested;
  return true;
}

// One step: connect, complete a write, or deliver the next message.
EFI_STATUS host_run() {
  if (!h.connected && !h.steps.empty() && h.steps.front().kind != step::disconnect) {
    h.connected = true;
    h.read_posted = false;
    h.tx.clear();
    h.serving = false;
    h.command_buffer = nullptr;
    h.start_cb();
    return EFI_TIMEOUT;
  }
  if (!h.tx.empty()) {
    auto [buffer, length] = h.tx.front();
    h.tx.pop_front();
    h.tx_cb(buffer, length);
    return EFI_TIMEOUT;
  }
  if (h.steps.empty()) return EFI_ABORTED;
  step next = h.steps.front();
  if (next.kind == step::disconnect) {
    h.steps.pop_front();
    h.connected = false;  // a command already received is still served
    return EFI_TIMEOUT;
  }
  if (next.kind == step::fail_write) {
    h.steps.pop_front();
    h.fail_next_write = true;
    return EFI_TIMEOUT;
  }
  if (next.kind == step::at_once) {
    h.steps.pop_front();
    h.at_once = !h.at_once;
    return EFI_TIMEOUT;
  }
  // A connected engine always waits for something: a command or data (a read posted), the
  // completion of its write, or its main loop (a command received and not served yet).
  // Anything else is a wedged engine.
  CHECK(h.read_posted || fastboot_get_state() == FB_STATE_COMMAND);
  if (!h.read_posted) return EFI_TIMEOUT;
  deliver_next();
  return EFI_TIMEOUT;
}

// ---- the commands ----

INT32 lock_state = UNLOCKED;
cmdlist_t oem_list;

// The handler's words: inside the command's bytes, non-empty, without delimiters.
void check_words(INTN argc, char** argv, bool first_is_command) {
  CHECK(h.serving && !h.refused && !h.in_download);
  CHECK(argc >= 1 && argc <= 16 && argv[argc] == nullptr);
  const char* begin = static_cast<const char*>(h.command_buffer);
  const char* end = begin + h.command.size();
  for (INTN i = 0; i < argc; i++) {
    const char* w = argv[i];
    CHECK(w >= begin && w < end);
    size_t n = strnlen(w, static_cast<size_t>(end - w) + 1);
    CHECK(n > 0 && w + n <= end);
    CHECK(memcmp(w, h.command.data() + (w - begin), n) == 0);
    for (size_t k = 0; k < n; k++) {
      CHECK(w[k] != ' ');
      if (i == 0 && first_is_command) CHECK(w[k] != ':' && w[k] != '=');
    }
  }
}

void count_call(INTN argc, char** argv) {
  check_words(argc, argv, true);
  h.handler_calls++;
}

void h_getvar(INTN argc, char** argv) {
  count_call(argc, argv);
  if (argc < 2) {
    fastboot_fail("Invalid parameter");
    return;
  }
  if (stra_cmp(argv[1], "all") == 0) {
    for (INTN i = 0; i < argc; i++) fastboot_info("%a: %d", argv[i], static_cast<INT32>(i));
    fastboot_okay("");
    return;
  }
  fastboot_okay("%a", argv[1]);
}

void h_download(INTN argc, char** argv) {
  count_call(argc, argv);
  fastboot_set_download_size(0);
  const char* end = nullptr;
  UINT64 size = argc == 2 ? stra_to_uint(argv[1], 16, ~static_cast<UINT64>(0), &end) : 0;
  if (size == 0 || !end || *end || size > fastboot_max_download_size()) {
    fastboot_fail("bad size");
    return;
  }
  fastboot_set_download_size(size);
  fastboot_begin_download();
}

void h_flash(INTN argc, char** argv) {
  count_call(argc, argv);
  void* data = nullptr;
  UINTN size = 0;
  fastboot_download(&data, &size);
  CHECK(size <= fastboot_max_download_size() && (size == 0 || data));
  UINT8 sum = 0;
  for (UINTN i = 0; i < size; i++) sum ^= static_cast<UINT8*>(data)[i];
  touched = sum;
  fastboot_okay("");
}

void h_reboot(INTN argc, char** argv) {
  count_call(argc, argv);
  fastboot_reboot(NORMAL_BOOT, nullptr);
}

void h_oem(INTN argc, char** argv) {
  count_call(argc, argv);
  fastboot_run_command_list(oem_list, argc - 1, argv + 1);
}

void h_oem_setvar(INTN argc, char** argv) {
  check_words(argc, argv, false);
  fastboot_okay("%d", static_cast<INT32>(argc));
}

void h_oem_echo(INTN argc, char** argv) {
  check_words(argc, argv, false);
  for (INTN i = 1; i < argc; i++) fastboot_info_long_string(argv[i]);
  fastboot_okay("");
}

const fastboot_cmd MAIN_COMMANDS[] = {
    {"getvar", 0, h_getvar}, {"download", 0, h_download}, {"flash", UNLOCKED, h_flash},
    {"reboot", 0, h_reboot}, {"oem", 0, h_oem},
};
const fastboot_cmd OEM_COMMANDS[] = {{"setvar", UNLOCKED, h_oem_setvar}, {"echo", 0, h_oem_echo}};

// ---- the split alone ----

// The reference: strtok over a NUL-terminated copy, ":= " for the first word, " " after.
std::vector<std::string> reference_split(const std::string& bytes) {
  std::string text(bytes.c_str());  // up to the first NUL
  std::vector<std::string> words;
  char* cursor = text.data();
  const char* delimiters = ":= ";
  for (char* w = strtok(cursor, delimiters); w; w = strtok(nullptr, " ")) words.push_back(w);
  return words;
}

void check_split(const std::string& bytes) {
  std::vector<UINT8> copy(bytes.begin(), bytes.end());
  fastboot_words words;
  EFI_STATUS status = fastboot_split_command(byte_view(copy.data(), copy.size()), &words);
  std::vector<std::string> want = reference_split(bytes);
  if (want.empty() || want.size() > FASTBOOT_MAX_WORDS) {
    CHECK(status == EFI_INVALID_PARAMETER);
    return;
  }
  CHECK(status == EFI_SUCCESS && words.count == want.size());
  for (UINT32 i = 0; i < words.count; i++) {
    const fastboot_word& w = words.word[i];
    CHECK(w.length > 0 && w.offset <= copy.size() && w.length <= copy.size() - w.offset);
    CHECK(bytes.compare(w.offset, w.length, want[i]) == 0);
  }
}

}  // namespace

// ---- what the engine calls ----

const transport FASTBOOT_TRANSPORTS[] = {
    {"scripted", host_start, host_stop, host_run, host_read, host_write}};
const UINTN FASTBOOT_TRANSPORT_COUNT = 1;

EFI_STATUS register_standard_commands() {
  for (const fastboot_cmd& c : MAIN_COMMANDS) {
    EFI_STATUS status = fastboot_register_command(fastboot_main_cmdlist(), &c);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}
EFI_STATUS publish_battery_vars() { return EFI_SUCCESS; }
EFI_STATUS publish_storage_vars() { return EFI_SUCCESS; }
EFI_STATUS publish_partition_vars() { return EFI_SUCCESS; }
EFI_STATUS publish_slot_vars() { return EFI_SUCCESS; }
EFI_STATUS fastboot_oem_init() {
  for (const fastboot_cmd& c : OEM_COMMANDS) {
    EFI_STATUS status = fastboot_register_command(&oem_list, &c);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}
void fastboot_oem_free() { fastboot_free_command_list(&oem_list); }
EFI_STATUS fastboot_flashing_init() { return EFI_SUCCESS; }
void fastboot_flashing_free() {}
const char* get_bootloader_version_string() { return "fuzz-1.0"; }
const char* get_baseband_version_string() { return "N/A"; }
const char* get_variant_string() { return "N/A"; }
const char* get_product_string() { return "fuzz"; }
const char* get_hw_revision_string() { return "1"; }
void gpt_forget_disk() {}
INT32 get_current_state() { return lock_state; }
const char* get_current_state_string() { return lock_state == UNLOCKED ? "unlocked" : "locked"; }
EFI_STATUS suppress_ioc_heartbeat(UINT32) { return EFI_SUCCESS; }

// ---- the program ----

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    net_standins_init();
    net_pool_limit = 8u << 20;  // the smallest download buffer, 8 MiB
    ready = true;
  }
  h = host_state{};
  lock_state = size && (data[0] & 1) ? LOCKED : UNLOCKED;
  // Steps: a kind byte, then for a message a 2-byte length and its bytes.
  for (size_t at = 1; at < size;) {
    uint8_t kind = data[at++];
    if (kind == 0xFE) {
      h.steps.push_back({step::disconnect, ""});
      continue;
    }
    if (kind == 0xFD) {
      h.steps.push_back({step::fail_write, ""});
      continue;
    }
    if (kind == 0xFC) {
      h.steps.push_back({step::at_once, ""});
      continue;
    }
    size_t length = kind < 0xF0 ? kind : 0;
    if (kind >= 0xF0 && at + 2 <= size) {
      length = data[at] | (size_t(data[at + 1]) << 8);
      at += 2;
    }
    if (length > size - at) length = size - at;
    h.steps.push_back(
        {step::message, std::string(reinterpret_cast<const char*>(data + at), length)});
    check_split(h.steps.back().bytes);
    at += length;
  }
  long blocks = net_pool_blocks;
  android_boot* bootimage = nullptr;
  void* efiimage = nullptr;
  UINTN imagesize = 0;
  boot_target target = TARGET_NONE;
  EFI_STATUS status = fastboot_start(&bootimage, &efiimage, &imagesize, &target);
  // The run ends by a reboot (success) or when the host is out of steps.
  CHECK(status == EFI_SUCCESS || status == EFI_ABORTED);
  if (status == EFI_SUCCESS) CHECK(target == NORMAL_BOOT && !bootimage && !efiimage);
  CHECK(net_pool_blocks == blocks);
  return 0;
}
