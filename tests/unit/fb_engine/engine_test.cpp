// The fastboot engine and its standard commands, driven by a scripted host through a
// transport double, over a disk partitioned by sgdisk: command splitting, dispatch and
// lock-state refusals, downloads, the info queue, variables, the results of leaving the
// run, the heartbeat, write failures and a host that goes away mid-download.
#include <map>
#include <optional>

#include "fastboot/fastboot.h"
#include "fastboot/flash.h"
#include "fastboot/transport/transport.h"
#include "libvantorel/security.h"
#include "tessaro/drivers/drivers.h"
#include "unit/common/fastboot_double.h"
#include "unit/common/variables.h"
#include "unit/seams/lock_record.h"
#include "unit/storage/storage_env.h"

namespace storage_test {
namespace {

using namespace fastboot_double;

constexpr UINT64 BS = 512;
constexpr UINT64 MIB = 1024 * 1024;

// ---- the clock and the I/O controller ----

UINT64 clock_seconds;
int clock_reads;
EFI_STATUS EFIAPI scripted_time(EFI_TIME* time, EFI_TIME_CAPABILITIES*) {
  // One second per read, from 2024-01-01 00:00:00.
  UINT64 s = clock_seconds++;
  clock_reads++;
  *time = EFI_TIME{};
  time->Year = 2024;
  time->Month = 1;
  time->Day = UINT8(1 + s / 86400);
  time->Hour = UINT8(s / 3600 % 24);
  time->Minute = UINT8(s / 60 % 60);
  time->Second = UINT8(s % 60);
  return EFI_SUCCESS;
}

std::vector<UINT32> heartbeats;
EFI_STATUS EFIAPI record_heartbeat(ioc_uefi_interface*, UINT32 seconds) {
  heartbeats.push_back(seconds);
  return EFI_SUCCESS;
}
ioc_uefi_interface ioc = {record_heartbeat, nullptr, nullptr};

// ---- the disk ----

constexpr part_spec LAYOUT[] = {
    {2048, 2111, "system", "8300"}, {2112, 2175, "esp", "ef00"},  {2176, 2183, "userdata", "8300"},
    {2184, 2191, "bios", "ef02"},   {2192, 2199, "misc", "8300"},
};
constexpr UINT8 OLD = 0xAB;

class fb_engine : public env_test {
 protected:
  void SetUp() override {
    env_test::SetUp();
    flash_exit();
    host = host_double{};
    forced_state = UNLOCKED;
    use_lock_record(&FORCED_OPS);
    clock_seconds = 0;
    clock_reads = 0;
    heartbeats.clear();
    saved_get_time = RT->GetTime;
    RT->GetTime = scripted_time;
    EFI_HANDLE ioc_handle = nullptr;
    install(&ioc_handle, ioc_uefi_protocol_guid, &ioc);

    disk = new_disk("disk.img", 4096);
    std::string out = sgdisk_partition("-o", LAYOUT, disk->path);
    ASSERT_NE(out.find("operation has completed successfully"), std::string::npos) << out;
    disk->write(2048 * BS, std::vector<UINT8>(152 * BS, OLD));
    add_disk(disk, virtual_path());
  }
  void TearDown() override {
    RT->GetTime = saved_get_time;
    use_lock_record(nullptr);
    flash_exit();
    env_test::TearDown();
  }

  // Queues host messages; "!" stands for a disconnect.
  void host_sends(const std::vector<std::string>& messages) {
    for (const std::string& m : messages) {
      if (m == "!")
        host.messages.push_back({true, ""});
      else
        host.messages.push_back({false, m});
    }
  }

  run_result serve(const std::vector<std::string>& messages) {
    host_sends(messages);
    run_result r;
    r.status = fastboot_start(&r.boot, &r.efiimage, &r.size, &r.target);
    for (const std::string& w : host.written) r.answers.push_back(text_of(w));
    return r;
  }

  // The engine's log: the ring saved now.
  std::string log_now() {
    log_flush_to_var(FALSE);
    return saved_log();
  }

  // The answer to one command in a fresh run ended by "reboot".
  std::string answer_to(const std::string& command) {
    host = host_double{};
    run_result r = serve({command, "reboot"});
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.target, NORMAL_BOOT);
    EXPECT_GE(r.answers.size(), 2u);
    return r.answers.empty() ? "" : r.answers[0];
  }

  UINTN max_download() {
    std::string a = answer_to("getvar:max-download-size");
    EXPECT_EQ(a.substr(0, 6), "OKAY0x");
    return std::stoul(a.substr(4), nullptr, 16);
  }

  disk_double* disk = nullptr;
  EFI_GET_TIME saved_get_time = nullptr;
};

// ---- splitting and dispatch ----

struct command_case {
  const char* name;
  std::string command;
  const char* answer;
  const char* logged;  // expected in the log, or null
};

class commands : public fb_engine, public testing::WithParamInterface<command_case> {};

TEST_P(commands, are_answered) {
  const command_case& c = GetParam();
  EXPECT_EQ(answer_to(c.command), c.answer);
  if (c.logged) EXPECT_NE(log_now().find(c.logged), std::string::npos) << log_now();
  // Every answer is a whole 64-byte packet.
  for (const std::string& w : host.written) EXPECT_EQ(w.size(), 64u);
}

std::string words(int n) {
  std::string s = "getvar";
  for (int i = 1; i < n; i++) s += " w";
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    fb_engine, commands,
    testing::Values(
        command_case{"first_word_ends_at_colon", "getvar:version", "OKAY0.4", "GOT getvar:version"},
        command_case{"runs_of_delimiters", " :getvar:   version", "OKAY0.4", nullptr},
        // Only the first word ends at ':'.
        command_case{"later_words_end_at_blanks", "getvar::version", "FAILUnknown variable",
                     nullptr},
        command_case{"blank_after_first_word", "getvar version", "OKAY0.4", nullptr},
        command_case{"names_keep_their_colons", "getvar:partition-type:system", "OKAYext4",
                     nullptr},
        // 63 bytes are a command; 64 are refused.
        command_case{"longest_command", "getvar:" + std::string(56, 'x'), "FAILUnknown variable",
                     nullptr},
        command_case{"command_too_long", "getvar:" + std::string(57, 'x'),
                     "FAILInappropriate command buffer or length", nullptr},
        command_case{"sixteen_words", words(16), "FAILInvalid parameter", nullptr},
        command_case{"seventeen_words", words(17), "FAILInvalid command",
                     "Failed to split fastboot command line: Invalid Parameter"},
        command_case{"no_word", "  ::", "FAILInvalid command",
                     "Failed to split fastboot command line"},
        command_case{"unknown_command", "foo", "FAILunknown command", "unknown command 'foo'"},
        command_case{"case_sensitive", "GETVAR:version", "FAILunknown command", nullptr},
        command_case{"getvar_without_name", "getvar", "FAILInvalid parameter", nullptr},
        command_case{"unknown_variable", "getvar:nothing", "FAILUnknown variable", nullptr},
        command_case{"download_needs_a_size", "download", "FAILInvalid parameter", nullptr},
        command_case{"download_zero", "download:0", "FAILFailed to parse the download size",
                     nullptr},
        command_case{"download_unparsable", "download:12g", "FAILFailed to parse the download size",
                     nullptr},
        command_case{"download_huge", "download:ffffffffffffffffffff", "FAILdata too large",
                     nullptr},
        command_case{"set_active_without_slots", "set_active:a",
                     "FAILThis device does not have slots", nullptr}),
    [](const testing::TestParamInfo<command_case>& info) { return info.param.name; });

TEST_F(fb_engine, a_refused_table_is_answered_with_its_reason_and_later_commands_are_served) {
  // The disk's own first blocks with "esp" moved over the end of "system".
  std::vector<UINT8> image = disk->read(0, 34 * BS);
  gpt_entry esp;
  memcpy(&esp, &image[2 * BS + 128], sizeof esp);
  esp.starting_lba = 2100;
  memcpy(&image[2 * BS + 128], &esp, sizeof esp);
  gpt_header h;
  memcpy(&h, &image[BS], sizeof h);
  ::BS->CalculateCrc32(&image[2 * BS], 16384, &h.entries_crc32);
  h.header_crc32 = 0;
  ::BS->CalculateCrc32(&h, sizeof h, &h.header_crc32);
  memcpy(&image[BS], &h, sizeof h);
  std::vector<UINT8> table = disk->read(0, 34 * BS);

  run_result r = serve({"download:00004400", std::string(image.begin(), image.end()), "flash:gpt",
                        "getvar:partition-size:system", "download:00000200", std::string(512, 'n'),
                        "flash:system", "flash:nothing", "reboot"});
  ASSERT_EQ(r.status, EFI_SUCCESS);
  ASSERT_EQ(r.answers.size(), 10u);
  EXPECT_EQ(r.answers[2], "FAILInvalid GPT: entry 2 overlaps entry 1");
  EXPECT_EQ(r.answers[3], "OKAY0x8000");  // 64 blocks: the old table
  EXPECT_EQ(r.answers[6], "OKAY");
  // Other targets keep their own answers, after the reason.
  EXPECT_EQ(r.answers[7], "INFONo partition nothing on the disk");
  EXPECT_EQ(r.answers[8], "FAILFlash failure: Not Found");
  EXPECT_TRUE(disk->read(0, 34 * BS) == table);
  EXPECT_EQ(disk->read(2048 * BS, 512), std::vector<UINT8>(512, 'n'));
}

struct locked_case {
  const char* command;
  const char* answer;
};

TEST_F(fb_engine, locked_device_refuses_unlocked_only_commands) {
  forced_state = LOCKED;
  const locked_case cases[] = {
      {"erase:system", "FAILcommand not allowed in locked state"},
      {"boot", "FAILcommand not allowed in locked state"},
      {"set_active:a", "FAILcommand not allowed in locked state"},
      {"flash:system", "FAILProhibited command in locked state."},
      {"getvar:version", "OKAY0.4"},
  };
  for (const locked_case& c : cases) EXPECT_EQ(answer_to(c.command), c.answer) << c.command;
  EXPECT_NE(log_now().find("Flash system is prohibited in locked state."), std::string::npos);
  // Nothing was erased or written.
  for (UINT8 b : disk->read(2048 * BS, 64 * BS)) ASSERT_EQ(b, OLD);
}

// ---- downloads ----

TEST_F(fb_engine, download_of_exactly_the_maximum_is_accepted_one_byte_more_is_not) {
  UINTN max = max_download();
  EXPECT_EQ(max, 64 * MIB);  // what the environment's pool can give
  char size[16];
  snprintf(size, sizeof(size), "%08zx", size_t(max + 1));
  EXPECT_EQ(answer_to(std::string("download:") + size), "FAILdata too large");

  host = host_double{};
  snprintf(size, sizeof(size), "%08zx", size_t(max));
  // The data arrives in many completions, each re-posting the rest.
  std::vector<std::string> messages = {std::string("download:") + size};
  for (UINTN sent = 0; sent < max; sent += 3 * MIB)
    messages.push_back(std::string(std::min<UINTN>(3 * MIB, max - sent), 'd'));
  messages.push_back("reboot");
  run_result r = serve(messages);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  ASSERT_EQ(r.answers.size(), 3u);
  EXPECT_EQ(host.written[0], "DATA04000000");  // 12 bytes, not a 64-byte packet
  EXPECT_EQ(r.answers[1], "OKAY");
}

TEST_F(fb_engine, progress_is_shown_each_time_a_completion_passes_5_mib) {
  run_result r = serve({"download:00c00000", std::string(5 * MIB, 'a'), std::string(5 * MIB, 'b'),
                        std::string(2 * MIB, 'c'), "reboot"});
  ASSERT_EQ(r.status, EFI_SUCCESS);
  std::string log = log_now();
  EXPECT_NE(log.find("Receiving 12582912 bytes ..."), std::string::npos) << log;
  EXPECT_NE(log.find("50% [" + std::string(40, '=') + std::string(40, ' ') + "]\r"),
            std::string::npos);
  EXPECT_NE(log.find("95% [" + std::string(66, '=') + std::string(14, ' ') + "]\r"),
            std::string::npos);
  EXPECT_EQ(log.find("Download Complete"), std::string::npos);

  host = host_double{};
  r = serve({"download:00400000", std::string(4 * MIB, 'a'), "reboot"});
  EXPECT_EQ(r.answers[1], "OKAY");
  EXPECT_EQ(log_now().find("10% ["), std::string::npos);
}

// Over a transport that keeps messages apart (one read takes one message, what it cannot
// take is dropped), bytes behind the announced size in the data's message are neither data
// nor a command; a command of 64 bytes or more is refused once, whatever follows it.
TEST_F(fb_engine, one_message_is_one_command) {
  host_behaviour saved = behaviour;
  behaviour.one_read_per_message = true;
  std::string image(16, 'i');
  std::string long_command = "oem setvar X " + std::string(64, 'A') + "erase:system";
  run_result r =
      serve({"download:10", image + "erase:system", long_command, "flash:system", "reboot"});
  behaviour = saved;
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.answers, (std::vector<std::string>{"DATA00000010", "OKAY",
                                                 "FAILInappropriate command buffer or length",
                                                 "OKAY", "OKAY"}));
  std::vector<UINT8> got = disk->read(2048 * BS, 17);
  EXPECT_EQ(std::string(got.begin(), got.begin() + 16), image);
  EXPECT_EQ(got[16], OLD);  // flashed, never erased
}

TEST_F(fb_engine, a_disconnect_mid_download_leaves_nothing_to_flash) {
  run_result r = serve(
      {"download:1000", std::string(100, 'p'), "!", "getvar:version", "flash:system", "reboot"});
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.target, NORMAL_BOOT);
  ASSERT_GE(r.answers.size(), 3u);
  EXPECT_EQ(r.answers[0], "DATA00001000");
  // The new connection is served from a fresh command.
  EXPECT_EQ(r.answers[1], "OKAY0.4");
  EXPECT_NE(log_now().find("Download interrupted after 100 of 4096 bytes"), std::string::npos);
  // The 100 bytes of the lost download were not written as an image.
  for (UINT8 b : disk->read(2048 * BS, 4096)) ASSERT_EQ(b, OLD);
}

// A firmware stack may complete a read or a write inside the call that posts it: the
// download's data then arrives before the call that asks for it returns, and answers
// complete before their write returns. The same session is served as with later
// completions.
TEST_F(fb_engine, completions_inside_the_posting_call) {
  host.at_once = true;
  std::string image(16, 'i');
  run_result r = serve({"download:10", image, "getvar:all", "flash:system", "reboot"});
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.target, NORMAL_BOOT);
  ASSERT_GE(r.answers.size(), 5u);
  EXPECT_EQ(r.answers[0], "DATA00000010");
  EXPECT_EQ(r.answers[1], "OKAY");
  EXPECT_EQ(r.answers[r.answers.size() - 2], "OKAY");  // the flash
  EXPECT_EQ(r.answers.back(), "OKAY");                 // the reboot
  std::vector<UINT8> got = disk->read(2048 * BS, 16);
  EXPECT_EQ(std::string(got.begin(), got.end()), image);
}

TEST_F(fb_engine, a_refused_size_forgets_the_previous_download) {
  run_result r =
      serve({"download:10", std::string(16, 'i'), "download:12g", "flash:system", "reboot"});
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.answers[2], "FAILFailed to parse the download size");
  for (UINT8 b : disk->read(2048 * BS, 64)) ASSERT_EQ(b, OLD);
}

// A flash with nothing downloaded (none yet, a refused or an interrupted download) is
// refused, writes nothing, and the next command is served.
struct no_data_case {
  const char* name;
  std::vector<std::string> before;  // messages before "flash:<label>"
  const char* label;
};

class flash_without_data : public fb_engine, public testing::WithParamInterface<no_data_case> {};

TEST_P(flash_without_data, is_refused_and_writes_nothing) {
  const no_data_case& c = GetParam();
  std::vector<UINT8> disk_before = disk->read(0, 4096 * BS);
  std::map<std::string, std::string> variables = variables_but_the_log();
  std::vector<std::string> messages = c.before;
  messages.push_back(std::string("flash:") + c.label);
  messages.push_back("getvar:version");
  messages.push_back("reboot");
  run_result r = serve(messages);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.target, NORMAL_BOOT);
  ASSERT_GE(r.answers.size(), 3u);
  const std::string* refusal = nullptr;
  for (size_t i = 0; i + 1 < r.answers.size(); i++)
    if (r.answers[i] == "FAILNo data downloaded") refusal = &r.answers[i];
  ASSERT_NE(refusal, nullptr) << r.answers.back();
  EXPECT_EQ(*(refusal + 1), "OKAY0.4");
  EXPECT_EQ(log_now().find("Flash done."), std::string::npos);
  EXPECT_TRUE(disk->read(0, 4096 * BS) == disk_before);
  EXPECT_EQ(variables_but_the_log(), variables);
}

INSTANTIATE_TEST_SUITE_P(
    fb_engine, flash_without_data,
    testing::Values(no_data_case{"nothing_downloaded_yet", {}, "system"},
                    no_data_case{"special_target", {}, "gpt"},
                    no_data_case{"unknown_partition", {}, "nothing"},
                    no_data_case{"after_a_size_too_large",
                                 {"download:10", std::string(16, 'i'), "download:ffffffff"},
                                 "misc"},
                    no_data_case{"after_an_unparsable_size",
                                 {"download:10", std::string(16, 'i'), "download:12g"},
                                 "misc"},
                    no_data_case{"after_an_interrupted_download",
                                 {"download:1000", std::string(100, 'p'), "!"},
                                 "misc"}),
    [](const testing::TestParamInfo<no_data_case>& info) { return info.param.name; });

TEST_F(fb_engine, flash_of_data_into_an_unknown_partition_fails) {
  run_result r = serve({"download:10", std::string(16, 'i'), "flash:nothing", "reboot"});
  ASSERT_EQ(r.status, EFI_SUCCESS);
  ASSERT_GE(r.answers.size(), 4u);
  EXPECT_EQ(r.answers[2], "INFONo partition nothing on the disk");
  EXPECT_EQ(r.answers[3], "FAILFlash failure: Not Found");
  EXPECT_NE(log_now().find("Flashing nothing ..."), std::string::npos);
}

// ---- why a command failed ----

// A sparse image of 4096-byte blocks: the file header, then the chunks as given.
std::string sparse_image(UINT32 total_blocks, UINT32 total_chunks, const std::string& chunks) {
  std::string h(28, '\0');
  auto put32 = [&](size_t at, UINT32 v) { memcpy(&h[at], &v, 4); };
  auto put16 = [&](size_t at, UINT16 v) { memcpy(&h[at], &v, 2); };
  put32(0, 0xED26FF3A);
  put16(4, 1);
  put16(6, 0);
  put16(8, 28);
  put16(10, 12);
  put32(12, 4096);
  put32(16, total_blocks);
  put32(20, total_chunks);
  return h + chunks;
}

std::string chunk(UINT16 type, UINT32 blocks, const std::string& data) {
  std::string c(12, '\0');
  UINT32 total = UINT32(12 + data.size());
  memcpy(&c[0], &type, 2);
  memcpy(&c[4], &blocks, 4);
  memcpy(&c[8], &total, 4);
  return c + data;
}

std::string download(const std::string& data) {
  char size[16];
  snprintf(size, sizeof size, "%08zx", data.size());
  return std::string("download:") + size;
}

struct reason_case {
  const char* name;
  std::vector<std::string> before;  // host messages before the failing command
  std::string command;
  std::vector<std::string> info;  // the reason, as the info lines before the FAIL
  const char* fail;
};

class reasons : public fb_engine, public testing::WithParamInterface<reason_case> {};

TEST_P(reasons, go_before_a_fail_that_names_only_a_status) {
  const reason_case& c = GetParam();
  std::vector<std::string> messages = c.before;
  messages.push_back(c.command);
  messages.push_back("reboot");
  run_result r = serve(messages);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  // The download's DATA and OKAY come first; then the info lines, the FAIL and the
  // reboot's OKAY.
  size_t first = c.before.empty() ? 0 : 2;
  std::vector<std::string> want;
  for (const std::string& line : c.info) want.push_back("INFO" + line);
  want.push_back(std::string("FAIL") + c.fail);
  want.push_back("OKAY");
  ASSERT_GE(r.answers.size(), first);
  EXPECT_EQ(std::vector<std::string>(r.answers.begin() + first, r.answers.end()), want);
}

const std::string UNKNOWN_CHUNK = chunk(0xCAC5, 1, "");
const std::string RAW_9_BLOCKS = chunk(0xCAC1, 9, std::string(9 * 4096, 'r'));
const std::string TWO_CHUNKS =
    sparse_image(3, 2, chunk(0xCAC1, 1, std::string(4096, 'a')) + chunk(0xCAC1, 2, "short"));

INSTANTIATE_TEST_SUITE_P(
    fb_engine, reasons,
    testing::Values(
        reason_case{"erase_of_an_unknown_label",
                    {},
                    "erase:nothing",
                    {"No partition nothing on the disk"},
                    "Erase failure: Not Found"},
        // system holds 64 blocks of 512 bytes.
        reason_case{"raw_image_larger_than_the_partition",
                    {download(std::string(32769, 'x')), std::string(32769, 'x')},
                    "flash:system",
                    {"Image of 32769 bytes does not fit partition system of 32768", "bytes"},
                    "Flash failure: Invalid Parameter"},
        reason_case{
            "sparse_image_larger_than_the_partition",
            {download(sparse_image(9, 1, RAW_9_BLOCKS)), sparse_image(9, 1, RAW_9_BLOCKS)},
            "flash:system",
            {"Sparse chunk 1 of 1 (raw) failed: image of 36864 bytes,", "partition of 32768"},
            "Flash failure: Invalid Parameter"},
        reason_case{
            "sparse_chunk_of_an_unknown_type",
            {download(sparse_image(1, 1, UNKNOWN_CHUNK)), sparse_image(1, 1, UNKNOWN_CHUNK)},
            "flash:system",
            {"Sparse chunk 1 of 1 (unreadable) failed: Unknow chunk type", "CAC5"},
            "Flash failure: Invalid Parameter"},
        reason_case{"second_sparse_chunk_truncated",
                    {download(TWO_CHUNKS), TWO_CHUNKS},
                    "flash:system",
                    {"Sparse chunk 2 of 2 (unreadable) failed: inconsistent raw", "chunk"},
                    "Flash failure: Invalid Parameter"}),
    [](const testing::TestParamInfo<reason_case>& info) { return info.param.name; });

TEST_F(fb_engine, a_disk_without_a_valid_table_says_so_for_a_missing_label) {
  // Both headers gone: the disk shows no partitions at all.
  disk->write(1 * BS, std::vector<UINT8>(BS, 0));
  disk->write(4095 * BS, std::vector<UINT8>(BS, 0));
  run_result r = serve({"erase:misc", "reboot"});
  ASSERT_EQ(r.status, EFI_SUCCESS);
  std::vector<std::string> want = {"INFONo partition misc: the disk has no valid GPT (neither GPT",
                                   "INFOheader passes its checks); flash one to the gpt target",
                                   "FAILErase failure: Not Found", "OKAY"};
  EXPECT_EQ(r.answers, want);
}

TEST_F(fb_engine, a_fail_that_names_more_than_a_status_goes_alone) {
  // "unknown command" logs an error but says it all.
  run_result r = serve({"frobnicate", "oem", "reboot"});
  ASSERT_EQ(r.status, EFI_SUCCESS);
  std::vector<std::string> want = {"FAILunknown command", "FAILInvalid parameter", "OKAY"};
  EXPECT_EQ(r.answers, want);
}

// ---- the info queue and the variables ----

TEST_F(fb_engine, getvar_all_sends_one_info_line_per_variable_then_okay) {
  run_result r = serve({"getvar:all", "reboot"});
  ASSERT_EQ(r.status, EFI_SUCCESS);
  ASSERT_GT(r.answers.size(), 20u);
  // One packet at a time, each 64 bytes, each message at most 59 characters.
  EXPECT_EQ(host.max_outstanding_writes, 1u);
  size_t okay = 0;
  for (size_t i = 0; i < host.written.size(); i++) {
    EXPECT_EQ(host.written[i].size(), 64u);
    EXPECT_LE(r.answers[i].size(), 63u);
    if (r.answers[i].rfind("OKAY", 0) == 0) {
      okay = i;
      break;
    }
    EXPECT_EQ(r.answers[i].substr(0, 4), "INFO") << i;
  }
  EXPECT_EQ(r.answers[okay], "OKAY");
  // The oldest variable comes last.
  EXPECT_EQ(r.answers[okay - 1], "INFOversion: 0.4");
  EXPECT_EQ(r.answers[okay - 2], "INFOsecure: no");
  EXPECT_EQ(fastboot_get_state(), FB_STATE_STOP);
}

struct var_case {
  const char* name;
  const char* value;
};

TEST_F(fb_engine, variables_read_what_they_describe) {
  const var_case cases[] = {
      {"version", "0.4"},
      {"product", "quilvane_ref"},
      {"variant", "N/A"},
      {"version-bootloader", "Fastboot-vQRT-1.0-userdebug"},
      {"version-baseband", "N/A"},
      {"max-download-size", "0x4000000"},
      {"battery-voltage", "0mV"},
      {"battery-soc-ok", "no"},
      {"logical-block-size", "0x200"},
      {"boot-device", "Pci(0x3,0x0)"},
      {"partition-size:system", "0x8000"},
      {"partition-type:system", "ext4"},
      {"partition-type:esp", "vfat"},
      {"partition-type:bios", "none"},
      {"partition-size:userdata", "0x1000"},
      {"partition-size:data", "0x1000"},
      {"partition-type:data", "ext4"},
      {"has-slot:system", "no"},
      {"secure", "no"},
      {"unlocked", "yes"},
      {"device-state", "unlocked"},
      {"boot-state", "unknown"},
      {"off-mode-charge", "1"},
  };
  for (const var_case& c : cases)
    EXPECT_EQ(answer_to(std::string("getvar:") + c.name), std::string("OKAY") + c.value) << c.name;
  EXPECT_EQ(answer_to("getvar:slot-count"), "FAILUnknown variable");
  EXPECT_EQ(answer_to("getvar:current-slot"), "FAILUnknown variable");
}

TEST_F(fb_engine, boot_state_names) {
  const std::pair<UINT8, const char*> cases[] = {
      {0, "OKAYGREEN"}, {2, "OKAYORANGE"}, {3, "OKAYRED"}, {4, "OKAYunknown"}};
  for (auto [value, text] : cases) {
    ASSERT_EQ(set_efi_variable(&fastboot_guid, W("BootState"), 1, &value, FALSE, FALSE),
              EFI_SUCCESS);
    EXPECT_EQ(answer_to("getvar:boot-state"), text) << int(value);
  }
  del_efi_variable(&fastboot_guid, W("BootState"));
}

TEST_F(fb_engine, info_lines_and_okay_go_out_in_order_one_completion_at_a_time) {
  // The queue of getvar:all drains before the next command is read.
  run_result r = serve({"getvar:all", "getvar:version", "reboot"});
  ASSERT_EQ(r.status, EFI_SUCCESS);
  auto okay = std::find(r.answers.begin(), r.answers.end(), "OKAY");
  ASSERT_NE(okay, r.answers.end());
  EXPECT_EQ(*(okay + 1), "OKAY0.4");
  EXPECT_EQ(host.max_outstanding_writes, 1u);
}

// ---- leaving the run ----

struct leave_case {
  const char* command;
  boot_target target;
  const char* logged;
};

TEST_F(fb_engine, reboot_commands_end_the_run_with_their_target) {
  const leave_case cases[] = {
      {"reboot", NORMAL_BOOT, "Rebooting ..."},
      {"continue", NORMAL_BOOT, "Continuing ..."},
      {"reboot-bootloader", FASTBOOT, "Rebooting to bootloader ..."},
      {"reboot extra words", NORMAL_BOOT, "Rebooting ..."},
  };
  for (const leave_case& c : cases) {
    host = host_double{};
    run_result r = serve({c.command, "getvar:version"});
    EXPECT_EQ(r.status, EFI_SUCCESS) << c.command;
    EXPECT_EQ(r.target, c.target) << c.command;
    EXPECT_EQ(r.boot, nullptr);
    EXPECT_EQ(r.efiimage, nullptr);
    // The OKAY went out and its completion stopped the run: the next command is unread.
    EXPECT_EQ(r.answers, std::vector<std::string>{"OKAY"}) << c.command;
    EXPECT_TRUE(host.stopped);
    EXPECT_NE(log_now().find(c.logged), std::string::npos) << c.command;
  }
}

// A boot image of header version 0 (2048-byte pages) around a kernel with a boot-protocol
// 2.15 setup header and code_bytes of protected-mode code, without a ramdisk.
std::string boot_image(size_t code_bytes = 4096) {
  const size_t page = 2048, setup = 2 * 512;
  std::string kernel(setup + code_bytes, '\x5a');
  auto put = [&](size_t at, UINT64 value, size_t width) {
    for (size_t i = 0; i < width; i++) kernel[at + i] = char(value >> (8 * i));
  };
  put(0x1F1, 1, 1);
  put(0x1FE, 0xAA55, 2);
  put(0x200, 0xEB, 1);
  put(0x201, 0x66, 1);
  put(0x202, 0x53726448, 4);
  put(0x206, 0x020F, 2);
  put(0x22C, 0x7FFFFFFF, 4);
  put(0x230, 0x200000, 4);
  put(0x234, 1, 1);
  put(0x238, 2047, 4);
  put(0x258, 0x1000000, 8);
  put(0x260, 0x20000, 4);
  std::string image(page, '\0');
  std::memcpy(image.data(), "ANDROID!", 8);
  auto put32 = [&](size_t at, UINT32 value) {
    for (size_t i = 0; i < 4; i++) image[at + i] = char(value >> (8 * i));
  };
  put32(8, UINT32(kernel.size()));
  put32(36, UINT32(page));
  std::memcpy(image.data() + 64, "console=ttyS0", 13);
  image += kernel;
  image.resize((image.size() + page - 1) / page * page, '\0');
  return image;
}

std::string hex8(size_t n) {
  char text[9];
  std::snprintf(text, sizeof text, "%08zx", n);
  return text;
}

// The boot command answers OKAY only for an image whose start is prepared; anything else
// is refused with the reason and the run goes on.
TEST_F(fb_engine, boot_refuses_what_it_cannot_start_and_keeps_serving) {
  std::string bad = boot_image();
  bad[0x800 + 0x202] = 'X';  // the setup header's signature
  struct refusal_case {
    std::string data;
    const char* answer;
  };
  const refusal_case cases[] = {
      {"0123456789abcdef", "FAILbuffer does not appear to contain an Android boot image"},
      {bad, "FAILSetup code version is invalid"},
  };
  for (const refusal_case& c : cases) {
    host = host_double{};
    run_result r =
        serve({"download:" + hex8(c.data.size()), c.data, "boot", "getvar:version", "reboot"});
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.boot, nullptr);
    EXPECT_EQ(r.target, NORMAL_BOOT);
    // DATA and OKAY of the download, the refusal, the next command's answer, the reboot.
    ASSERT_EQ(r.answers.size(), 5u);
    EXPECT_EQ(r.answers[2], c.answer);
    EXPECT_EQ(r.answers[3], "OKAY0.4");
    EXPECT_EQ(log_now().find("Booting received image"), std::string::npos);
  }
}

TEST_F(fb_engine, boot_hands_back_the_prepared_start) {
  // The start's memory comes in pages from the memory map.
  static bool memory_map_up = false;
  if (!memory_map_up) {
    ASSERT_EQ(tessaro::lpmemmap_init(st_), EFI_SUCCESS);
    memory_map_up = true;
  }
  std::string image = boot_image();
  run_result r = serve({"download:" + hex8(image.size()), image, "boot", "getvar:version"});
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.target, TARGET_NONE);
  ASSERT_NE(r.boot, nullptr) << log_now();
  EXPECT_EQ(r.efiimage, nullptr);
  android_boot_free(r.boot);
  // The OKAY ends the run: the next command stays unread.
  EXPECT_EQ(r.answers.back(), "OKAY");
  EXPECT_NE(log_now().find("Booting received image ..."), std::string::npos);
}

TEST_F(fb_engine, a_host_that_goes_away_ends_the_run_without_outputs) {
  run_result r = serve({"download:10", "0123"});
  EXPECT_EQ(r.status, EFI_ABORTED);
  EXPECT_EQ(r.target, TARGET_NONE);
  EXPECT_EQ(r.boot, nullptr);
  EXPECT_NE(log_now().find("Error occurred during transport run: Aborted"), std::string::npos);
}

TEST_F(fb_engine, null_outputs_are_refused) {
  android_boot* b;
  void* e;
  UINTN s;
  boot_target t;
  EXPECT_EQ(fastboot_start(nullptr, &e, &s, &t), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fastboot_start(&b, &e, &s, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(host.connected);
}

// ---- heartbeat and write failures ----

TEST_F(fb_engine, heartbeat_every_five_seconds) {
  run_result r = serve({"getvar:version", "getvar:version", "getvar:version", "getvar:version",
                        "getvar:version", "getvar:version", "reboot"});
  ASSERT_EQ(r.status, EFI_SUCCESS);
  ASSERT_GT(clock_reads, 10);
  // Clock reads at 0, 1, 2 ... seconds: heartbeats at 0, 5, 10 ...
  EXPECT_EQ(heartbeats.size(), size_t((clock_reads + 4) / 5));
  for (UINT32 s : heartbeats) EXPECT_EQ(s, 5u);
}

// A write that fails has lost the host (the transport drops the connection): the engine
// waits for the next host and serves it from a fresh command, with nothing of the lost
// connection's answers or download left.
struct failed_write_case {
  const char* name;
  std::vector<std::string> first;  // what the lost host sends
  int failing_write;
  const char* logged;  // expected in the log, or null
};

TEST_F(fb_engine, a_failed_write_waits_for_the_next_host) {
  const failed_write_case cases[] = {
      {"answer", {"getvar:version"}, 0, nullptr},
      {"info_line", {"getvar:all"}, 3, nullptr},
      {"data_answer", {"download:10"}, 0, "Download interrupted after 0 of 16 bytes"},
  };
  for (const failed_write_case& c : cases) {
    host = host_double{};
    host.fail_write_at = c.failing_write;
    std::vector<std::string> messages = c.first;
    messages.insert(messages.end(), {"!", "getvar:version", "flash:system", "reboot"});
    run_result r = serve(messages);
    EXPECT_EQ(r.status, EFI_SUCCESS) << c.name;
    EXPECT_EQ(r.target, NORMAL_BOOT) << c.name;
    ASSERT_EQ(r.answers.size(), size_t(c.failing_write) + 4) << c.name;
    // Nothing more went to the lost host; the next one got its answers in order.
    EXPECT_EQ(r.answers[c.failing_write + 1], "OKAY0.4") << c.name;
    EXPECT_EQ(r.answers[c.failing_write + 3], "OKAY") << c.name;
    if (c.logged) EXPECT_NE(log_now().find(c.logged), std::string::npos) << c.name;
  }
  // No download reached the disk.
  for (UINT8 b : disk->read(2048 * BS, 64)) ASSERT_EQ(b, OLD);
}

// A host that asked to leave gets that even when its answer cannot be sent.
TEST_F(fb_engine, a_failed_write_of_the_last_answer_still_leaves) {
  host.fail_write_at = 0;
  run_result r = serve({"reboot-bootloader", "getvar:version"});
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.target, FASTBOOT);
  EXPECT_EQ(r.answers, std::vector<std::string>{"OKAY"});
  EXPECT_TRUE(host.stopped);
}

// ---- the answers' formatter ----

TEST(fb_format, conversions) {
  char out[64];
  struct {
    std::string got, want;
  } cases[] = {
      {(fastboot_format(out, sizeof(out), "DATA%08x", 0x1000u), out), "DATA00001000"},
      {(fastboot_format(out, sizeof(out), "0x%llX", UINT64(0x1F400000000)), out), "0x1F400000000"},
      {(fastboot_format(out, sizeof(out), "%dmV|%d", INT32(0), INT32(-12)), out), "0mV|-12"},
      {(fastboot_format(out, sizeof(out), "%a/%s/%r", "a", W("s"), EFI_NOT_FOUND), out),
       "a/s/Not Found"},
      {(fastboot_format(out, sizeof(out), "%ld%%", INT64(5000000000)), out), "5000000000%"},
      {(fastboot_format(out, 8, "%a", "longer than eight"), out), "longer "},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// ---- the command split over the received bytes ----

namespace split {

struct split_case {
  const char* name;
  std::string bytes;
  std::vector<std::string> words;  // empty: refused
};

std::vector<std::string> split_words(const std::string& bytes, EFI_STATUS* status) {
  fastboot_words w;
  *status = fastboot_split_command(byte_view(bytes.data(), bytes.size()), &w);
  std::vector<std::string> out;
  if (EFI_ERROR(*status)) return out;
  for (UINT32 i = 0; i < w.count; i++) {
    EXPECT_LE(size_t(w.word[i].offset) + w.word[i].length, bytes.size());
    out.push_back(bytes.substr(w.word[i].offset, w.word[i].length));
  }
  return out;
}

std::string many(int n) {
  std::string s = "oem";
  for (int i = 1; i < n; i++) s += " w";
  return s;
}
std::vector<std::string> many_words(int n) {
  std::vector<std::string> v(n, "w");
  v[0] = "oem";
  return v;
}

TEST(fb_split, words_of_a_command) {
  const split_case cases[] = {
      {"colon", "getvar:version", {"getvar", "version"}},
      {"equals", "oem=x", {"oem", "x"}},
      {"leading_delimiters", " :=getvar:  a", {"getvar", "a"}},
      // One delimiter ends the first word; a second one starts the next word.
      {"later_words_keep_colons", "getvar::x", {"getvar", ":x"}},
      {"names_keep_their_colons", "getvar:partition-size:boot", {"getvar", "partition-size:boot"}},
      {"blank_runs", "oem  setvar   a b ", {"oem", "setvar", "a", "b"}},
      {"text_ends_at_nul", std::string("getvar:a\0 b c", 13), {"getvar", "a"}},
      {"sixteen_words", many(16), many_words(16)},
      {"seventeen_words", many(17), {}},
      {"no_word", " := ", {}},
      {"empty", "", {}},
      {"only_nul", std::string(4, '\0'), {}},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_STATUS status;
    std::vector<std::string> got = split_words(c.bytes, &status);
    if (c.words.empty()) {
      EXPECT_EQ(status, EFI_INVALID_PARAMETER);
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(got, c.words);
  }
  // Nothing is read past the view: a view that stops inside a word ends the word there.
  std::string bytes = "getvar:version";
  fastboot_words w;
  ASSERT_EQ(fastboot_split_command(byte_view(bytes.data(), 9), &w), EFI_SUCCESS);
  ASSERT_EQ(w.count, 2u);
  EXPECT_EQ(w.word[1].offset, 7u);
  EXPECT_EQ(w.word[1].length, 2u);
  EXPECT_EQ(fastboot_split_command(byte_view(bytes.data(), 9), nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace split

}  // namespace
}  // namespace storage_test
