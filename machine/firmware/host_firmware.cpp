/*
 * Plays the host firmware: it starts the loader, waits for the boot to end and decides whether to
 * start it again. run_machine prepares what outlasts a boot (ports, CMOS, serial log, platform)
 * and then forks one child for each boot. The child sets up memory and devices, builds the
 * loader's command line and runs tessaro_main on its own stack. Its exit code is the answer to the
 * parent, which decode_wait_status and after_boot turn into another boot or the program's exit
 * status. After a reset, the reboot record tells the parent what was to start next.
 */
#include "machine/firmware/host_firmware.h"

#include "machine/devices/virtio_blk.h"
#include "machine/firmware/device_key.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "efi/bytes.h"
#include "efi/protocols.h"
#include "machine/devices/cmos.h"
#include "machine/devices/devices.h"
#include "machine/devices/faults.h"
#include "machine/devices/uart.h"
#include "machine/firmware/options.h"
#include "machine/handover.h"
#include "machine/platform/platform.h"
#include "machine/runtime/boot_end.h"
#include "machine/runtime/heap.h"
#include "machine/runtime/memory.h"
#include "tessaro/tessaro.h"

namespace machine {

namespace {

constexpr const char* HOST_FIRMWARE_VERSION = "vantorel-vm-0.1";
constexpr uint32_t DEV_SEC_INFO_SIZE = DEVICE_SEC_INFO_SIZE;
constexpr size_t DEV_SEC_INFO_KEY_OFFSET = DEVICE_SEC_INFO_KEYS_OFFSET;

// 64-bit FNV-1a, which gives the same value for the same text on every run, as a serial number
// needs. The bytes are taken as unsigned, so characters above 127 are not sign-extended into the
// hash.
uint64_t fnv1a(const std::string& text) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

// realpath fails for a file that does not exist yet, so the path is then completed by hand:
// "disk.img" in /srv/vm becomes "/srv/vm/disk.img". When even the working directory is unknown,
// the path is returned as given.
std::string absolute_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) return resolved;
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd))) return path;
  return std::string(cwd) + "/" + path;
}

void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
  // Console output still held back goes out first, so the note appears after what the loader
  // printed before it. Text beyond 1023 characters is cut off.
  console_flush();
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  std::fprintf(stderr, "vantorel-vm: %s\n", text);
  std::fflush(stderr);
}

// ---- the boot's child ----

// tessaro_main runs on the 1 MiB stack at the end of the program image (below 4 GiB, as
// the layer's memory map describes it), not on the host's stack.
int boot_word_count = 0;
// makecontext passes only int arguments portably, so words and result travel through these
// variables between run_boot_child and boot_entry.
char** boot_words = nullptr;
int boot_status = 0;
ucontext_t host_context;
ucontext_t boot_context;

// When this returns, uc_link resumes host_context, that is, the code after swapcontext in
// run_boot_child.
void boot_entry() { boot_status = tessaro::tessaro_main(boot_word_count, boot_words); }

// The whole life of one boot, in the forked child. It does not return to run_machine's loop: every
// path ends in _exit with a code that decode_wait_status understands. started was taken before the
// fork, so the boot time reported includes the setup.
[[noreturn]] void run_boot_child(const config& settings, start_reason reason,
                                 std::chrono::steady_clock::time_point started) {
  // The child must not outlive the host-firmware model (it may hold host sockets).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The child inherits the parent's stop handler, which only records the signal; with the default
  // action the signal ends the child itself.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  set_config(settings);
  memory_setup();
  if (!create_boot_devices(settings)) {
    note("the machine's devices could not be created");
    _exit(CHILD_SETUP_FAILED);
  }
  bool dev_sec_info = place_device_security_info(settings);
  std::vector<std::string> words = build_host_words(settings, reason);
  if (!dev_sec_info) {
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i].rfind("dev_sec_info.param_addr=", 0) == 0) words.erase(words.begin() + long(i));
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  // Before the crash-mode word, which ends the loader's parsing.
  auto at = words.end();
  // With crash mode the list ends "fw_boottime=12", "HFW.boot_target=CRASHMODE"; in the other
  // order the loader would not see the time.
  if (!words.empty() && words.back().rfind("HFW.boot_target=", 0) == 0) --at;
  words.insert(at, "fw_boottime=" + std::to_string(ms));
  // These pointers lead into the strings of words, which must not be changed or moved from here
  // on. The closing null pointer is not counted in boot_word_count.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  boot_word_count = int(words.size());
  boot_words = argv.data();

  // makecontext needs a context already filled by getcontext, so the stack and link are set
  // between the two calls.
  getcontext(&boot_context);
  boot_context.uc_stack.ss_sp = boot_stack_base();
  boot_context.uc_stack.ss_size = boot_stack_size();
  boot_context.uc_link = &host_context;
  makecontext(&boot_context, boot_entry, 0);
  // Returns 0 once boot_entry has finished. A failure means that the switch did not happen, and
  // the loader then runs on the present stack.
  if (swapcontext(&host_context, &boot_context) != 0) boot_entry();

  destroy_boot_devices();
  console_flush();
  std::fflush(stderr);
  // _exit skips the exit handlers and stdio buffers inherited from the parent, so what must appear
  // is flushed above.
  _exit(boot_status == 0 ? CHILD_RETURNED_SUCCESS : CHILD_RETURNED_FAILURE);
}

// ---- the parent ----

// Ports given as 0 (fastboot and ADB, and with --usb the USB bridge's) become free ports
// of the bind address. Each stays bound (not
// listening) by a socket in *holders until the network stack's own listeners are open, so
// that no other program is handed the same port in between; SO_REUSEADDR on both lets
// the listener bind beside its holder.
bool reserve_free_ports(config* settings, std::vector<int>* holders, std::string* error) {
  // Each chosen port is written back into settings, so the platform and the boots see real
  // numbers. On failure the holders opened so far stay in the list for the caller to release.
  for (uint16_t* port : {&settings->fastboot_port, &settings->adb_port,
                         &settings->usb_fastboot_port, &settings->usb_adb_port}) {
    if (*port != 0) continue;
    // Without --usb the bridge's ports keep the value 0 and no socket is opened for them.
    if (!settings->usb && (port == &settings->usb_fastboot_port || port == &settings->usb_adb_port))
      continue;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = std::string("cannot reserve a port: ") + std::strerror(errno);
      return false;
    }
    // Recorded before bind can fail, so release_ports closes this socket on the error paths as
    // well.
    holders->push_back(fd);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    if (inet_pton(AF_INET, settings->bind_address.c_str(), &address.sin_addr) != 1)
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Binding port 0 makes the kernel choose a free port, and getsockname then reads back which
    // one.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      *error = "cannot reserve a port on " + settings->bind_address + ": " + std::strerror(errno);
      return false;
    }
    *port = ntohs(address.sin_port);
  }
  return true;
}

// The list is emptied too, so calling this again closes nothing.
void release_ports(std::vector<int>* holders) {
  for (int fd : *holders) close(fd);
  holders->clear();
}

// Shared between the signal handler and the loop of run_machine; volatile makes the loop read them
// afresh each time.
volatile sig_atomic_t stop_signal = 0;
volatile pid_t running_child = 0;

// Does only what a signal handler may do: store the number and kill the child. The message and the
// exit are left to run_machine once waitpid returns.
void on_stop_signal(int sig) {
  stop_signal = sig;
  pid_t child = running_child;
  if (child > 0) kill(child, SIGKILL);
}

}  // namespace

// The lower 48 bits of the hash give exactly 12 hex digits, so the result has 14 characters. It
// depends on the disk's path and not on its content: moving the disk file changes the serial
// number.
std::string derived_serial_number(const config& settings) {
  char text[32];
  std::snprintf(text, sizeof(text), "VT%012llX",
                static_cast<unsigned long long>(fnv1a(absolute_path(settings.disk_path)) &
                                                0xFFFFFFFFFFFFull));
  return text;
}

// Builds the loader's command line in three parts: the default words, the user's extra words, and
// last the crash-mode word where it applies. run_boot_child adds the boot time to the result.
std::vector<std::string> build_host_words(const config& settings, start_reason reason) {
  std::vector<std::string> words;
  words.push_back("HFW.bdev=VIRTUAL");
  // Where the disk sits on the PCI bus (byte 1 device, byte 0 function), as a host
  // firmware reports its boot disk; the virtual-media driver builds its device path from it.
  char disk_bus[32];
  std::snprintf(disk_bus, sizeof(disk_bus), "HFW.diskbus=%x", VIRTIO_BLK_DISK_BUS);
  words.push_back(disk_bus);
  words.push_back(std::string("HFW.version=") + HOST_FIRMWARE_VERSION);
  words.push_back("HFW.hwver=1");
  words.push_back("androidboot.serialno=" + derived_serial_number(settings));
  switch (reason) {
    case start_reason::power_on:
      words.push_back("HFW.reset=power_on");
      break;
    case start_reason::warm_reset:
      words.push_back("HFW.reset=warm");
      break;
    case start_reason::cold_reset:
      words.push_back("HFW.reset=cold");
      break;
  }
  char addr[64];
  std::snprintf(addr, sizeof(addr), "dev_sec_info.param_addr=0x%llx",
                static_cast<unsigned long long>(DEV_SEC_INFO_ADDRESS));
  words.push_back(addr);
  // A negative timeout leaves the word out; 0 is passed on as a value.
  if (settings.idle_timeout >= 0)
    words.push_back("HFW.idle_timeout=" + std::to_string(settings.idle_timeout));
  // An extra word replaces the default word with the same key, so that "--" can change
  // what the host firmware reports (readers take the first word with a key).
  auto key_of = [](const std::string& w) { return w.substr(0, w.find('=') + 1); };
  std::vector<std::string> result;
  for (const std::string& d : words) {
    bool replaced = false;
    for (const std::string& e : settings.extra_words) {
      // The key includes the "=": an extra "HFW.hwver=2" has the key "HFW.hwver=" and drops the
      // default "HFW.hwver=1". For an extra word without "=", find returns npos, adding 1 wraps to
      // 0 and the key is empty, so it replaces nothing.
      replaced = replaced || (d.find('=') != std::string::npos && key_of(e) == key_of(d));
    }
    if (!replaced) result.push_back(d);
  }
  for (const std::string& w : settings.extra_words) result.push_back(w);
  // Last: the loader stops reading its command line at this word. Crash mode is how the
  // machine powers on; after a reset the reboot record decides (a boot-loader target is
  // fastboot).
  if (settings.crashmode && reason == start_reason::power_on)
    result.push_back("HFW.boot_target=CRASHMODE");
  return result;
}

// Writes the block that the dev_sec_info.param_addr word points to. False means that the block is
// not filled in, and run_boot_child then takes that word off the command line.
bool place_device_security_info(const config& settings) {
  if (!guest_ram_contains(DEV_SEC_INFO_ADDRESS, DEV_SEC_INFO_SIZE)) return false;
  // One candidate key: the device's own secret, created once beside the RPMB file.
  uint8_t key[DEVICE_KEY_SIZE];
  std::string error;
  if (!device_key_load(device_key_path(settings), key, &error)) {
    // note puts "vantorel-vm: " in front itself, so the same prefix is skipped in the error text,
    // which device_key_load begins with it on every failure.
    note("%s; the loader gets no device-security information",
         error.c_str() + std::strlen("vantorel-vm: "));
    return false;
  }
  // The guest address is used directly as a host pointer, which is why the range was first checked
  // to lie in guest RAM.
  auto* block = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(DEV_SEC_INFO_ADDRESS));
  std::memset(block, 0, DEV_SEC_INFO_SIZE);
  // The block starts with its own size as a little-endian word; what is not set here stays zero
  // from the memset.
  bytes::put_le32(block, DEV_SEC_INFO_SIZE);
  std::memcpy(block + DEV_SEC_INFO_KEY_OFFSET, key, sizeof key);
  std::memset(key, 0, sizeof key);
  return true;
}

// Turns the child's wait status into an outcome and a detail. The detail is the signal number
// after a crash by signal, 1 for a warm reset, and otherwise 0.
boot_result decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return {boot_outcome::crashed, WTERMSIG(status)};
  if (!WIFEXITED(status)) return {boot_outcome::crashed, 0};
  switch (WEXITSTATUS(status)) {
    case CHILD_RETURNED_SUCCESS:
      return {boot_outcome::returned_success, 0};
    case CHILD_RETURNED_FAILURE:
      return {boot_outcome::returned_failure, 0};
    case CHILD_RESET:
      return {boot_outcome::reset, 0};
    case CHILD_RESET_WARM:
      return {boot_outcome::reset, 1};
    case CHILD_HALTED:
      return {boot_outcome::halted, 0};
    case CHILD_SETUP_FAILED:
      return {boot_outcome::setup_failed, 0};
    case CHILD_HANDOVER:
      return {boot_outcome::handover, 0};
    // An exit code outside the known set, such as one from a library that calls exit, counts as a
    // crash. Its detail 0 makes after_boot say "ended abnormally" instead of naming a signal.
    default:
      return {boot_outcome::crashed, 0};
  }
}

// Decides from its arguments alone, without touching the machine. Only a reset can lead to another
// boot, and only with no reboot record or with target 1, and without once. Everything else stops
// with an exit status and a message for the user.
next_step after_boot(const boot_result& result, const reboot_record& record, bool once) {
  switch (result.outcome) {
    case boot_outcome::returned_success:
    case boot_outcome::returned_failure:
      return {false, EXIT_LOADER_RETURNED,
              result.outcome == boot_outcome::returned_success
                  ? "the loader returned; the boot ended"
                  : "the environment layer failed; the boot ended"};
    case boot_outcome::halted:
      return {false, EXIT_HALTED, "the machine halted"};
    case boot_outcome::handover:
      return {false, EXIT_HANDOVER, "the loader handed over to a kernel; the boot ended"};
    case boot_outcome::setup_failed:
      return {false, EXIT_MACHINE_FAILED, "the machine could not be set up"};
    case boot_outcome::crashed:
      return {false, EXIT_MACHINE_FAILED,
              result.detail ? "the boot crashed with signal " + std::to_string(result.detail)
                            : std::string("the boot ended abnormally")};
    case boot_outcome::reset:
      break;
  }
  std::string target;
  bool loader_again = false;
  switch (record.status) {
    case record_status::none:
      target = "the loader (no reboot record)";
      loader_again = true;
      break;
    case record_status::bad:
      return {false, EXIT_BAD_RECORD,
              "reset with a bad reboot record in CMOS; the host firmware ignores it and "
              "would boot the normal target"};
    case record_status::valid: {
      const char* name = host_target_name(record.target);
      // A valid record can still carry a code that host_target_name does not know; it is treated
      // like a bad record.
      if (!name) {
        return {false, EXIT_BAD_RECORD,
                "reset with unknown reboot target code " + std::to_string(record.target) +
                    "; the host firmware would boot the normal target"};
      }
      // Only target 1 starts the loader again. Other known targets are named in the message and
      // end the run.
      loader_again = record.target == 1;
      target = loader_again ? std::string("the loader (fastboot)") : std::string(name);
      break;
    }
  }
  // Checked after the record was read, so the message can still name what would have booted.
  if (once)
    return {false, EXIT_STOPPED,
            "reset: the host firmware would boot " + target + "; stopping (--once)"};
  if (loader_again) return {true, 0, "reset: starting " + target};
  return {false, EXIT_STOPPED, "reset: the host firmware would boot " + target + "; stopping"};
}

int run_machine(const config& given) {
  // A copy, because reserve_free_ports fills in the ports that were given as 0.
  config settings = given;
  std::string error;
  std::vector<int> port_holders;
  if (!reserve_free_ports(&settings, &port_holders, &error)) {
    release_ports(&port_holders);
    note("%s", error.c_str());
    return EXIT_MACHINE_FAILED;
  }
  set_config(settings);
  cmos_storage();  // shared with every boot's child
  // Cleared once, ahead of the loop and not at each boot, so that a reboot record left by one
  // child is still there when the parent looks for it.
  std::memset(cmos_storage(), 0, CMOS_SIZE);
  faults_start();  // the counts too
  if (!uart_open_log(settings.serial_path.c_str())) {
    release_ports(&port_holders);
    return EXIT_MACHINE_FAILED;
  }
  bool prepared = platform_prepare(settings, &error);
  // Released before the result is looked at, so the sockets are closed on failure as well.
  release_ports(&port_holders);
  if (!prepared) {
    note("%s", error.c_str());
    return EXIT_MACHINE_FAILED;
  }
  struct sigaction sa {};
  // sa_flags stays 0, without SA_RESTART, so a signal also interrupts waitpid, and the loop below
  // has to expect EINTR.
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  start_reason reason = start_reason::power_on;
  for (unsigned boot = 1;; ++boot) {
    if (stop_signal) return 128 + stop_signal;
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    auto started = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
      note("cannot start a boot: %s", std::strerror(errno));
      return EXIT_MACHINE_FAILED;
    }
    if (pid == 0) run_boot_child(settings, reason, started);
    running_child = pid;
    // A signal that arrives between fork and the assignment above finds running_child at 0 and
    // kills nothing. Its number is already stored, so the child is killed here instead of being
    // waited for.
    if (stop_signal) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        note("lost the boot's process: %s", std::strerror(errno));
        return EXIT_MACHINE_FAILED;
      }
    }
    // Cleared once the child is reaped, because its process number may be given to another
    // process.
    running_child = 0;
    if (stop_signal) {
      note("stopped by signal %d", int(stop_signal));
      // The shell's convention for a signal: SIGINT (2) gives 130, SIGTERM (15) gives 143.
      return 128 + stop_signal;
    }
    boot_result result = decode_wait_status(status);
    reboot_record record{record_status::none, 0};
    // Read only after a reset; for other outcomes after_boot decides before it looks at the
    // record.
    if (result.outcome == boot_outcome::reset) record = take_reboot_record();
    next_step step = after_boot(result, record, settings.once);
    note("boot %u: %s", boot, step.message.c_str());
    if (!step.boot_again) return step.exit_status;
    // Reached only after a reset, where detail 1 means warm. The next child reports it to the
    // loader in its HFW.reset word.
    reason = result.detail == 1 ? start_reason::warm_reset : start_reason::cold_reset;
  }
}

}  // namespace machine
