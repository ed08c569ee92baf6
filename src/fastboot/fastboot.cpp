// The fastboot protocol engine: start-up and release, the command lists and their
// dispatch, the transport callbacks, the download with its progress display, leaving the
// run and the main loop. The answers and the info queue are in fastboot_answer.cpp, the
// variables in fastboot_vars.cpp, the formatter in fastboot_format.cpp and the command
// split in fastboot_command.cpp; the state they share is the one engine_state.
#include "fastboot/fastboot.h"

#include "fastboot/commands.h"
#include "fastboot/fastboot_engine.h"
#include "fastboot/flashing.h"
#include "fastboot/info.h"
#include "fastboot/oem.h"
#include "fastboot/transport/transport.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/security.h"
#include "libvantorel/text.h"

fastboot_engine::engine_state fastboot_engine::engine;

using namespace fastboot_engine;

namespace {

constexpr UINT32 PROGRESS_STEP = 5 * 1024 * 1024;
constexpr UINT32 HEARTBEAT_SECONDS = 5;
constexpr UINTN MIB = 1024 * 1024;
// Download buffer sizes, tried in this order.
constexpr UINTN DOWNLOAD_SIZES[] = {256 * MIB, 128 * MIB, 64 * MIB, 32 * MIB, 16 * MIB, 8 * MIB};

// Drops what a host's connection left behind: a download that did not complete (nothing
// of it is taken for a whole image) and answers not sent yet.
void forget_connection() {
  if (engine.state == FB_STATE_START_DOWNLOAD || engine.state == FB_STATE_DOWNLOADING) {
    log_error(W("Download interrupted after %d of %ld bytes\n"), engine.received,
              engine.download_size);
    engine.download_size = 0;
    engine.received = 0;
    engine.progress_mark = 0;
  }
  free_info_queue();
  // A line sent early to the host that went away is not waited for.
  engine.now_pending = false;
}

}  // namespace

// A write or read on the connection failed, so the transport has let the host go: the
// engine waits for the next host, whose start notification begins afresh. A host that
// already asked to leave gets that: its last answer cannot be confirmed any more.
void fastboot_engine::connection_lost() {
  forget_connection();
  engine.state = engine.next_state == FB_STATE_EXIT_PENDING ? FB_STATE_STOP : FB_STATE_OFFLINE;
}

namespace {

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
  constexpr UINTN bar_width = 80;
  char line[32 + bar_width];
  UINTN n = stra_copy(line, label, sizeof(line));
  for (UINTN i = 0; i < bar_width; i++) line[n++] = i < bars ? '=' : ' ';
  line[n++] = ']';
  line[n++] = p > 99 ? '\n' : '\r';
  line[n] = 0;
  log_printf(W("%a"), line);
}

// ---- transport callbacks ----

EFI_STATUS post_command_receive() {
  return transport_read(engine.command_buffer, COMMAND_BUFFER_SIZE);
}

// Asks for the first command of a host that has just been greeted.
EFI_STATUS greet_host() {
  engine.state = engine.next_state;
  EFI_STATUS status = post_command_receive();
  if (EFI_ERROR(status)) {
    log_error(W("Failed to receive a command: %r\n"), status);
    connection_lost();
  }
  return status;
}

EFI_STATUS fastboot_start_cb() {
  // A download or queue left over from a connection that went away is dropped, so that
  // nothing of it is taken for a complete image or sent to the next host.
  forget_connection();
  engine.host_count++;
  // The host already asked to leave; its last answer will not be confirmed now.
  if (engine.next_state == FB_STATE_EXIT_PENDING) {
    engine.state = FB_STATE_STOP;
    return EFI_SUCCESS;
  }
  if (engine.serving) {
    engine.state = FB_STATE_OFFLINE;
    engine.receive_deferred = true;
    return EFI_SUCCESS;
  }
  return greet_host();
}

void fastboot_rx_cb(void* buffer, UINT32 length) {
  switch (engine.state) {
    case FB_STATE_READY:
      if (buffer != engine.command_buffer || length >= COMMAND_BUFFER_SIZE) {
        fastboot_fail("Inappropriate command buffer or length");
        return;
      }
      engine.command_buffer[length] = 0;
      engine.command_length = length;
      log_printf(W("GOT %a\n"), engine.command_buffer);
      engine.state = FB_STATE_COMMAND;
      return;
    case FB_STATE_DOWNLOADING: {
      UINT32 remaining = static_cast<UINT32>(engine.download_size - engine.received);
      // A transport never delivers more than was asked for; count no more than that.
      if (length > remaining) length = remaining;
      engine.received += length;
      if (engine.received / PROGRESS_STEP > engine.progress_mark / PROGRESS_STEP)
        show_progress(engine.received >> 20, static_cast<UINT32>(engine.download_size >> 20));
      engine.progress_mark = engine.received;
      if (engine.download_size > engine.received) {
        EFI_STATUS status =
            transport_read(static_cast<UINT8*>(engine.download_buffer) + engine.received,
                           static_cast<UINT32>(engine.download_size - engine.received));
        if (EFI_ERROR(status)) {
          log_error(W("Failed to receive %d bytes: %r\n"),
                    static_cast<UINT32>(engine.download_size - engine.received), status);
          // What arrived is not a whole image.
          engine.download_size = 0;
          engine.state = FB_STATE_READY;
          fastboot_fail("Transport receive failed");
        }
        return;
      }
      engine.state = FB_STATE_READY;
      fastboot_okay("");
      return;
    }
    default:
      log_error(W("Inconsistent fastboot state: 0x%x\n"), static_cast<UINT32>(engine.state));
      return;
  }
}

void fastboot_tx_cb(void* buffer, UINT32) {
  // An info line sent while its command still runs moves no state.
  if (is_info_now_buffer(buffer)) {
    info_now_sent();
    return;
  }
  switch (engine.state) {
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
      engine.state = FB_STATE_DOWNLOADING;
      EFI_STATUS status =
          transport_read(engine.download_buffer, static_cast<UINT32>(engine.download_size));
      if (!EFI_ERROR(status)) return;
      engine.state = FB_STATE_START_DOWNLOAD;
      log_error(W("Failed to receive %d bytes: %r\n"), static_cast<UINT32>(engine.download_size),
                status);
      engine.download_size = 0;
      fastboot_fail("Transport receive failed");
      return;
    }
    case FB_STATE_SENDING_INFO:
      send_next_info();
      return;
    case FB_STATE_EXIT_PENDING:
      engine.state = FB_STATE_STOP;
      return;
    default:
      log_error(W("Unexpected tx event while in state %d\n"), static_cast<UINT32>(engine.state));
      return;
  }
}

// ---- the heartbeat ----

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

// ---- start-up and release ----

void release() {
  if (engine.download_buffer) FreePool(engine.download_buffer);
  engine.download_buffer = nullptr;
  engine.download_size = 0;
  engine.download_max = 0;
  free_variables();
  fastboot_free_command_list(&engine.main_list);
  fastboot_oem_free();
  fastboot_flashing_free();
  free_info_queue();
  gpt_forget_disk();
}

void free_results() {
  android_boot_free(engine.result_boot);
  if (engine.result_efiimage) FreePool(engine.result_efiimage);
  engine.result_boot = nullptr;
  engine.result_efiimage = nullptr;
  engine.result_imagesize = 0;
}

EFI_STATUS allocate_download_buffer() {
  for (UINTN size : DOWNLOAD_SIZES) {
    engine.download_buffer = AllocatePool(size);
    if (engine.download_buffer) {
      engine.download_max = size;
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
  UINTN n = fastboot_format(max_text, sizeof(max_text), "0x%lX",
                            static_cast<UINT64>(engine.download_max));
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
  if (engine.state == FB_STATE_READY)
    engine.state = FB_STATE_STOP;
  else
    engine.next_state = FB_STATE_EXIT_PENDING;
}

// Splits the received command and terminates its words in the command buffer, argv[argc]
// being null.
EFI_STATUS split_received_command(INTN* argc, char** argv) {
  fastboot_words words;
  EFI_STATUS status =
      fastboot_split_command(byte_view(engine.command_buffer, engine.command_length), &words);
  if (EFI_ERROR(status)) return status;
  // Each word ends inside the received command, whose terminator follows it.
  for (UINT32 i = 0; i < words.count; i++) {
    char* word = engine.command_buffer + words.word[i].offset;
    word[words.word[i].length] = 0;
    argv[i] = word;
  }
  argv[words.count] = nullptr;
  *argc = words.count;
  return EFI_SUCCESS;
}

void serve_received_command() {
  INTN argc = 0;
  char* argv[FASTBOOT_MAX_WORDS + 1];
  EFI_STATUS status = split_received_command(&argc, argv);
  engine.received = 0;
  engine.progress_mark = 0;
  if (EFI_ERROR(status)) {
    log_error(W("Failed to split fastboot command line: %r\n"), status);
    fastboot_fail("Invalid command");
  } else if (EFI_ERROR(engine.init_status)) {
    fastboot_fail("Fastboot initialization failed: %r", engine.init_status);
  } else {
    begin_reason();
    fastboot_run_command_list(engine.main_list, argc, argv);
    end_reason();
  }
  if (engine.state == FB_STATE_SENDING_INFO) send_next_info();
}

void serve_command() {
  engine.serving = true;
  engine.serving_host = engine.host_count;
  serve_received_command();
  engine.serving = false;
  if (engine.receive_deferred) {
    engine.receive_deferred = false;
    if (engine.state != FB_STATE_STOP) greet_host();
  }
}

// Serves the host from the transport's registration to its stop: the first failure of
// the registration, the start or a run (the transport is then stopped), or the stop's
// status. The run's results stay in the engine.
EFI_STATUS serve_host() {
  EFI_STATUS status = transport_register(FASTBOOT_TRANSPORTS, FASTBOOT_TRANSPORT_COUNT);
  if (EFI_ERROR(status)) {
    log_error(W("fastboot failed to register supported transport: %r\n"), status);
    return status;
  }
  status = transport_start(fastboot_start_cb, fastboot_rx_cb, fastboot_tx_cb);
  if (EFI_ERROR(status)) {
    // The caller reports the failed run (and tries again later).
    log_printf(W("Failed to initialize transport layer: %r\n"), status);
    return status;
  }

  UINT64 next_heartbeat = 0;
  while (engine.state != FB_STATE_STOP) {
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
      return status;
    }

    if (engine.state == FB_STATE_COMMAND) serve_command();
  }
  return transport_stop();
}

}  // namespace

// ---- commands ----

cmdlist_t* fastboot_main_cmdlist() { return &engine.main_list; }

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

// ---- leaving the run ----

void fastboot_reboot(boot_target target, const CHAR16* message) {
  free_results();
  engine.result_target = target;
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
  engine.result_imagesize = size;
  engine.result_target = target;
  engine.result_efiimage = copy;
  leave_run();
  return EFI_SUCCESS;
}

void fastboot_set_boot(android_boot* boot) {
  free_results();
  engine.result_boot = boot;
  leave_run();
}

// ---- download ----

void fastboot_download(void** buffer, UINTN* size) {
  if (buffer) *buffer = engine.download_buffer;
  if (size) *size = engine.download_size;
}

UINTN fastboot_max_download_size() { return engine.download_max; }

void fastboot_set_download_size(UINTN size) { engine.download_size = size; }

void fastboot_begin_download() {
  char* answer = engine.data_answer;
  UINTN n =
      fastboot_format(answer, ANSWER_SIZE, "DATA%08x", static_cast<UINT32>(engine.download_size));
  if (n != 12) {
    log_error(W("Failed to format DATA response\n"));
    fastboot_fail("Failed to format DATA response");
    return;
  }
  settle_info_now();
  log_printf(W("SENT %a\n"), answer);
  engine.state = FB_STATE_START_DOWNLOAD;
  if (EFI_ERROR(transport_write(answer, static_cast<UINT32>(n)))) connection_lost();
}

// ---- the engine's state ----

fastboot_state_value fastboot_get_state() { return engine.state; }
fastboot_state_value fastboot_get_next_state() { return engine.next_state; }

// ---- the run ----

EFI_STATUS fastboot_start(android_boot** boot, void** efiimage, UINTN* imagesize,
                          boot_target* target) {
  if (!boot || !efiimage || !imagesize || !target) return EFI_INVALID_PARAMETER;

  // A clean engine: the last run released everything it held.
  SetMem(&engine, sizeof(engine), 0);
  engine.result_target = TARGET_NONE;
  *target = TARGET_NONE;
  engine.state = FB_STATE_OFFLINE;
  engine.next_state = FB_STATE_READY;

  EFI_STATUS status = BS->SetWatchdogTimer(0, 0, 0, nullptr);
  if (EFI_ERROR(status) && status != EFI_UNSUPPORTED)
    log_error(W("Couldn't disable watchdog timer: %r\n"), status);

  engine.init_status = init_library();
  if (EFI_ERROR(engine.init_status)) {
    release();
    log_error(W("Fastboot library initialization failed: %r\n"), engine.init_status);
  }
  // After a failed start-up the host is still served, every command being refused with
  // the reason.
  engine.state = FB_STATE_OFFLINE;
  engine.next_state = FB_STATE_READY;

  status = serve_host();
  if (!EFI_ERROR(status)) {
    *boot = engine.result_boot;
    *efiimage = engine.result_efiimage;
    *imagesize = engine.result_imagesize;
    if (engine.result_target != TARGET_NONE) *target = engine.result_target;
    // Handed over: the caller owns them now.
    engine.result_boot = nullptr;
    engine.result_efiimage = nullptr;
  }
  free_results();
  release();
  return status;
}
