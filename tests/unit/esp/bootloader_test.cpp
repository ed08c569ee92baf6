// The boot-loader update over a disk partitioned by sgdisk, with a partition-driver double
// that makes one handle per GPT entry (hard-drive media node: entry number, start, size)
// each time the disk's Block I/O is reinstalled, as firmware does after a table change;
// the file system of a partition follows its data (its starting LBA). Checked: the swap
// (sgdisk), the spare erased, test loads through LoadImage, the load options read back
// byte for byte, "BootOrder", the manifest forms, the refusals that leave the old boot
// loader in place, and a power cut at every write of the swap.
#include "esp_env.h"
#include "fastboot/bootloader_update.h"

namespace esp_test {
namespace {

// Runs the boot-loader update, the manifest parser, the option installer and the GPT swap against
// a disk file, then compares the table, the partition bytes and the boot variables with what was
// there before. The fixture hooks ReinstallProtocolInterface, so a table change leads to a fresh
// read of the GPT and new partition handles. File systems are keyed by starting LBA and therefore
// stay with the data while names move between ranges. The loader double and the hook go in after
// the base environment is up and come out before it is torn down.
constexpr UINT8 OLD = 0xAB;    // the old boot loader's bytes
constexpr UINT8 STALE = 0xCD;  // what the spare held before

EFI_GUID* global() { return &gEfiGlobalVariableGuid; }

// Built by shifting, so the expected bytes do not depend on the layout of a struct: 0x0102 gives
// {0x02, 0x01}.
std::vector<UINT8> le16(UINT16 v) { return {UINT8(v), UINT8(v >> 8)}; }
std::vector<UINT8> le32(UINT32 v) {
  return {UINT8(v), UINT8(v >> 8), UINT8(v >> 16), UINT8(v >> 24)};
}
// Also takes a braced list on the right, which option_bytes uses for node headers.
std::vector<UINT8>& operator+=(std::vector<UINT8>& a, const std::vector<UINT8>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Both ends are inclusive, as in a GPT entry: 2048..4095 is 2048 blocks.
struct gpt_range {
  UINT64 first, last;
  bool operator==(const gpt_range& o) const { return first == o.first && last == o.last; }
};
std::ostream& operator<<(std::ostream& os, const gpt_range& r) {
  return os << r.first << ".." << r.last;
}

// One used entry of the primary table on the disk file.
struct disk_entry {
  // Counts from 1, like the partition numbers of sgdisk and of the hard-drive node.
  UINT32 number;
  UINT64 first, last;
  std::string name;
};

class bootloader_update : public esp_fixture {
 protected:
  void SetUp() override {
    esp_fixture::SetUp();
    clear_boot_variables();
    ASSERT_EQ(slot_init(), EFI_SUCCESS);
    image = program(9, 64 * 1024);
    loader = std::make_unique<image_loader>();
    // A layout without a plain "bootloader" entry stops here, with no partition handles made and
    // the hook left out.
    if (!has("bootloader")) return;
    disk->write(spec("bootloader").first * BLOCK, std::vector<UINT8>(1024 * BLOCK, OLD));
    old_fs.root.put("EFI/BOOT/BOOTX64.EFI", program(1));
    if (has("bootloader2")) {
      // The filler is not zero, so spare_erased cannot pass unless the update really cleared the
      // range.
      disk->write(spec("bootloader2").first * BLOCK, std::vector<UINT8>(1024 * BLOCK, STALE));
      new_fs.root.put("EFI/BOOT/BOOTX64.EFI", program(2));
      file_system_at[spec("bootloader2").first] = &new_fs;
    }
    file_system_at[spec("bootloader").first] = &old_fs;
    current() = this;
    saved_reinstall = BS->ReinstallProtocolInterface;
    BS->ReinstallProtocolInterface = reinstall;
    // The hook rebuilds on a reinstall, so the first set of handles has to be made by hand.
    rebuild_partitions();
  }
  void TearDown() override {
    // False when SetUp returned before installing the hook. saved_reinstall is then still null and
    // must not be written into the service table.
    if (current() == this) {
      BS->ReinstallProtocolInterface = saved_reinstall;
      current() = nullptr;
    }
    // Uninstalling goes through boot services, so it comes before the loader and the environment
    // are taken down.
    drop_partitions();
    loader.reset();
    clear_boot_variables();
    esp_fixture::TearDown();
  }

  // Asks the requested layout, not the table on disk, so the answer stays the same after a swap.
  bool has(const std::string& name) {
    for (const part_spec& p : layout())
      if (name == p.name) return true;
    return false;
  }

  // ---- the partition-driver double ----

  static bootloader_update*& current() {
    // A boot service gets no context argument, so the hook finds its fixture through this pointer.
    // It is null while no hook is installed.
    static bootloader_update* instance = nullptr;
    return instance;
  }
  static EFI_STATUS EFIAPI reinstall(EFI_HANDLE handle, EFI_GUID* protocol, VOID* old_interface,
                                     VOID* new_interface) {
    bootloader_update* self = current();
    self->reinstalls++;
    // The real service goes first, and the partitions are rebuilt after a success on the disk's
    // own Block I/O. Rebuilding uses install and uninstall, not reinstall, so it does not call
    // this hook again.
    EFI_STATUS status = self->saved_reinstall(handle, protocol, old_interface, new_interface);
    if (!EFI_ERROR(status) && handle == self->disk_handle &&
        memcmp(protocol, &BlockIoProtocol, sizeof(EFI_GUID)) == 0)
      self->rebuild_partitions();
    return status;
  }
  std::vector<disk_entry> disk_entries() {
    // The primary GPT header is in block 1 and is 92 bytes long; the eight bytes at offset 72 give
    // the first block of the entry array. The array is read as 128 entries of 128 bytes.
    std::vector<UINT8> header = disk->read(BLOCK, 92);
    UINT64 entries_lba = 0;
    memcpy(&entries_lba, header.data() + 72, 8);
    std::vector<UINT8> raw = disk->read(entries_lba * BLOCK, 128 * 128);
    std::vector<disk_entry> out;
    for (UINT32 i = 0; i < 128; i++) {
      const UINT8* e = raw.data() + i * 128;
      // A zero type GUID marks an unused entry. Gaps are possible, so the number comes from the
      // slot index and not from the position in out.
      if (std::all_of(e, e + 16, [](UINT8 b) { return b == 0; })) continue;
      disk_entry d{i + 1, 0, 0, ""};
      memcpy(&d.first, e + 32, 8);
      memcpy(&d.last, e + 40, 8);
      // The name field holds up to 36 UTF-16 units starting at byte 56. Only the low byte of each
      // is kept, which is enough for the ASCII names used here.
      for (int c = 0; c < 36 && e[56 + 2 * c]; c++) d.name += char(e[56 + 2 * c]);
      out.push_back(d);
    }
    return out;
  }
  void drop_partitions() {
    for (auto& p : live) {
      // A partition's interfaces must be removed with the same pointers they were installed with,
      // which is why the objects keep them.
      BS->UninstallProtocolInterface(p->handle, &DevicePathProtocol, p->path.data());
      BS->UninstallProtocolInterface(p->handle, &BlockIoProtocol, &p->bio);
      if (p->fs) BS->UninstallProtocolInterface(p->handle, &FileSystemProtocol, &p->fs->proto);
    }
    // The objects are kept until the fixture ends, so a Block I/O or path pointer obtained before
    // a rebuild still points to live memory.
    retired.insert(retired.end(), std::make_move_iterator(live.begin()),
                   std::make_move_iterator(live.end()));
    live.clear();
  }
  void rebuild_partitions() {
    rebuilds++;
    drop_partitions();
    for (const disk_entry& e : disk_entries()) {
      auto p = std::make_unique<driver_partition>();
      p->media = *disk->b.bio.Media;
      p->media.LogicalPartition = TRUE;
      // Counted from the start of the partition: for 2048..4095 the last block is 2047.
      p->media.LastBlock = e.last - e.first;
      p->bio = disk->b.bio;
      p->bio.Media = &p->media;
      std::vector<UINT8> path = virtual_path();
      // Cuts off the four-byte end node of the disk's path so that the hard-drive node can follow.
      // That node takes a length in blocks, hence the + 1.
      path.resize(path.size() - 4);
      path += path_builder().harddrive(e.number, e.first, e.last - e.first + 1).end();
      p->path = path;
      // A start block with no entry in the map gives a partition without a file system, as
      // firmware would show one it cannot mount.
      auto fs = file_system_at.find(e.first);
      p->fs = fs == file_system_at.end() ? nullptr : fs->second;
      p->name = e.name;
      // The handle is null at first, so this install creates it, and the later ones add their
      // protocols to the same handle.
      ASSERT_EQ(BS->InstallProtocolInterface(&p->handle, &DevicePathProtocol, EFI_NATIVE_INTERFACE,
                                             p->path.data()),
                EFI_SUCCESS);
      ASSERT_EQ(
          BS->InstallProtocolInterface(&p->handle, &BlockIoProtocol, EFI_NATIVE_INTERFACE, &p->bio),
          EFI_SUCCESS);
      if (p->fs)
        ASSERT_EQ(BS->InstallProtocolInterface(&p->handle, &FileSystemProtocol,
                                               EFI_NATIVE_INTERFACE, &p->fs->proto),
                  EFI_SUCCESS);
      live.push_back(std::move(p));
    }
  }
  // The handle keeps the addresses of media, bio and path, so each partition is a heap object:
  // moving its unique_ptr between live and retired leaves those addresses unchanged.
  struct driver_partition {
    EFI_BLOCK_IO_MEDIA media{};
    EFI_BLOCK_IO bio{};
    std::vector<UINT8> path;
    file_system* fs = nullptr;
    std::string name;
    EFI_HANDLE handle = nullptr;
  };
  // Look this up after the operation under test, because a rebuild retires the object and its path
  // then describes the earlier table.
  const driver_partition* live_partition(const std::string& name) {
    for (auto& p : live)
      if (p->name == name) return p.get();
    ADD_FAILURE() << "no handle for " << name;
    return nullptr;
  }

  // ---- what the tests look at ----

  gpt_range range(const std::string& name) {
    // Read from the disk file on each call, so the result reflects what was written and not a
    // cached table.
    for (const disk_entry& e : disk_entries())
      if (e.name == name) return {e.first, e.last};
    ADD_FAILURE() << "no entry " << name;
    return {0, 0};
  }
  std::vector<UINT8> variable(const CHAR16* name, bool* found = nullptr,
                              UINT32* attributes = nullptr) {
    UINTN size = 0;
    void* data = nullptr;
    EFI_STATUS s = get_efi_variable(global(), name, &size, &data, attributes);
    // A missing variable and an empty one both return no bytes; found tells them apart.
    if (found) *found = !EFI_ERROR(s);
    if (EFI_ERROR(s)) return {};
    std::vector<UINT8> out(static_cast<UINT8*>(data), static_cast<UINT8*>(data) + size);
    FreePool(data);
    return out;
  }
  bool exists(const CHAR16* name) {
    bool found = false;
    variable(name, &found);
    return found;
  }
  std::vector<UINT16> boot_order() {
    std::vector<UINT8> v = variable(W("BootOrder"));
    std::vector<UINT16> out;
    // Low byte first, so {0x0A, 0x00} reads as 0x000A. A trailing odd byte would be ignored.
    for (size_t i = 0; i + 1 < v.size(); i += 2) out.push_back(UINT16(v[i] | v[i + 1] << 8));
    return out;
  }
  void set_boot_order(const std::vector<UINT16>& order) {
    std::vector<UINT8> v;
    for (UINT16 n : order) v += le16(n);
    ASSERT_EQ(set_efi_variable(global(), W("BootOrder"), v.size(), v.data(), TRUE, TRUE),
              EFI_SUCCESS);
  }
  // A load option as UEFI lays it out, for a file on the partition whose handle has path.
  static std::vector<UINT8> option_bytes(const std::string& description,
                                         const std::vector<UINT8>& partition_path,
                                         const std::string& file, const std::string& arguments = "",
                                         bool with_arguments = false) {
    // The partition's path loses its end node here, because the file node has to come before a
    // single end node for the whole list.
    std::vector<UINT8> list(partition_path.begin(), partition_path.end() - 4);
    std::vector<UINT8> name = wide(file);
    list += {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP};
    // A node's length includes its own four header bytes.
    list += le16(UINT16(4 + name.size()));
    list += name;
    list += {0x7F, 0xFF, 0x04, 0x00};
    // The option starts with its attributes, where 1 means active. Then come the length of the
    // path list, the description, the list itself and the optional data.
    std::vector<UINT8> out = le32(1);
    out += le16(UINT16(list.size()));
    out += wide(description);
    out += list;
    // The flag, not an empty string, decides whether optional data follows, so an option without
    // arguments ends right after the path list.
    if (with_arguments) out += wide(arguments);
    return out;
  }
  void put_option(UINT16 number, const std::string& description) {
    CHAR16 name[16];
    // UnicodeSPrint prints the digits of %x as capitals, so 0x000B becomes Boot000B.
    UnicodeSPrint(name, sizeof name, const_cast<CHAR16*>(W("Boot%04x")), UINTN(number));
    std::vector<UINT8> v = option_bytes(description, virtual_path(), "\\other.efi");
    ASSERT_EQ(set_efi_variable(global(), name, v.size(), v.data(), TRUE, TRUE), EFI_SUCCESS);
  }
  static void clear_boot_variables() {
    // Names are collected first and deleted after the walk, since each step continues from the
    // previous name and needs that variable to exist.
    std::vector<std::vector<CHAR16>> names;
    CHAR16 name[128] = {};
    EFI_GUID guid{};
    for (;;) {
      UINTN size = sizeof name;
      if (RT->GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) break;
      if (memcmp(&guid, global(), sizeof guid) != 0) continue;
      // The prefix covers BootOrder as well as the numbered options. The terminator is copied too,
      // so n.data() below is a complete string.
      if (StrnCmp(name, W("Boot"), 4) == 0) names.emplace_back(name, name + StrLen(name) + 1);
    }
    for (auto& n : names) del_efi_variable(global(), n.data());
  }
  // The old boot loader is in place: table, bytes, and no option was installed.
  void expect_old_boot_loader_kept() {
    EXPECT_EQ(range("bootloader"), (gpt_range{spec("bootloader").first, spec("bootloader").last}));
    EXPECT_EQ(range("bootloader2"),
              (gpt_range{spec("bootloader2").first, spec("bootloader2").last}));
    EXPECT_EQ(disk->read(spec("bootloader").first * BLOCK, 1024 * BLOCK),
              std::vector<UINT8>(1024 * BLOCK, OLD));
    EXPECT_FALSE(exists(W("Boot0000")));
    EXPECT_FALSE(exists(W("BootOrder")));
  }
  // Wherever the spare is now.
  bool spare_erased() {
    // The name is looked up afresh. After a swap it covers the old boot loader's blocks, so the
    // check then shows that the OLD bytes are gone.
    gpt_range p = range("bootloader2");
    std::vector<UINT8> bytes = disk->read(p.first * BLOCK, (p.last - p.first + 1) * BLOCK);
    return std::all_of(bytes.begin(), bytes.end(), [](UINT8 b) { return b == 0; });
  }
  std::string sgdisk(const std::string& args) {
    return run("sgdisk " + args + " '" + disk->path + "'");
  }

  file_system old_fs, new_fs;
  std::map<UINT64, file_system*> file_system_at;
  std::vector<std::unique_ptr<driver_partition>> live, retired;
  EFI_REINSTALL_PROTOCOL_INTERFACE saved_reinstall = nullptr;
  int reinstalls = 0;
  int rebuilds = 0;
  std::vector<UINT8> image;
  // Made in SetUp: it replaces boot services, which exist once the environment is up.
  std::unique_ptr<image_loader> loader;
};

// ---- a successful update ----

TEST_F(bootloader_update, image_without_manifest_gets_the_default_option) {
  // Taken before the update, because afterwards the same names give the exchanged ranges.
  const gpt_range old_loader = range("bootloader"), old_spare = range("bootloader2");
  ASSERT_EQ(flash_bootloader(image.data(), image.size()), EFI_SUCCESS) << log_now();

  // The partitions changed places: the new image is the boot loader.
  EXPECT_EQ(range("bootloader"), old_spare);
  EXPECT_EQ(range("bootloader2"), old_loader);
  EXPECT_EQ(disk->read(old_spare.first * BLOCK, image.size()), image);
  // sgdisk checks the table independently of the code under test, including the checksums and the
  // backup copy.
  std::string v = sgdisk("-v");
  EXPECT_NE(v.find("No problems found"), std::string::npos) << v;
  // Entry 1 keeps its number and name while its sectors change, so the swap exchanges ranges and
  // not entries.
  std::string info = sgdisk("-i 1");
  EXPECT_NE(info.find("First sector: " + std::to_string(old_spare.first)), std::string::npos)
      << info;
  EXPECT_NE(info.find("'bootloader'"), std::string::npos) << info;
  // The old image, now the spare, is gone.
  EXPECT_TRUE(spare_erased());
  EXPECT_TRUE(logged("'\\manifest.txt' file not found, using default load options")) << log_now();

  // Both test loads ran on the new image's partition.
  const driver_partition* loader_now = live_partition("bootloader");
  ASSERT_NE(loader_now, nullptr);
  // The default program is loaded once by itself and once as the program of the default option.
  ASSERT_EQ(loader->loads.size(), 2u);
  for (const image_loader::load_call& call : loader->loads) {
    EXPECT_EQ(call.file, "\\EFI\\BOOT\\bootx64.efi");
    // The loads come before the swap, so the path still names entry 3. The end node is left out of
    // the search, since a file node may follow the partition node.
    std::vector<UINT8> expect =
        path_builder().harddrive(3, old_spare.first, old_spare.last - old_spare.first + 1).end();
    EXPECT_NE(std::search(call.device_path.begin(), call.device_path.end(), expect.begin(),
                          expect.end() - 4),
              call.device_path.end());
  }
  // An image still listed here would have been loaded for the test and not unloaded.
  EXPECT_TRUE(loader->live.empty());

  // Boot0000 names the program on the partition now called "bootloader" (entry 1 at the
  // spare's old place), byte for byte.
  UINT32 attributes = 0;
  bool found = false;
  std::vector<UINT8> option = variable(W("Boot0000"), &found, &attributes);
  ASSERT_TRUE(found);
  // loader_now was looked up after the swap, so the expected path has entry 1 with the spare's old
  // start.
  EXPECT_EQ(option, option_bytes("Android-QX", loader_now->path, "\\EFI\\BOOT\\bootx64.efi"));
  EXPECT_EQ(attributes, UINT32(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                               EFI_VARIABLE_RUNTIME_ACCESS));
  EXPECT_EQ(boot_order(), std::vector<UINT16>{0});
  EXPECT_EQ(old_fs.open_count() + new_fs.open_count(), 0u);
}

TEST_F(bootloader_update, manifest_options_with_arguments) {
  new_fs.root.put("manifest.txt", ascii_bytes("Android=\\EFI\\BOOT\\bootx64.efi\n"
                                              "\n"
                                              "  Shell=\\EFI\\tools\\shell.efi;-nostartup  \n"));
  new_fs.root.put("EFI/tools/shell.efi", program(3));
  // 0x0001 is in the order but no Boot0001 exists, so that number is free and Shell takes it. The
  // new numbers 0 and 1 go in front, 1 is not repeated, and 0x0010 remains last.
  set_boot_order({0x0010, 0x0001});
  ASSERT_EQ(flash_bootloader(image.data(), image.size()), EFI_SUCCESS) << log_now();

  const driver_partition* p = live_partition("bootloader");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(variable(W("Boot0000")), option_bytes("Android", p->path, "\\EFI\\BOOT\\bootx64.efi"));
  EXPECT_EQ(variable(W("Boot0001")),
            option_bytes("Shell", p->path, "\\EFI\\tools\\shell.efi", "-nostartup", true));
  EXPECT_EQ(boot_order(), (std::vector<UINT16>{0x0000, 0x0001, 0x0010}));
  // The default program first, then every option's program.
  ASSERT_EQ(loader->loads.size(), 3u);
  EXPECT_EQ(loader->loads[0].file, "\\EFI\\BOOT\\bootx64.efi");
  EXPECT_EQ(loader->loads[1].file, "\\EFI\\BOOT\\bootx64.efi");
  EXPECT_EQ(loader->loads[2].file, "\\EFI\\tools\\shell.efi");
  EXPECT_TRUE(spare_erased());
}

// ---- the manifest ----

struct manifest_case {
  const char* name;
  std::string text;
  EFI_STATUS status;
  // description, path, arguments ("-" for none)
  std::vector<std::array<std::string, 3>> options;
};
void PrintTo(const manifest_case& c, std::ostream* os) { *os << c.name; }

class manifest_forms : public esp_fixture, public testing::WithParamInterface<manifest_case> {};

TEST_P(manifest_forms, parse) {
  const manifest_case& c = GetParam();
  // Both outputs start with junk, so a parser that left them alone on an error would fail the
  // checks for zero options and a null list.
  load_option* options = reinterpret_cast<load_option*>(1);
  UINTN count = 99;
  EXPECT_EQ(parse_load_options(c.text.data(), c.text.size(), &options, &count), c.status);
  ASSERT_EQ(count, c.options.size());
  if (c.options.empty()) EXPECT_EQ(options, nullptr);
  for (size_t i = 0; i < count; i++) {
    EXPECT_EQ(fs_double::narrow(options[i].description), c.options[i][0]);
    EXPECT_EQ(fs_double::narrow(options[i].path), c.options[i][1]);
    EXPECT_EQ(options[i].arguments ? fs_double::narrow(options[i].arguments) : "-",
              c.options[i][2]);
  }
  // The failing cases pass a null list and a count of zero here, which free_load_options has to
  // accept.
  free_load_options(options, count);
}

// A line is split at its first equals sign, and the rest at its first semicolon:
// "A=B=\c.efi;x;y=z" gives path "B=\c.efi" and arguments "x;y=z". A semicolon with nothing after
// it means no arguments. One bad line discards the good ones before it.
INSTANTIATE_TEST_SUITE_P(
    esp, manifest_forms,
    testing::Values(manifest_case{"path_only",
                                  "Android-QX=\\EFI\\BOOT\\bootx64.efi",
                                  EFI_SUCCESS,
                                  {{"Android-QX", "\\EFI\\BOOT\\bootx64.efi", "-"}}},
                    manifest_case{"with_arguments",
                                  "Shell=\\EFI\\tools\\shell.efi;-nostartup",
                                  EFI_SUCCESS,
                                  {{"Shell", "\\EFI\\tools\\shell.efi", "-nostartup"}}},
                    manifest_case{
                        "empty_arguments", "A=\\a.efi;", EFI_SUCCESS, {{"A", "\\a.efi", "-"}}},
                    manifest_case{"first_equals_and_first_semicolon",
                                  "A=B=\\c.efi;x;y=z",
                                  EFI_SUCCESS,
                                  {{"A", "B=\\c.efi", "x;y=z"}}},
                    manifest_case{"blank_lines_and_blanks_around",
                                  "\n  A=\\a.efi  \r\n\n\tB=\\b.efi;--x\n",
                                  EFI_SUCCESS,
                                  {{"A", "\\a.efi", "-"}, {"B", "\\b.efi", "--x"}}},
                    manifest_case{"nothing", "\n \n", EFI_SUCCESS, {}},
                    manifest_case{"no_equals", "A=\\a.efi\njust a line", EFI_INVALID_PARAMETER, {}},
                    manifest_case{"empty_description", "=\\a.efi", EFI_INVALID_PARAMETER, {}},
                    manifest_case{"empty_path", "A=", EFI_INVALID_PARAMETER, {}},
                    manifest_case{"empty_path_with_arguments", "A=;x", EFI_INVALID_PARAMETER, {}}),
    [](const testing::TestParamInfo<manifest_case>& info) { return std::string(info.param.name); });

// A manifest of blank lines parses successfully with zero options, but the update still refuses
// it. No program is loaded in either round, so the manifest is judged before the test loads.
TEST_F(bootloader_update, bad_or_empty_manifest_keeps_the_old_boot_loader) {
  for (const char* text : {"A=\\EFI\\BOOT\\bootx64.efi\nbroken line\n", "\n\n"}) {
    new_fs.root.put("manifest.txt", ascii_bytes(text));
    EXPECT_EQ(flash_bootloader(image.data(), image.size()), EFI_INVALID_PARAMETER) << text;
    EXPECT_TRUE(logged("Failed to get load options: Invalid Parameter")) << log_now();
    expect_old_boot_loader_kept();
    EXPECT_TRUE(spare_erased());
    EXPECT_TRUE(loader->loads.empty());
  }
  EXPECT_TRUE(logged("Failed at line 2: Invalid Parameter")) << log_now();
  EXPECT_TRUE(logged("Failed to parse '\\manifest.txt' file: Invalid Parameter")) << log_now();
  EXPECT_TRUE(logged("Did not find any load option in '\\manifest.txt' file")) << log_now();
}

// ---- images that are refused ----

struct refused_image {
  const char* name;
  // A plain function pointer, so the lambdas cannot capture and get everything they may alter as
  // arguments.
  void (*prepare)(file_system* fs, std::map<UINT64, file_system*>* at, UINT64 spare,
                  image_loader* loader);
  EFI_STATUS status;
  const char* message;
};
void PrintTo(const refused_image& c, std::ostream* os) { *os << c.name; }

class image_refused : public bootloader_update,
                      public testing::WithParamInterface<refused_image> {};

TEST_P(image_refused, leaves_the_old_boot_loader_and_erases_the_spare) {
  const refused_image& c = GetParam();
  c.prepare(&new_fs, &file_system_at, spec("bootloader2").first, loader.get());
  // File systems are attached when the handles are made, so an entry erased from the map has no
  // effect until this rebuild.
  rebuild_partitions();
  EXPECT_EQ(flash_bootloader(image.data(), image.size()), c.status);
  EXPECT_TRUE(logged(c.message)) << log_now();
  expect_old_boot_loader_kept();
  EXPECT_TRUE(spare_erased());
  EXPECT_TRUE(loader->live.empty());
  std::string v = sgdisk("-v");
  EXPECT_NE(v.find("No problems found"), std::string::npos) << v;
}

INSTANTIATE_TEST_SUITE_P(
    esp, image_refused,
    testing::Values(
        // Not a FAT image: no file system comes up on the spare.
        refused_image{"not_fat",
                      [](file_system*, std::map<UINT64, file_system*>* at, UINT64 spare,
                         image_loader*) { at->erase(spare); },
                      EFI_NOT_FOUND, "Failed to get FileSystemProtocol: Not Found"},
        refused_image{"fat_without_bootx64",
                      [](file_system* fs, std::map<UINT64, file_system*>*, UINT64, image_loader*) {
                        // Removes the boot program but leaves a working file system, so the
                        // failure comes from the missing file.
                        fs->root.children.clear();
                        fs->root.put("EFI/other.efi", program(4));
                      },
                      EFI_NOT_FOUND, "Failed to load '\\EFI\\BOOT\\bootx64.efi': Not Found"},
        refused_image{"bootx64_does_not_load",
                      [](file_system* fs, std::map<UINT64, file_system*>*, UINT64, image_loader*) {
                        // The file is found but is not a PE image, so the status is a load error
                        // and not "not found".
                        fs->root.put("EFI/BOOT/BOOTX64.EFI", {'n', 'o', 't', ' ', 'P', 'E'});
                      },
                      EFI_LOAD_ERROR, "Failed to load '\\EFI\\BOOT\\bootx64.efi': Load Error"},
        refused_image{
            "refused_by_policy",
            [](file_system*, std::map<UINT64, file_system*>*, UINT64, image_loader* loader) {
              loader->refuse["\\EFI\\BOOT\\bootx64.efi"] = EFI_SECURITY_VIOLATION;
            },
            EFI_SECURITY_VIOLATION,
            "Failed to load '\\EFI\\BOOT\\bootx64.efi': Security Policy Violation"},
        refused_image{"manifest_program_missing",
                      [](file_system* fs, std::map<UINT64, file_system*>*, UINT64, image_loader*) {
                        // The default program is still there and loads first. The failure comes
                        // from the manifest's program, and the empty live list then shows that the
                        // first image was unloaded as well.
                        fs->root.put("manifest.txt", ascii_bytes("Tool=\\EFI\\tool.efi\n"));
                      },
                      EFI_NOT_FOUND, "Failed to load '\\EFI\\tool.efi': Not Found"}),
    [](const testing::TestParamInfo<refused_image>& info) { return std::string(info.param.name); });

TEST_F(bootloader_update, image_larger_than_the_spare_writes_nothing) {
  // One block more than the spare holds: the range has last - first + 1 blocks, so a spare of 2048
  // blocks gets an image of 2049.
  std::vector<UINT8> big((spec("bootloader2").last - spec("bootloader2").first + 2) * BLOCK, 0x5A);
  const std::vector<UINT8> misc = disk->read(spec("misc").first * BLOCK, 32 * BLOCK);
  EXPECT_EQ(flash_bootloader(big.data(), big.size()), EFI_INVALID_PARAMETER);
  expect_old_boot_loader_kept();
  // The refusal still clears the spare, which SetUp had filled with STALE.
  EXPECT_TRUE(spare_erased());
  EXPECT_EQ(disk->read(spec("misc").first * BLOCK, 32 * BLOCK), misc);
}

// ---- load options and BootOrder ----

TEST_F(bootloader_update, option_with_the_same_description_is_reused) {
  // Number 2 is free, yet Boot0003 is rewritten because its description matches. It moves to the
  // front, so the order 1, 3 becomes 3, 1, and the options with other descriptions keep their
  // contents.
  put_option(0, "UEFI Shell");
  put_option(1, "Other OS");
  put_option(3, "Android-QX");
  set_boot_order({0x0001, 0x0003});
  ASSERT_EQ(flash_bootloader(image.data(), image.size()), EFI_SUCCESS) << log_now();
  const driver_partition* p = live_partition("bootloader");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(variable(W("Boot0003")),
            option_bytes("Android-QX", p->path, "\\EFI\\BOOT\\bootx64.efi"));
  EXPECT_EQ(variable(W("Boot0000")), option_bytes("UEFI Shell", virtual_path(), "\\other.efi"));
  EXPECT_FALSE(exists(W("Boot0002")));
  EXPECT_EQ(boot_order(), (std::vector<UINT16>{0x0003, 0x0001}));
}

TEST_F(bootloader_update, new_options_take_the_lowest_free_numbers) {
  // Ten options in use: the next is Boot000A, named as UEFI names options.
  for (UINT16 n = 0; n < 10; n++) put_option(n, "other " + std::to_string(n));
  // Occupies the number after 0x000A, so the second new option has to skip to 0x000C.
  put_option(0x000B, "eleven");
  set_boot_order({0x0005, 0x000B});
  load_option options[] = {
      {const_cast<CHAR16*>(W("First")), const_cast<CHAR16*>(W("\\a.efi")), nullptr},
      {const_cast<CHAR16*>(W("Second")), const_cast<CHAR16*>(W("\\b.efi")),
       const_cast<CHAR16*>(W("arg"))}};
  ASSERT_EQ(install_load_options(W("bootloader"), options, 2), EFI_SUCCESS) << log_now();
  const driver_partition* p = live_partition("bootloader");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(variable(W("Boot000A")), option_bytes("First", p->path, "\\a.efi"));
  EXPECT_EQ(variable(W("Boot000C")), option_bytes("Second", p->path, "\\b.efi", "arg", true));
  EXPECT_EQ(boot_order(), (std::vector<UINT16>{0x000A, 0x000C, 0x0005, 0x000B}));
}

TEST_F(bootloader_update, boot_order_already_in_front_is_not_written) {
  // The first install creates Boot0000. Later ones find it by its description, so what is left to
  // decide is whether the order needs writing.
  load_option options[] = {{const_cast<CHAR16*>(W("Android-QX")),
                            const_cast<CHAR16*>(W("\\EFI\\BOOT\\bootx64.efi")), nullptr}};
  ASSERT_EQ(install_load_options(W("bootloader"), options, 1), EFI_SUCCESS);
  set_boot_order({0x0000, 0x0007, 0x0002});
  // The store is watched for writes of BootOrder.
  static int boot_order_writes;
  // Static, because the replacement must convert to a plain service pointer and so cannot capture.
  // The counter is reset by hand since it outlives a single run of the test.
  static EFI_SET_VARIABLE saved;
  boot_order_writes = 0;
  saved = RT->SetVariable;
  RT->SetVariable = [](CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN size, VOID* data)
                        EFIAPI -> EFI_STATUS {
    if (fs_double::narrow(name) == "BootOrder") boot_order_writes++;
    return saved(name, guid, attributes, size, data);
  };
  EFI_STATUS status = install_load_options(W("bootloader"), options, 1);
  // Put back before the expectations, so the checks below use the real service.
  RT->SetVariable = saved;
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(boot_order_writes, 0);
  EXPECT_EQ(boot_order(), (std::vector<UINT16>{0x0000, 0x0007, 0x0002}));
  // The same numbers later in the order are moved to the front, the rest keep their order.
  set_boot_order({0x0007, 0x0000, 0x0002, 0x0000});
  ASSERT_EQ(install_load_options(W("bootloader"), options, 1), EFI_SUCCESS);
  // Both occurrences of 0 are replaced by the one in front: 7, 0, 2, 0 becomes 0, 7, 2.
  EXPECT_EQ(boot_order(), (std::vector<UINT16>{0x0000, 0x0007, 0x0002}));
}

TEST_F(bootloader_update, install_refusals) {
  load_option option = {const_cast<CHAR16*>(W("A")), const_cast<CHAR16*>(W("\\a.efi")), nullptr};
  EXPECT_EQ(install_load_options(W("bootloader"), &option, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(logged("Cannot register 0 load options")) << log_now();
  // A partition without a handle of its own.
  EXPECT_EQ(install_load_options(W("misc2"), &option, 1), EFI_NOT_FOUND);
  EXPECT_TRUE(logged("Failed to create/update the load option: Not Found")) << log_now();
  // Neither refusal may leave a partial result, so both the option and the order must be absent.
  EXPECT_FALSE(exists(W("Boot0000")));
  EXPECT_FALSE(exists(W("BootOrder")));
}

// ---- the swap cut short ----

struct disk_event {
  // For a flush, offset is 0 and bytes is empty.
  bool flush;
  UINT64 offset;
  std::vector<UINT8> bytes;
};
// The replaced disk functions get no test context, so the log and the real functions are kept
// here. The swap test sets all three before it installs the recorders.
std::vector<disk_event>* recorded = nullptr;
EFI_DISK_WRITE real_write = nullptr;
EFI_BLOCK_FLUSH real_flush = nullptr;

EFI_STATUS EFIAPI recording_write(EFI_DISK_IO* self, UINT32 id, UINT64 offset, UINTN size,
                                  VOID* buffer) {
  const UINT8* b = static_cast<const UINT8*>(buffer);
  // The bytes are copied, because the caller may reuse its buffer. The write then goes on to the
  // disk, so the swap runs as usual.
  recorded->push_back({false, offset, std::vector<UINT8>(b, b + size)});
  return real_write(self, id, offset, size, buffer);
}
EFI_STATUS EFIAPI recording_flush(EFI_BLOCK_IO* self) {
  recorded->push_back({true, 0, {}});
  return real_flush(self);
}

TEST_F(bootloader_update, swap_cut_short_leaves_the_old_or_the_new_table) {
  const gpt_range old_loader = range("bootloader"), old_spare = range("bootloader2");
  // The whole disk is saved, since each simulated cut below starts again from this state.
  const std::vector<UINT8> before = disk->read(0, DISK_BLOCKS * BLOCK);
  std::vector<disk_event> events;
  recorded = &events;
  real_write = disk->d.dio.WriteDisk;
  real_flush = disk->b.bio.FlushBlocks;
  disk->d.dio.WriteDisk = recording_write;
  disk->b.bio.FlushBlocks = recording_flush;
  EFI_STATUS status = gpt_exchange_ranges(W("bootloader2"), W("bootloader"), LU_USER);
  // Restored before the assertions, so an early return cannot leave the recorders in place with a
  // pointer to the local event list.
  disk->d.dio.WriteDisk = real_write;
  disk->b.bio.FlushBlocks = real_flush;
  ASSERT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(range("bootloader"), old_spare);

  // Every write of the primary copy reaches the medium before the alternate copy is
  // touched.
  const UINT64 alternate_area = (DISK_BLOCKS - 33) * BLOCK;
  // events.size() stands for "no alternate write seen", which the assertion after the loop rules
  // out.
  size_t last_primary = 0, first_alternate = events.size();
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i].flush) continue;
    // The primary header and entries take blocks 1 to 33; block 0 is not part of the copy. The
    // alternate copy fills the last 33 blocks of the disk.
    if (events[i].offset < 34 * BLOCK && events[i].offset >= BLOCK) last_primary = i;
    if (events[i].offset >= alternate_area && first_alternate == events.size()) first_alternate = i;
  }
  ASSERT_LT(first_alternate, events.size());
  bool flushed_between = false;
  // With primary writes at events 0 and 1, a flush at 2 and an alternate write at 3, only event 2
  // is examined. If the alternate copy were touched before the last primary write, the range would
  // be empty and the check would fail.
  for (size_t i = last_primary + 1; i < first_alternate; i++) flushed_between |= events[i].flush;
  EXPECT_TRUE(flushed_between);

  // The power goes at every write, and in the middle of it.
  int old_states = 0, new_states = 0;
  std::vector<size_t> writes;
  for (size_t i = 0; i < events.size(); i++)
    if (!events[i].flush) writes.push_back(i);
  // k is the number of writes that completed. The last round is the whole swap and has no next
  // write to tear, so n writes give 2n + 1 states.
  for (size_t k = 0; k <= writes.size(); k++) {
    for (bool torn : {false, true}) {
      if (torn && k == writes.size()) continue;
      disk->write(0, before);
      for (size_t j = 0; j < k; j++) disk->write(events[writes[j]].offset, events[writes[j]].bytes);
      if (torn) {
        const disk_event& e = events[writes[k]];
        // Half of the next write reaches the disk: a 512-byte header would have its first 256
        // bytes replaced and the rest left as before.
        disk->write(e.offset,
                    std::vector<UINT8>(e.bytes.begin(), e.bytes.begin() + e.bytes.size() / 2));
      }
      // The disk was changed underneath the GPT code, so the lookups must start from the disk and
      // not from an earlier read.
      gpt_forget_disk();
      gpt_part_ref loader_ref{}, spare_ref{};
      ASSERT_EQ(gpt_lookup_partition(W("bootloader"), &loader_ref, LU_USER), EFI_SUCCESS) << k;
      ASSERT_EQ(gpt_lookup_partition(W("bootloader2"), &spare_ref, LU_USER), EFI_SUCCESS) << k;
      gpt_range l{loader_ref.part.starting_lba, loader_ref.part.ending_lba};
      gpt_range s{spare_ref.part.starting_lba, spare_ref.part.ending_lba};
      // Both names have to agree. A state with both on the same range, or with just one of them
      // moved, counts as neither old nor new and fails.
      bool is_old = l == old_loader && s == old_spare;
      bool is_new = l == old_spare && s == old_loader;
      EXPECT_TRUE(is_old || is_new)
          << "cut at write " << k << (torn ? " (torn)" : "") << ": " << l << " " << s;
      old_states += is_old;
      new_states += is_new;
    }
  }
  // Guards against a loop that sees one side only: no writes should give the old table and all of
  // them the new one.
  EXPECT_GT(old_states, 0);
  EXPECT_GT(new_states, 0);
}

// ---- boot-loader partitions that are not updated through the spare ----

class slotted_bootloader : public bootloader_update {
 protected:
  // There is no entry called plainly "bootloader", so the base SetUp leaves out the partition
  // handles and the hook.
  std::vector<part_spec> layout() override {
    return {{2048, 2111, "boot_a", "8300"},
            {2112, 2175, "boot_b", "8300"},
            {2176, 4223, "bootloader_a", "ef00"},
            {4224, 6271, "bootloader_b", "ef00"},
            {6272, 6303, "misc", "8300"}};
  }
};

TEST_F(slotted_bootloader, is_refused) {
  ASSERT_TRUE(use_slot());
  const std::vector<UINT8> before = disk->read(0, DISK_BLOCKS * BLOCK);
  EXPECT_EQ(flash_bootloader(image.data(), image.size()), EFI_UNSUPPORTED);
  EXPECT_TRUE(logged("bootloader slot partition is not supported.")) << log_now();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole disk images.
  EXPECT_TRUE(disk->read(0, DISK_BLOCKS * BLOCK) == before);
  EXPECT_TRUE(loader->loads.empty());
}

class plain_bootloader : public bootloader_update {
 protected:
  // Same names as in an update through the spare, but "bootloader" has type 8300 and not ef00, the
  // EFI system partition. The image is therefore written in place.
  std::vector<part_spec> layout() override {
    return {{2048, 4095, "bootloader", "8300"},
            {4096, 4127, "misc", "8300"},
            {4128, 6175, "bootloader2", "8300"}};
  }
};

TEST_F(plain_bootloader, is_written_like_any_partition) {
  ASSERT_EQ(flash_bootloader(image.data(), image.size()), EFI_SUCCESS);
  EXPECT_EQ(disk->read(2048 * BLOCK, image.size()), image);
  EXPECT_EQ(range("bootloader"), (gpt_range{2048, 4095}));
  // The spare still holds the filler from SetUp, so it was neither written nor erased.
  EXPECT_EQ(disk->read(4128 * BLOCK, 1024 * BLOCK), std::vector<UINT8>(1024 * BLOCK, STALE));
  EXPECT_TRUE(loader->loads.empty());
  EXPECT_FALSE(exists(W("Boot0000")));
}

}  // namespace
}  // namespace esp_test
