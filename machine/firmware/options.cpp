/*
 * Turns the command line into a config, checking values as they are read and the settings that
 * depend on each other once the arguments are done. parse_options fills a local config and copies
 * it to the caller only when everything has passed, so a failed parse leaves *out unchanged. The
 * number helpers follow the same rule: on bad text they return false and leave their output alone.
 * Faults from the environment are added by a separate call, which has to come after parse_options,
 * because the final copy replaces the whole config, its faults included.
 */
#include "machine/firmware/options.h"

#include <arpa/inet.h>

#include <cstring>
#include <limits>

namespace machine {

namespace {

// Accepts decimal digits only: an empty text, a sign, a blank or a 0x prefix fails. max must be at
// least 9, or max - d below could wrap around.
bool parse_unsigned(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, so that v * 10 + d can neither pass max nor overflow. With max
    // 65535, the text 65536 reaches v = 6553 and d = 6; (65535 - 6) / 10 is 6552, so it is
    // refused. For 65535 the limit is 6553 and the last digit is taken.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// 0 asks for a free port, chosen when the machine starts.
bool parse_port(const std::string& text, uint16_t* out) {
  uint64_t v;
  // The limit of 65535 keeps the cast to 16 bits below from losing anything.
  if (!parse_unsigned(text, 65535, &v)) return false;
  *out = uint16_t(v);
  return true;
}

}  // namespace

// Strips one suffix letter, parses the rest as a plain number and shifts it: 8G gives 8 << 30 =
// 8589934592. Any other letter stays in the digits and makes parse_unsigned fail.
bool parse_size(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  std::string digits = text;
  unsigned shift = 0;
  switch (text.back()) {
    case 'K':
    case 'k':
      shift = 10;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
    case 'T':
    case 't':
      shift = 40;
      break;
    default:
      break;
  }
  // A lone suffix such as K leaves no digits, which parse_unsigned refuses.
  if (shift) digits.pop_back();
  uint64_t v;
  if (!parse_unsigned(digits, std::numeric_limits<uint64_t>::max(), &v)) return false;
  // Refuses a number whose top bits the shift would drop. For T the limit is 16777215, so
  // 16777216T fails; without a suffix the shift is 0 and nothing is refused here.
  if (v > (std::numeric_limits<uint64_t>::max() >> shift)) return false;
  *out = v << shift;
  return true;
}

// Walks the arguments once from left to right and stops at the first error. An option may be
// repeated, and a later value replaces the earlier one; --fault differs in that each of its lists
// goes to parse_faults with the same c.faults.
parse_status parse_options(int argc, const char* const* argv, config* out, std::string* error) {
  config c;
  std::string usb_port_given;  // the last USB bridge port option, if any
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Ends the options: what follows is not read as one, even when it begins with dashes. The
    // break leaves the outer loop, so the checks after it still run.
    if (arg == "--") {
      for (int k = i + 1; k < argc; ++k) {
        std::string word = argv[k];
        // The words reach the loader joined by blanks and are split there again.
        if (word.empty() || word.find(' ') != std::string::npos) {
          *error = "host word '" + word + "' is empty or contains a blank";
          return parse_status::error;
        }
        c.extra_words.push_back(word);
      }
      break;
    }
    std::string name = arg, value;
    bool has_inline_value = false;
    size_t eq = arg.find('=');
    // Splits only arguments that begin with two dashes, and at the first "=": --disk=a=b gives the
    // name --disk and the value a=b.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_inline_value = true;
    }
    // The three lambdas capture by reference, so they work on the name and value of the current
    // argument, and take_value can move i.
    auto flag = [&](bool* target) {
      if (has_inline_value) {
        *error = name + " takes no value";
        return false;
      }
      *target = true;
      return true;
    };
    // An inline value wins, even an empty one as in --disk=. Otherwise the next argument is taken
    // whatever it looks like, so --disk --once makes --once the path. Advancing i keeps the loop
    // from reading the value as an option.
    auto take_value = [&]() {
      if (has_inline_value) return true;
      if (i + 1 >= argc) {
        *error = name + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    // Returns the error status so that a branch can set the message and leave in one statement.
    auto bad_value = [&]() {
      *error = "bad value '" + value + "' for " + name;
      return parse_status::error;
    };

    // Help skips the later arguments and the checks after the loop, but an error in an earlier
    // argument has already ended the parse.
    if (name == "--help" || name == "-h") {
      if (has_inline_value) {
        *error = name + " takes no value";
        return parse_status::error;
      }
      return parse_status::help;
    }
    if (name == "--no-rpmb" || name == "--crashmode" || name == "--once" || name == "--usb" ||
        name == "--no-discard" || name == "--make-disk") {
      // A throwaway target: flag() is called to refuse an inline value, and the lines below set
      // the fields, two of them to false. A name added to the condition above needs its own line
      // here, or it is accepted without effect.
      bool on = false;
      if (!flag(&on)) return parse_status::error;
      if (name == "--make-disk") c.make_disk = true;
      if (name == "--no-rpmb") c.rpmb = false;
      if (name == "--no-discard") c.disk_discard = false;
      if (name == "--crashmode") c.crashmode = true;
      if (name == "--once") c.once = true;
      if (name == "--usb") c.usb = true;
      continue;
    }
    if (name == "--disk" || name == "--disk-size" || name == "--disk-block-size" ||
        name == "--rpmb" || name == "--bind" || name == "--fastboot-port" || name == "--adb-port" ||
        name == "--serial" || name == "--handover-report" || name == "--usb-fastboot-port" ||
        name == "--usb-adb-port" || name == "--idle-timeout" || name == "--fault" ||
        name == "--fault-arm") {
      // Each name in the condition above needs its own branch below, because the last else takes
      // whatever is left.
      if (!take_value()) return parse_status::error;
      if (name == "--disk") {
        if (value.empty()) return bad_value();
        c.disk_path = value;
      } else if (name == "--disk-size") {
        // Zero has to be refused here, since it would pass the block-size remainder check after
        // the loop.
        if (!parse_size(value, &c.disk_size) || c.disk_size == 0) return bad_value();
      } else if (name == "--disk-block-size") {
        if (value != "512" && value != "4096") return bad_value();
        c.disk_block_size = value == "512" ? 512 : 4096;
      } else if (name == "--rpmb") {
        if (value.empty()) return bad_value();
        c.rpmb_path = value;
        // Undoes an earlier --no-rpmb. The reverse order switches the device off again, so the
        // last of the two decides.
        c.rpmb = true;
      } else if (name == "--bind") {
        // Scratch space: inet_pton only checks that the text is a dotted IPv4 address, so a host
        // name or an IPv6 address fails. The text itself is stored.
        in_addr a;
        if (inet_pton(AF_INET, value.c_str(), &a) != 1) return bad_value();
        c.bind_address = value;
      } else if (name == "--fastboot-port") {
        if (!parse_port(value, &c.fastboot_port)) return bad_value();
      } else if (name == "--adb-port") {
        if (!parse_port(value, &c.adb_port)) return bad_value();
      } else if (name == "--usb-fastboot-port") {
        if (!parse_port(value, &c.usb_fastboot_port)) return bad_value();
        // Kept for the check after the loop, whose message names this option.
        usb_port_given = name;
      } else if (name == "--usb-adb-port") {
        if (!parse_port(value, &c.usb_adb_port)) return bad_value();
        usb_port_given = name;
      } else if (name == "--idle-timeout") {
        uint64_t seconds;
        // The 32-bit limit keeps the cast to int64_t from turning a large number negative.
        if (!parse_unsigned(value, 0xFFFFFFFFull, &seconds)) return bad_value();
        c.idle_timeout = int64_t(seconds);
      } else if (name == "--fault") {
        if (value.empty()) return bad_value();
        // parse_faults gets the caller's error string directly, so bad_value is not used for a
        // malformed list.
        if (!parse_faults(value, &c.faults, error)) return parse_status::error;
      } else if (name == "--fault-arm") {
        if (value.empty()) return bad_value();
        c.fault_arm_path = value;
      } else if (name == "--serial") {
        if (value.empty()) return bad_value();
        c.serial_path = value;
      } else {
        // Only --handover-report is left at this point.
        if (value.empty()) return bad_value();
        c.handover_report_path = value;
      }
      continue;
    }
    *error = "unknown option '" + arg + "'";
    return parse_status::error;
  }
  // Waits until the loop is over because size and block size may come in either order, or one may
  // keep its default. A size of 1000 with blocks of 512 leaves 488 and is refused.
  if (c.disk_size % c.disk_block_size != 0) {
    *error =
        "the disk size is not a multiple of the block size " + std::to_string(c.disk_block_size);
    return parse_status::error;
  }
  // Two zeros do not clash, because each stands for a free port chosen later.
  if (c.fastboot_port == c.adb_port && c.fastboot_port != 0) {
    *error = "the fastboot and ADB ports are the same";
    return parse_status::error;
  }
  // Checked here so that --usb may also follow the port options.
  if (!usb_port_given.empty() && !c.usb) {
    *error = usb_port_given + " needs --usb";
    return parse_status::error;
  }
  // Compares each pair of ports once. Defaults count too, so a TCP port equal to an unchanged USB
  // bridge port is refused with --usb and accepted without it.
  if (c.usb) {
    const uint16_t ports[] = {c.fastboot_port, c.adb_port, c.usb_fastboot_port, c.usb_adb_port};
    for (size_t i = 0; i < 4; ++i) {
      for (size_t k = i + 1; k < 4; ++k) {
        if (ports[i] == ports[k] && ports[i] != 0) {
          *error = "port " + std::to_string(ports[i]) +
                   " is given twice (the TCP and USB bridge ports must all differ)";
          return parse_status::error;
        }
      }
    }
  }
  *out = c;
  return parse_status::run;
}

// Collects the reason in its own string, so that *error is written only on failure and can name
// the variable the list came from.
bool add_environment_faults(const char* list, config* settings, std::string* error) {
  if (!list || !*list) return true;
  std::string why;
  if (parse_faults(list, &settings->faults, &why)) return true;
  *error = "VANTOREL_FAULTS: " + why;
  return false;
}

// Repeats by hand the defaults and the exit statuses that are defined elsewhere, so a change to an
// option or to an EXIT_ constant has to be made here as well. fputs prints the text as it stands,
// so a percent sign in it would need no doubling.
void print_usage(std::FILE* to) {
  std::fputs(
      "usage: vantorel-vm [options] [-- host-word...]\n"
      "\n"
      "Runs the service-mode boot loader on a simulated machine. Each boot is a fresh\n"
      "process; after a reset the host firmware reads the reboot record from CMOS and\n"
      "starts the loader again (fastboot target or no record) or stops.\n"
      "\n"
      "options:\n"
      "  --disk PATH              disk image (created with the default layout when missing;\n"
      "                           default vantorel-disk.img)\n"
      "  --disk-size SIZE         size of a new disk, with K/M/G/T suffix (default 8G)\n"
      "  --make-disk              only create the disk (which must not exist) with the\n"
      "                           default layout, then stop\n"
      "  --disk-block-size N      block size of a new disk: 512 or 4096 (default 512)\n"
      "  --no-discard             a disk without discard and write-zeroes: the loader then\n"
      "                           erases by writing zeros (by default zeroed ranges become\n"
      "                           holes in the disk file, which stays sparse)\n"
      "  --rpmb PATH              RPMB backing file (default vantorel-rpmb.bin)\n"
      "  --no-rpmb                no RPMB device\n"
      "  --bind ADDR              host address of the TCP ports (default 127.0.0.1)\n"
      "  --fastboot-port N        host port for fastboot over TCP (default 5554; 0: a\n"
      "                           free port, chosen at the start)\n"
      "  --adb-port N             host port for ADB over TCP (default 5555; 0 as above)\n"
      "                           The ports in use are reported on stderr before the\n"
      "                           first boot: \"vantorel-vm: fastboot on tcp:ADDR:N, adb\n"
      "                           on tcp:ADDR:M\".\n"
      "  --crashmode              power on into crash mode (ADB); after a reset the\n"
      "                           reboot record decides\n"
      "  --serial PATH            also write the console to PATH\n"
      "  --once                   stop at the first reset\n"
      "  --handover-report PATH   where a kernel handover writes its JSON report (the\n"
      "                           command line, kernel and ramdisk sizes and SHA-256,\n"
      "                           the zero-page fields)\n"
      "  --usb                    attach the USB device controller; the loader then serves\n"
      "                           fastboot and ADB over USB (not over the TCP ports), and\n"
      "                           the machine's USB host carries the stock clients' TCP\n"
      "                           protocols to it as USB transfers on these host ports:\n"
      "  --usb-fastboot-port N    host port for fastboot over USB (default 25554):\n"
      "                           fastboot -s tcp:127.0.0.1:N ...\n"
      "  --usb-adb-port N         host port for ADB over USB (default 25555):\n"
      "                           adb connect 127.0.0.1:N\n"
      "  --idle-timeout SECONDS   close a fastboot or ADB TCP connection on which nothing\n"
      "                           happened for this long, so that the next host is served\n"
      "                           (0: never; default 60)\n"
      "  --fault LIST             inject faults (repeatable; also read from the\n"
      "                           environment variable VANTOREL_FAULTS): a comma-separated\n"
      "                           list of KIND@N, the fault on the Nth request of its kind\n"
      "                           (from 1, over the whole run, across resets):\n"
      "                             disk-read-error@N   disk-write-error@N   the disk request\n"
      "                                                 fails, nothing is transferred\n"
      "                             disk-read-short@N   only the first half of the data\n"
      "                                                 arrives, reported with status OK\n"
      "                             disk-write-short@N  only the first half is written,\n"
      "                                                 then the request fails\n"
      "                             disk-zero-error@N   the discard or write-zeroes request\n"
      "                                                 fails, nothing is changed\n"
      "                             rpmb-bad-mac[:OP]@N        a wrong MAC\n"
      "                             rpmb-stale-counter[:OP]@N  a counter one behind\n"
      "                             rpmb-bad-nonce[:OP]@N      a nonce not the request's\n"
      "                             rpmb-result[:OP]@N=R       the result R (1 to 65535)\n"
      "                           in the answer to the Nth RPMB exchange OP (key, counter,\n"
      "                           read or write; without OP every exchange whose answer\n"
      "                           carries the field), which the RPMB does not carry out.\n"
      "                           Each fault fires once, with a \"vantorel-vm: fault: \"\n"
      "                           line on stderr\n"
      "  --fault-arm PATH         count the faults' requests only once PATH exists\n"
      "                           (default: from power-on)\n"
      "  --help                   this text\n"
      "  -- WORD...               extra host command-line words for the loader\n"
      "\n"
      "exit status:\n"
      "  0  stopped: a reset into a target the host firmware boots itself (recovery,\n"
      "     dnx), or the first reset with --once\n"
      "  1  the loader returned (its early initialisation failed) or the layer failed\n"
      "  2  bad command line\n"
      "  3  the machine was halted\n"
      "  4  the machine could not be set up, or a boot crashed (with --make-disk:\n"
      "     the disk could not be created)\n"
      "  5  a reset left a reboot record that does not check out\n"
      "  6  the loader handed over to a kernel (fastboot boot); the machine took the\n"
      "     jump's place and wrote the --handover-report file when one was given\n"
      "  128+N  stopped by signal N\n",
      to);
}

}  // namespace machine
