// The fastboot protocol engine: start-up and release, the command and variable registries,
// the answers and the info queue, the transport callbacks and the main loop.
#include "fastboot/fastboot.h"

#include <stdarg.h>

#include "fastboot/commands.h"
#include "fastboot/flashing.h"
#include "fastboot/info.h"
#include "fastboot/oem.h"
#include "fastboot/transport/transport.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/security.h"
#include "libvantorel/text.h"

namespace {

constexpr UINTN ANSWER_SIZE = 64;         // 4-byte code and a 60-byte message
constexpr UINTN CODE_SIZE = 4;
constexpr UINTN MESSAGE_SIZE = ANSWER_SIZE - CODE_SIZE;
constexpr UINTN COMMAND_BUFFER_SIZE = 64;
constexpr UINT32 MAX_WORDS = 16;
constexpr UINT32 PROGRESS_STEP = 5 * 1024 * 1024;
constexpr UINT32 HEARTBEAT_SECONDS = 5;
constexpr UINTN MIB = 1024 * 1024;
// Download buffer sizes, tried in this order.
constexpr UINTN download_sizes[] = {256 * MIB, 128 * MIB, 64 * MIB, 32 * MIB, 16 * MIB, 8 * MIB};

struct info_node {
  char answer[ANSWER_SIZE];
  info_node* next;
};

fastboot_state_value state;
fastboot_state_value next_state;

cmdlist_t main_list;
fastboot_var* variables;

char response[ANSWER_SIZE];
char info_send_buffer[ANSWER_SIZE];
info_node* info_head;
info_node* info_tail;

char command_buffer[COMMAND_BUFFER_SIZE];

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


// ---- formatting ----

// Appends to a bounded ASCII buffer; what does not fit is cut.
struct text_sink {
  char* out;
  UINTN size;
  UINTN n;
  void put(char c) {
    if (n + 1 < size) out[n++] = c;
  }
  void put_text(const char* text) {
    for (; text && *text; text++) put(*text);
  }
};

void put_number(text_sink& sink, UINT64 value, unsigned base, bool upper, bool negative,
                UINTN width, char pad) {
  char digits[24];
  UINTN count = 0;
  do {
    unsigned d = static_cast<unsigned>(value % base);
    digits[count++] = static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
    value /= base;
  } while (value);
  UINTN length = count + (negative ? 1 : 0);
  if (negative && pad == '0') sink.put('-');
  for (; length < width; length++) sink.put(pad);
  if (negative && pad != '0') sink.put('-');
  while (count) sink.put(digits[--count]);
}

}  // namespace

UINTN fastboot_vformat(char* out, UINTN size, const char* format, va_list args) {
  if (!out || size == 0) return 0;
  text_sink sink{out, size, 0};
  for (const char* f = format; f && *f; f++) {
    if (*f != '%') {
      sink.put(*f);
      continue;
    }
    f++;
    char pad = ' ';
    if (*f == '0') {
      pad = '0';
      f++;
    }
    UINTN width = 0;
    while (ascii_is_digit(*f)) width = width * 10 + static_cast<UINTN>(*f++ - '0');
    unsigned longs = 0;
    while (*f == 'l') {
      longs++;
      f++;
    }
    switch (*f) {
      case 'a':
        sink.put_text(va_arg(args, const char*));
        break;
      case 's': {
        const CHAR16* text = va_arg(args, const CHAR16*);
        for (; text && *text; text++) sink.put(*text < 0x80 ? static_cast<char>(*text) : '?');
        break;
      }
      case 'r': {
        CHAR16 name[64];
        StatusToString(name, va_arg(args, EFI_STATUS));
        name[63] = 0;
        for (const CHAR16* c = name; *c; c++) sink.put(*c < 0x80 ? static_cast<char>(*c) : '?');
        break;
      }
      case 'c':
        sink.put(static_cast<char>(va_arg(args, int)));
        break;
      case 'd': {
        INT64 v = longs ? va_arg(args, INT64) : va_arg(args, INT32);
        UINT64 magnitude = v < 0 ? 0 - static_cast<UINT64>(v) : static_cast<UINT64>(v);
        put_number(sink, magnitude, 10, false, v < 0, width, pad);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        UINT64 v = longs ? va_arg(args, UINT64) : va_arg(args, UINT32);
        put_number(sink, v, *f == 'u' ? 10 : 16, *f == 'X', false, width, pad);
        break;
      }
      case '%':
        sink.put('%');
        break;
      case 0:
        f--;
        break;
      default:
        sink.put('%');
        sink.put(*f);
        break;
    }
  }
  out[sink.n] = 0;
  return sink.n;
}

UINTN fastboot_format(char* out, UINTN size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  UINTN n = fastboot_vformat(out, size, format, args);
  va_end(args);
  return n;
}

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

// ---- info queue ----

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
  if (info_tail)
    info_tail->next = node;
  else
    info_head = node;
  info_tail = node;
  state = FB_STATE_SENDING_INFO;
}

void queue_answer_va(const char* code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  queue_answer(code, format, args);
  va_end(args);
}

void free_info_queue() {
  while (info_head) {
    info_node* next = info_head->next;
    FreePool(info_head);
    info_head = next;
  }
  info_tail = nullptr;
}

// Drops what a host's connection left behind: a download that did not complete (nothing
// of it is taken for a whole image) and answers not sent yet.
void forget_connection() {
  if (state == FB_STATE_START_DOWNLOAD || state == FB_STATE_DOWNLOADING) {
    log_error(W("Download interrupted after %d of %ld bytes\n"), received, download_size);
    download_size = 0;
    received = 0;
    progress_mark = 0;
  }
  free_info_queue();
}

// A write or read on the connection failed, so the transport has let the host go: the
// engine waits for the next host, whose start notification begins afresh. A host that
// already asked to leave gets that: its last answer cannot be confirmed any more.
void connection_lost() {
  forget_connection();
  state = next_state == FB_STATE_EXIT_PENDING ? FB_STATE_STOP : FB_STATE_OFFLINE;
}

// Sends the head of the queue; the queue's last answer moves the state to next_state.
void send_next_info() {
  info_node* node = info_head;
  if (!node) return;
  info_head = node->next;
  if (!info_head) {
    info_tail = nullptr;
    state = next_state;
  }
  CopyMem(info_send_buffer, node->answer, ANSWER_SIZE);
  FreePool(node);
  log_printf(W("SENT %a\n"), info_send_buffer);
  if (EFI_ERROR(transport_write(info_send_buffer, ANSWER_SIZE))) connection_lost();
}

// The final answer of a command.
void answer(const char* code, const char* format, va_list args) {
  if (state == FB_STATE_SENDING_INFO) {
    queue_answer(code, format, args);
    return;
  }
  if (!build_answer(response, code, format, args)) return;
  log_printf(W("SENT %a\n"), response);
  state = next_state;
  if (EFI_ERROR(transport_write(response, ANSWER_SIZE))) connection_lost();
}

// ---- variables ----

fastboot_var* find_var(const char* name) {
  for (fastboot_var* v = variables; v; v = v->next)
    if (stra_cmp(v->name, name) == 0) return v;
  return nullptr;
}

// The variable of that name, created when absent; null (logged) for a name too long or
// without memory.
fastboot_var* find_or_create_var(const char* name) {
  if (stra_len(name) >= FASTBOOT_VAR_TEXT_SIZE) {
    log_error(W("Name too long for variable '%a'\n"), name);
    return nullptr;
  }
  fastboot_var* var = find_var(name);
  if (var) return var;
  var = static_cast<fastboot_var*>(AllocateZeroPool(sizeof(fastboot_var)));
  if (!var) {
    log_error(W("Failed to allocate variable '%a'\n"), name);
    return nullptr;
  }
  stra_copy(var->name, name, sizeof(var->name));
  var->next = variables;
  variables = var;
  return var;
}

void free_variables() {
  while (variables) {
    fastboot_var* next = variables->next;
    FreePool(variables);
    variables = next;
  }
}

// ---- progress ----

// One line of the download progress: r of t whole MiB received.
void show_progress(UINT32 r, UINT32 t) {
  if (t == 0) return;
  UINT32 p = static_cast<UINT32>((static_cast<UINT64>(r) * 100) / t);
  const char* label;
  UINTN bars;
  if (p <= 9) {
    label = "10% [", bars = 8;
  } else if (p <= 25) {
    label = "25% [", bars = 16;
  } else if (p <= 50) {
    label = "50% [", bars = 40;
  } else if (p <= 75) {
    label = "75% [", bars = 56;
  } else if (p <= 95) {
    label = "95% [", bars = 66;
  } else if (p <= 99) {
    label = "100%[", bars = 80;
  } else {
    label = "Download Complete[", bars = 80;
  }
  constexpr UINTN BAR = 80;
  char line[32 + BAR];
  UINTN n = stra_copy(line, label, sizeof(line));
  for (UINTN i = 0; i < BAR; i++) line[n++] = i < bars ? '=' : ' ';
  line[n++] = ']';
  line[n++] = p > 99 ? '\n' : '\r';
  line[n] = 0;
  log_printf(W("%a"), line);
}

// ---- transport callbacks ----

EFI_STATUS post_command_receive() {
  return transport_read(command_buffer, COMMAND_BUFFER_SIZE);
}

EFI_STATUS fastboot_start_cb() {
  // A download or queue left over from a connection that went away is dropped, so that
  // nothing of it is taken for a complete image or sent to the next host.
  forget_connection();
  // The host already asked to leave; its last answer will not be confirmed now.
  if (next_state == FB_STATE_EXIT_PENDING) {
    state = FB_STATE_STOP;
    return EFI_SUCCESS;
  }
  state = next_state;
  EFI_STATUS status = post_command_receive();
  if (EFI_ERROR(status)) {
    log_error(W("Failed to receive a command: %r\n"), status);
    connection_lost();
  }
  return status;
}

void fastboot_rx_cb(void* buffer, UINT32 length) {
  switch (state) {
    case FB_STATE_READY:
      if (buffer != command_buffer || length >= COMMAND_BUFFER_SIZE) {
        fastboot_fail("Inappropriate command buffer or length");
        return;
      }
      command_buffer[length] = 0;
      log_printf(W("GOT %a\n"), command_buffer);
      state = FB_STATE_COMMAND;
      return;
    case FB_STATE_DOWNLOADING: {
      UINT32 remaining = static_cast<UINT32>(download_size - received);
      // A transport never delivers more than was asked for; count no more than that.
      if (length > remaining) length = remaining;
      received += length;
      if (received / PROGRESS_STEP > progress_mark / PROGRESS_STEP)
        show_progress(received >> 20, static_cast<UINT32>(download_size >> 20));
      progress_mark = received;
      if (download_size > received) {
        EFI_STATUS status = transport_read(static_cast<UINT8*>(download_buffer) + received,
                                           static_cast<UINT32>(download_size - received));
        if (EFI_ERROR(status)) {
          log_error(W("Failed to receive %d bytes: %r\n"),
                    static_cast<UINT32>(download_size - received), status);
          // What arrived is not a whole image.
          download_size = 0;
          state = FB_STATE_READY;
          fastboot_fail("Transport receive failed");
        }
        return;
      }
      state = FB_STATE_READY;
      fastboot_okay("");
      return;
    }
    default:
      log_error(W("Inconsistent fastboot state: 0x%x\n"), static_cast<UINT32>(state));
      return;
  }
}

void fastboot_tx_cb(void*, UINT32) {
  switch (state) {
    case FB_STATE_READY: {
      EFI_STATUS status = post_command_receive();
      if (EFI_ERROR(status)) {
        log_error(W("Failed to receive a command: %r\n"), status);
        connection_lost();
      }
      return;
    }
    case FB_STATE_START_DOWNLOAD: {
      // Downloading first: the data may complete inside the call that asks for it.
      state = FB_STATE_DOWNLOADING;
      EFI_STATUS status = transport_read(download_buffer, static_cast<UINT32>(download_size));
      if (!EFI_ERROR(status)) return;
      state = FB_STATE_START_DOWNLOAD;
      log_error(W("Failed to receive %d bytes: %r\n"), static_cast<UINT32>(download_size), status);
      download_size = 0;
      fastboot_fail("Transport receive failed");
      return;
    }
    case FB_STATE_SENDING_INFO:
      send_next_info();
      return;
    case FB_STATE_EXIT_PENDING:
      state = FB_STATE_STOP;
      return;
    default:
      log_error(W("Unexpected tx event while in state %d\n"), static_cast<UINT32>(state));
      return;
  }
}

// ---- splitting ----

bool is_delimiter(char c, const char* delimiters) {
  for (const char* d = delimiters; *d; d++)
    if (*d == c) return true;
  return false;
}

// strtok-like: the next word of *cursor, NUL-terminated in place; null when none is left.
char* next_word(char** cursor, const char* delimiters) {
  char* p = *cursor;
  while (*p && is_delimiter(*p, delimiters)) p++;
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char* word = p;
  while (*p && !is_delimiter(*p, delimiters)) p++;
  if (*p) *p++ = 0;
  *cursor = p;
  return word;
}

// The first word ends at ':', '=' or a blank, the others at blanks. EFI_INVALID_PARAMETER
// for no word or more than 16.
EFI_STATUS split_command(char* line, INTN* argc, char** argv) {
  char* cursor = line;
  INTN count = 0;
  for (char* word = next_word(&cursor, ":= "); word; word = next_word(&cursor, " ")) {
    if (count == MAX_WORDS) return EFI_INVALID_PARAMETER;
    argv[count++] = word;
  }
  if (count == 0) return EFI_INVALID_PARAMETER;
  argv[count] = nullptr;
  *argc = count;
  return EFI_SUCCESS;
}

// ---- start-up and release ----

// The seconds of a wall-clock time, counted from 1970 (days by the civil calendar).
UINT64 time_to_seconds(const EFI_TIME& t) {
  INT64 y = t.Year;
  INT64 m = t.Month;
  if (m <= 2) y--;
  INT64 era = (y >= 0 ? y : y - 399) / 400;
  INT64 yoe = y - era * 400;
  INT64 mp = (m + 9) % 12;
  INT64 doy = (153 * mp + 2) / 5 + t.Day - 1;
  INT64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  INT64 days = era * 146097 + doe - 719468;
  return static_cast<UINT64>(days * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second);
}

void release() {
  if (download_buffer) FreePool(download_buffer);
  download_buffer = nullptr;
  download_size = 0;
  download_max = 0;
  free_variables();
  fastboot_free_command_list(&main_list);
  fastboot_oem_free();
  fastboot_flashing_free();
  free_info_queue();
  gpt_forget_disk();
}

void free_results() {
  android_boot_free(result_boot);
  if (result_efiimage) FreePool(result_efiimage);
  result_boot = nullptr;
  result_efiimage = nullptr;
  result_imagesize = 0;
}

EFI_STATUS allocate_download_buffer() {
  for (UINTN size : download_sizes) {
    download_buffer = AllocatePool(size);
    if (download_buffer) {
      download_max = size;
      return EFI_SUCCESS;
    }
  }
  log_error(W("Failed to initialize the download buffer\n"));
  return EFI_OUT_OF_RESOURCES;
}

// Steps 3 to 8 of start-up: variables, download buffer, commands.
EFI_STATUS init_library() {
  EFI_STATUS status = fastboot_publish("version", "0.4");
  if (EFI_ERROR(status)) return status;
  status = fastboot_publish("secure", "no");
  if (EFI_ERROR(status)) return status;
  const struct {
    const char* name;
    const char* value;
  } identity[] = {
      {"product", get_product_string()},
      {"variant", get_variant_string()},
      {"hw-revision", get_hw_revision_string()},
      {"version-bootloader", get_bootloader_version_string()},
      {"version-baseband", get_baseband_version_string()},
  };
  for (const auto& item : identity) {
    status = fastboot_publish(item.name, item.value);
    if (EFI_ERROR(status)) return status;
  }
  status = publish_battery_vars();
  if (EFI_ERROR(status)) return status;

  status = allocate_download_buffer();
  if (EFI_ERROR(status)) return status;

  char max_text[FASTBOOT_VAR_TEXT_SIZE];
  UINTN n = fastboot_format(max_text, sizeof(max_text), "0x%lX", static_cast<UINT64>(download_max));
  if (n == 0) {
    log_error(W("Failed to set download_max_str string\n"));
    return EFI_INVALID_PARAMETER;
  }
  status = fastboot_publish("max-download-size", max_text);
  if (EFI_ERROR(status)) return status;
  status = publish_storage_vars();
  if (EFI_ERROR(status)) return status;

  status = publish_partition_vars();
  if (EFI_ERROR(status)) return status;
  status = publish_slot_vars();
  if (EFI_ERROR(status)) return status;

  status = register_standard_commands();
  if (EFI_ERROR(status)) return status;

  status = fastboot_oem_init();
  if (EFI_ERROR(status)) return status;
  return fastboot_flashing_init();
}

// Leaving the run: at once when no command is in progress, else after the last answer.
void leave_run() {
  if (state == FB_STATE_READY)
    state = FB_STATE_STOP;
  else
    next_state = FB_STATE_EXIT_PENDING;
}

void serve_command() {
  INTN argc = 0;
  char* argv[MAX_WORDS + 1];
  EFI_STATUS status = split_command(command_buffer, &argc, argv);
  received = 0;
  progress_mark = 0;
  if (EFI_ERROR(status)) {
    log_error(W("Failed to split fastboot command line: %r\n"), status);
    fastboot_fail("Invalid command");
  } else if (EFI_ERROR(init_status)) {
    fastboot_fail("Fastboot initialization failed: %r", init_status);
  } else {
    fastboot_run_command_list(main_list, argc, argv);
  }
  if (state == FB_STATE_SENDING_INFO) send_next_info();
}

}  // namespace

// ---- commands ----

cmdlist_t* fastboot_main_cmdlist() { return &main_list; }

EFI_STATUS fastboot_register_command(cmdlist_t* list, const fastboot_cmd* cmd) {
  if (!list || !cmd) return EFI_INVALID_PARAMETER;
  auto* node = static_cast<fastboot_cmdlist_node*>(AllocatePool(sizeof(fastboot_cmdlist_node)));
  if (!node) {
    log_error(W("Failed to allocate fastboot command %a\n"), cmd->name);
    return EFI_OUT_OF_RESOURCES;
  }
  node->cmd = cmd;
  node->next = *list;
  *list = node;
  return EFI_SUCCESS;
}

void fastboot_free_command_list(cmdlist_t* list) {
  if (!list) return;
  while (*list) {
    fastboot_cmdlist_node* next = (*list)->next;
    FreePool(*list);
    *list = next;
  }
}

void fastboot_run_command_list(cmdlist_t list, INTN argc, char** argv) {
  if (argc < 1 || !argv || !argv[0]) {
    fastboot_fail("Invalid parameter");
    return;
  }
  const fastboot_cmd* cmd = nullptr;
  for (fastboot_cmdlist_node* node = list; node; node = node->next) {
    if (node->cmd && node->cmd->name && stra_cmp(node->cmd->name, argv[0]) == 0) {
      cmd = node->cmd;
      break;
    }
  }
  if (!cmd) {
    log_error(W("unknown command '%a'\n"), argv[0]);
    fastboot_fail("unknown command");
    return;
  }
  INT32 device_state = get_current_state();
  if (static_cast<INT64>(cmd->min_state) > device_state) {
    fastboot_fail("command not allowed in %a state", get_current_state_string());
    return;
  }
  cmd->handler(argc, argv);
}

// ---- variables ----

EFI_STATUS fastboot_publish(const char* name, const char* value) {
  if (!name || !value) return EFI_INVALID_PARAMETER;
  if (stra_len(value) >= FASTBOOT_VAR_TEXT_SIZE) {
    log_error(W("name or value too long for variable '%a'\n"), name);
    return EFI_BUFFER_TOO_SMALL;
  }
  fastboot_var* var = find_or_create_var(name);
  if (!var) return EFI_INVALID_PARAMETER;
  stra_copy(var->value, value, sizeof(var->value));
  var->value_callback = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS fastboot_publish_dynamic(const char* name, fastboot_var_cb callback) {
  if (!name || !callback) return EFI_INVALID_PARAMETER;
  fastboot_var* var = find_or_create_var(name);
  if (!var) return EFI_INVALID_PARAMETER;
  var->value_callback = callback;
  return EFI_SUCCESS;
}

const fastboot_var* fastboot_first_var() { return variables; }

const fastboot_var* fastboot_find_var(const char* name) {
  if (!name) return nullptr;
  return find_var(name);
}

const char* fastboot_var_value(const fastboot_var* var) {
  if (!var) return "";
  if (!var->value_callback) return var->value;
  const char* value = var->value_callback();
  if (!value) return "";
  if (stra_len(value) >= FASTBOOT_VAR_TEXT_SIZE) {
    log_error(W("value too long for '%a' variable\n"), var->name);
    return "";
  }
  return value;
}

void fastboot_unpublish_prefix(const char* prefix) {
  if (!prefix) return;
  UINTN n = stra_len(prefix);
  fastboot_var** link = &variables;
  while (*link) {
    fastboot_var* var = *link;
    if (stra_ncmp(var->name, prefix, n) == 0) {
      *link = var->next;
      FreePool(var);
    } else {
      link = &var->next;
    }
  }
}

// ---- answers ----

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
  constexpr UINTN PIECE = MESSAGE_SIZE - 1;  // 59 characters
  char piece[PIECE + 1];
  UINTN left = stra_len(text);
  while (left >= MESSAGE_SIZE) {
    CopyMem(piece, text, PIECE);
    piece[PIECE] = 0;
    queue_answer_va("INFO", "%a", piece);
    text += PIECE;
    left -= PIECE;
  }
  queue_answer_va("INFO", "%a", text);
}

// ---- leaving the run ----

void fastboot_reboot(boot_target target, const CHAR16* message) {
  free_results();
  result_target = target;
  leave_run();
  if (message) log_line(W("%s"), message);
  fastboot_okay("");
}

EFI_STATUS fastboot_set_boot_images(const void* bootimage, const void* efiimage, UINTN size,
                                    boot_target target) {
  // A boot image leaves the run prepared for its start (fastboot_set_boot).
  if (bootimage) return EFI_INVALID_PARAMETER;
  void* copy = nullptr;
  if (size != 0 && efiimage) {
    copy = AllocatePool(size);
    if (!copy) {
      log_error(W("Failed to allocate image buffer\n"));
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(copy, efiimage, size);
  }
  free_results();
  result_imagesize = size;
  result_target = target;
  result_efiimage = copy;
  leave_run();
  return EFI_SUCCESS;
}

void fastboot_set_boot(android_boot* boot) {
  free_results();
  result_boot = boot;
  leave_run();
}

// ---- download ----

void fastboot_download(void** buffer, UINTN* size) {
  if (buffer) *buffer = download_buffer;
  if (size) *size = download_size;
}

UINTN fastboot_max_download_size() { return download_max; }

void fastboot_set_download_size(UINTN size) { download_size = size; }

void fastboot_begin_download() {
  static char data_answer[ANSWER_SIZE];
  UINTN n = fastboot_format(data_answer, sizeof(data_answer), "DATA%08x",
                        static_cast<UINT32>(download_size));
  if (n != 12) {
    log_error(W("Failed to format DATA response\n"));
    fastboot_fail("Failed to format DATA response");
    return;
  }
  log_printf(W("SENT %a\n"), data_answer);
  state = FB_STATE_START_DOWNLOAD;
  if (EFI_ERROR(transport_write(data_answer, static_cast<UINT32>(n)))) connection_lost();
}

// ---- logging ----

void log_line(const CHAR16* format, ...) {
  if (!format) return;
  CHAR16 text[256];
  va_list args;
  va_start(args, format);
  UnicodeVSPrint(text, sizeof(text), format, args);
  va_end(args);
  text[255] = 0;
  log_printf(W("%s"), text);
  log_printf(W("\n"));
}

// ---- state for tests ----

fastboot_state_value fastboot_get_state() { return state; }
fastboot_state_value fastboot_get_next_state() { return next_state; }

// ---- the run ----

EFI_STATUS fastboot_start(android_boot** boot, void** efiimage, UINTN* imagesize,
                          boot_target* target) {
  if (!boot || !efiimage || !imagesize || !target) return EFI_INVALID_PARAMETER;

  result_boot = nullptr;
  result_efiimage = nullptr;
  result_imagesize = 0;
  result_target = TARGET_NONE;
  *target = TARGET_NONE;
  received = 0;
  progress_mark = 0;
  download_size = 0;
  free_info_queue();
  state = FB_STATE_OFFLINE;
  next_state = FB_STATE_READY;

  EFI_STATUS status = BS->SetWatchdogTimer(0, 0, 0, nullptr);
  if (EFI_ERROR(status) && status != EFI_UNSUPPORTED)
    log_error(W("Couldn't disable watchdog timer: %r\n"), status);

  init_status = init_library();
  if (EFI_ERROR(init_status)) {
    release();
    log_error(W("Fastboot library initialization failed: %r\n"), init_status);
  }
  // After a failed start-up the host is still served, every command being refused with
  // the reason.
  state = FB_STATE_OFFLINE;
  next_state = FB_STATE_READY;

  const transport* table = fastboot_transports;
  UINTN count = fastboot_transport_count;
  status = transport_register(table, count);
  if (EFI_ERROR(status)) {
    log_error(W("fastboot failed to register supported transport: %r\n"), status);
    release();
    return status;
  }
  status = transport_start(fastboot_start_cb, fastboot_rx_cb, fastboot_tx_cb);
  if (EFI_ERROR(status)) {
    // The caller reports the failed run (and tries again later).
    log_printf(W("Failed to initialize transport layer: %r\n"), status);
    release();
    return status;
  }

  UINT64 next_heartbeat = 0;
  while (state != FB_STATE_STOP) {
    EFI_TIME now;
    status = RT->GetTime(&now, nullptr);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to get the current time: %r\n"), status);
    } else {
      UINT64 seconds = time_to_seconds(now);
      if (seconds >= next_heartbeat) {
        suppress_ioc_heartbeat(HEARTBEAT_SECONDS);
        next_heartbeat = seconds + HEARTBEAT_SECONDS;
      }
    }

    status = transport_run();
    if (EFI_ERROR(status) && status != EFI_TIMEOUT) {
      log_error(W("Error occurred during transport run: %r\n"), status);
      transport_stop();
      free_results();
      release();
      return status;
    }

    if (state == FB_STATE_COMMAND) serve_command();
  }

  status = transport_stop();
  if (EFI_ERROR(status)) {
    free_results();
    release();
    return status;
  }
  *boot = result_boot;
  *efiimage = result_efiimage;
  *imagesize = result_imagesize;
  if (result_target != TARGET_NONE) *target = result_target;
  result_boot = nullptr;
  result_efiimage = nullptr;
  release();
  return EFI_SUCCESS;
}
