// The ESP operations over the file-system double: finding the ESP's file system on the
// "bootloader" partition's own handle, whole-file reads, writes that create their
// directories (8 levels at most), exact contents over longer files, a full volume,
// deletes and the delete warning, paths refused before anything is opened, and test loads
// through LoadImage and UnloadImage.
#include "esp_env.h"

namespace esp_test {
namespace {

class uefi_utils : public esp_fixture {};

// ---- the ESP's file system ----

TEST_F(uefi_utils, esp_is_the_bootloader_partitions_file_system) {
  file_system esp, spare;
  add_part("bootloader2", &spare);
  add_part("bootloader", &esp);
  EFI_FILE_IO_INTERFACE* fs = nullptr;
  ASSERT_EQ(esp_get_file_system(&fs), EFI_SUCCESS);
  EXPECT_EQ(fs, &esp.proto);
}

TEST_F(uefi_utils, partition_file_system_found_by_label) {
  file_system esp, spare;
  partition_handle* spare_handle = add_part("bootloader2", &spare);
  add_part("bootloader", &esp);
  partition_file_system found{};
  ASSERT_EQ(find_partition_file_system(W("bootloader2"), &found), EFI_SUCCESS);
  EXPECT_TRUE(found.handle_found);
  EXPECT_EQ(found.handle, spare_handle->handle);
  EXPECT_EQ(found.fs, &spare.proto);
  // A partition without a handle of its own: nothing found, and the lookup's status.
  EXPECT_EQ(find_partition_file_system(W("system"), &found), EFI_NOT_FOUND);
  EXPECT_FALSE(found.handle_found);
  EXPECT_EQ(found.fs, nullptr);
  // A handle without a file system: the handle is found, the status is HandleProtocol's.
  partition_handle* misc = add_part("misc", nullptr);
  EXPECT_EQ(find_partition_file_system(W("misc"), &found), EFI_NOT_FOUND);
  EXPECT_TRUE(found.handle_found);
  EXPECT_EQ(found.handle, misc->handle);
}

TEST_F(uefi_utils, esp_without_partition_handle_or_file_system) {
  EFI_FILE_IO_INTERFACE* fs = nullptr;
  // Only the whole disk has a handle, as in the hosted environment.
  EXPECT_EQ(esp_get_file_system(&fs), EFI_NOT_FOUND);
  EXPECT_TRUE(logged("Failed to get ESP partition: Not Found")) << log_now();
  // A partition handle at another start is not the ESP's.
  add_partition(disk, virtual_path(), 1, spec("bootloader").first + 1, spec("bootloader").last,
                nullptr);
  EXPECT_EQ(esp_get_file_system(&fs), EFI_NOT_FOUND);
  // The right handle without a file system (the environment answers a missing protocol
  // with EFI_NOT_FOUND).
  add_part("bootloader", nullptr);
  EXPECT_EQ(esp_get_file_system(&fs), EFI_NOT_FOUND);
  EXPECT_TRUE(logged("HandleProtocol for ESP partition failed: Not Found")) << log_now();
}

// ---- writes ----

TEST_F(uefi_utils, write_creates_the_directories_on_its_path) {
  file_system fs;
  std::vector<UINT8> data = program(1);
  ASSERT_EQ(uefi_write_file(&fs.proto, c16(u"EFI/BOOT/x.efi"), data.data(), data.size()),
            EFI_SUCCESS);
  ASSERT_NE(fs.root.at("EFI/BOOT/x.efi"), nullptr);
  EXPECT_TRUE(fs.root.at("EFI")->dir);
  EXPECT_TRUE(fs.root.at("EFI/BOOT")->dir);
  EXPECT_EQ(fs.root.at("EFI/BOOT/x.efi")->data, data);
  // Directories are opened to be created, with the directory attribute.
  ASSERT_GE(fs.opens.size(), 2u);
  EXPECT_EQ(fs.opens[0].name, "EFI");
  EXPECT_EQ(fs.opens[0].mode, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE);
  EXPECT_EQ(fs.opens[0].attributes, UINT64(EFI_FILE_DIRECTORY));
  EXPECT_EQ(fs.open_count(), 0u);

  // Existing directories are entered; '\' separates as '/' does.
  std::vector<UINT8> other = program(2);
  ASSERT_EQ(uefi_write_file(&fs.proto, c16(u"EFI\\BOOT\\y.efi"), other.data(), other.size()),
            EFI_SUCCESS);
  EXPECT_EQ(fs.root.at("EFI/BOOT/y.efi")->data, other);
  EXPECT_EQ(fs.root.children.size(), 1u);
  EXPECT_EQ(fs.root.at("EFI")->children.size(), 1u);
  EXPECT_EQ(fs.open_count(), 0u);
}

TEST_F(uefi_utils, eight_directory_levels_are_the_limit) {
  file_system fs;
  ASSERT_EQ(uefi_write_file(&fs.proto, c16(u"1/2/3/4/5/6/7/8/f"), "eight", 5), EFI_SUCCESS);
  ASSERT_NE(fs.root.at("1/2/3/4/5/6/7/8/f"), nullptr);
  EXPECT_EQ(fs.root.at("1/2/3/4/5/6/7/8/f")->depth(), 9u);

  file_system fresh;
  EXPECT_EQ(uefi_write_file(&fresh.proto, c16(u"1/2/3/4/5/6/7/8/9/f"), "nine", 4),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(logged("too many subdirectories, limit is 10")) << log_now();
  EXPECT_TRUE(logged("Failed to write file 1/2/3/4/5/6/7/8/9/f: Invalid Parameter")) << log_now();
  // Refused before anything is created.
  EXPECT_EQ(fresh.volumes_opened, 0);
  EXPECT_TRUE(fresh.root.children.empty());
}

TEST_F(uefi_utils, write_over_a_longer_file_leaves_exactly_the_new_data) {
  file_system fs;
  fs.root.add("f.bin", false, std::vector<UINT8>(100, 0xEE));
  ASSERT_EQ(uefi_write_file(&fs.proto, c16(u"f.bin"), "0123456789", 10), EFI_SUCCESS);
  EXPECT_EQ(fs.root.at("f.bin")->data, ascii_bytes("0123456789"));
  // A longer file over a shorter one grows it.
  std::vector<UINT8> big(300, 0x11);
  ASSERT_EQ(uefi_write_file(&fs.proto, c16(u"f.bin"), big.data(), big.size()), EFI_SUCCESS);
  EXPECT_EQ(fs.root.at("f.bin")->data, big);
  // An empty file.
  ASSERT_EQ(uefi_write_file(&fs.proto, c16(u"f.bin"), nullptr, 0), EFI_SUCCESS);
  EXPECT_TRUE(fs.root.at("f.bin")->data.empty());
  EXPECT_EQ(fs.open_count(), 0u);
}

TEST_F(uefi_utils, full_volume_keeps_the_old_file_and_leaves_no_new_one) {
  file_system fs;
  fs.root.add("old.bin", false, std::vector<UINT8>(600, 1));
  fs.capacity = 1000;
  std::vector<UINT8> data(500, 2);
  EXPECT_EQ(uefi_write_file(&fs.proto, c16(u"dir/new.bin"), data.data(), data.size()),
            EFI_VOLUME_FULL);
  EXPECT_TRUE(logged("Failed to write file dir/new.bin: Volume Full")) << log_now();
  EXPECT_EQ(fs.root.at("dir/new.bin"), nullptr);
  // The directory made on the way stays.
  ASSERT_NE(fs.root.at("dir"), nullptr);
  // An existing file that cannot grow is left as it was.
  EXPECT_EQ(uefi_write_file(&fs.proto, c16(u"old.bin"), std::vector<UINT8>(1200, 3).data(), 1200),
            EFI_VOLUME_FULL);
  EXPECT_EQ(fs.root.at("old.bin")->data, std::vector<UINT8>(600, 1));
  EXPECT_EQ(fs.open_count(), 0u);
}

TEST_F(uefi_utils, write_failures) {
  file_system fs;
  fs.root.add("EFI", true);
  fs.root.add("ro.bin", false, {1})->read_only = true;
  fs.root.add("plain.bin", false, {2});
  // A directory of the file's name stays a directory.
  EXPECT_EQ(uefi_write_file(&fs.proto, c16(u"EFI"), "x", 1), EFI_UNSUPPORTED);
  EXPECT_TRUE(fs.root.at("EFI")->dir);
  EXPECT_EQ(uefi_write_file(&fs.proto, c16(u"ro.bin"), "x", 1), EFI_ACCESS_DENIED);
  EXPECT_EQ(fs.root.at("ro.bin")->data, (std::vector<UINT8>{1}));
  // A directory component that is a file.
  EXPECT_EQ(uefi_write_file(&fs.proto, c16(u"plain.bin/x"), "x", 1), EFI_NOT_FOUND);
  EXPECT_EQ(fs.root.at("plain.bin")->data, (std::vector<UINT8>{2}));
  // A new file whose data does not reach the medium is removed again.
  fs.flush_result = EFI_DEVICE_ERROR;
  EXPECT_EQ(uefi_write_file(&fs.proto, c16(u"EFI/lost.bin"), "x", 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(fs.root.at("EFI/lost.bin"), nullptr);
  EXPECT_EQ(fs.open_count(), 0u);
}

struct refused_path {
  const char* name;
  std::u16string path;
  const char* reason;
};
void PrintTo(const refused_path& c, std::ostream* os) { *os << c.name; }

class path_refused : public uefi_utils, public testing::WithParamInterface<refused_path> {};

TEST_P(path_refused, before_the_volume_is_opened) {
  const refused_path& c = GetParam();
  file_system fs;
  fs.root.put("EFI/BOOT/BOOTX64.EFI", program(1));
  const CHAR16* why = nullptr;
  EXPECT_EQ(uefi_write_file(&fs.proto, c16(c.path.c_str()), "x", 1, &why), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fs_double::narrow(why), c.reason);
  EXPECT_EQ(fs.volumes_opened, 0);
  EXPECT_EQ(uefi_delete_file(&fs.proto, c16(c.path.c_str()), &why),
            c.path.find(u"\\9\\") == std::u16string::npos ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND);
  EXPECT_EQ(fs.root.at("EFI/BOOT/BOOTX64.EFI")->data, program(1));
  EXPECT_TRUE(fs.deleted.empty());
}

std::u16string repeat(const std::u16string& s, size_t n) {
  std::u16string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    esp, path_refused,
    testing::Values(
        refused_path{"empty", u"", "Invalid path: empty"},
        refused_path{"leading_separator", u"/EFI/x", "Invalid path: empty component"},
        refused_path{"leading_backslash", u"\\EFI\\BOOT\\BOOTX64.EFI",
                     "Invalid path: empty component"},
        refused_path{"double_separator", u"EFI//BOOT/x", "Invalid path: empty component"},
        refused_path{"trailing_separator", u"EFI/BOOT/", "Invalid path: empty component"},
        refused_path{"parent", u"EFI/../EFI/BOOT/BOOTX64.EFI",
                     "Invalid path: '.' or '..' component"},
        refused_path{"parent_in_backslashes", u"x\\..\\EFI\\BOOT\\BOOTX64.EFI",
                     "Invalid path: '.' or '..' component"},
        refused_path{"current", u"EFI/./BOOT/BOOTX64.EFI", "Invalid path: '.' or '..' component"},
        // Nine directories are too many for a write only.
        refused_path{"nine_directories", u"1\\2\\3\\4\\5\\6\\7\\8\\9\\f",
                     "Invalid path: more than 8 directories"},
        refused_path{"long_name", repeat(u"n", 256),
                     "Invalid path: a name is longer than 255 characters"},
        refused_path{"long_path", repeat(u"abcdefghi/", 26),
                     "Invalid path: longer than 259 characters"},
        refused_path{"control_character", u"EFI/x\u0001y",
                     "Invalid path: character not allowed in file names"},
        refused_path{"question_mark", u"EFI/BOOT/BOOTX64.EF?",
                     "Invalid path: character not allowed in file names"},
        refused_path{"pipe", u"a|b", "Invalid path: character not allowed in file names"},
        refused_path{"quote", u"a\"b", "Invalid path: character not allowed in file names"},
        refused_path{"trailing_dot", u"EFI/BOOT/BOOTX64.EFI.",
                     "Invalid path: blank at name start/end or '.' at end"},
        refused_path{"trailing_blank", u"EFI/BOOT/BOOTX64.EFI ",
                     "Invalid path: blank at name start/end or '.' at end"},
        refused_path{"leading_blank", u" EFI/x",
                     "Invalid path: blank at name start/end or '.' at end"},
        refused_path{"dotted_directory", u"EFI./x",
                     "Invalid path: blank at name start/end or '.' at end"}),
    [](const testing::TestParamInfo<refused_path>& info) { return std::string(info.param.name); });

TEST_F(uefi_utils, longest_names_and_paths_are_accepted) {
  file_system fs;
  std::u16string name = repeat(u"n", 255);
  ASSERT_EQ(uefi_write_file(&fs.proto, c16(name.c_str()), "x", 1), EFI_SUCCESS);
  std::u16string path = repeat(u"abcdefghi/", 8) + repeat(u"f", 179);
  ASSERT_EQ(path.size(), 259u);
  ASSERT_EQ(uefi_write_file(&fs.proto, c16(path.c_str()), "y", 1), EFI_SUCCESS);
  EXPECT_NE(fs.root.at(std::string(path.begin(), path.end())), nullptr);
  // Names with inner dots and blanks are plain names.
  ASSERT_EQ(uefi_write_file(&fs.proto, c16(u"a..b/my file.tar.gz"), "z", 1), EFI_SUCCESS);
  EXPECT_NE(fs.root.at("a..b/my file.tar.gz"), nullptr);
}

// ---- reads ----

TEST_F(uefi_utils, read_hands_out_the_whole_file) {
  file_system fs;
  std::vector<UINT8> data = program(3, 70000);
  fs.root.put("EFI/BOOT/x.efi", data);
  fs.root.put("empty", {});
  void* out = nullptr;
  UINTN size = 0;
  ASSERT_EQ(uefi_read_file(&fs.proto, c16(u"\\EFI\\BOOT\\x.efi"), &out, &size), EFI_SUCCESS);
  ASSERT_EQ(size, data.size());
  EXPECT_EQ(memcmp(out, data.data(), size), 0);
  FreePool(out);
  ASSERT_EQ(uefi_read_file(&fs.proto, c16(u"\\empty"), &out, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_NE(out, nullptr);
  FreePool(out);
  EXPECT_EQ(fs.opens[0].mode, UINT64(EFI_FILE_MODE_READ));
  EXPECT_EQ(fs.open_count(), 0u);
}

TEST_F(uefi_utils, read_failures) {
  file_system fs;
  // A name of 100 characters makes the file's information larger than 280 bytes.
  fs.root.add(std::string(100, 'l'), false, {1});
  fs.root.add(std::string(99, 's'), false, {2});
  void* out = reinterpret_cast<void*>(1);
  UINTN size = 7;
  EXPECT_EQ(uefi_read_file(&fs.proto, c16(u"\\manifest.txt"), &out, &size), EFI_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(logged("Failed to read file \\manifest.txt: Not Found")) << log_now();
  std::u16string long_name = u"\\" + repeat(u"l", 100);
  EXPECT_EQ(uefi_read_file(&fs.proto, c16(long_name.c_str()), &out, &size), EFI_BUFFER_TOO_SMALL);
  std::u16string short_name = u"\\" + repeat(u"s", 99);
  ASSERT_EQ(uefi_read_file(&fs.proto, c16(short_name.c_str()), &out, &size), EFI_SUCCESS);
  FreePool(out);
  EXPECT_EQ(fs.open_count(), 0u);
}

// ---- deletes ----

TEST_F(uefi_utils, delete_and_its_warning) {
  file_system fs;
  fs.root.put("EFI/x.efi", {1});
  fs.root.put("EFI/keep.efi", {2})->undeletable = true;
  EXPECT_EQ(uefi_delete_file(&fs.proto, c16(u"EFI\\x.efi")), EFI_SUCCESS);
  EXPECT_EQ(fs.root.at("EFI/x.efi"), nullptr);
  EXPECT_EQ(fs.opens.back().mode, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
  EXPECT_EQ(uefi_delete_file(&fs.proto, c16(u"EFI\\x.efi")), EFI_NOT_FOUND);
  EXPECT_TRUE(logged("Failed to delete file EFI\\x.efi: Not Found")) << log_now();
  // The file system keeps the file: the warning (not an error) is handed back.
  EFI_STATUS status = uefi_delete_file(&fs.proto, c16(u"EFI\\keep.efi"));
  EXPECT_EQ(status, EFI_WARN_DELETE_FAILURE);
  EXPECT_EQ(status, EFI_STATUS(2));
  EXPECT_FALSE(EFI_ERROR(status));
  EXPECT_TRUE(logged("Failed to delete file EFI\\keep.efi: Warning Delete Failure")) << log_now();
  EXPECT_NE(fs.root.at("EFI/keep.efi"), nullptr);
  EXPECT_EQ(fs.open_count(), 0u);
}

// ---- test loads ----

TEST_F(uefi_utils, check_image_loads_and_unloads_from_the_partition) {
  file_system fs;
  fs.root.put("EFI/BOOT/BOOTX64.EFI", program(1));
  partition_handle* esp = add_part("bootloader", &fs);
  image_loader loader;
  ASSERT_EQ(uefi_check_image(esp->handle, c16(u"\\EFI\\BOOT\\bootx64.efi")), EFI_SUCCESS);
  ASSERT_EQ(loader.loads.size(), 1u);
  const image_loader::load_call& call = loader.loads[0];
  EXPECT_FALSE(call.boot_policy);
  EXPECT_EQ(call.parent, image_);
  EXPECT_FALSE(call.with_buffer);
  EXPECT_EQ(call.device_path, file_path_of(esp, "\\EFI\\BOOT\\bootx64.efi"));
  EXPECT_EQ(loader.unloads.size(), 1u);
  EXPECT_TRUE(loader.live.empty());
}

TEST_F(uefi_utils, check_image_failures) {
  file_system fs;
  fs.root.put("EFI/BOOT/BOOTX64.EFI", program(1));
  fs.root.put("EFI/BOOT/data.bin", {1, 2, 3});
  partition_handle* esp = add_part("bootloader", &fs);
  {
    image_loader loader;
    EXPECT_EQ(uefi_check_image(esp->handle, c16(u"\\EFI\\BOOT\\data.bin")), EFI_LOAD_ERROR);
    EXPECT_TRUE(logged("Failed to load '\\EFI\\BOOT\\data.bin': Load Error")) << log_now();
    EXPECT_EQ(uefi_check_image(esp->handle, c16(u"\\EFI\\none.efi")), EFI_NOT_FOUND);
    EXPECT_TRUE(loader.unloads.empty());
    // A program the platform's policy refuses is unloaded again.
    loader.refuse["\\EFI\\BOOT\\BOOTX64.EFI"] = EFI_SECURITY_VIOLATION;
    EXPECT_EQ(uefi_check_image(esp->handle, c16(u"\\EFI\\BOOT\\BOOTX64.EFI")),
              EFI_SECURITY_VIOLATION);
    EXPECT_EQ(loader.unloads.size(), 1u);
    EXPECT_TRUE(loader.live.empty());
    loader.refuse.clear();
    loader.unload_result = EFI_DEVICE_ERROR;
    EXPECT_EQ(uefi_check_image(esp->handle, c16(u"\\EFI\\BOOT\\BOOTX64.EFI")), EFI_DEVICE_ERROR);
    EXPECT_TRUE(logged("Failed to unload image: Device Error")) << log_now();
    // A path too long for a device-path node is not handed to the firmware.
    std::u16string huge(40000, u'a');
    EXPECT_EQ(uefi_check_image(esp->handle, c16(huge.c_str())), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(logged("Couldn't generate a path for")) << log_now();
    EXPECT_EQ(loader.loads.size(), 4u);
  }
  // The environment's own services load nothing.
  EXPECT_EQ(uefi_check_image(esp->handle, c16(u"\\EFI\\BOOT\\BOOTX64.EFI")), EFI_UNSUPPORTED);
  EXPECT_TRUE(logged("Failed to load '\\EFI\\BOOT\\BOOTX64.EFI': Unsupported")) << log_now();
}

}  // namespace
}  // namespace esp_test
