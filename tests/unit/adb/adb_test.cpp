// The crash-mode ADB engine and its services, driven by a scripted host through a
// transport double over a disk partitioned by sgdisk: the handshake, a table of refused
// inputs after each of which the engine keeps serving, sockets, the reboot service, sync
// STAT and RECV of dump sources, path parsing, every dump source, and a locked device.
#include <sys/mman.h>

#include <deque>
#include <map>

#include "adb/adb.h"
#include "adb/services.h"
#include "fastboot/transport/transport.h"
#include "libvantorel/guid.h"
#include "libvantorel/security.h"
#include "machine/platform/acpi.h"
#include "unit/common/sgdisk.h"
#include "unit/common/variables.h"
#include "unit/seams/lock_record.h"
#include "unit/storage/storage_env.h"

namespace storage_test {
namespace {

using namespace std::string_literals;

constexpr UINT64 BLOCK = 512;
constexpr UINT64 BIG_START = 4096 * BLOCK;  // a partition of 20 MiB, two read windows

// ---- wire helpers ----

struct message {
  UINT32 command, arg0, arg1;
  std::string payload;
};

// Builds one message: a header of six 32-bit words (24 bytes), then the payload. The data check is
// the sum of the payload's bytes and the magic is the inverted command. A nonzero check_delta or
// magic_xor spoils just that field: "abcd" adds up to 394, and a delta of 1 sends 395.
std::string frame(UINT32 command, UINT32 arg0, UINT32 arg1, const std::string& payload,
                  int check_delta = 0, UINT32 magic_xor = 0) {
  adb_msg_header h{command, arg0, arg1, UINT32(payload.size()), 0, ~command ^ magic_xor};
  for (unsigned char c : payload) h.data_check += c;
  h.data_check += check_delta;
  return std::string(reinterpret_cast<char*>(&h), sizeof(h)) + payload;
}

std::string le32(UINT32 v) { return std::string(reinterpret_cast<char*>(&v), 4); }
UINT32 get32(const std::string& s, size_t at) {
  UINT32 v;
  memcpy(&v, s.data() + at, 4);
  return v;
}
// A sync request is a 4-byte id, the path's length and the path without a NUL. STAT of
// "gpt-header" thus takes 4 + 4 + 10 = 18 bytes.
std::string sync_request(const char* id, const std::string& path) {
  return std::string(id, 4) + le32(UINT32(path.size())) + path;
}

// ---- the scripted host behind the transport double ----

struct host_double {
  transport_data_cb rx_cb = nullptr, tx_cb = nullptr;
  transport_start_cb start_cb = nullptr;
  std::string input;   // bytes the host still has to send
  std::string output;  // everything the device wrote
  size_t parsed = 0;   // how much of output was split into messages
  std::vector<message> received;
  // Writes whose completion the engine has not been told of yet, oldest first. double_run reports
  // one per call, so a completion does not come from inside the write itself.
  std::deque<std::pair<void*, UINT32>> tx_pending;
  void* read_buffer = nullptr;
  UINT32 read_length = 0;
  bool read_pending = false;
  bool connected = false;
  bool auto_okay = true;  // answer every device WRTE with OKAY
  // Counts the calls of double_run, so that a session that makes no progress ends in a failed test
  // and not in a hang.
  int runs = 0;
} host;

// Splits the device's output into whole messages and leaves a partial one for the next call. Each
// WRTE is answered with the two ids swapped, since either side names its own socket first: WRTE
// (1, 9) gets OKAY (9, 1). The answer goes to the end of the input, behind scripted bytes that are
// still waiting.
void parse_output() {
  while (host.output.size() - host.parsed >= 24) {
    adb_msg_header h;
    memcpy(&h, host.output.data() + host.parsed, 24);
    if (host.output.size() - host.parsed - 24 < h.data_length) return;
    message m{h.command, h.arg0, h.arg1, host.output.substr(host.parsed + 24, h.data_length)};
    host.parsed += 24 + h.data_length;
    host.received.push_back(m);
    if (m.command == ADB_WRTE && host.auto_okay) host.input += frame(ADB_OKAY, m.arg1, m.arg0, "");
  }
}

// Starting just keeps the callbacks. The host connects in the first double_run, so start_cb is not
// called before the engine's start has returned.
EFI_STATUS double_start(transport_start_cb s, transport_data_cb rx, transport_data_cb tx) {
  host.start_cb = s;
  host.rx_cb = rx;
  host.tx_cb = tx;
  return EFI_SUCCESS;
}
EFI_STATUS double_stop() { return EFI_SUCCESS; }
// One step of the scripted host, in a fixed order: connect, then report one finished write, then
// answer the device's output and feed one read. EFI_TIMEOUT means that a step was made and the
// session goes on. EFI_ABORTED ends it, and the loop in serve relies on adb_run passing that
// failure up.
EFI_STATUS double_run() {
  if (++host.runs > 200000) return EFI_ABORTED;
  if (!host.connected) {
    host.connected = true;
    host.start_cb();
    return EFI_TIMEOUT;
  }
  if (!host.tx_pending.empty()) {
    auto [buffer, length] = host.tx_pending.front();
    // The entry is taken out before the callback, which may start another write and so add to the
    // same queue.
    host.tx_pending.pop_front();
    host.tx_cb(buffer, length);
    return EFI_TIMEOUT;
  }
  parse_output();
  // With no writes left to report, the session is over when the engine has no read posted or the
  // host has no bytes left. A transfer that waits for an OKAY the host does not send ends here
  // too.
  if (!host.read_pending || host.input.empty()) return EFI_ABORTED;  // nothing more to say
  // A read gets at most what it asked for and the rest stays in the input. The script is one
  // stream of bytes, so an engine that left part of a refused message unread would take those
  // bytes for the next header.
  UINT32 n = UINT32(std::min<size_t>(host.input.size(), host.read_length));
  memcpy(host.read_buffer, host.input.data(), n);
  host.input.erase(0, n);
  // Cleared before the callback, because the engine may post its next read from inside it.
  // double_read would refuse that read while the flag is set, and clearing the flag afterwards
  // would lose it.
  host.read_pending = false;
  host.rx_cb(host.read_buffer, n);
  return EFI_TIMEOUT;
}
EFI_STATUS double_read(void* buffer, UINT32 length) {
  if (host.read_pending) return EFI_NOT_READY;
  host.read_buffer = buffer;
  host.read_length = length;
  host.read_pending = true;
  return EFI_SUCCESS;
}
// The bytes are copied at the call, so the recorded output is what the buffer held then, even if
// the engine reuses the buffer after the completion.
EFI_STATUS double_write(void* buffer, UINT32 length) {
  host.output.append(static_cast<char*>(buffer), length);
  host.tx_pending.emplace_back(buffer, length);
  return EFI_SUCCESS;
}
const transport DOUBLE_TABLE[] = {
    {"scripted", double_start, double_stop, double_run, double_read, double_write}};

UINT8 forced_state = UNLOCKED;
EFI_STATUS forced_get(UINT8* state) {
  *state = forced_state;
  return EFI_SUCCESS;
}
EFI_STATUS forced_put(UINT8 state) {
  forced_state = state;
  return EFI_SUCCESS;
}
// Puts forced_state in place of the stored lock state, so that a test can lock the device by
// setting one variable. SetUp goes back to UNLOCKED before each test.
const lock_record_ops FORCED_OPS = {forced_get, forced_put};

// The opening of most sessions. It offers payloads of 1 MiB, which the device answers with its own
// limit of 256 KiB (see the handshake test).
const std::string CNXN = frame(ADB_CNXN, 0x01000001, 0x100000, "host::features=shell_v2\0");

// ---- scripted memory map ----

std::vector<EFI_MEMORY_DESCRIPTOR> memory_map;
// Follows the firmware's two-call pattern: a buffer that is too small gets the needed size and
// EFI_BUFFER_TOO_SMALL, and the next call gets the map. The descriptors are handed out in the
// order the test gave them, sorted or not.
EFI_STATUS EFIAPI scripted_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                      UINTN* descriptor_size, UINT32* version) {
  UINTN need = memory_map.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(map, memory_map.data(), need);
  *size = need;
  *key = 1;
  *descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
  *version = 1;
  return EFI_SUCCESS;
}

class adb_test : public env_test {
 protected:
  void SetUp() override {
    env_test::SetUp();
    host = host_double{};
    forced_state = UNLOCKED;
    use_lock_record(&FORCED_OPS);
    adb_services_exit();

    disk = new_disk("disk.img", 65536);
    // Sectors 2048 to 2111 are misc and 2112 to 2175 are system, 64 sectors or 32 KiB each.
    // Sectors 4096 to 45055 are big, 40960 sectors or 20 MiB. The offsets and lengths expected in
    // the tests below are computed from these numbers.
    std::string out = test_support::sgdisk(
        "-o -a 1 -n 1:2048:2111 -c 1:misc -n 2:2112:2175 -c 2:system -n 3:4096:45055 -c 3:big",
        disk->path);
    ASSERT_NE(out.find("operation has completed successfully"), std::string::npos) << out;
    std::vector<UINT8> bytes(128 * BLOCK);
    // i * 7 alone repeats every 256 bytes and would make all sectors equal. Adding i / 512 makes
    // neighbouring sectors differ, so data read from the wrong sector shows up. The 128 blocks
    // cover misc and system, not big.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = UINT8(i * 7 + i / 512);
    disk->write(2048 * BLOCK, bytes);
    add_disk(disk, virtual_path());

    // The ACPI tables are installed by the first test that gets here and stay for the rest of the
    // process.
    static bool acpi_installed = false;
    if (!acpi_installed) {
      machine::acpi_install(st_);
      acpi_installed = true;
    }
    // Kept here because the memory tests put a scripted map in its place. TearDown restores it, so
    // that the scripted map does not reach a later test.
    saved_memory_map = BS->GetMemoryMap;
  }
  void TearDown() override {
    BS->GetMemoryMap = saved_memory_map;
    adb_services_exit();
    use_lock_record(nullptr);
    env_test::TearDown();
  }

  // Error output is merged into the result, so an empty string means that the tool printed neither
  // results nor complaints.
  static std::string run_tool(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p)) out += buf;
    if (p) pclose(p);
    return out;
  }

  // One crash-mode session over the scripted host: the messages it received.
  std::vector<message> serve(const std::string& input) {
    // Runs one session until the host has nothing more to say or a reboot target is chosen. The
    // received messages, the output and the connected flag stay in host, so a test that serves
    // twice must reset host in between.
    host.input = input;
    EXPECT_EQ(adb_init(), EFI_SUCCESS);
    while (!EFI_ERROR(adb_run()) && adb_get_boot_target() == TARGET_NONE) {
    }
    // The target is read before adb_exit ends the session. The output is parsed once more
    // afterwards, because a reboot request stops the loop before double_run gets to the engine's
    // last writes.
    target = adb_get_boot_target();
    adb_exit();
    parse_output();
    return host.received;
  }

  std::string log_now() {
    log_flush_to_var(FALSE);
    return saved_log();
  }

  // The file a RECV of path streams on socket of remote 9: DATA pieces up to DONE.
  // A RECV ends with "DONE" (done) or with "FAIL" and its reason (failure).
  struct pulled {
    bool done = false;
    std::string data;
    std::string failure;
    std::vector<message> messages;
  };
  // The sync socket is the first one opened, so the device calls it 1 and the host 9. The payloads
  // are joined before they are split into records, because a DATA piece may run over several
  // writes. A stream that stops without DONE or FAIL leaves done false and failure empty.
  pulled pull(const std::string& path) {
    pulled r;
    r.messages = serve(CNXN + frame(ADB_OPEN, 9, 0, "sync:\0"s) +
                       frame(ADB_WRTE, 9, 1, sync_request("RECV", path)));
    std::string stream;
    for (const message& m : r.messages)
      if (m.command == ADB_WRTE && m.arg1 == 9) stream += m.payload;
    size_t at = 0;
    while (at + 8 <= stream.size()) {
      std::string id = stream.substr(at, 4);
      UINT32 n = get32(stream, at + 4);
      if (id == "DONE") {
        r.done = true;
        break;
      }
      if (id == "FAIL") {
        r.failure = stream.substr(at + 8, n);
        EXPECT_EQ(r.failure.size(), n);
        EXPECT_EQ(at + 8 + n, stream.size()) << "bytes after FAIL";
        break;
      }
      EXPECT_EQ(id, "DATA");
      r.data += stream.substr(at + 8, n);
      // A record is its 8-byte header and n bytes of data, so the next id starts at 8 + n.
      at += 8 + n;
    }
    return r;
  }

  // The reply has 16 bytes: "STAT", then mode, size and time as 32-bit numbers. An empty string
  // means that the device sent no such reply.
  std::string stat_reply(const std::string& path) {
    std::vector<message> got = serve(CNXN + frame(ADB_OPEN, 9, 0, "sync:\0"s) +
                                     frame(ADB_WRTE, 9, 1, sync_request("STAT", path)));
    for (const message& m : got)
      if (m.command == ADB_WRTE && m.payload.substr(0, 4) == "STAT") return m.payload;
    return "";
  }

  std::string disk_bytes(UINT64 offset, size_t n) {
    std::vector<UINT8> v = disk->read(offset, n);
    return std::string(v.begin(), v.end());
  }

  disk_double* disk = nullptr;
  boot_target target = TARGET_NONE;
  EFI_GET_MEMORY_MAP saved_memory_map = nullptr;
};

// Returns the first message with the command, or null. The pointer leads into got and is valid as
// long as that vector lives unchanged.
const message* find(const std::vector<message>& got, UINT32 command) {
  for (const message& m : got)
    if (m.command == command) return &m;
  return nullptr;
}

// ---- handshake ----

TEST_F(adb_test, connection_answers_version_one_with_the_smaller_payload_and_the_banner) {
  struct {
    // The answer carries the smaller of the host's offer and the device's 256 KiB: 1 MiB becomes
    // 0x40000, while 4096 stays as it is. Both versions are answered with 0x01000000.
    UINT32 version, max_payload, answered;
  } cases[] = {{0x01000001, 0x100000, 0x40000}, {0x01000000, 4096, 4096}};
  for (auto& c : cases) {
    host = host_double{};
    std::vector<message> got = serve(frame(ADB_CNXN, c.version, c.max_payload, "host::\0"s));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, ADB_CNXN);
    EXPECT_EQ(got[0].arg0, 0x01000000u);
    EXPECT_EQ(got[0].arg1, c.answered);
    EXPECT_EQ(got[0].payload, "bootloader::");
  }
  // The reply carries a checksum and the inverted command.
  adb_msg_header h;
  memcpy(&h, host.output.data(), 24);
  EXPECT_EQ(h.magic, ~ADB_CNXN);
  // The twelve characters of "bootloader::" add up to 1183, which is 0x49F.
  EXPECT_EQ(h.data_check, UINT32(0x49F));

  host = host_double{};
  EXPECT_TRUE(serve(frame(ADB_CNXN, 0x00FFFFFF, 4096, "host::\0"s)).empty());
  EXPECT_NE(log_now().find("Unsupported adb version 0x00FFFFFF"), std::string::npos) << log_now();
}

// A maximum payload below the 16-byte STAT reply is refused: no reply, and the session
// in place goes on.
TEST_F(adb_test, connection_with_a_payload_below_a_stat_reply_is_refused) {
  for (UINT32 payload : {0u, 1u, 8u, 15u}) {
    host = host_double{};
    EXPECT_TRUE(serve(frame(ADB_CNXN, 0x01000000, payload, "host::\0"s)).empty()) << payload;
    EXPECT_NE(
        log_now().find("Unsupported adb maximum payload " + std::to_string(payload) + " bytes"),
        std::string::npos)
        << payload;
  }
  host = host_double{};
  // The second CNXN, with a payload of 8, comes in the middle of a session. Socket 1 must outlive
  // its refusal, so the STAT that follows on it is still answered. 0x81B6 is the mode of a regular
  // file with permissions 0666.
  std::vector<message> got =
      serve(CNXN + frame(ADB_OPEN, 9, 0, "sync:\0"s) + frame(ADB_CNXN, 0x01000000, 8, "host::\0"s) +
            frame(ADB_WRTE, 9, 1, sync_request("STAT", "gpt-header")));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().command, ADB_WRTE);
  EXPECT_EQ(got.back().payload.substr(0, 8), "STAT"s + le32(0x81B6));

  // 16 bytes are enough for every sync answer: a pull arrives in 16-byte writes.
  host = host_double{};
  // Numbers in a path are hexadecimal, so 40 asks for 64 bytes. The stream is 8 + 64 + 8 = 80
  // bytes, which takes at least five writes of 16.
  got = serve(frame(ADB_CNXN, 0x01000000, 16, "host::\0"s) + frame(ADB_OPEN, 9, 0, "sync:\0"s) +
              frame(ADB_WRTE, 9, 1, sync_request("RECV", "part:misc:0:40")));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].arg1, 16u);
  std::string stream;
  for (const message& m : got)
    if (m.command == ADB_WRTE) {
      EXPECT_LE(m.payload.size(), 16u);
      stream += m.payload;
    }
  EXPECT_EQ(stream, "DATA"s + le32(0x40) + disk_bytes(2048 * BLOCK, 0x40) + "DONE" + le32(0));
}

// ---- refused input: logged, dropped, and the engine serves the next message ----

struct bad_input {
  const char* name;
  std::string bytes;
  const char* logged;
  bool refused_open;  // answered with CLSE (0, remote 4)
};

class refused : public adb_test, public testing::WithParamInterface<bad_input> {};

TEST_P(refused, and_the_engine_keeps_serving) {
  const bad_input& c = GetParam();
  // The bad message sits between the handshake and a good request. The bad opens use remote 4 and
  // the reboot uses remote 5, so the replies show which request they belong to. If the engine lost
  // its place in the stream, the reboot would not be served.
  std::vector<message> got = serve(CNXN + c.bytes + frame(ADB_OPEN, 5, 0, "reboot:bootloader\0"s));
  EXPECT_NE(log_now().find(c.logged), std::string::npos) << log_now();
  const message* clse = find(got, ADB_CLSE);
  if (c.refused_open) {
    ASSERT_NE(clse, nullptr);
    EXPECT_EQ(clse->arg0, 0u);
    EXPECT_EQ(clse->arg1, 4u);
  } else {
    EXPECT_EQ(clse, nullptr);
  }
  // The reboot request that follows is served.
  const message* okay = find(got, ADB_OKAY);
  ASSERT_NE(okay, nullptr);
  // find returns the first OKAY, so this also shows that the bad message did not get one.
  EXPECT_EQ(okay->arg1, 5u);
  EXPECT_EQ(target, FASTBOOT);
}

// The sizes sit on the limits of a 4096-byte read buffer: a payload of 4097 is refused for its
// size, while 4096 bytes without a NUL are taken in and then refused as a service name. Case names
// become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    adb, refused,
    testing::Values(bad_input{"bad_magic", frame(ADB_OKAY, 1, 1, "", 0, 1), "Bad magic", false},
                    bad_input{"oversize_payload", frame(ADB_WRTE, 4, 1, std::string(4097, 'x')),
                              "internal read buffer is too small", false},
                    bad_input{"wrong_check", frame(ADB_WRTE, 4, 1, "abcd", 1),
                              "Corrupted data detected", false},
                    bad_input{"open_without_payload", frame(ADB_OPEN, 4, 0, ""),
                              "Received OPEN packet without any data", false},
                    bad_input{"unknown_service", frame(ADB_OPEN, 4, 0, "shell:ls\0"s),
                              "Invalid remote or service", true},
                    bad_input{"service_name_is_exact", frame(ADB_OPEN, 4, 0, "syncx:\0"s),
                              "Invalid remote or service", true},
                    bad_input{"open_without_nul", frame(ADB_OPEN, 4, 0, std::string(4096, 's')),
                              "Invalid remote or service", true},
                    bad_input{"unknown_target", frame(ADB_OPEN, 4, 0, "reboot:foo\0"s),
                              "Unknown boot target foo", true},
                    bad_input{"sync_with_argument", frame(ADB_OPEN, 4, 0, "sync:x\0"s),
                              "Failed to open socket for 4 remote: Invalid Parameter", true},
                    bad_input{"write_to_unknown_socket", frame(ADB_WRTE, 4, 7, "data"),
                              "socket 7/4 not found", false},
                    bad_input{"close_of_unknown_socket", frame(ADB_CLSE, 4, 0, ""),
                              "socket 0/4 not found", false},
                    bad_input{"auth", frame(ADB_AUTH, 1, 0, "key"),
                              "'AUTH' adb message is not supported", false},
                    bad_input{"unknown_command", frame(0x5A5A5A5A, 0, 0, ""), "Unknown command",
                              false}),
    [](const testing::TestParamInfo<bad_input>& info) { return info.param.name; });

TEST_F(adb_test, remote_id_zero_is_refused) {
  serve(CNXN + frame(ADB_OPEN, 0, 0, "sync:\0"s));
  EXPECT_NE(log_now().find("Invalid remote or service"), std::string::npos);
}

// ---- sockets and the reboot service ----

TEST_F(adb_test, five_sockets_and_a_sixth_is_refused) {
  std::string input = CNXN;
  // The device numbers its sockets from 1 in the order of the opens. With five in use, the sixth
  // open is answered with CLSE (0, 6), where 0 says that no socket was made.
  for (UINT32 remote = 1; remote <= 6; remote++) input += frame(ADB_OPEN, remote, 0, "sync:\0"s);
  std::vector<message> got = serve(input);
  std::vector<std::pair<UINT32, UINT32>> okays, closes;
  for (const message& m : got) {
    if (m.command == ADB_OKAY) okays.push_back({m.arg0, m.arg1});
    if (m.command == ADB_CLSE) closes.push_back({m.arg0, m.arg1});
  }
  EXPECT_EQ(okays,
            (std::vector<std::pair<UINT32, UINT32>>{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}));
  EXPECT_EQ(closes, (std::vector<std::pair<UINT32, UINT32>>{{0, 6}}));

  // A host's CLSE frees its socket for the next open.
  host = host_double{};
  // The host's CLSE names its own id first, then the device's. It frees socket 1 while socket 2
  // stays open, so remote 3 gets number 1 and not 3.
  got = serve(CNXN + frame(ADB_OPEN, 1, 0, "sync:\0"s) + frame(ADB_OPEN, 2, 0, "sync:\0"s) +
              frame(ADB_CLSE, 1, 1, "") + frame(ADB_OPEN, 3, 0, "sync:\0"s));
  const message& last = got.back();
  EXPECT_EQ(last.command, ADB_OKAY);
  EXPECT_EQ(last.arg0, 1u);
  EXPECT_EQ(last.arg1, 3u);
}

TEST_F(adb_test, reboot_targets) {
  struct {
    const char* text;
    boot_target target;
  } cases[] = {
      {"reboot:recovery", RECOVERY}, {"reboot:bootloader", FASTBOOT}, {"reboot:", NORMAL_BOOT}};
  for (auto& c : cases) {
    host = host_double{};
    // The added NUL is part of the payload: an open whose service name has no NUL is refused.
    std::vector<message> got = serve(CNXN + frame(ADB_OPEN, 3, 0, std::string(c.text) + '\0'));
    EXPECT_EQ(target, c.target) << c.text;
    const message* okay = find(got, ADB_OKAY);
    ASSERT_NE(okay, nullptr) << c.text;
    EXPECT_EQ(okay->arg0, 1u);
    EXPECT_EQ(okay->arg1, 3u);
  }
}

// ---- sync ----

EFI_STATUS EFIAPI leap_day_noon(EFI_TIME* time, EFI_TIME_CAPABILITIES*) {
  *time = EFI_TIME{};
  // A time after midnight on a leap day: a conversion that drops the leap day or one of the time
  // fields gives another number of seconds than the one expected below.
  time->Year = 2024;
  time->Month = 2;
  time->Day = 29;
  time->Hour = 12;
  time->Minute = 30;
  time->Second = 15;
  return EFI_SUCCESS;
}

TEST_F(adb_test, stat_answers_a_file_or_zeros) {
  EFI_GET_TIME saved = RT->GetTime;
  RT->GetTime = leap_day_noon;
  std::string reply = stat_reply("part:misc");
  // Restored before the first assertion, because an ASSERT that fails leaves the test at once and
  // would leave the fixed clock in place.
  RT->GetTime = saved;
  ASSERT_EQ(reply.size(), 16u);
  EXPECT_EQ(get32(reply, 4), 0x81B6u);
  // The size is reported as 0 even though misc holds 32 KiB, so a host learns the length from the
  // stream and not from STAT.
  EXPECT_EQ(get32(reply, 8), 0u);
  EXPECT_EQ(get32(reply, 12), 1709209815u);  // 2024-02-29 12:30:15 in seconds since 1970

  // A file for every path that names a source, whether it opens or not (its RECV tells
  // why not); zeros for a path that names none.
  struct {
    // What counts is whether the first word names a source. "ram:1001" and "part:nothing" do,
    // though both fail to open. ":::" has no word at all, and a prefix ("par"), an extension
    // ("partx") or another case ("Part") does not match.
    const char* path;
    bool file;
  } cases[] = {{"part:nothing", true}, {"::part:misc", true}, {"ram:1001", true},
               {"efivar", true},       {"nothing", false},    {":::", false},
               {"Part:misc", false},   {"partx:misc", false}, {"par", false}};
  for (auto& c : cases) {
    host = host_double{};
    reply = stat_reply(c.path);
    ASSERT_EQ(reply.size(), 16u) << c.path;
    if (c.file)
      EXPECT_EQ(get32(reply, 4), 0x81B6u) << c.path;
    else
      EXPECT_EQ(reply, "STAT"s + std::string(12, '\0')) << c.path;
  }
}

TEST_F(adb_test, path_in_its_own_write) {
  std::vector<message> got =
      serve(CNXN + frame(ADB_OPEN, 9, 0, "sync:\0"s) + frame(ADB_WRTE, 9, 1, "STAT"s + le32(8)) +
            frame(ADB_WRTE, 9, 1, "gpt-header"));
  std::string stat;
  for (const message& m : got)
    if (m.command == ADB_WRTE && m.payload.substr(0, 4) == "STAT") stat = m.payload;
  EXPECT_EQ(get32(stat, 4), 0x81B6u);
}

TEST_F(adb_test, bad_sync_requests_close_the_socket) {
  // The first request ends before its length field, and the last one announces 100 bytes of path
  // but carries 9. 0x5453494C is "LIST" read as a little-endian number. Each closes socket 1 of
  // remote 9.
  struct {
    std::string request;
    const char* logged;
  } cases[] = {
      {"RECV", "sync service: message is too short"},
      {"LIST"s + le32(1) + "/", "sync service: unexpected message 0x5453494C"},
      {"RECV"s + le32(100) + "part:misc", "sync service: message is too short"},
  };
  for (auto& c : cases) {
    host = host_double{};
    std::vector<message> got =
        serve(CNXN + frame(ADB_OPEN, 9, 0, "sync:\0"s) + frame(ADB_WRTE, 9, 1, c.request));
    EXPECT_NE(log_now().find(c.logged), std::string::npos) << c.logged;
    const message* clse = find(got, ADB_CLSE);
    ASSERT_NE(clse, nullptr) << c.logged;
    EXPECT_EQ(clse->arg0, 1u);
    EXPECT_EQ(clse->arg1, 9u);
  }
}

TEST_F(adb_test, receive_streams_the_partition_in_pieces_paced_by_the_host) {
  pulled r = pull("part:misc");
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.data, disk_bytes(2048 * BLOCK, 64 * BLOCK));
}

// A source that does not open is answered "FAIL" with the reason, so that the host does
// not wait for data that never comes.
TEST_F(adb_test, receive_of_a_source_that_does_not_open_fails_with_the_reason) {
  // The limits behind some of the reasons: 10000 is hexadecimal, 64 KiB, and lies past the 32 KiB
  // of misc. 1001 is not a multiple of 4096. A null in logged means that the test does not look
  // for a log line.
  struct {
    std::string path;
    const char* failure;
    const char* logged;
  } cases[] = {
      {"part:nothing", "Cannot open 'part:nothing': Not Found",
       "Cannot access partition 'nothing': Not Found"},
      {"efivar:Nothing", "Cannot open 'efivar:Nothing': Not Found", nullptr},
      {"efivar:VantorelLogs:not-a-guid",
       "Cannot open 'efivar:VantorelLogs:not-a-guid': Invalid Parameter", nullptr},
      {"part:misc:10000", "Cannot open 'part:misc:10000': Invalid Parameter", nullptr},
      {"acpi:NONE", "Cannot open 'acpi:NONE': Not Found", "Cannot access ACPI table NONE"},
      {"ram:1001", "Cannot open 'ram:1001': Invalid Parameter",
       "Boundaries must be multiple of 4096"},
      {"nothing", "Cannot open 'nothing': Unsupported", nullptr},
      {"part:a:b:c:d:e:f:g:h", "Cannot open 'part:a:b:c:d:e:f:g:h': Invalid Parameter", nullptr},
  };
  // The whole disk and the variables are compared before and after. The log's own variable is left
  // out, since refusals are logged and log_now flushes the log into it.
  std::vector<UINT8> disk_before = disk->read(0, disk->size());
  std::map<std::string, std::string> variables = variables_but_the_log();
  for (auto& c : cases) {
    host = host_double{};
    pulled r = pull(c.path);
    EXPECT_FALSE(r.done) << c.path;
    EXPECT_EQ(r.data, "") << c.path;
    EXPECT_EQ(r.failure, c.failure) << c.path;
    // The request itself was acknowledged before the answer.
    const message* okay = find(r.messages, ADB_OKAY);
    ASSERT_NE(okay, nullptr) << c.path;
    if (c.logged) EXPECT_NE(log_now().find(c.logged), std::string::npos) << c.path << log_now();
  }
  // The refusals wrote nothing.
  EXPECT_TRUE(disk->read(0, disk->size()) == disk_before);
  EXPECT_EQ(variables_but_the_log(), variables);
}

// After a "FAIL" the socket serves the host's next request; the reason is cut to what
// one write may carry.
TEST_F(adb_test, a_failed_receive_leaves_the_socket_serving) {
  // Both requests are sent before the host's first OKAY, so the second one waits in the input
  // while the failure is answered. The socket must still be open and at the start of a request
  // when it arrives.
  std::vector<message> got = serve(CNXN + frame(ADB_OPEN, 9, 0, "sync:\0"s) +
                                   frame(ADB_WRTE, 9, 1, sync_request("RECV", "part:nothing")) +
                                   frame(ADB_WRTE, 9, 1, sync_request("RECV", "part:misc")));
  std::string stream;
  for (const message& m : got)
    if (m.command == ADB_WRTE && m.arg1 == 9) stream += m.payload;
  std::string fail = "Cannot open 'part:nothing': Not Found";
  ASSERT_EQ(stream.substr(0, 8 + fail.size()), "FAIL"s + le32(UINT32(fail.size())) + fail);
  EXPECT_EQ(stream.substr(8 + fail.size(), 4), "DATA");
  EXPECT_EQ(stream.substr(stream.size() - 8), "DONE"s + le32(0));

  host = host_double{};
  std::string path = "part:" + std::string(300, 'x');
  // The limit of 40 holds for what the device sends, while the host's own request is longer. After
  // the 8-byte FAIL header there is room for 32 characters: the 13 of "Cannot open '" and the
  // first 19 of the path. The length field gives the cut size, 32.
  got = serve(frame(ADB_CNXN, 0x01000000, 40, "host::\0"s) + frame(ADB_OPEN, 9, 0, "sync:\0"s) +
              frame(ADB_WRTE, 9, 1, sync_request("RECV", path)));
  const message* last = &got.back();
  ASSERT_EQ(last->command, ADB_WRTE);
  EXPECT_EQ(last->payload, "FAIL"s + le32(32) + ("Cannot open '" + path).substr(0, 32));
}

// A source that cannot be read, at its first piece or in the middle: "FAIL" with the
// reason after the data sent so far.
EFI_DISK_READ original_read = nullptr;
// Reads that end beyond this disk offset fail. Reads below it go through, so the partition table
// at the start of the disk can still be read and the source still opens.
UINT64 failing_from = 0;
EFI_STATUS EFIAPI failing_read(EFI_DISK_IO* self, UINT32 id, UINT64 offset, UINTN size,
                               VOID* buffer) {
  if (offset + size > failing_from) return EFI_DEVICE_ERROR;
  return original_read(self, id, offset, size, buffer);
}

TEST_F(adb_test, receive_of_a_source_that_cannot_be_read_fails_with_the_reason) {
  struct {
    // In the first case the partition's first byte is already out of reach. In the second, 10 MiB
    // must arrive before the failure, which holds as long as no earlier read crosses the 10 MiB
    // mark.
    const char* path;
    UINT64 failing_from;
    UINT64 data;  // bytes that arrive first
  } cases[] = {
      {"part:misc", 2048 * BLOCK, 0},
      {"part:big", BIG_START + (10u << 20), 10u << 20},
  };
  original_read = disk->d.dio.ReadDisk;
  disk->d.dio.ReadDisk = failing_read;
  for (auto& c : cases) {
    host = host_double{};
    failing_from = c.failing_from;
    pulled r = pull(c.path);
    EXPECT_FALSE(r.done) << c.path;
    EXPECT_EQ(r.failure, "Cannot read '"s + c.path + "': Device Error") << c.path;
    EXPECT_EQ(r.data.size(), c.data) << c.path;
    // For both cases failing_from minus data is the start of the partition, so this compares what
    // arrived with the partition's first bytes.
    EXPECT_TRUE(r.data == disk_bytes(c.failing_from - c.data, c.data)) << c.path;
    EXPECT_NE(log_now().find("Failed to read partition: Device Error"), std::string::npos);
  }
  disk->d.dio.ReadDisk = original_read;
}

// The data check of each message the device sends is the byte sum of its payload: for
// payloads of every length modulo 8 and for long runs of 0xFF, whose sums are the largest
// per byte.
TEST_F(adb_test, every_sent_payload_carries_its_byte_sum) {
  disk->write(2112 * BLOCK, std::vector<UINT8>(64 * BLOCK, 0xFF));
  struct {
    // With the 8-byte DATA header and the 8-byte DONE, a file sent in one write has a payload of
    // its length plus 16. The three lengths leave 0, 6 and 7 bytes after the last group of eight,
    // and the offsets 1 and 3 start the data off alignment.
    const char* path;
    UINT64 offset, length;
  } cases[] = {
      {"part:system", 2112 * BLOCK, 64 * BLOCK},
      {"part:misc:1:7ffe", 2048 * BLOCK + 1, 0x7FFE},
      {"part:misc:3:7", 2048 * BLOCK + 3, 7},
  };
  for (auto& c : cases) {
    host = host_double{};
    pulled r = pull(c.path);
    EXPECT_TRUE(r.done) << c.path;
    EXPECT_EQ(r.data, disk_bytes(c.offset, c.length)) << c.path;
    size_t checked = 0;
    // Walks the raw output and not the received messages, because those do not keep the data
    // check. Each step is the 24-byte header plus the payload length it states, and the ASSERT
    // stops the walk before a message that was cut short.
    for (size_t at = 0; at + 24 <= host.output.size(); ++checked) {
      adb_msg_header h;
      memcpy(&h, host.output.data() + at, 24);
      ASSERT_LE(at + 24 + h.data_length, host.output.size()) << c.path;
      UINT32 sum = 0;
      for (UINT32 i = 0; i < h.data_length; ++i) sum += UINT8(host.output[at + 24 + i]);
      EXPECT_EQ(h.data_check, sum) << c.path << " message " << checked;
      at += 24 + h.data_length;
    }
    // CNXN, the OKAYs of the open and of the RECV, and the file's write.
    EXPECT_GE(checked, 4u) << c.path;
  }
  // 32 KiB of 0xFF in one piece, with its DATA header and the DONE in the same write: the
  // sum the host checks.
  host = host_double{};
  pulled all = pull("part:system");
  const std::string file =
      "DATA"s + le32(64 * BLOCK) + std::string(64 * BLOCK, '\xFF') + "DONE" + le32(0);
  const message* data = nullptr;
  for (const message& m : all.messages)
    if (m.command == ADB_WRTE && m.payload == file) data = &m;
  ASSERT_NE(data, nullptr);
  adb_msg_header h;
  // The payload is long and unique enough to be found in the raw output, and its header is the 24
  // bytes in front of it.
  size_t at = host.output.find(data->payload) - 24;
  memcpy(&h, host.output.data() + at, 24);
  UINT32 sum = 0;
  for (unsigned char ch : file) sum += ch;
  EXPECT_EQ(h.data_check, sum);
  // 32768 bytes of 0xFF alone add up to 8355840, so a sum kept in 16 bits on the way would be
  // caught.
  EXPECT_GE(sum, UINT32(64 * BLOCK * 0xFF));
}

// A file's stream ("DATA" header and at most 64 KiB, for each piece, then "DONE") is
// packed into writes of the negotiated maximum payload: every write but the last is full
// to within a header (headers are never split), the DONE joins the last data, and the host
// gets one write per OKAY it sends.
struct packing_case {
  const char* name;
  UINT32 host_payload;  // offered in CNXN; the device keeps at most 256 KiB
  UINT64 length;        // bytes of part:big pulled from its start
  size_t writes;        // the file's writes
  size_t last_write;    // bytes of the last one
};

TEST_F(adb_test, receive_packs_the_stream_into_full_writes_one_per_okay) {
  constexpr UINT64 piece = 65536;
  // The first case in numbers: 16 * 65544 + 8 = 1048712 bytes. Four full writes take 1048576 of
  // them and the fifth carries the last 136. In the last case a write of 65548 bytes holds one
  // piece of 65544, the 4 bytes left cannot take a header, and the DONE goes out alone as the
  // third write.
  const packing_case cases[] = {
      // 16 pieces: 16 * (8 + 64 KiB) + 8 bytes in writes of 256 KiB.
      {"1 MiB in 256 KiB writes", 0x100000, 16 * piece, 5, 16 * (8 + piece) + 8 - 4 * 0x40000},
      // A file of exactly the payload: the last 32 bytes of data and the DONE.
      {"a file of one payload", 0x40000, 0x40000, 2, 32 + 8},
      // Writes of exactly one piece with its header: the DONE goes alone.
      {"a piece per write", piece + 8, 3 * piece, 4, 8},
      {"the last piece short", 0x40000, 2 * piece + 100, 1, 2 * (8 + piece) + 8 + 100 + 8},
      // One piece over 17 writes of 4 KiB: the last carries 8 bytes of data and the DONE.
      {"4 KiB writes", 4096, piece, 17, 8 + 8},
      // A header never straddles writes: 4 bytes of room after a piece stay unused.
      {"no room for a header", piece + 12, 2 * piece, 3, 8},
  };
  for (const packing_case& c : cases) {
    SCOPED_TRACE(c.name);
    host = host_double{};
    char path[64];
    // The length is printed in hexadecimal, as the path parser reads it.
    snprintf(path, sizeof path, "part:big:0:%llx", static_cast<unsigned long long>(c.length));
    std::vector<message> got = serve(frame(ADB_CNXN, 0x01000000, c.host_payload, "host::\0"s) +
                                     frame(ADB_OPEN, 9, 0, "sync:\0"s) +
                                     frame(ADB_WRTE, 9, 1, sync_request("RECV", path)));
    UINT32 payload = std::min<UINT32>(c.host_payload, 0x40000);
    std::vector<size_t> sizes;
    std::string stream;
    for (const message& m : got)
      if (m.command == ADB_WRTE && m.arg1 == 9) {
        sizes.push_back(m.payload.size());
        stream += m.payload;
      }
    ASSERT_EQ(sizes.size(), c.writes);
    for (size_t i = 0; i + 1 < sizes.size(); ++i) {
      EXPECT_LE(sizes[i], payload) << "write " << i;
      // Less than 8 bytes may stay free in a write that is not the last, or the next header would
      // have fitted. With a payload of 65548, a write of 65544 passes, since 65552 is larger.
      EXPECT_GT(sizes[i] + 8, payload) << "write " << i;
    }
    EXPECT_EQ(sizes.back(), c.last_write);
    // The stream itself: the pieces of the file in order, then DONE.
    std::string expected;
    for (UINT64 at = 0; at < c.length; at += piece) {
      UINT64 n = std::min(piece, c.length - at);
      expected += "DATA"s + le32(UINT32(n)) + disk_bytes(BIG_START + at, n);
    }
    expected += "DONE"s + le32(0);
    // Compared as a bool, so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(stream == expected);
  }

  // Without the host's OKAY, the first write is all that comes.
  host = host_double{};
  // The host now keeps silent after a WRTE. Since the engine may not send more on that socket
  // before an OKAY, double_run runs out of input and ends the session after one write of 256 KiB.
  host.auto_okay = false;
  std::vector<message> got =
      serve(CNXN + frame(ADB_OPEN, 9, 0, "sync:\0"s) +
            frame(ADB_WRTE, 9, 1, sync_request("RECV", "part:big:0:100000")));
  size_t writes = 0;
  for (const message& m : got)
    if (m.command == ADB_WRTE && m.arg1 == 9) {
      ++writes;
      EXPECT_EQ(m.payload.size(), 0x40000u);
    }
  EXPECT_EQ(writes, 1u);
}

// An empty file is a DONE alone.
EFI_GET_VARIABLE original_get_variable = nullptr;
EFI_STATUS EFIAPI empty_variable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                 VOID* data) {
  // Other names go on to the real service, because the session reads variables of its own while
  // the replacement is in place.
  if (StrCmp(name, W("Empty")) != 0)
    return original_get_variable(name, guid, attributes, size, data);
  if (attributes) *attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  *size = 0;
  return EFI_SUCCESS;
}

TEST_F(adb_test, receive_of_an_empty_file_is_done_at_once) {
  original_get_variable = RT->GetVariable;
  RT->GetVariable = empty_variable;
  // The path gives the GUID as well, because the replacement answers GetVariable alone and adds
  // nothing to the names that can be listed.
  std::vector<message> got =
      serve(CNXN + frame(ADB_OPEN, 9, 0, "sync:\0"s) +
            frame(ADB_WRTE, 9, 1,
                  sync_request("RECV", "efivar:Empty:8be4df61-93ca-11d2-aa0d-00e098032b8c")));
  RT->GetVariable = original_get_variable;
  std::vector<std::string> writes;
  for (const message& m : got)
    if (m.command == ADB_WRTE && m.arg1 == 9) writes.push_back(m.payload);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "DONE"s + le32(0));
}

TEST_F(adb_test, quit_closes_the_socket) {
  std::vector<message> got =
      serve(CNXN + frame(ADB_OPEN, 9, 0, "sync:\0"s) + frame(ADB_WRTE, 9, 1, "QUIT"s + le32(0)));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().command, ADB_CLSE);
}

// ---- a locked device ----

TEST_F(adb_test, locked_device_refuses_every_dump_and_still_reboots) {
  forced_state = LOCKED;
  const char* paths[] = {"part:misc",   "gpt-header",          "gpt-parts", "mbr",   "acpi:FACP",
                         "bert-region", "efivar:VantorelLogs", "ram",       "vmcore"};
  for (const char* p : paths) {
    // The path names a source, so the host goes on to ask for it and learns why not.
    host = host_double{};
    // Being locked does not change STAT: it still reports a file, and the refusal comes with the
    // RECV, where the host can be given a reason.
    EXPECT_EQ(get32(stat_reply(p), 4), 0x81B6u) << p;
    host = host_double{};
    pulled r = pull(p);
    EXPECT_EQ(r.data, "") << p;
    EXPECT_FALSE(r.done) << p;
    EXPECT_EQ(r.failure, "Dump sources are not available on a locked device") << p;
    dump_source record;
    // The refusal is made when the source is opened, so it holds for a direct call too and not
    // just for requests that come over sync.
    EXPECT_EQ(dump_source_open(&record, p), EFI_ACCESS_DENIED) << p;
  }
  host = host_double{};
  serve(CNXN + frame(ADB_OPEN, 3, 0, "reboot:bootloader\0"s));
  // The reboot service does not depend on the lock state.
  EXPECT_EQ(target, FASTBOOT);
}

// ---- path parsing and the disk sources ----

std::string read_all(dump_source* record, UINTN chunk = 65536) {
  // Reads until the source reports 0 bytes. n goes in as the most to take and comes back as what
  // was given, and the data is copied out before the next read. A failed read appends "<error>",
  // which makes a comparison fail without a check in the caller. The loop's limit stops a source
  // that does not end.
  std::string out;
  for (int i = 0; i < 100000; i++) {
    void* data = nullptr;
    UINTN n = chunk;
    EFI_STATUS status = dump_source_read(record, &data, &n);
    if (EFI_ERROR(status)) return out + "<error>";
    if (n == 0) break;
    out.append(static_cast<char*>(data), n);
  }
  return out;
}

TEST_F(adb_test, path_parsing) {
  // The first word picks the source, and each source sets how many words it takes: mbr takes no
  // argument, part needs a name and takes at most an offset and a length, and acpi needs a table
  // name. An unknown source is EFI_UNSUPPORTED, a wrong number of words EFI_INVALID_PARAMETER.
  struct {
    const char* path;
    EFI_STATUS status;
  } cases[] = {
      {"", EFI_INVALID_PARAMETER},
      {":::", EFI_INVALID_PARAMETER},
      {"nothing", EFI_UNSUPPORTED},
      {"Part:misc", EFI_UNSUPPORTED},
      {"::part::misc::", EFI_SUCCESS},  // runs of ':' are one separator
      {"mbr", EFI_SUCCESS},
      {"mbr:x", EFI_INVALID_PARAMETER},
      {"part", EFI_INVALID_PARAMETER},
      {"part:misc:0:1000:x", EFI_INVALID_PARAMETER},
      {"acpi", EFI_INVALID_PARAMETER},
      {"acpi:a:b:c:d:e:f:g:h", EFI_INVALID_PARAMETER},  // an 8th word
      {"efivar:a:b:c", EFI_INVALID_PARAMETER},
      {"ram:1000:1000:1000", EFI_INVALID_PARAMETER},
  };
  for (auto& c : cases) {
    dump_source record;
    EXPECT_EQ(dump_source_open(&record, c.path), c.status) << c.path;
    // The record is closed whether or not it was opened, so a failed open has to leave it in a
    // state that close accepts.
    dump_source_close(&record);
  }
  dump_source record;
  EXPECT_EQ(dump_source_open(&record, std::string(4097, 'a').c_str()), EFI_INVALID_PARAMETER);
  void* data = nullptr;
  UINTN n = 0;
  // The open just above failed, and reading from its record must be refused, not crash.
  EXPECT_EQ(dump_source_read(&record, &data, &n), EFI_INVALID_PARAMETER);
}

TEST_F(adb_test, partition_offsets_and_lengths) {
  const UINT64 base = 2048 * BLOCK, size = 64 * BLOCK;
  struct {
    // Offsets and lengths are hexadecimal, with or without 0x, and misc is 0x8000 bytes long.
    // 7fff:1 is its last byte. 1000:8000 would end at 0x9000 and is refused, not shortened. An
    // explicit length of 0 is refused as well, and twenty f digits do not fit in 64 bits.
    std::string path;
    EFI_STATUS status;
    UINT64 from, length;
  } cases[] = {
      {"part:misc", EFI_SUCCESS, 0, size},
      {"part:misc:1000", EFI_SUCCESS, 0x1000, size - 0x1000},
      {"part:misc:0x1000:200", EFI_SUCCESS, 0x1000, 0x200},
      {"part:misc:0:8000", EFI_SUCCESS, 0, size},
      {"part:misc:7fff:1", EFI_SUCCESS, size - 1, 1},
      {"part:misc:8000", EFI_INVALID_PARAMETER, 0, 0},
      {"part:misc:0:8001", EFI_INVALID_PARAMETER, 0, 0},
      {"part:misc:1000:8000", EFI_INVALID_PARAMETER, 0, 0},
      {"part:misc:1000:0", EFI_INVALID_PARAMETER, 0, 0},
      {"part:misc:10g", EFI_INVALID_PARAMETER, 0, 0},
      {"part:misc:0:ffffffffffffffffffff", EFI_INVALID_PARAMETER, 0, 0},
      {"factory-part:misc", EFI_NOT_FOUND, 0, 0},
  };
  for (auto& c : cases) {
    dump_source record;
    ASSERT_EQ(dump_source_open(&record, c.path.c_str()), c.status) << c.path;
    if (c.status != EFI_SUCCESS) continue;
    // Pieces of 1000 bytes do not line up with 512-byte sectors, so most reads start in the middle
    // of one. The whole 32 KiB partition takes 33 of them.
    EXPECT_EQ(read_all(&record, 1000), disk_bytes(base + c.from, c.length)) << c.path;
    dump_source_close(&record);
  }
}

TEST_F(adb_test, mbr_and_gpt_copies) {
  struct {
    const char* path;
    // 440 bytes are the boot code in front of the disk signature, 92 bytes the GPT header in
    // sector 1, and 16384 bytes are 128 entries of 128 bytes from sector 2.
    UINT64 offset, length;
  } cases[] = {{"mbr", 0, 440}, {"gpt-header", BLOCK, 92}, {"gpt-parts", 2 * BLOCK, 16384}};
  for (auto& c : cases) {
    dump_source record;
    ASSERT_EQ(dump_source_open(&record, c.path), EFI_SUCCESS) << c.path;
    EXPECT_EQ(read_all(&record), disk_bytes(c.offset, c.length)) << c.path;
    dump_source_close(&record);
  }
}

// ---- firmware sources ----

UINT8 byte_sum(const std::string& s) {
  UINT8 sum = 0;
  for (unsigned char c : s) sum = UINT8(sum + c);
  return sum;
}

TEST_F(adb_test, acpi_tables_and_the_boot_error_region) {
  std::map<std::string, std::string> tables;
  for (const char* sig : {"XSDT", "FACP", "DSDT", "BERT"}) {
    dump_source record;
    ASSERT_EQ(dump_source_open(&record, ("acpi:"s + sig).c_str()), EFI_SUCCESS) << sig;
    std::string t = read_all(&record);
    ASSERT_GE(t.size(), 36u) << sig;
    EXPECT_EQ(t.substr(0, 4), sig);
    // The dump must be exactly as long as the table's own length field says, and its bytes must
    // add up to 0, so neither a cut nor a padded table passes.
    EXPECT_EQ(get32(t, 4), t.size()) << sig;
    EXPECT_EQ(byte_sum(t), 0) << sig;
    tables[sig] = t;
    dump_source_close(&record);
  }
  // Offset 10 holds the 6-byte OEM id and the 8-byte OEM table id, both padded with spaces, 14
  // bytes in all.
  EXPECT_EQ(tables["FACP"].substr(10, 14), "ZEPRA EDK2    ");
  dump_source record;
  EXPECT_EQ(dump_source_open(&record, "acpi:SSDT"), EFI_NOT_FOUND);
  EXPECT_NE(log_now().find("Cannot access ACPI table SSDT: Not Found"), std::string::npos);

  ASSERT_EQ(dump_source_open(&record, "bert-region"), EFI_SUCCESS);
  std::string region = read_all(&record);
  dump_source_close(&record);
  // Offset 36, the first field after the standard header, is the length of the boot error region.
  // The dump puts the 4-byte marker "BERR" in front of it, hence the extra 4 here and in the
  // offsets below.
  UINT32 length = get32(tables["BERT"], 36);
  ASSERT_EQ(region.size(), length + 4u);
  EXPECT_EQ(region.substr(0, 4), "BERR");
  // The mask keeps bit 0 (uncorrectable) and bits 4 to 13, the number of entries: 0x11 is bit 0
  // and a count of 1. The data length at offset 12 of the block leaves out the block's own 20
  // bytes, so adding 20 must give the region's length.
  EXPECT_EQ(get32(region, 4) & 0x3FF1, 0x11u);  // uncorrectable, one entry
  EXPECT_EQ(get32(region, 4 + 12) + 20, length);
  EXPECT_EQ(length, machine::BOOT_ERROR_REGION_LENGTH);

  // The marker is handed out whole or not at all.
  ASSERT_EQ(dump_source_open(&record, "bert-region"), EFI_SUCCESS);
  void* data = nullptr;
  // One byte less than the marker: the read is refused and does not return a part of it.
  UINTN n = 3;
  EXPECT_EQ(dump_source_read(&record, &data, &n), EFI_INVALID_PARAMETER);
  dump_source_close(&record);
}

TEST_F(adb_test, efi_variables_by_name_and_guid) {
  EFI_GUID second = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(set_efi_variable(&fastboot_guid, W("AdbTestVar"), 3, "abc", FALSE, FALSE), EFI_SUCCESS);
  dump_source record;
  ASSERT_EQ(dump_source_open(&record, "efivar:AdbTestVar"), EFI_SUCCESS);
  EXPECT_EQ(read_all(&record), "abc");
  dump_source_close(&record);

  // The name now exists under two GUIDs. Without a GUID the source does not choose between them
  // and refuses. With one, it opens exactly that variable, as the "xy" below shows.
  ASSERT_EQ(set_efi_variable(&second, W("AdbTestVar"), 2, "xy", FALSE, FALSE), EFI_SUCCESS);
  EXPECT_EQ(dump_source_open(&record, "efivar:AdbTestVar"), EFI_UNSUPPORTED);
  EXPECT_NE(log_now().find("Found 2 variables named AdbTestVar"), std::string::npos);
  char text[37];
  guid_to_stra(&second, text);
  ASSERT_EQ(dump_source_open(&record, ("efivar:AdbTestVar:"s + text).c_str()), EFI_SUCCESS);
  EXPECT_EQ(read_all(&record), "xy");
  dump_source_close(&record);

  EXPECT_EQ(dump_source_open(&record, "efivar:AdbNoSuchVar"), EFI_NOT_FOUND);
  EXPECT_EQ(dump_source_open(&record, "efivar:AdbTestVar:not-a-guid"), EFI_INVALID_PARAMETER);
  // Both are deleted so that another test does not find the name in use.
  del_efi_variable(&fastboot_guid, W("AdbTestVar"));
  del_efi_variable(&second, W("AdbTestVar"));
}

// ---- memory sources over a scripted memory map ----

class memory_dumps : public adb_test {
 protected:
  // mmap returns page-aligned memory, which the ram and vmcore bounds need. The base class runs
  // first, because it saves the real GetMemoryMap that is replaced here. The map lists its regions
  // out of order, so the dumps have to sort them by address.
  void SetUp() override {
    adb_test::SetUp();
    memory = static_cast<UINT8*>(
        mmap(nullptr, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(memory, MAP_FAILED);
    // i * 13 gives the same bytes in each page. i / 4096 shifts them by the page number, so a page
    // that ends up in the wrong place is noticed.
    for (size_t i = 0; i < PAGES * 4096; i++) memory[i] = UINT8(i * 13 + i / 4096);
    base = reinterpret_cast<UINT64>(memory);
    // conventional [0,2), hole [2,3), reserved [3,4), conventional [4,6) in pages
    memory_map = {
        {EfiConventionalMemory, 0, base + 4 * 4096, 0, 2, 0},
        {EfiReservedMemoryType, 0, base + 3 * 4096, 0, 1, 0},
        {EfiConventionalMemory, 0, base, 0, 2, 0},
    };
    BS->GetMemoryMap = scripted_memory_map;
  }
  void TearDown() override {
    munmap(memory, PAGES * 4096);
    adb_test::TearDown();
  }
  std::string hex(UINT64 v) {
    char b[32];
    snprintf(b, sizeof(b), "%llx", (unsigned long long)v);
    return b;
  }
  static constexpr size_t PAGES = 6;
  UINT8* memory = nullptr;
  UINT64 base = 0;
};

TEST_F(memory_dumps, ram_is_a_sparse_image_of_the_map) {
  dump_source record;
  ASSERT_EQ(dump_source_open(&record, ("ram:" + hex(base)).c_str()), EFI_SUCCESS);
  std::string image = read_all(&record);
  dump_source_close(&record);
  // A sparse image starts with a 28-byte header: its magic at 0, the block size at 12, the number
  // of blocks at 16 and the number of chunks at 20. The hole and the reserved page count as blocks
  // but carry no data, so later pages keep their place.
  ASSERT_GE(image.size(), 28u);
  EXPECT_EQ(get32(image, 0), 0xED26FF3Au);
  EXPECT_EQ(get32(image, 12), 4096u);
  EXPECT_EQ(get32(image, 16), 6u);  // blocks
  EXPECT_EQ(get32(image, 20), 4u);  // raw, don't care (hole), don't care (reserved), raw

  // simg2img turns it back into the memory with zeros where nothing is dumped.
  std::string in = file("ram.simg"), out = file("ram.raw");
  FILE* f = fopen(in.c_str(), "wb");
  fwrite(image.data(), 1, image.size(), f);
  fclose(f);
  // Going through an outside tool checks the image against another reader of the format and not
  // against this program's idea of it.
  ASSERT_EQ(run_tool("simg2img '" + in + "' '" + out + "'"), "");
  f = fopen(out.c_str(), "rb");
  std::string raw(PAGES * 4096, '\0');
  ASSERT_EQ(fread(raw.data(), 1, raw.size(), f), raw.size());
  fclose(f);
  std::string want(reinterpret_cast<char*>(memory), PAGES * 4096);
  std::fill(want.begin() + 2 * 4096, want.begin() + 4 * 4096, '\0');
  EXPECT_TRUE(raw == want);

  // Bounded: one page from page 4.
  ASSERT_EQ(dump_source_open(&record, ("ram:" + hex(base + 4 * 4096) + ":1000").c_str()),
            EFI_SUCCESS);
  image = read_all(&record);
  dump_source_close(&record);
  // The 28-byte file header, one 12-byte chunk header and one page. The page's data therefore
  // starts at 40.
  EXPECT_EQ(image.size(), 28u + 12 + 4096);
  EXPECT_EQ(image.substr(40), std::string(reinterpret_cast<char*>(memory) + 4 * 4096, 4096));
}

TEST_F(memory_dumps, boundaries_and_exclusive_use) {
  dump_source record;
  EXPECT_EQ(dump_source_open(&record, ("ram:" + hex(base + 1)).c_str()), EFI_INVALID_PARAMETER);
  EXPECT_NE(log_now().find("Boundaries must be multiple of 4096 bytes"), std::string::npos);
  // Seven pages are one more than the map describes, so the end is out of reach though the start
  // is valid. Page 6, used as a start below, is the first address past the map.
  EXPECT_EQ(dump_source_open(&record, ("ram:" + hex(base) + ":" + hex(7 * 4096)).c_str()),
            EFI_INVALID_PARAMETER);
  EXPECT_NE(log_now().find("End boundary is in unreachable memory region"), std::string::npos);
  EXPECT_EQ(dump_source_open(&record, ("ram:" + hex(base + 6 * 4096)).c_str()),
            EFI_INVALID_PARAMETER);
  EXPECT_NE(log_now().find("Start boundary is in unreachable memory region"), std::string::npos);
  // The sum of start and length wraps around 64 bits to 0x10000. The range has to be refused, not
  // taken for one that ends below its start.
  EXPECT_EQ(dump_source_open(&record, "ram:ffffffffffff0000:20000"), EFI_INVALID_PARAMETER);

  ASSERT_EQ(dump_source_open(&record, ("ram:" + hex(base)).c_str()), EFI_SUCCESS);
  dump_source second;
  // A second ram source cannot be opened while one is in use. Closing the first gives the claim
  // back, so a dump that is left open would block later ones.
  EXPECT_EQ(dump_source_open(&second, ("ram:" + hex(base)).c_str()), EFI_ALREADY_STARTED);
  dump_source_close(&record);
  EXPECT_EQ(dump_source_open(&second, ("ram:" + hex(base)).c_str()), EFI_SUCCESS);
  dump_source_close(&second);

  // Page 1 is now described twice, by this entry and by the region of pages 0 and 1. The source
  // refuses such a map and does not dump the page twice. SetUp builds a fresh map for the next
  // test.
  memory_map.push_back({EfiConventionalMemory, 0, base + 4096, 0, 1, 0});
  EXPECT_EQ(dump_source_open(&record, ("ram:" + hex(base)).c_str()), EFI_INVALID_PARAMETER);
  EXPECT_NE(log_now().find("overlap detected, aborting"), std::string::npos);
}

TEST_F(memory_dumps, vmcore_is_an_elf_core_of_conventional_memory) {
  struct {
    std::string path;
    // The second case starts at page 1 and is four pages long, so it covers pages 1 to 4. Without
    // the hole at 2 and the reserved page 3, page 1 and page 4 remain as two regions of one page.
    std::vector<std::pair<UINT64, UINT64>> regions;  // page, pages
  } cases[] = {
      {"vmcore:" + hex(base), {{0, 2}, {4, 2}}},
      {"vmcore:" + hex(base + 4096) + ":" + hex(4 * 4096), {{1, 1}, {4, 1}}},
  };
  for (auto& c : cases) {
    dump_source record;
    ASSERT_EQ(dump_source_open(&record, c.path.c_str()), EFI_SUCCESS) << c.path;
    std::string core = read_all(&record);
    dump_source_close(&record);
    ASSERT_GE(core.size(), 64u);
    EXPECT_EQ(core.substr(0, 4),
              "\x7f"
              "ELF");
    UINT16 phnum;
    memcpy(&phnum, core.data() + 56, 2);
    // There is one program header more than there are memory regions. It comes first, and the loop
    // below skips it by reading header i + 1.
    ASSERT_EQ(phnum, c.regions.size() + 1);
    // The ELF header has 64 bytes and each program header 56, so two regions give 64 + 3 * 56 =
    // 232. The memory follows directly, without padding.
    UINT64 header_size = 64 + 56 * phnum;
    UINT64 offset = header_size;
    for (size_t i = 0; i < c.regions.size(); i++) {
      const char* p = core.data() + 64 + 56 * (i + 1);
      UINT64 off, vaddr, paddr, filesz;
      memcpy(&off, p + 8, 8);
      memcpy(&vaddr, p + 16, 8);
      memcpy(&paddr, p + 24, 8);
      memcpy(&filesz, p + 32, 8);
      // Type 1 marks a loadable segment. Each one must start where the one before ended, and its
      // virtual address is the physical one plus a fixed offset.
      EXPECT_EQ(get32(std::string(p, 4), 0), 1u);
      EXPECT_EQ(off, offset);
      EXPECT_EQ(paddr, base + c.regions[i].first * 4096);
      EXPECT_EQ(vaddr, paddr + 0xFFFF880000000000ULL);
      EXPECT_EQ(filesz, c.regions[i].second * 4096);
      EXPECT_TRUE(core.substr(off, filesz) ==
                  std::string(reinterpret_cast<char*>(memory) + c.regions[i].first * 4096, filesz));
      offset += filesz;
    }
    // Nothing may follow the last region: 232 + 4 * 4096 = 16616 bytes in the first case and 232 +
    // 2 * 4096 = 8424 in the second.
    EXPECT_EQ(core.size(), offset);
  }
}

}  // namespace
}  // namespace storage_test

// This program's ADB server runs over the scripted host.
const transport ADB_TRANSPORTS[] = {{"scripted", storage_test::double_start,
                                     storage_test::double_stop, storage_test::double_run,
                                     storage_test::double_read, storage_test::double_write}};
// Must match the number of entries in the table above, since the table carries no end mark.
const UINTN ADB_TRANSPORT_COUNT = 1;
