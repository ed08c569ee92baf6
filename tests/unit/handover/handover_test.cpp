// The Android boot image and the kernel handover on the started environment layer with
// the machine's memory map: boot images made by mkbootimg around a kernel file whose x86
// setup header the test writes, the header checks, the command line in its order, the
// ramdisk placement, the zero page, the E820 table and the boot-state derivation. The
// machine's handover hook stands in for the kernel and leaves through a longjmp.
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <map>

#include "avb/lib/avb_slot_verify.h"
#include "libvantorel/android.h"
#include "libvantorel/security.h"
#include "libvantorel/slot.h"
#include "libvantorel/text.h"
#include "loader/boottime.h"
#include "machine/handover.h"
#include "tessaro/drivers/drivers.h"
#include "unit/slots/slots_env.h"

namespace handover_test {
namespace {

using bytes = std::vector<UINT8>;

// ---- fixtures ----

void put_le(bytes& v, size_t at, UINT64 value, size_t width) {
  // Stores the low byte first, so 0xAA55 with a width of 2 becomes 55 AA, the order the setup
  // header and the zero page use. There is no bounds check: at + width must lie inside v.
  for (size_t i = 0; i < width; i++) v[at + i] = UINT8(value >> (8 * i));
}
UINT64 get_le(const UINT8* p, size_t at, size_t width) {
  UINT64 v = 0;
  for (size_t i = 0; i < width; i++) v |= UINT64(p[at + i]) << (8 * i);
  return v;
}

constexpr size_t SETUP_SECTS = 1;
constexpr size_t SETUP_BYTES = (SETUP_SECTS + 1) * 512;
constexpr size_t CODE_BYTES = 12000;
// Memory the kernel asks for from its load address on, 131072 bytes. It must not be smaller than
// the 12000 bytes of code, which init_size_below_the_code checks.
constexpr UINT32 INIT_SIZE = 0x20000;

// A kernel file: setup code with a boot-protocol 2.15 header, then protected-mode code.
bytes make_kernel(size_t code_bytes = CODE_BYTES) {
  bytes k(SETUP_BYTES + code_bytes);
  // i * 13 alone repeats every 256 bytes. Adding the sector number makes neighbouring sectors
  // differ, so code copied from a wrong sector offset is noticed.
  for (size_t i = SETUP_BYTES; i < k.size(); i++) k[i] = UINT8(i * 13 + (i >> 9));
  put_le(k, 0x1F1, SETUP_SECTS, 1);
  put_le(k, 0x1FE, 0xAA55, 2);
  put_le(k, 0x200, 0xEB, 1);
  put_le(k, 0x201, 0x66, 1);  // the header ends at 0x268
  // In memory these bytes read HdrS, the signature of the setup header. The version after it is
  // 2.15; the loader refuses 2.11 and accepts 2.12.
  put_le(k, 0x202, 0x53726448, 4);
  put_le(k, 0x206, 0x020F, 2);
  // From here on the header states what the kernel asks of the loader: highest ramdisk address, 2
  // MiB alignment, relocatable, up to 2048 characters of command line, preferred address 16 MiB
  // and the memory size. Cases of header_checks alter these values to provoke refusals.
  put_le(k, 0x22C, 0x7FFFFFFF, 4);
  put_le(k, 0x230, 0x200000, 4);
  put_le(k, 0x234, 1, 1);
  put_le(k, 0x238, 2048, 4);
  put_le(k, 0x258, 0x1000000, 8);
  put_le(k, 0x260, INIT_SIZE, 4);
  return k;
}

bytes make_ramdisk(size_t size = 5000) {
  bytes r(size);
  for (size_t i = 0; i < size; i++) r[i] = UINT8(i * 31 + 7);
  return r;
}

std::string sha256(const UINT8* data, size_t size) {
  UINT8 d[SHA256_DIGEST_LENGTH];
  SHA256(data, size, d);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (size_t i = 0; i < sizeof d; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// ---- the handover hook ----

struct handed_over {
  // All of this is copied out of the loader's memory, because capture gives memory back before the
  // test looks at the results.
  rt::kernel_handover_info info{};
  bytes zero_page;
  std::string cmdline;
  bytes kernel;
  bytes ramdisk;
  std::string report;
};
handed_over got;
// A __builtin_setjmp buffer (five words).
void* back[5];

// Stands in for the kernel. It follows the pointers in the zero page to the command line and the
// ramdisk, copies everything into got and then jumps back to the __builtin_setjmp that was armed
// before the start. It never returns to the loader, whose frames are simply dropped.
void capture(const rt::kernel_handover_info& info) {
  got = handed_over{};
  got.info = info;
  const auto* zp = reinterpret_cast<const UINT8*>(uintptr_t(info.boot_params));
  got.zero_page.assign(zp, zp + ZERO_PAGE_SIZE);
  // Physical addresses are used directly as pointers, so memory must be identity-mapped. A zero
  // here means there is no command line, and cmdline stays empty.
  if (UINT64 p = get_le(zp, 0x228, 4)) got.cmdline = reinterpret_cast<const char*>(uintptr_t(p));
  const auto* k = reinterpret_cast<const UINT8*>(uintptr_t(info.kernel_address));
  got.kernel.assign(k, k + info.kernel_size);
  // The size at 0x21C decides whether there is a ramdisk; without one the address at 0x218 is not
  // followed here.
  if (UINT64 size = get_le(zp, 0x21C, 4)) {
    const auto* r = reinterpret_cast<const UINT8*>(uintptr_t(get_le(zp, 0x218, 4)));
    got.ramdisk.assign(r, r + size);
  }
  // The report hashes the kernel and the ramdisk, so it has to be made while their memory is still
  // allocated.
  got.report = machine::handover_report_json(info);
  // What the loader allocated for the kernel goes back to the map, so that later tests
  // find the same memory.
  BS->FreePages(info.kernel_address, 1);
  BS->FreePages(info.boot_params, 1);
  if (UINT64 p = get_le(zp, 0x228, 4)) BS->FreePages(p, 1);
  if (UINT64 p = get_le(zp, 0x218, 4)) BS->FreePages(p, 1);
  __builtin_longjmp(back, 1);
}

// Runs android_image_start_buffer; true when it reached the kernel (got holds what the
// kernel was handed), false when it returned (*status holds the result).
bool start(bytes& image, EFI_STATUS* status, boot_target target = NORMAL_BOOT,
           UINT8 state = BOOT_STATE_ORANGE, AvbSlotData* data = nullptr,
           const char* host = "hostword=1", UINTN size = 0) {
  // Static storage survives the jump back, whereas a plain local changed after the setjmp could
  // come back with an old value from a register. It is cleared by assignment because a static is
  // initialised just once.
  static bool handed;
  handed = false;
  machine::handover_hook old = machine::set_handover_hook(capture);
  // Gives 0 on the direct pass, which runs the loader, and 1 when capture jumps back. In the
  // second case *status is left as it was. Both ways meet below, where the former hook is
  // restored. A size of 0 stands for the whole image.
  if (__builtin_setjmp(back) == 0) {
    *status = android_image_start_buffer(nullptr, image.data(), size ? size : image.size(), target,
                                         state, data, host);
  } else {
    handed = true;
  }
  machine::set_handover_hook(old);
  return handed;
}

// ---- the environment ----

class handover : public slots_test::slots_env {
 protected:
  // Removes what an earlier test could leave behind, above all the variables that would change the
  // command line. The reboot reason is set to cold, which command_line_reads_in_its_order expects
  // to find in the line.
  void SetUp() override {
    slots_env::SetUp();
    // The memory map layer is started once for the whole test program and stays up between tests.
    // The flag is set after the check, so the next test tries again if the start failed.
    static bool memory_map_up = false;
    if (!memory_map_up) {
      ASSERT_EQ(tessaro::lpmemmap_init(st_), EFI_SUCCESS);
      memory_map_up = true;
    }
    android_exit();
    boottime_exit();
    set_reason(W("cold"));
    del_efi_variable(&loader_guid, W("SerialPort"));
    for (const CHAR16* name : {W("ReplaceCmdline"), W("AppendCmdline"), W("PrependCmdline")})
      del_efi_variable(&loader_guid, name);
    vars_exit();
  }
  void TearDown() override {
    for (const CHAR16* name : {W("ReplaceCmdline"), W("AppendCmdline"), W("PrependCmdline"),
                               W("SerialPort"), W("LoaderEntryRebootReason")})
      del_efi_variable(&loader_guid, name);
    vars_exit();
    slots_env::TearDown();
  }
  // A null reason deletes the variable, the state of firmware that sets none. A failing ASSERT
  // here leaves this helper but not the test that called it.
  void set_reason(const CHAR16* reason) {
    if (reason) {
      ASSERT_EQ(
          set_efi_variable_str(&loader_guid, W("LoaderEntryRebootReason"), FALSE, FALSE, reason),
          EFI_SUCCESS);
    } else {
      del_efi_variable(&loader_guid, W("LoaderEntryRebootReason"));
    }
    vars_exit();
  }
  void set_text(const CHAR16* name, const std::string& text) {
    ASSERT_EQ(set_efi_variable(&loader_guid, name, text.size() + 1, text.c_str(), FALSE, FALSE),
              EFI_SUCCESS);
  }
  // A disk with the given labels, slot management started on it, and the boot device.
  void disk_and_slots(const std::vector<std::string>& labels) {
    // The order matters: the disk must be there before it can be found as the boot device, and the
    // slot calls come after that device is known.
    disk_with(labels);
    ASSERT_EQ(storage_find_boot_device(STORAGE_ANY), EFI_SUCCESS);
    ASSERT_EQ(slot_init(), EFI_SUCCESS);
    ASSERT_EQ(slot_load_current(), EFI_SUCCESS);
  }
  // A boot image made by mkbootimg.
  bytes make_image(const bytes& kernel, const bytes& ramdisk,
                   const std::string& cmdline = "console=ttyS0 quiet") {
    std::string k = file("kernel"), r = file("ramdisk"), out = file("boot.img");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // mkbootimg reads it. The same holds for the ramdisk.
    std::ofstream(k, std::ios::binary)
        .write(reinterpret_cast<const char*>(kernel.data()), kernel.size());
    std::ofstream(r, std::ios::binary)
        .write(reinterpret_cast<const char*>(ramdisk.data()), ramdisk.size());
    // With 2048-byte pages the default image has its header at 0, the kernel of 13024 bytes at
    // 2048 and the ramdisk of 5000 bytes at 16384, 22528 bytes in all. The arguments stand in
    // single quotes, so cmdline must not contain one.
    std::string log =
        storage_test::run("mkbootimg --header_version 0 --pagesize 2048 --kernel '" + k +
                          "' --ramdisk '" + r + "' --cmdline '" + cmdline + "' -o '" + out + "'");
    std::ifstream in(out, std::ios::binary);
    bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(image.empty()) << log;
    return image;
  }
  bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }
};

// Labels ending in _a and _b make a disk slotted. On a slotted disk the presence of a recovery
// partition decides whether a normal boot gets the ramdisk, hence the second set without it.
const std::vector<std::string> AB_DISK = {"misc",     "boot_a",   "boot_b",
                                          "system_a", "system_b", "recovery"};
const std::vector<std::string> AB_DISK_WITHOUT_RECOVERY = {"misc", "boot_a", "boot_b", "system_a",
                                                           "system_b"};
const std::vector<std::string> PLAIN_DISK = {"misc", "boot", "system"};

std::string lower(std::string s) {
  for (char& c : s) c = ascii_to_lower(c);
  return s;
}

// ---- header checks ----

struct header_case {
  const char* name;
  // A null function changes nothing. kernel_change runs before mkbootimg packs the file, so the
  // image is consistent around a bad kernel. image_change edits the finished image, where offsets
  // count from the boot image header.
  std::function<void(bytes& kernel)> kernel_change;
  std::function<void(bytes& image)> image_change;
  std::string message;  // empty: the kernel is started
  size_t cut = 0;       // bytes taken off the size handed over
  EFI_STATUS status = EFI_INVALID_PARAMETER;
};

class header_checks : public handover, public testing::WithParamInterface<header_case> {};

// An empty message means that the hook must be reached. Otherwise the loader has to return with
// the status of the case and log its text.
TEST_P(header_checks, refuse_with_their_message_or_start) {
  const header_case& c = GetParam();
  disk_and_slots(PLAIN_DISK);
  bytes kernel = make_kernel();
  if (c.kernel_change) c.kernel_change(kernel);
  bytes image = make_image(kernel, make_ramdisk());
  if (c.image_change) c.image_change(image);
  EFI_STATUS status = EFI_SUCCESS;
  bool handed =
      start(image, &status, NORMAL_BOOT, BOOT_STATE_ORANGE, nullptr, "", image.size() - c.cut);
  if (c.message.empty()) {
    EXPECT_TRUE(handed) << log_text();
    return;
  }
  EXPECT_FALSE(handed);
  EXPECT_EQ(status, c.status);
  // The print library writes %x in upper case.
  EXPECT_NE(lower(log_text()).find(lower(c.message)), std::string::npos) << log_text();
}

// The numbers work against the 13024-byte kernel file. 40 setup sectors would end at 41 * 512 =
// 20992, beyond it, and 0x250 bytes stop short of the header's end at 0x268. The ramdisk data ends
// at 16384 + 5000 = 21384 and the image at 22528, so cutting 2000 bytes removes real data, while
// up to 1144 would remove just padding. A line limit of 0 counts as no limit and starts the
// kernel.
INSTANTIATE_TEST_SUITE_P(
    cases, header_checks,
    testing::Values(
        header_case{"valid", nullptr, nullptr, ""},
        header_case{"bad_magic", nullptr, [](bytes& i) { i[7] = '?'; },
                    "buffer does not appear to contain an Android boot image\n"},
        header_case{"boot_flag", [](bytes& k) { put_le(k, 0x1FE, 0x1234, 2); }, nullptr,
                    "bzImage kernel corrupt\n"},
        header_case{"setup_signature", [](bytes& k) { put_le(k, 0x202, 0x53726449, 4); }, nullptr,
                    "Setup code version is invalid\n"},
        header_case{"protocol_2_11", [](bytes& k) { put_le(k, 0x206, 0x020B, 2); }, nullptr,
                    "Kernel header version 20b too old\n"},
        header_case{"protocol_2_12_is_enough", [](bytes& k) { put_le(k, 0x206, 0x020C, 2); },
                    nullptr, ""},
        header_case{"not_relocatable", [](bytes& k) { put_le(k, 0x234, 0, 1); }, nullptr,
                    "Expected relocatable kernel\n\n"},
        header_case{"kernel_too_short_for_a_header", [](bytes& k) { k.resize(0x250); }, nullptr,
                    "bzImage kernel corrupt\n"},
        header_case{"setup_code_covers_the_kernel", [](bytes& k) { put_le(k, 0x1F1, 40, 1); },
                    nullptr, "bzImage kernel corrupt\n"},
        header_case{"init_size_below_the_code", [](bytes& k) { put_le(k, 0x260, 4096, 4); },
                    nullptr, "bzImage kernel corrupt\n"},
        header_case{"kernel_size_beyond_the_data", nullptr,
                    [](bytes& i) { put_le(i, 8, 0x7FFFFFF0, 4); },
                    "Boot image pieces lie outside the downloaded data\n"},
        header_case{"ramdisk_beyond_the_data", nullptr, nullptr,
                    "Boot image pieces lie outside the downloaded data\n", 2000},
        header_case{"page_size_zero", nullptr, [](bytes& i) { put_le(i, 36, 0, 4); },
                    "Boot image pieces lie outside the downloaded data\n"},
        header_case{"too_short_for_a_header", nullptr,
                    [](bytes& i) { i.resize(sizeof(boot_img_hdr) - 1); },
                    "buffer does not appear to contain an Android boot image\n"},
        header_case{"non_ascii_command_line", nullptr, [](bytes& i) { i[64 + 3] = 0xE9; },
                    "Non-ascii characters in command line\n"},
        // Every allocation lies above 1 MiB, so a limit at 1 MiB + 4 KiB leaves no room.
        header_case{"ramdisk_above_its_limit", [](bytes& k) { put_le(k, 0x22C, 0x100FFF, 4); },
                    nullptr, "Ramdisk address is too high!\n", 0, EFI_OUT_OF_RESOURCES},
        header_case{"kernel_memory_beyond_the_machine",
                    [](bytes& k) { put_le(k, 0x260, 0xFFFFF000, 4); }, nullptr,
                    "No memory for the kernel: Out of Resources\n", 0, EFI_OUT_OF_RESOURCES},
        header_case{"kernel_alignment_not_a_power_of_two",
                    [](bytes& k) {
                      put_le(k, 0x258, 0x1000001, 8);  // the preferred address is not a page
                      put_le(k, 0x230, 0x300000, 4);
                    },
                    nullptr, "No memory for the kernel: Invalid Parameter\n"},
        // The line with room for the verification options and the boot-time text must fit
        // what the kernel takes.
        header_case{"command_line_longer_than_the_kernel_takes",
                    [](bytes& k) { put_le(k, 0x238, 600, 4); }, nullptr,
                    "Kernel command line too long (", 0, EFI_BAD_BUFFER_SIZE},
        header_case{"kernel_without_a_line_limit", [](bytes& k) { put_le(k, 0x238, 0, 4); },
                    nullptr, ""}),
    [](const testing::TestParamInfo<header_case>& info) { return std::string(info.param.name); });

// What can be seen from outside the loader: the disk, every EFI variable but the log (which
// records each failure) and the free memory.
struct outside {
  bytes disk;
  // Keyed by name and the first field of the vendor GUID. The value is the data followed by its 4
  // attribute bytes, so a change of attributes alone also counts as a difference.
  std::map<std::string, bytes> variables;
  UINT64 free_pages = 0;
  bool operator==(const outside&) const = default;
};

// Pages of conventional memory in the memory map.
UINT64 free_pages_now() {
  UINTN map_size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  bytes map(1 << 16);
  map_size = map.size();
  EXPECT_EQ(BS->GetMemoryMap(&map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key,
                             &descriptor_size, &version),
            EFI_SUCCESS);
  UINT64 pages = 0;
  // Steps by the size the firmware reported, which may be larger than the structure. Stepping by
  // sizeof would then read misplaced descriptors.
  for (size_t at = 0; at + descriptor_size <= map_size; at += descriptor_size) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map.data() + at);
    if (d->Type == EfiConventionalMemory) pages += d->NumberOfPages;
  }
  return pages;
}

outside look_outside(storage_test::disk_double* disk) {
  outside o;
  o.disk = disk->read(0, disk->size());
  // An empty name starts the enumeration. Each call replaces it with the following name, so name
  // and guid must keep their values between the rounds.
  std::vector<CHAR16> name(512, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    if (RT->GetNextVariableName(&size, name.data(), &guid) != EFI_SUCCESS) break;
    std::string key;
    for (const CHAR16* c = name.data(); *c; ++c) key.push_back(char(*c));
    if (key == "VantorelLogs") continue;
    UINT32 attributes = 0;
    // 64 bytes are tried first. A larger variable answers EFI_BUFFER_TOO_SMALL with the needed
    // size in data_size, and the second call gets a buffer of that size.
    bytes data(64);
    UINTN data_size = data.size();
    if (RT->GetVariable(name.data(), &guid, &attributes, &data_size, data.data()) ==
        EFI_BUFFER_TOO_SMALL) {
      data.resize(data_size);
      EXPECT_EQ(RT->GetVariable(name.data(), &guid, &attributes, &data_size, data.data()),
                EFI_SUCCESS);
    }
    data.resize(data_size + 4);
    put_le(data, data_size, attributes, 4);
    key += "/" + std::to_string(guid.Data1);
    o.variables[key] = data;
  }
  o.free_pages = free_pages_now();
  return o;
}

// The check before the host's answer: a refusal carries the first message as its reason and
// leaves the disk (the A/B record in misc too, though the current slot is not known yet),
// the variables and the memory as they were; an accepted image holds what its start needs
// until it is released.
TEST_P(header_checks, prepare_refuses_with_the_reason_and_changes_nothing) {
  const header_case& c = GetParam();
  storage_test::disk_double* disk = disk_with(AB_DISK);
  ASSERT_EQ(storage_find_boot_device(STORAGE_ANY), EFI_SUCCESS);
  ASSERT_EQ(slot_init(), EFI_SUCCESS);
  ASSERT_EQ(slot_load_current(), EFI_SUCCESS);
  // Puts the slot code back to not knowing the current slot, so a prepare that looked it up and
  // recorded something in misc would show in the disk comparison.
  slot_set_active_cached(nullptr);
  bytes kernel = make_kernel();
  if (c.kernel_change) c.kernel_change(kernel);
  bytes image = make_image(kernel, make_ramdisk());
  if (c.image_change) c.image_change(image);
  UINTN size = image.size() - c.cut;

  // Taken after the image was made and the slots were read, so that their effects on disk,
  // variables and memory are not blamed on the prepare.
  outside before = look_outside(disk);
  // An invalid non-null pointer, so the null check after a refusal proves that prepare cleared it.
  android_boot* boot = reinterpret_cast<android_boot*>(1);
  char reason[ANDROID_REASON_SIZE];
  EFI_STATUS status = android_image_prepare(image.data(), size, NORMAL_BOOT, "host=1", &boot,
                                            reason, sizeof reason);
  if (c.message.empty()) {
    ASSERT_EQ(status, EFI_SUCCESS) << log_text();
    ASSERT_NE(boot, nullptr);
    EXPECT_EQ(std::string(reason), "");
    // An accepted image keeps memory allocated. android_boot_free has to return all of it, or the
    // page count compared at the end would be lower.
    EXPECT_LT(look_outside(disk).free_pages, before.free_pages);
    android_boot_free(boot);
  } else {
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(boot, nullptr);
    // The reason is a single line, so the expected text is cut at its first line break. rfind at
    // position 0 tests for a prefix, since the reason for a long command line goes on after the
    // bracket.
    std::string expected = c.message.substr(0, c.message.find('\n'));
    EXPECT_EQ(lower(std::string(reason)).rfind(lower(expected), 0), 0u) << reason;
  }
  outside after = look_outside(disk);
  EXPECT_TRUE(after.disk == before.disk);
  EXPECT_EQ(after.variables, before.variables);
  EXPECT_EQ(after.free_pages, before.free_pages);
}

TEST_F(handover, no_image_is_an_invalid_parameter) {
  EXPECT_EQ(android_image_start_buffer(nullptr, nullptr, 0, NORMAL_BOOT, 0, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
}

// ---- the command line ----

std::string guid_text(const EFI_GUID& g) {
  char t[40];
  std::snprintf(t, sizeof t, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                g.Data4[6], g.Data4[7]);
  return t;
}

// Verification data holding a command line (and the boot partition it loaded).
struct slot_data_fixture {
  // data.cmdline points into text, so the object must stay where it was made while the loader uses
  // it; a copy would point into the original. Empty text gives a null command line.
  explicit slot_data_fixture(const char* cmdline) : text(cmdline) {
    data.ab_suffix = const_cast<char*>("_a");
    data.cmdline = text.empty() ? nullptr : text.data();
  }
  std::string text;
  AvbSlotData data{};
};

TEST_F(handover, command_line_reads_in_its_order) {
  disk_and_slots(AB_DISK);
  set_text(W("SerialPort"), "ttyS0,115200");
  // Firmware time 100 and stamps 110 to 150 make each of the first five stages 10. The test sets
  // no sixth stamp, so the expected line ends at SKS: and leaves its value open.
  set_firmware_boottime(100);
  for (UINTN i = 1; i < 6; i++) store_boottime_stamp(i, UINT32(100 + 10 * i));
  bytes image = make_image(make_kernel(), make_ramdisk());
  slot_data_fixture verified("dm=\"x\" androidboot.veritymode=enforcing");
  EFI_STATUS status;
  ASSERT_TRUE(start(image, &status, NORMAL_BOOT, BOOT_STATE_ORANGE, &verified.data, "hw=1 other=2"))
      << log_text();

  EFI_GUID system{};
  ASSERT_EQ(gpt_partition_uuid(W("system_a"), &system, LU_USER), EFI_SUCCESS);
  std::string serial = get_serial_number();
  std::string expected =
      " root=PARTUUID=" + guid_text(system) +
      " androidboot.slot_suffix=_a skip_initramfs rootwait ro init=/init"
      " androidboot.bootloader=" +
      get_bootloader_version() +
      " androidboot.diskbus=03.0 console=ttyS0,115200"
      " androidboot.verifiedbootstate=orange androidboot.bootreason=cold"
      " androidboot.serialno=" +
      serial + " g_ffs.iSerialNumber=" + serial +
      " console=ttyS0 quiet dm=\"x\" androidboot.veritymode=enforcing hw=1 other=2"
      " androidboot.boottime=FWS:100,LIS:10,VBS:10,VTS:10,LTS:10,PTS:10,SKS:";
  EXPECT_EQ(lower(got.cmdline.substr(0, expected.size())), lower(expected));
  EXPECT_EQ(got.cmdline.find(' ', expected.size()), std::string::npos) << got.cmdline;
}

struct line_case {
  const char* name;
  std::vector<std::string> disk;
  boot_target target;
  const char* verified;  // null: no verification data
  std::vector<std::pair<const CHAR16*, std::string>> variables;
  // These texts are searched as substrings. One with several words also fixes their order and that
  // nothing stands between them.
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

class command_lines : public handover, public testing::WithParamInterface<line_case> {};

TEST_P(command_lines, pieces) {
  const line_case& c = GetParam();
  disk_and_slots(c.disk);
  for (const auto& [name, text] : c.variables) set_text(name, text);
  bytes image = make_image(make_kernel(), make_ramdisk(), "imageword=1");
  slot_data_fixture verified(c.verified ? c.verified : "");
  EFI_STATUS status;
  ASSERT_TRUE(start(image, &status, c.target, BOOT_STATE_ORANGE,
                    c.verified ? &verified.data : nullptr, "host=1"))
      << log_text();
  for (const std::string& p : c.present)
    EXPECT_NE(got.cmdline.find(p), std::string::npos) << p << " in " << got.cmdline;
  for (const std::string& a : c.absent)
    EXPECT_EQ(got.cmdline.find(a), std::string::npos) << a << " in " << got.cmdline;
}

// The loader's words come first, then the image's line, the verified options, the host words and
// the boot times. ReplaceCmdline takes the place of the image's words alone, while PrependCmdline
// and AppendCmdline surround them. A root= in the verified options keeps the loader from adding
// its own PARTUUID root. A recovery start gets no skip_initramfs. The serial setting with a
// semicolon is skipped without stopping the boot.
INSTANTIATE_TEST_SUITE_P(
    cases, command_lines,
    testing::Values(line_case{"replace_keeps_the_loader_pieces",
                              AB_DISK,
                              NORMAL_BOOT,
                              "v=1",
                              {{W("ReplaceCmdline"), "replaced=1"}},
                              {"androidboot.serialno=", "g_ffs.iSerialNumber=",
                               " replaced=1 v=1 host=1"},
                              {"imageword=1"}},
                    line_case{"prepend_and_append",
                              AB_DISK,
                              NORMAL_BOOT,
                              "v=1",
                              {{W("PrependCmdline"), "first=1"}, {W("AppendCmdline"), "last=1"}},
                              {" first=1 imageword=1 last=1 v=1 host=1"},
                              {}},
                    line_case{"recovery_has_no_rootfs_prefix",
                              AB_DISK,
                              RECOVERY,
                              "v=1",
                              {},
                              {"androidboot.slot_suffix=_a", "root=PARTUUID="},
                              {"skip_initramfs"}},
                    line_case{"verified_root_is_kept",
                              AB_DISK,
                              NORMAL_BOOT,
                              "root=/dev/dm-0 v=1",
                              {},
                              {"root=/dev/dm-0 v=1 host=1"},
                              {"root=PARTUUID="}},
                    line_case{"unslotted_disk",
                              PLAIN_DISK,
                              NORMAL_BOOT,
                              "v=1",
                              {},
                              {"androidboot.diskbus=03.0", "imageword=1 v=1 host=1"},
                              {"slot_suffix", "skip_initramfs", "root=PARTUUID="}},
                    line_case{"bad_serial_port_setting_is_skipped",
                              PLAIN_DISK,
                              NORMAL_BOOT,
                              "v=1",
                              {{W("SerialPort"), "ttyS0;reboot"}},
                              {"androidboot.verifiedbootstate=orange"},
                              {"console=ttyS0;"}},
                    // Without verification data the kernel still gets the loader's line, the
                    // image's own words and the host words, only no verification options.
                    line_case{"no_verification_data",
                              AB_DISK,
                              NORMAL_BOOT,
                              nullptr,
                              {},
                              {"androidboot.verifiedbootstate=orange", "androidboot.slot_suffix=_a",
                               "imageword=1 host=1 androidboot.boottime="},
                              {"root=PARTUUID="}}),
    [](const testing::TestParamInfo<line_case>& info) { return std::string(info.param.name); });

// Without a reboot reason (firmware that sets none, or erased variables) the kernel
// starts with the generic one.
TEST_F(handover, without_a_reboot_reason_the_kernel_gets_the_generic_one) {
  disk_and_slots(PLAIN_DISK);
  // SetUp stored cold, and this removes it again. The line then says reboot, and the search text
  // also pins its place between the boot state and the serial number.
  set_reason(nullptr);
  bytes image = make_image(make_kernel(), make_ramdisk());
  EFI_STATUS status;
  ASSERT_TRUE(start(image, &status)) << log_text();
  EXPECT_NE(got.cmdline.find("androidboot.verifiedbootstate=orange androidboot.bootreason=reboot "
                             "androidboot.serialno="),
            std::string::npos)
      << got.cmdline;
}

// The verified line is only known after the host got its answer: a line longer than the
// room kept for its options gets a larger buffer, and one that makes the whole line longer
// than the kernel takes fails the start, which gives back everything.
TEST_F(handover, verified_lines_beyond_the_room_kept_for_them) {
  disk_and_slots(AB_DISK);
  struct verified_case {
    UINT32 kernel_limit;
    size_t verified_length;
    bool starts;
  };
  // The first kernel takes 8192 characters, so 3000 fit once the buffer has grown. The second
  // takes 2048: 1800 alone are below that, but the words of the loader, the image and the host
  // push the line over it.
  for (const verified_case& c :
       {verified_case{8192, 3000, true}, verified_case{2048, 1800, false}}) {
    bytes kernel = make_kernel();
    put_le(kernel, 0x238, c.kernel_limit, 4);
    bytes image = make_image(kernel, make_ramdisk());
    // 15 characters of root=/dev/dm-0 with its space, verified_length - 16 times v and a closing w
    // give exactly verified_length. The w shows whether the tail arrived.
    std::string text = "root=/dev/dm-0 " + std::string(c.verified_length - 16, 'v') + "w";
    slot_data_fixture verified(text.c_str());
    android_boot* boot = nullptr;
    // The verified text plays no part yet, so both cases pass here. A null reason buffer with size
    // 0 is accepted.
    ASSERT_EQ(
        android_image_prepare(image.data(), image.size(), NORMAL_BOOT, "host=1", &boot, nullptr, 0),
        EFI_SUCCESS)
        << log_text();
    // Read after the prepare, when the image already holds its memory. After a failed start the
    // caller still frees boot, and that must leave more pages than this.
    UINT64 free_before = free_pages_now();
    static bool handed;
    handed = false;
    static EFI_STATUS status;
    machine::handover_hook old = machine::set_handover_hook(capture);
    if (__builtin_setjmp(back) == 0) {
      status = android_boot_start(boot, nullptr, BOOT_STATE_ORANGE, &verified.data);
    } else {
      handed = true;
    }
    machine::set_handover_hook(old);
    EXPECT_EQ(handed, c.starts) << c.verified_length;
    if (c.starts) {
      EXPECT_NE(got.cmdline.find(text + " host=1 androidboot.boottime="), std::string::npos)
          << got.cmdline;
      EXPECT_LE(got.cmdline.size(), c.kernel_limit);
      continue;  // the hook gave the kernel's memory back
    }
    EXPECT_EQ(status, EFI_BAD_BUFFER_SIZE);
    EXPECT_TRUE(logged("Kernel command line too long (")) << log_text();
    android_boot_free(boot);
    EXPECT_GT(free_pages_now(), free_before);
  }
}

TEST_F(handover, boot_time_text) {
  set_firmware_boottime(1000);
  // A stage is its stamp minus the one before, the first taken against the firmware time: 1500 -
  // 1000 = 500, 1400 - 1500 = -100, 2000 - 1400 = 600, then 0, 100 and 2900. Stamp 0 has no part
  // in the text. A clock that runs backwards has to give a negative number and not a huge unsigned
  // one.
  const UINT32 stamps[] = {0, 1500, 1400, 2000, 2000, 2100, 5000};
  for (UINTN i = 0; i < 7; i++) store_boottime_stamp(i, stamps[i]);
  char text[BOOTTIME_TEXT_SIZE];
  construct_stages_boottime(text);
  EXPECT_STREQ(text, "FWS:1000,LIS:500,VBS:-100,VTS:600,LTS:0,PTS:100,SKS:2900");
}

// ---- ramdisk, kernel and zero page ----

TEST_F(handover, zero_page_and_copies) {
  disk_and_slots(AB_DISK);
  bytes kernel = make_kernel();
  bytes ramdisk = make_ramdisk();
  bytes image = make_image(kernel, ramdisk);
  EFI_STATUS status;
  ASSERT_TRUE(start(image, &status)) << log_text();
  const UINT8* zp = got.zero_page.data();

  // The protected-mode code at its load address, the ramdisk below its limit.
  EXPECT_EQ(got.kernel, bytes(kernel.begin() + SETUP_BYTES, kernel.end()));
  EXPECT_EQ(got.info.kernel_address % 0x200000, 0u);
  EXPECT_EQ(got.ramdisk, ramdisk);
  EXPECT_GE(get_le(zp, 0x218, 4), 0x100000u);
  EXPECT_EQ(get_le(zp, 0x218, 4) % 4096, 0u);
  EXPECT_LE(got.info.boot_params + ZERO_PAGE_SIZE - 1, ZERO_PAGE_MAX_ADDRESS);

  // Setup-header fields set by the loader, the rest copied from the kernel.
  EXPECT_EQ(get_le(zp, 0x210, 1), 0xFFu);
  EXPECT_EQ(get_le(zp, 0x214, 4), got.info.kernel_address);
  EXPECT_EQ(get_le(zp, 0x21C, 4), ramdisk.size());
  EXPECT_NE(get_le(zp, 0x228, 4), 0u);
  // Walks the setup header from 0x1F1 to its end and skips what the loader fills in: its type at
  // 0x210, the load address and the ramdisk address and size from 0x214 to 0x21F, and the command
  // line pointer at 0x228. A change to another field would differ from the kernel file.
  for (size_t at = 0x1F1; at < 0x268; at++) {
    bool set_by_loader = at == 0x210 || (at >= 0x214 && at < 0x220) || (at >= 0x228 && at < 0x22C);
    if (!set_by_loader) EXPECT_EQ(zp[at], kernel[at]) << std::hex << at;
  }
  EXPECT_EQ(zp[0x268], 0) << "the setup header ends at 0x202 + byte 0x201";
  // No screen without a graphics protocol; no EFI map where the layer's record is present.
  EXPECT_EQ(bytes(zp, zp + 64), bytes(64, 0));
  EXPECT_EQ(bytes(zp + 0x1C0, zp + 0x1E0), bytes(32, 0));

  // The E820 table covers the zero page, the kernel and the ramdisk as RAM.
  UINTN entries = zp[0x1E8];
  ASSERT_GT(entries, 0u);
  // The range must lie inside a single entry of type 1. That is enough because build_e820_table
  // merges adjoining RAM, so a range need not be pieced together.
  auto ram_covers = [&](UINT64 address, UINT64 size) {
    for (UINTN i = 0; i < entries; i++) {
      const UINT8* e = zp + 0x2D0 + 20 * i;
      if (get_le(e, 16, 4) == 1 && get_le(e, 0, 8) <= address &&
          address + size <= get_le(e, 0, 8) + get_le(e, 8, 8))
        return true;
    }
    return false;
  };
  EXPECT_TRUE(ram_covers(got.info.boot_params, ZERO_PAGE_SIZE));
  EXPECT_TRUE(ram_covers(got.info.kernel_address, INIT_SIZE));
  EXPECT_TRUE(ram_covers(get_le(zp, 0x218, 4), ramdisk.size()));
  EXPECT_TRUE(logged("handover jump ...\n")) << log_text();

  // The machine's report says the same.
  bytes code(kernel.begin() + SETUP_BYTES, kernel.end());
  EXPECT_NE(got.report.find("\"kernel_size\": " + std::to_string(code.size())), std::string::npos)
      << got.report;
  EXPECT_NE(got.report.find("\"kernel_sha256\": \"" + sha256(code.data(), code.size()) + "\""),
            std::string::npos);
  EXPECT_NE(
      got.report.find("\"ramdisk_sha256\": \"" + sha256(ramdisk.data(), ramdisk.size()) + "\""),
      std::string::npos);
  EXPECT_NE(got.report.find("\"type_of_loader\": 255"), std::string::npos);
  EXPECT_NE(got.report.find("\"errors\": []"), std::string::npos) << got.report;
}

struct ramdisk_case {
  const char* name;
  std::vector<std::string> disk;
  boot_target target;
  size_t ramdisk_size;
  bool loaded;
};

class ramdisk_placement : public handover, public testing::WithParamInterface<ramdisk_case> {};

TEST_P(ramdisk_placement, loaded_or_left_out) {
  const ramdisk_case& c = GetParam();
  disk_and_slots(c.disk);
  bytes image = make_image(make_kernel(), make_ramdisk(c.ramdisk_size));
  EFI_STATUS status;
  ASSERT_TRUE(start(image, &status, c.target)) << log_text();
  // For a ramdisk that is left out both fields are zero, size and address, which tells the kernel
  // that there is none.
  EXPECT_EQ(get_le(got.zero_page.data(), 0x21C, 4), c.loaded ? c.ramdisk_size : 0);
  EXPECT_EQ(get_le(got.zero_page.data(), 0x218, 4) != 0, c.loaded);
}

// A normal start of a slotted disk without a recovery partition leaves the ramdisk out. The same
// disk started for recovery gets it, and so does an unslotted disk. An empty ramdisk counts as
// none.
INSTANTIATE_TEST_SUITE_P(
    cases, ramdisk_placement,
    testing::Values(ramdisk_case{"slotted_with_recovery", AB_DISK, NORMAL_BOOT, 5000, true},
                    ramdisk_case{"slotted_without_recovery", AB_DISK_WITHOUT_RECOVERY, NORMAL_BOOT,
                                 5000, false},
                    ramdisk_case{"recovery_target_without_recovery", AB_DISK_WITHOUT_RECOVERY,
                                 RECOVERY, 5000, true},
                    ramdisk_case{"unslotted", PLAIN_DISK, NORMAL_BOOT, 5000, true},
                    ramdisk_case{"empty_ramdisk", PLAIN_DISK, NORMAL_BOOT, 0, false}),
    [](const testing::TestParamInfo<ramdisk_case>& info) { return std::string(info.param.name); });

TEST_F(handover, ramdisk_above_its_limit_is_refused) {
  disk_and_slots(PLAIN_DISK);
  bytes kernel = make_kernel();
  // Every allocation lies above 1 MiB, so a limit at 1 MiB + 4 KiB leaves no room for it.
  put_le(kernel, 0x22C, 0x100FFF, 4);
  bytes image = make_image(kernel, make_ramdisk());
  EFI_STATUS status;
  ASSERT_FALSE(start(image, &status));
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(logged("Ramdisk address is too high!\n")) << log_text();
  EXPECT_TRUE(logged("setup_ramdisk: Out of Resources")) << log_text();
}

// A Graphics Output Protocol double.
TEST_F(handover, screen_information_from_the_graphics_protocol) {
  disk_and_slots(PLAIN_DISK);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = 1024;
  info.VerticalResolution = 768;
  // Wider than the 1024 visible pixels, so the line length must come from here: 1280 * 4 = 5120
  // bytes and not 4096.
  info.PixelsPerScanLine = 1280;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  mode.Info = &info;
  mode.FrameBufferBase = 0xC0000000;
  mode.FrameBufferSize = 0x500000;
  EFI_GRAPHICS_OUTPUT_PROTOCOL gop{};
  gop.Mode = &mode;
  EFI_HANDLE handle = nullptr;
  // Has to be installed before the start, when the zero page is filled. Without the protocol the
  // screen bytes stay zero, as zero_page_and_copies checks.
  install(&handle, GraphicsOutputProtocol, &gop);
  bytes image = make_image(make_kernel(), make_ramdisk());
  EFI_STATUS status;
  ASSERT_TRUE(start(image, &status)) << log_text();
  const UINT8* zp = got.zero_page.data();
  EXPECT_EQ(get_le(zp, 0x0F, 1), 0x70u);
  EXPECT_EQ(get_le(zp, 0x12, 2), 1024u);
  EXPECT_EQ(get_le(zp, 0x14, 2), 768u);
  EXPECT_EQ(get_le(zp, 0x18, 4), 0xC0000000u);
  EXPECT_EQ(get_le(zp, 0x1C, 4), 0x500000u);
  EXPECT_EQ(get_le(zp, 0x24, 2), 1280u * 4);
}

// ---- E820 ----

struct map_entry {
  UINT32 type;
  UINT64 start;
  UINT64 pages;
};

// A memory map with 48-byte descriptors (larger than the structure, as firmware may use).
bytes memory_map(const std::vector<map_entry>& entries, size_t descriptor_size = 48) {
  // The fill of 0xEE leaves junk between the end of the 40-byte structure and the next 48-byte
  // step, so a reader stepping by the structure's size would run into it.
  bytes map(entries.size() * descriptor_size, 0xEE);
  for (size_t i = 0; i < entries.size(); i++) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = entries[i].type;
    d.PhysicalStart = entries[i].start;
    d.NumberOfPages = entries[i].pages;
    std::memcpy(map.data() + i * descriptor_size, &d, sizeof d);
  }
  return map;
}

TEST(e820, types_merging_and_omissions) {
  // Indexed by the EFI memory type. Loader and boot-services memory counts as RAM, since it is
  // free for the kernel after the handover, while runtime services, types 5 and 6, stay reserved.
  // From 14 on the result is 0, and build_e820_table leaves such a range out.
  const UINT32 expected_types[] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2};
  for (UINT32 t = 0; t < 14; t++) EXPECT_EQ(efi_memory_type_to_e820(t), expected_types[t]) << t;
  EXPECT_EQ(efi_memory_type_to_e820(14), 0u);
  EXPECT_EQ(efi_memory_type_to_e820(0x80000000), 0u);

  bytes map = memory_map({{7, 0x0, 0x9F},        // RAM
                          {0, 0x9F000, 0x61},    // reserved
                          {2, 0x100000, 0x100},  // loader data: RAM, new entry (type differs)
                          {7, 0x200000, 0x200},  // touches: merged
                          {4, 0x400000, 0x10},   // boot-services data: merged
                          {3, 0x500000, 0x10},   // a gap: new entry
                          {14, 0x510000, 0x10},  // unknown type: left out
                          {7, 0x520000, 0x10},   // after the left-out range: new entry
                          {9, 0x530000, 1},      // ACPI reclaim
                          {10, 0x531000, 1},     // ACPI NVS
                          {8, 0x532000, 1},      // unusable
                          {11, 0xE0000000, 0x10000}});
  e820_entry table[16];
  UINTN n = build_e820_table(map.data(), map.size(), 48, table, 16);
  struct row {
    UINT64 addr, size;
    UINT32 type;
  };
  // The third row is three descriptors merged: 0x100, 0x200 and 0x10 pages make 0x310 pages or
  // 0x310000 bytes. Merging needs the same type and no gap. The left-out range at 0x510000 lies
  // between two RAM rows, which therefore stay apart.
  const row rows[] = {{0x0, 0x9F000, 1},      {0x9F000, 0x61000, 2},  {0x100000, 0x310000, 1},
                      {0x500000, 0x10000, 1}, {0x520000, 0x10000, 1}, {0x530000, 0x1000, 3},
                      {0x531000, 0x1000, 4},  {0x532000, 0x1000, 5},  {0xE0000000, 0x10000000, 2}};
  ASSERT_EQ(n, std::size(rows));
  // The entries are packed: their fields are read by value, never bound to a reference.
  for (size_t i = 0; i < n; i++) {
    EXPECT_EQ(UINT64{table[i].addr}, rows[i].addr) << i;
    EXPECT_EQ(UINT64{table[i].size}, rows[i].size) << i;
    EXPECT_EQ(UINT32{table[i].type}, rows[i].type) << i;
  }
}

TEST(e820, a_full_table_keeps_128_entries_and_still_merges) {
  std::vector<map_entry> entries;
  // 200 separate ranges, then one that touches the 128th entry.
  for (UINT64 i = 0; i < 200; i++) entries.push_back({7, 0x100000 + i * 0x2000, 1});
  // Starts where the 128th range ends. The table is full by then and the 72 ranges in between were
  // dropped, so this one can be taken only by growing the last entry from 0x1000 to 0x2000 bytes.
  entries.push_back({7, 0x100000 + 127 * 0x2000 + 0x1000, 1});
  bytes map = memory_map(entries, sizeof(EFI_MEMORY_DESCRIPTOR));
  std::vector<e820_entry> table(E820_MAX_ENTRIES + 1, e820_entry{0xAA, 0xAA, 0xAA});
  UINTN n = build_e820_table(map.data(), map.size(), sizeof(EFI_MEMORY_DESCRIPTOR), table.data(),
                             E820_MAX_ENTRIES);
  EXPECT_EQ(n, E820_MAX_ENTRIES);
  EXPECT_EQ(UINT64{table[127].addr}, 0x100000u + 127 * 0x2000);
  EXPECT_EQ(UINT64{table[127].size}, 0x2000u);
  EXPECT_EQ(UINT32{table[128].type}, 0xAAu) << "nothing is written past the table";
}

// ---- the boot state from the A/B flow ----

struct flow_case {
  const char* name;
  int data;  // 0 none, 1 boot image, 2 two partitions, 3 wrong magic
  bool allow;
  AvbABFlowResult result;
  // As the names of the cases show, 0 is green, 1 yellow, 2 orange and 3 red.
  UINT8 state_in;
  EFI_STATUS status;
  UINT8 state_out;
};

class flow_results : public handover, public testing::WithParamInterface<flow_case> {};

TEST_P(flow_results, derive_the_boot_state) {
  const flow_case& c = GetParam();
  UINT8 boot[16] = {'A', 'N', 'D', 'R', 'O', 'I', 'D', '!'};
  UINT8 other[16] = {'N', 'O', 'T'};
  // Both partitions are always set up, and num_loaded_partitions decides how many count. Case 3
  // gives the first one content without the ANDROID! magic.
  AvbLoadedPartition parts[2] = {
      {const_cast<char*>("boot"), c.data == 3 ? other : boot, sizeof boot, false},
      {const_cast<char*>("boot"), boot, sizeof boot, false}};
  AvbSlotData data{};
  data.loaded_partitions = parts;
  data.num_loaded_partitions = c.data == 2 ? 2 : 1;
  UINT8 state = c.state_in;
  // The state is checked for failing calls too, because the caller may go on to boot with it.
  EXPECT_EQ(get_avb_flow_result(c.data ? &data : nullptr, c.allow, c.result, &state), c.status);
  EXPECT_EQ(state, c.state_out);
}

// The state never improves. An unlocked device raises green or yellow to orange and leaves red
// alone, and a locked one goes to red in each of its failing cases. When unlocked, a failed flow
// result is tolerated with EFI_SUCCESS, but missing data or a second partition still fails by
// status.
INSTANTIATE_TEST_SUITE_P(
    cases, flow_results,
    testing::Values(
        flow_case{"ok_locked_stays_green", 1, false, AB_FLOW_OK, 0, EFI_SUCCESS, 0},
        flow_case{"ok_unlocked_is_orange", 1, true, AB_FLOW_OK, 0, EFI_SUCCESS, 2},
        flow_case{"ok_unlocked_yellow_is_orange", 1, true, AB_FLOW_OK, 1, EFI_SUCCESS, 2},
        flow_case{"ok_unlocked_red_stays_red", 1, true, AB_FLOW_OK, 3, EFI_SUCCESS, 3},
        flow_case{"error_locked_is_red", 1, false, AB_FLOW_OK_WITH_VERIFICATION_ERROR, 0,
                  EFI_SUCCESS, 3},
        flow_case{"error_unlocked_is_orange", 1, true, AB_FLOW_ERROR_IO, 0, EFI_SUCCESS, 2},
        flow_case{"unknown_result_unlocked_is_orange", 1, true, AvbABFlowResult(77), 0, EFI_SUCCESS,
                  2},
        flow_case{"error_unlocked_red_stays_red", 1, true, AB_FLOW_ERROR_OOM, 3, EFI_SUCCESS, 3},
        flow_case{"two_partitions", 2, true, AB_FLOW_OK, 0, EFI_LOAD_ERROR, 2},
        flow_case{"wrong_magic_locked", 3, false, AB_FLOW_OK, 0, EFI_NOT_FOUND, 3},
        // No data: the caller boots without verification data, so the state must not
        // stay green.
        flow_case{"no_data_unlocked_is_orange", 0, true, AB_FLOW_ERROR_IO, 0, EFI_INVALID_PARAMETER,
                  2},
        flow_case{"no_data_locked_is_red", 0, false, AB_FLOW_ERROR_IO, 0, EFI_INVALID_PARAMETER,
                  3}),
    [](const testing::TestParamInfo<flow_case>& info) { return std::string(info.param.name); });

TEST_F(handover, flow_result_needs_a_state_place) {
  AvbSlotData data{};
  EXPECT_EQ(get_avb_flow_result(&data, true, AB_FLOW_OK, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(handover, reports_of_the_flow_result) {
  UINT8 boot[16] = {'A', 'N', 'D', 'R', 'O', 'I', 'D', '!'};
  AvbLoadedPartition part{const_cast<char*>("boot"), boot, sizeof boot, false};
  AvbSlotData data{};
  data.loaded_partitions = &part;
  data.num_loaded_partitions = 1;
  UINT8 state = 0;
  // With errors allowed the call succeeds despite the failed flow, and the log has to say why,
  // giving the result by name.
  ASSERT_EQ(get_avb_flow_result(&data, true, AB_FLOW_ERROR_NO_BOOTABLE_SLOTS, &state), EFI_SUCCESS);
  EXPECT_TRUE(logged(": DEBUG: Image read success\n")) << log_text();
  EXPECT_TRUE(
      logged(": DEBUG: Allow avb ab flow with result ERROR_NO_BOOTABLE_SLOTS because "
             "|allow_verification_error| is true.\n"))
      << log_text();
  // The same data with a count of zero: a flow result of OK does not help when there is no
  // partition to boot. The log line also names its source file.
  data.num_loaded_partitions = 0;
  EXPECT_EQ(get_avb_flow_result(&data, true, AB_FLOW_OK, &state), EFI_LOAD_ERROR);
  EXPECT_TRUE(logged("android.cpp:")) << log_text();
  EXPECT_TRUE(logged(": ERROR: No avb partition.\n")) << log_text();
}

}  // namespace
}  // namespace handover_test
