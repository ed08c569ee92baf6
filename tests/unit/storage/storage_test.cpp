// Boot-storage discovery, logical units, erase techniques and fills, checked against
// doubles of the controller protocols that record every command.
#include "unit/storage/storage_env.h"

// The image_disk_env fixture points this C-linkage global at its own image handle for the length
// of a test and puts the old value back afterwards.
extern "C" EFI_HANDLE LibImageHandle;

namespace storage_test {
namespace {

// The GUID macros are brace initializers, so named objects are needed before install() can be
// given one.
EFI_GUID erase_block_guid = EFI_ERASE_BLOCK_PROTOCOL_GUID;
EFI_GUID scsi_guid = EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID;
EFI_GUID ata_guid = EFI_ATA_PASS_THRU_PROTOCOL_GUID;
EFI_GUID nvme_guid = EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID;
EFI_GUID sdio_guid = EFI_SDIO_PROTOCOL_GUID;
EFI_GUID card_info_guid = EFI_CARD_INFO_PROTOCOL_GUID;

// ---- discovery ----

const char16_t* const TYPE_NAMES[] = {u"eMMC", u"UFS",  u"SDCard",
                                      u"SATA", u"NVME", u"VIRTUAL_MEDIA"};

// One block device handle to publish. Function comes before device, as in path_builder::pci(), so
// {0, 4, ...} is device 4, function 0.
struct device_spec {
  UINT8 function, device;
  UINT8 subtype;     // messaging node sub-type; 0: none (probe by SDIO card type)
  UINT32 card_type;  // with subtype 0
};
struct discovery_case {
  const char* name;
  std::vector<device_spec> devices;
  storage_type filter;
  EFI_STATUS status;
  // The failing cases put 0 in type and device, and the test reads neither field for them.
  UINT32 type;          // when found
  UINT8 device;         // PCI device number of the choice
  const char* message;  // expected in the log; null: none
};

class discovery : public env_test, public testing::WithParamInterface<discovery_case> {};

// All handles share one disk double, so the choice can depend only on the device path and, where
// the path has no messaging node, on the SDIO card type.
TEST_P(discovery, chooses_by_pci_node_and_type_priority) {
  const discovery_case& c = GetParam();
  disk_double* disk = new_disk("d.img", 4096);
  // install() receives raw pointers, so each double is allocated separately: growing the vectors
  // moves the unique_ptrs but not the objects they own. Both vectors live until the end of the
  // test body, past every storage call.
  std::vector<std::unique_ptr<sdio_double>> sdios;
  std::vector<std::unique_ptr<EFI_CARD_INFO_PROTOCOL>> infos;
  for (const device_spec& d : c.devices) {
    path_builder p;
    p.pci(d.function, d.device).controller(0);
    if (d.subtype) p.msg(d.subtype);
    EFI_HANDLE h = add_disk(disk, p.end());
    // The path stops at the controller node here, so the card type is the only hint of the storage
    // type. Both protocols must go on the same handle as the disk.
    if (!d.subtype) {
      sdios.push_back(std::make_unique<sdio_double>());
      infos.push_back(
          std::make_unique<EFI_CARD_INFO_PROTOCOL>(EFI_CARD_INFO_PROTOCOL{1, d.card_type, 1}));
      install(&h, sdio_guid, sdios.back().get());
      install(&h, card_info_guid, infos.back().get());
    }
  }
  EXPECT_EQ(storage_find_boot_device(c.filter), c.status);
  storage_type type;
  if (c.status == EFI_SUCCESS) {
    ASSERT_EQ(storage_boot_type(&type), EFI_SUCCESS);
    EXPECT_EQ(type, c.type);
    ASSERT_NE(storage_boot_pci_node(), nullptr);
    EXPECT_EQ(storage_boot_pci_node()->Device, c.device);
    // TYPE_NAMES is indexed by the storage type, so its order has to follow the storage_type
    // values. It has six entries; a case expecting another type would need a new name there.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(storage_type_ops(type)->name)),
              std::u16string(TYPE_NAMES[c.type]));
  } else {
    // In the filter_matches_nothing case an eMMC disk is present, yet the accessors still have to
    // fail: an unsuccessful filtered search must not be followed by a wider one.
    EXPECT_EQ(storage_boot_type(&type), EFI_DEVICE_ERROR);
    EXPECT_EQ(storage_boot_handle(), nullptr);
  }
  if (c.message) EXPECT_NE(saved_log().find(c.message), std::string::npos) << saved_log();
}

// Two rules are covered: a type earlier in the priority wins over a later one, and two different
// PCI nodes of the same winning type are an error. Several handles below one PCI node, such as
// three UFS units on device 2, function 1, count as a single candidate.
INSTANTIATE_TEST_SUITE_P(
    storage, discovery,
    testing::Values(
        discovery_case{"emmc_beats_sata",
                       {{0, 4, DP_SUBTYPE_SATA, 0}, {0, 2, DP_SUBTYPE_EMMC, 0}},
                       STORAGE_ANY,
                       EFI_SUCCESS,
                       STORAGE_EMMC,
                       2,
                       nullptr},
        discovery_case{"two_emmc_controllers",
                       {{0, 2, DP_SUBTYPE_EMMC, 0}, {0, 5, DP_SUBTYPE_EMMC, 0}},
                       STORAGE_ANY,
                       EFI_UNSUPPORTED,
                       0,
                       0,
                       "Multiple identifcal storage found! Can't make a decision"},
        discovery_case{
            "one_controller_several_handles",
            {{1, 2, DP_SUBTYPE_UFS, 0}, {1, 2, DP_SUBTYPE_UFS, 0}, {1, 2, DP_SUBTYPE_UFS, 0}},
            STORAGE_ANY,
            EFI_SUCCESS,
            STORAGE_UFS,
            2,
            nullptr},
        discovery_case{"virtual_media",
                       {{0, 3, DP_SUBTYPE_VIRTUAL_MEDIA, 0}},
                       STORAGE_ANY,
                       EFI_SUCCESS,
                       STORAGE_VIRTUAL,
                       3,
                       nullptr},
        discovery_case{"nvme_beats_virtual",
                       {{0, 3, DP_SUBTYPE_VIRTUAL_MEDIA, 0}, {0, 6, DP_SUBTYPE_NVME, 0}},
                       STORAGE_ANY,
                       EFI_SUCCESS,
                       STORAGE_NVME,
                       6,
                       nullptr},
        discovery_case{"filter_picks_sata",
                       {{0, 2, DP_SUBTYPE_EMMC, 0}, {0, 4, DP_SUBTYPE_SATA, 0}},
                       STORAGE_SATA,
                       EFI_SUCCESS,
                       STORAGE_SATA,
                       4,
                       nullptr},
        discovery_case{"filter_matches_nothing",
                       {{0, 2, DP_SUBTYPE_EMMC, 0}},
                       STORAGE_NVME,
                       EFI_UNSUPPORTED,
                       0,
                       0,
                       "No PCI storage found"},
        discovery_case{"unknown_node_only",
                       {{0, 2, 0x05 /* USB */, 0}},
                       STORAGE_ANY,
                       EFI_UNSUPPORTED,
                       0,
                       0,
                       "No PCI storage found"},
        discovery_case{"sdio_mmc_card_is_emmc",
                       {{0, 7, 0, CARD_TYPE_MMC}},
                       STORAGE_ANY,
                       EFI_SUCCESS,
                       STORAGE_EMMC,
                       7,
                       nullptr},
        discovery_case{"sdio_sdhc_card_is_sd",
                       {{0, 7, 0, CARD_TYPE_SDHC}},
                       STORAGE_ANY,
                       EFI_SUCCESS,
                       STORAGE_SDCARD,
                       7,
                       nullptr},
        discovery_case{"sdio_card_type_2_is_nothing",
                       {{0, 7, 0, CARD_TYPE_SDIO}},
                       STORAGE_ANY,
                       EFI_UNSUPPORTED,
                       0,
                       0,
                       "No PCI storage found"}),
    [](const testing::TestParamInfo<discovery_case>& info) {
      // googletest takes only letters, digits and underscores in a parameter name and needs each
      // name to be unique within the suite.
      return std::string(info.param.name);
    });

// The eMMC path would win by priority, but it has no PCI node, so the virtual media handle has to
// be chosen.
TEST_F(env_test, discovery_without_pci_node_skips_handle_and_runs_on_first_use) {
  disk_double* disk = new_disk("d.img", 4096);
  add_disk(disk, path_builder().controller(0).msg(DP_SUBTYPE_EMMC).end());
  EFI_HANDLE h = add_disk(disk, virtual_path(1, 3));
  // No explicit discovery: the accessors run it.
  EXPECT_TRUE(storage_is_virtual_media());
  EXPECT_FALSE(storage_is_ufs());
  EXPECT_EQ(storage_boot_handle(), h);
  // virtual_path(1, 3) means function 1, device 3, while the text form puts the device first,
  // hence Pci(0x3,0x1).
  ASSERT_NE(storage_boot_pci_text(), nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(storage_boot_pci_text())),
            u"Pci(0x3,0x1)");
}

// No disk is published, so the search started by the first accessor finds nothing. The pointer
// accessors report that as null and the others as an error status.
TEST_F(env_test, accessors_fail_without_boot_storage) {
  storage_type type;
  EXPECT_EQ(storage_boot_type(&type), EFI_DEVICE_ERROR);
  EXPECT_EQ(storage_boot_pci_node(), nullptr);
  EXPECT_EQ(storage_boot_pci_text(), nullptr);
  EXPECT_NE(saved_log().find("Failed to get boot device"), std::string::npos) << saved_log();
  UINTN blocks = 0;
  EXPECT_TRUE(EFI_ERROR(storage_erase_block_size(&blocks)));
}

// ---- logical units ----

struct unit_case {
  const char* name;
  std::vector<UINT8> path;  // on PCI 0:2
  // Given as a plain number: the cases use 0 for the user area, 1 for the factory area and 2 for a
  // unit that is neither.
  UINT32 unit;
  EFI_STATUS status;
  const char* message;
};

class logical_units : public env_test, public testing::WithParamInterface<unit_case> {};

// The only disk published is the one whose path is checked, so its type decides which matching
// rule runs and the PCI node always agrees. The expected status therefore depends on the rest of
// the path and on the unit.
TEST_P(logical_units, match_per_storage_type) {
  const unit_case& c = GetParam();
  disk_double* disk = new_disk("d.img", 4096);
  scsi_double scsi;
  EFI_HANDLE h = add_disk(disk, c.path);
  install(&h, scsi_guid, &scsi);
  // Discovery comes first because the unit check is made against the type and PCI node of the boot
  // storage.
  ASSERT_EQ(storage_find_boot_device(STORAGE_ANY), EFI_SUCCESS);
  EXPECT_EQ(
      storage_check_logical_unit(reinterpret_cast<EFI_DEVICE_PATH*>(paths_.back()->data()), c.unit),
      c.status);
  if (c.message) EXPECT_NE(saved_log().find(c.message), std::string::npos) << saved_log();
}

// On eMMC the controller number selects the area, 0 for user and 4 for factory, and a path without
// a controller node matches neither. On UFS the LUN does it, 0 for user and 3 for factory. SATA
// and NVMe answer EFI_UNSUPPORTED for the factory unit, while virtual media answers EFI_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    storage, logical_units,
    testing::Values(
        unit_case{"emmc_user", path_builder().pci(0, 2).controller(0).msg(DP_SUBTYPE_EMMC).end(), 0,
                  EFI_SUCCESS, nullptr},
        unit_case{"emmc_user_on_factory_path",
                  path_builder().pci(0, 2).controller(4).msg(DP_SUBTYPE_EMMC).end(), 0,
                  EFI_NOT_FOUND, nullptr},
        unit_case{"emmc_factory", path_builder().pci(0, 2).controller(4).msg(DP_SUBTYPE_EMMC).end(),
                  1, EFI_SUCCESS, nullptr},
        unit_case{"emmc_unknown_unit",
                  path_builder().pci(0, 2).controller(0).msg(DP_SUBTYPE_EMMC).end(), 2,
                  EFI_NOT_FOUND, "Unknown logical unit 2"},
        unit_case{"emmc_without_controller_node",
                  path_builder().pci(0, 2).msg(DP_SUBTYPE_EMMC).end(), 0, EFI_NOT_FOUND, nullptr},
        unit_case{"ufs_lun0_user", path_builder().pci(0, 2).ufs(0).end(), 0, EFI_SUCCESS, nullptr},
        unit_case{"ufs_lun3_factory", path_builder().pci(0, 2).ufs(3).end(), 1, EFI_SUCCESS,
                  nullptr},
        unit_case{"ufs_lun3_is_not_user", path_builder().pci(0, 2).ufs(3).end(), 0, EFI_NOT_FOUND,
                  nullptr},
        unit_case{"ufs_unknown_unit", path_builder().pci(0, 2).ufs(0).end(), 2, EFI_NOT_FOUND,
                  "Unknown logical partition 2"},
        unit_case{"sata_user", path_builder().pci(0, 2).sata(1, 0).end(), 0, EFI_SUCCESS, nullptr},
        unit_case{"sata_factory", path_builder().pci(0, 2).sata(1, 0).end(), 1, EFI_UNSUPPORTED,
                  nullptr},
        unit_case{"nvme_factory", path_builder().pci(0, 2).nvme(1).end(), 1, EFI_UNSUPPORTED,
                  nullptr},
        unit_case{"sd_user", path_builder().pci(0, 2).msg(DP_SUBTYPE_SD).end(), 0, EFI_SUCCESS,
                  nullptr},
        unit_case{"virtual_user", virtual_path(0, 2), 0, EFI_SUCCESS, nullptr},
        unit_case{"virtual_factory", virtual_path(0, 2), 1, EFI_NOT_FOUND, nullptr}),
    [](const testing::TestParamInfo<unit_case>& info) { return std::string(info.param.name); });

// The second path belongs to no handle, since the check needs only its bytes. It differs from the
// boot disk in the PCI device alone, 9 instead of 2, and the status is EFI_UNSUPPORTED rather than
// the EFI_NOT_FOUND of a wrong unit on the right controller.
TEST_F(env_test, logical_unit_on_another_controller_does_not_match) {
  disk_double* disk = new_disk("d.img", 4096);
  add_disk(disk, virtual_path(0, 2));
  std::vector<UINT8> other = virtual_path(0, 9);
  EXPECT_EQ(storage_check_logical_unit(reinterpret_cast<EFI_DEVICE_PATH*>(other.data()), 0),
            EFI_UNSUPPORTED);
}

// ---- the disk of the loader's image ----

// A loaded image whose device is a partition of one of the test's disks; LibImageHandle
// points at it during the test.
class image_disk_env : public env_test {
 protected:
  // DeviceHandle stays null here; a test that wants the image on a disk sets it before discovery
  // runs.
  void SetUp() override {
    env_test::SetUp();
    saved_image_ = LibImageHandle;
    loaded_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    // image_handle_ is still null, so install() creates the handle and stores it there.
    // LibImageHandle can be set only after that.
    install(&image_handle_, LoadedImageProtocol, &loaded_);
    LibImageHandle = image_handle_;
  }
  // The global goes back before the base class takes down the environment, so it does not keep
  // pointing at a handle of a finished test.
  void TearDown() override {
    LibImageHandle = saved_image_;
    env_test::TearDown();
  }
  // A whole disk at path and one partition on it; returns the two handles.
  std::pair<EFI_HANDLE, EFI_HANDLE> add_disk_with_partition(const std::vector<UINT8>& path) {
    // Read once, before either disk is created, so that the whole disk and its partition carry the
    // same number in their file names.
    size_t n = disks_.size();
    disk_double* whole = new_disk("w" + std::to_string(n) + ".img", 4096);
    disk_double* part = new_disk("p" + std::to_string(n) + ".img", 1000);
    // This flag is how UEFI tells a partition's Block I/O from that of a whole disk. The partition
    // covers blocks 2048 to 3047, which fits in the disk's 4096.
    part->media.LogicalPartition = TRUE;
    EFI_HANDLE w = add_disk(whole, path);
    // Every device path ends with a 4-byte end node. It is cut off so that the hard drive node can
    // follow, and the builder's own end node then closes the longer path. The path passed in must
    // therefore be complete.
    std::vector<UINT8> part_path(path.begin(), path.end() - 4);
    std::vector<UINT8> hd = path_builder().harddrive(1, 2048, 1000).end();
    part_path.insert(part_path.end(), hd.begin(), hd.end());
    // The partition is added last, so last_path() returns the partition's path and not the disk's
    // after this call.
    EFI_HANDLE p = add_disk(part, part_path);
    return {w, p};
  }
  // Path of the most recently added handle; call it before adding another one.
  EFI_DEVICE_PATH* last_path() { return reinterpret_cast<EFI_DEVICE_PATH*>(paths_.back()->data()); }

  EFI_LOADED_IMAGE loaded_{};
  EFI_HANDLE image_handle_ = nullptr;
  EFI_HANDLE saved_image_ = nullptr;
};

struct image_disk_case {
  const char* name;
  std::vector<std::vector<UINT8>> disks;  // whole-disk paths
  int image_disk;                         // the disk holding the image; -1: no device handle
  storage_type filter;
  UINT32 type;
  // Differs from image_disk when the filter rules out the image's disk, as in
  // filter_of_another_type, where the image is on disk 0 and disk 1 is chosen.
  int chosen;  // the disk that is the boot storage
};

class image_disk : public image_disk_env, public testing::WithParamInterface<image_disk_case> {};

// Each disk gets a partition and the image sits on a partition, as a real loader would. Discovery
// then has to settle on the whole disk, and the unit check and the partition table code have to
// agree with that choice.
TEST_P(image_disk, is_the_boot_storage_and_no_other_disk_matches) {
  const image_disk_case& c = GetParam();
  std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>> handles;
  // The pointers stay valid while more disks are added because paths_ holds each path in its own
  // heap allocation.
  std::vector<EFI_DEVICE_PATH*> part_paths;
  for (const auto& path : c.disks) {
    handles.push_back(add_disk_with_partition(path));
    part_paths.push_back(last_path());
  }
  // second is the partition handle, while the boot handle expected below is first, the whole disk:
  // discovery has to climb from one to the other.
  if (c.image_disk >= 0) loaded_.DeviceHandle = handles[c.image_disk].second;
  ASSERT_EQ(storage_find_boot_device(c.filter), EFI_SUCCESS) << saved_log();
  storage_type type;
  ASSERT_EQ(storage_boot_type(&type), EFI_SUCCESS);
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(storage_boot_handle(), handles[c.chosen].first);
  for (size_t i = 0; i < c.disks.size(); i++) {
    // The partition's path is checked rather than the disk's. Any error will do for a disk that
    // was not chosen, since the status depends on whether it differs by type, by PCI node or only
    // by its place on the controller.
    EFI_STATUS status = storage_check_logical_unit(part_paths[i], LU_USER);
    if (int(i) == c.chosen)
      EXPECT_EQ(status, EFI_SUCCESS) << i;
    else
      EXPECT_TRUE(EFI_ERROR(status)) << i;
  }
  // The partition table and every write go to the chosen disk.
  gpt_part_ref disk;
  ASSERT_EQ(gpt_whole_disk(&disk, LU_USER), EFI_SUCCESS) << saved_log();
  EXPECT_EQ(disk.handle, handles[c.chosen].first);
}

// STORAGE_BLOCK is the result for an image disk whose path names no known type. A search by type
// refuses the same kind of path, as the unknown_node_only discovery case shows for USB, so these
// disks are found only through the image.
INSTANTIATE_TEST_SUITE_P(
    storage, image_disk,
    testing::Values(
        // Both disks sit behind one SATA controller: the PCI node cannot tell them apart.
        image_disk_case{"second_of_two_sata_disks",
                        {path_builder().pci(2, 0x1f).sata(0, 0xFFFF).end(),
                         path_builder().pci(2, 0x1f).sata(1, 0xFFFF).end()},
                        1,
                        STORAGE_ANY,
                        STORAGE_SATA,
                        1},
        // SATA comes before NVMe by priority, but the image is on the NVMe disk.
        image_disk_case{"nvme_beside_a_sata_disk",
                        {path_builder().pci(2, 0x1f).sata(2, 0xFFFF).end(),
                         path_builder().pci(0, 4).nvme(1).end()},
                        1,
                        STORAGE_ANY,
                        STORAGE_NVME,
                        1},
        image_disk_case{"virtio_block_without_controller_node",
                        {path_builder().pci(0, 3).end()},
                        0,
                        STORAGE_ANY,
                        STORAGE_BLOCK,
                        0},
        image_disk_case{"usb_mass_storage",
                        {path_builder().pci(0, 0x1d).msg(0x05 /* USB */, {1, 0}).end()},
                        0,
                        STORAGE_ANY,
                        STORAGE_BLOCK,
                        0},
        // A filter that the image's disk does not fit searches as before.
        image_disk_case{"filter_of_another_type",
                        {path_builder().pci(2, 0x1f).sata(0, 0xFFFF).end(),
                         path_builder().pci(0, 4).nvme(1).end()},
                        0,
                        STORAGE_NVME,
                        STORAGE_NVME,
                        1},
        image_disk_case{"no_device_handle_searches_by_type",
                        {virtual_path(0, 3)},
                        -1,
                        STORAGE_ANY,
                        STORAGE_VIRTUAL,
                        0}),
    [](const testing::TestParamInfo<image_disk_case>& info) {
      return std::string(info.param.name);
    });

TEST_F(image_disk_env, image_device_that_is_no_disk_searches_by_type) {
  // The image came over the network: its device has no Block I/O whole disk.
  EFI_HANDLE net = nullptr;
  // Kept in paths_ because the installed protocol points straight at the bytes, which have to
  // outlive this statement.
  paths_.push_back(
      std::make_unique<std::vector<UINT8>>(path_builder().pci(0, 2).msg(11 /* MAC */).end()));
  install(&net, DevicePathProtocol, paths_.back()->data());
  loaded_.DeviceHandle = net;
  auto disk = add_disk_with_partition(path_builder().pci(0, 4).nvme(1).end());
  ASSERT_EQ(storage_find_boot_device(STORAGE_ANY), EFI_SUCCESS);
  EXPECT_EQ(storage_boot_handle(), disk.first);
}

// Both disks are areas of one eMMC behind PCI device 2 and differ only in the controller number.
// Unlike two SATA disks on one controller, the factory area must still match after the user area
// was chosen through the image.
TEST_F(image_disk_env, emmc_image_disk_keeps_the_controllers_other_units) {
  auto user =
      add_disk_with_partition(path_builder().pci(0, 2).controller(0).msg(DP_SUBTYPE_EMMC).end());
  add_disk(new_disk("f.img", 64),
           path_builder().pci(0, 2).controller(4).msg(DP_SUBTYPE_EMMC).end());
  EFI_DEVICE_PATH* factory = last_path();
  loaded_.DeviceHandle = user.second;
  ASSERT_EQ(storage_find_boot_device(STORAGE_ANY), EFI_SUCCESS);
  EXPECT_EQ(storage_boot_handle(), user.first);
  EXPECT_EQ(storage_check_logical_unit(factory, LU_FACTORY), EFI_SUCCESS);
}

// ---- fills ----

class fills : public env_test {
 protected:
  // Every block starts as 0xA5, so a block that was zeroed can be told from one that was left
  // alone.
  void SetUp() override {
    env_test::SetUp();
    disk = new_disk("d.img", 20000);
    // Goes directly to the backing store and is not recorded, so block_writes is still empty when
    // a test starts.
    disk->write(0, std::vector<UINT8>(20000 * 512, 0xA5));
    h = add_disk(disk, virtual_path());
    ref = gpt_part_ref{};
    // The reference carries only the two I/O protocols; the erase calls take the device handle as
    // a separate argument.
    ref.bio = &disk->b.bio;
    ref.dio = &disk->d.dio;
  }
  // Both ends are inclusive, like the ranges of the storage calls: 1000 to 1023 reads 24 blocks,
  // or 12,288 bytes.
  bool blocks_are(UINT64 first, UINT64 last, UINT8 value) {
    std::vector<UINT8> data = disk->read(first * 512, (last - first + 1) * 512);
    for (UINT8 b : data)
      if (b != value) return false;
    return true;
  }
  disk_double* disk = nullptr;
  EFI_HANDLE h = nullptr;
  gpt_part_ref ref{};
};

// With first equal to last, one block must be written. The neighbours are checked to catch a range
// that is off by one at either end.
TEST_F(fills, zero_fill_of_one_block_writes_that_block) {
  ASSERT_EQ(storage_fill_zeros(&ref, 7, 7), EFI_SUCCESS);
  ASSERT_EQ(disk->block_writes.size(), 1u);
  EXPECT_EQ(disk->block_writes[0].lba, 7u);
  EXPECT_EQ(disk->block_writes[0].blocks, 1u);
  EXPECT_TRUE(blocks_are(7, 7, 0));
  EXPECT_TRUE(blocks_are(6, 6, 0xA5));
  EXPECT_TRUE(blocks_are(8, 8, 0xA5));
}

// Blocks 100 to 9099 are 9000 blocks: 4096 at 100, 4096 at 4196 and the remaining 808 at 8292.
TEST_F(fills, zero_fill_goes_in_pieces_of_4096_blocks) {
  ASSERT_EQ(storage_fill_zeros(&ref, 100, 9099), EFI_SUCCESS);
  ASSERT_EQ(disk->block_writes.size(), 3u);
  EXPECT_EQ(disk->block_writes[0].lba, 100u);
  EXPECT_EQ(disk->block_writes[0].blocks, 4096u);
  EXPECT_EQ(disk->block_writes[1].lba, 4196u);
  EXPECT_EQ(disk->block_writes[2].lba, 8292u);
  EXPECT_EQ(disk->block_writes[2].blocks, 808u);
  EXPECT_TRUE(blocks_are(100, 9099, 0));
  EXPECT_TRUE(blocks_are(99, 99, 0xA5));
  EXPECT_TRUE(blocks_are(9100, 9100, 0xA5));
}

// Ten blocks from a 3-block chunk take four writes, at 10, 13, 16 and 19. The last is cut to one
// block so that block 20 keeps its old content.
TEST_F(fills, pattern_fill_repeats_the_chunk) {
  std::vector<UINT8> chunk(3 * 512);
  // Each block of the chunk is filled with its own number, 1, 2 or 3, which shows the position in
  // the chunk a disk block came from. Block 19 is (19 - 10) % 3 + 1 = 1.
  for (size_t i = 0; i < chunk.size(); i++) chunk[i] = UINT8(i / 512 + 1);
  ASSERT_EQ(storage_fill_pattern(&ref, 10, 19, chunk.data(), 3), EFI_SUCCESS);
  ASSERT_EQ(disk->block_writes.size(), 4u);
  EXPECT_EQ(disk->block_writes[3].lba, 19u);
  EXPECT_EQ(disk->block_writes[3].blocks, 1u);
  for (UINT64 b = 10; b <= 19; b++) EXPECT_TRUE(blocks_are(b, b, UINT8((b - 10) % 3 + 1))) << b;
  EXPECT_TRUE(blocks_are(20, 20, 0xA5));
}

TEST_F(fills, bad_ranges_and_write_failures) {
  EXPECT_EQ(storage_fill_zeros(&ref, 5, 4), EFI_INVALID_PARAMETER);
  // The disk has 20,000 blocks, so 19,999 is the last valid one.
  EXPECT_EQ(storage_fill_zeros(&ref, 0, 20000), EFI_INVALID_PARAMETER);  // past the last block
  EXPECT_EQ(storage_fill_zeros(nullptr, 0, 1), EFI_INVALID_PARAMETER);
  UINT8 chunk[512] = {};
  EXPECT_EQ(storage_fill_pattern(&ref, 0, 1, nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(storage_fill_pattern(&ref, 0, 1, chunk, 0), EFI_INVALID_PARAMETER);
  // The arguments have to be checked before the first write, so that a refused call leaves the
  // disk as it was.
  EXPECT_TRUE(disk->block_writes.empty());
  disk->fail_block_writes = true;
  // The 101 blocks fit in one piece, so the block named in the log is the first of the range.
  EXPECT_EQ(storage_fill_zeros(&ref, 4100, 4200), EFI_DEVICE_ERROR);
  EXPECT_NE(saved_log().find("Failed to erase block 4100: Device Error"), std::string::npos)
      << saved_log();
}

// ---- erase: Erase Block protocol, virtual media ----

TEST_F(fills, virtual_media_cannot_erase) {
  // The handle has no Erase Block protocol and the type has no technique of its own. The call
  // reports that and does not fall back to writing zeros itself.
  EXPECT_EQ(storage_erase_blocks(h, &ref, 0, 100), EFI_UNSUPPORTED);
  EXPECT_TRUE(disk->block_writes.empty());
}

struct erase_block_case {
  const char* name;
  // In blocks, as are the range and zero_writes; only the erase sizes are in bytes.
  UINT32 granularity;
  UINT64 first, last;
  std::vector<write_record> zero_writes;
  std::vector<std::pair<UINT64, UINTN>> erases;  // lba, bytes
};

class erase_block : public fills, public testing::WithParamInterface<erase_block_case> {};

// The ends that do not fill a granule are written as zeros through Block I/O, and only whole
// granules go to the protocol. Both recordings are compared, so a block that is handled twice or
// missed shows up.
TEST_P(erase_block, zeros_the_ends_and_erases_the_aligned_middle) {
  const erase_block_case& c = GetParam();
  erase_block_double eb(c.granularity);
  install(&h, erase_block_guid, &eb);
  ASSERT_EQ(storage_erase_blocks(h, &ref, c.first, c.last), EFI_SUCCESS);
  // The counts are asserted first because the loop indexes both lists.
  ASSERT_EQ(disk->block_writes.size(), c.zero_writes.size());
  for (size_t i = 0; i < c.zero_writes.size(); i++) {
    EXPECT_EQ(disk->block_writes[i].lba, c.zero_writes[i].lba) << i;
    EXPECT_EQ(disk->block_writes[i].blocks, c.zero_writes[i].blocks) << i;
  }
  ASSERT_EQ(eb.calls.size(), c.erases.size());
  for (size_t i = 0; i < c.erases.size(); i++) {
    EXPECT_EQ(eb.calls[i].media_id, 1u);
    EXPECT_EQ(eb.calls[i].lba, c.erases[i].first);
    EXPECT_EQ(eb.calls[i].size, c.erases[i].second);
  }
}

// For 3 to 30 with granules of 8, the start rounds up to 8 and the end down to 24: 5 blocks are
// zeroed at 3, 16 erased at 8 and 7 zeroed at 24. The range 5 to 14 is longer than a granule but
// contains no whole one, so it becomes a single write of 10 blocks, not two.
INSTANTIATE_TEST_SUITE_P(storage, erase_block,
                         testing::Values(
                             erase_block_case{
                                 "unaligned_ends", 8, 3, 30, {{3, 5}, {24, 7}}, {{8, 16 * 512}}},
                             erase_block_case{"aligned_range", 8, 8, 23, {}, {{8, 16 * 512}}},
                             erase_block_case{"shorter_than_granule", 8, 3, 9, {{3, 7}}, {}},
                             erase_block_case{"no_aligned_middle", 8, 5, 14, {{5, 10}}, {}},
                             erase_block_case{"granularity_one", 1, 5, 17, {}, {{5, 13 * 512}}}),
                         [](const testing::TestParamInfo<erase_block_case>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(fills, erase_block_failures) {
  erase_block_double eb(8);
  install(&h, erase_block_guid, &eb);
  eb.result = EFI_DEVICE_ERROR;
  // Blocks 8 to 15 are exactly one granule, so the protocol is called without any zero fill. A
  // device error ends the erase, whereas EFI_UNSUPPORTED lets the next technique try.
  EXPECT_EQ(storage_erase_blocks(h, &ref, 8, 15), EFI_DEVICE_ERROR);
  EXPECT_NE(saved_log().find("EFI_ERASE_BLOCK_PROTOCOL failed to erase block"), std::string::npos);
  // An erase the protocol cannot do goes to the type's technique: none on virtual media.
  eb.result = EFI_UNSUPPORTED;
  EXPECT_EQ(storage_erase_blocks(h, &ref, 8, 15), EFI_UNSUPPORTED);
}

// ---- erase: eMMC and SD commands ----

class sdmmc : public fills {
 protected:
  // Call it before the first erase of a test. The same disk double is published again under the
  // new path, so its 0xA5 content and its record of writes carry over.
  void use(const std::vector<UINT8>& path, UINT32 card_type, UINT16 rca) {
    // Replace the virtual disk by one on an SD/MMC controller.
    uninstall_everything();
    h = add_disk(disk, path);
    info = EFI_CARD_INFO_PROTOCOL{1, card_type, rca};
    install(&h, sdio_guid, &sdio);
    install(&h, card_info_guid, &info);
    // Done after the new handle is complete, so that the next storage call discovers this device
    // and keeps nothing from the earlier one.
    storage_exit();
  }
  // Command numbers in the order they were sent, for checking the whole sequence at once.
  std::vector<UINT16> indexes() const {
    std::vector<UINT16> out;
    for (const sdio_command& c : sdio.commands) out.push_back(c.index);
    return out;
  }
  // Members rather than locals, so that they outlive the handles they are installed on.
  sdio_double sdio;
  EFI_CARD_INFO_PROTOCOL info{};
};

// The range 1000 to 5000 is cut at multiples of 1024. Blocks 1000 to 1023 (24) and 4096 to 5000
// (905) are zeroed, and 1024 to 4095, three whole groups, are erased by command.
TEST_F(sdmmc, emmc_erase_groups_with_zeroed_ends) {
  use(path_builder().pci(0, 2).controller(0).msg(DP_SUBTYPE_EMMC).end(), CARD_TYPE_MMC, 1);
  // The register counts in units of 512 KiB, which is 1,024 blocks of 512 bytes.
  sdio.ext_csd[224] = 1;  // erase group 1,024 blocks
  // The register counts in units of 300 ms, so 2 gives 600 ms.
  sdio.ext_csd[223] = 2;  // 600 ms per group
  ASSERT_EQ(storage_erase_blocks(h, &ref, 1000, 5000), EFI_SUCCESS);
  ASSERT_EQ(disk->block_writes.size(), 2u);
  EXPECT_EQ(disk->block_writes[0].lba, 1000u);
  EXPECT_EQ(disk->block_writes[0].blocks, 24u);
  EXPECT_EQ(disk->block_writes[1].lba, 4096u);
  EXPECT_EQ(disk->block_writes[1].blocks, 905u);
  EXPECT_TRUE(blocks_are(1000, 1023, 0));
  EXPECT_TRUE(blocks_are(4096, 5000, 0));
  // The double only records the erase commands, so the old pattern remains. Zeros here would mean
  // that the middle had been overwritten as well.
  EXPECT_TRUE(blocks_are(1024, 4095, 0xA5));  // left to the card

  // Command 8 reads the extended CSD, which the group size comes from, so it has to be first. Then
  // 35 and 36 set the first and last block, 38 erases and 13 asks for the card status. The zero
  // writes use Block I/O and do not appear.
  ASSERT_EQ(indexes(), (std::vector<UINT16>{8, 35, 36, 38, 13}));
  const auto& cmd = sdio.commands;
  EXPECT_EQ(cmd[0].argument, 0x00010000u);
  EXPECT_EQ(cmd[0].block_size, 512u);
  EXPECT_EQ(cmd[0].block_count, 1u);
  EXPECT_EQ(cmd[0].timeout_ms, 3000u);
  EXPECT_EQ(cmd[1].argument, 1024u);
  EXPECT_EQ(cmd[1].timeout_ms, 3000u);
  // The end address is the last block itself, not the one after it.
  EXPECT_EQ(cmd[2].argument, 4095u);
  EXPECT_EQ(cmd[3].argument, 0x80000000u);
  // The time allowed grows with the number of groups: 3 groups at 600 ms make 1,800 ms.
  EXPECT_EQ(cmd[3].timeout_ms, 3u * 600u);
  EXPECT_EQ(cmd[4].argument, 1u << 16);

  UINTN blocks = 0;
  ASSERT_EQ(storage_erase_block_size(&blocks), EFI_SUCCESS);
  EXPECT_EQ(blocks, 1024u);
}

// The start is aligned, but five blocks do not fill a group of 1,024. The extended CSD is still
// read to learn that, and no erase command may follow, because it would take the rest of the group
// with it.
TEST_F(sdmmc, emmc_erase_shorter_than_a_group_writes_zeros_only) {
  use(path_builder().pci(0, 2).controller(0).msg(DP_SUBTYPE_EMMC).end(), CARD_TYPE_MMC, 1);
  sdio.ext_csd[224] = 1;
  ASSERT_EQ(storage_erase_blocks(h, &ref, 2048, 2052), EFI_SUCCESS);
  EXPECT_EQ(indexes(), (std::vector<UINT16>{8}));
  ASSERT_EQ(disk->block_writes.size(), 1u);
  EXPECT_EQ(disk->block_writes[0].lba, 2048u);
  EXPECT_EQ(disk->block_writes[0].blocks, 5u);
}

// SD cards are erased by single blocks here, so nothing is rounded and no zeros are written. The
// start and end commands are 32 and 33 instead of 35 and 36, and the extended CSD is not read.
TEST_F(sdmmc, sd_card_erase_commands_use_the_card_address) {
  use(path_builder().pci(0, 2).msg(DP_SUBTYPE_SD).end(), CARD_TYPE_SDXC, 0x1234);
  ASSERT_EQ(storage_erase_blocks(h, &ref, 10, 19), EFI_SUCCESS);
  EXPECT_TRUE(disk->block_writes.empty());
  ASSERT_EQ(indexes(), (std::vector<UINT16>{32, 33, 38, 13}));
  EXPECT_EQ(sdio.commands[0].argument, 10u);
  EXPECT_EQ(sdio.commands[1].argument, 19u);
  // The time allowed is 3,000 ms for each block, so 30,000 ms for ten.
  EXPECT_EQ(sdio.commands[2].timeout_ms, 10u * 3000u);
  // The status command carries the card address in its upper 16 bits, here 0x12340000.
  EXPECT_EQ(sdio.commands[3].argument, 0x1234u << 16);
}

TEST_F(sdmmc, poll_waits_for_ready_for_data) {
  use(path_builder().pci(0, 2).msg(DP_SUBTYPE_SD).end(), CARD_TYPE_SD, 7);
  // Captured by reference so that the count carries on from one status command to the next.
  int polls = 0;
  sdio.status_of = [&](const sdio_command& c) -> UINT32 {
    if (c.index != 13) return 0;
    // 0x900 differs from 0x800 in bit 8, ready for data. Two answers without it and one with it
    // make three status commands.
    return ++polls < 3 ? 0x800u : 0x900u;
  };
  ASSERT_EQ(storage_erase_blocks(h, &ref, 10, 19), EFI_SUCCESS);
  EXPECT_EQ(indexes(), (std::vector<UINT16>{32, 33, 38, 13, 13, 13}));
}

struct status_case {
  const char* name;
  UINT16 failing_command;
  const char* message;
};
class sdmmc_status : public sdmmc, public testing::WithParamInterface<status_case> {};

// The command itself goes through and only the returned card status reports the problem, so the
// code has to look at the response as well as at the call's result.
TEST_P(sdmmc_status, error_bits_in_card_status_fail_the_erase) {
  use(path_builder().pci(0, 2).msg(DP_SUBTYPE_SD).end(), CARD_TYPE_SD, 7);
  UINT16 failing = GetParam().failing_command;
  sdio.status_of = [failing](const sdio_command& c) -> UINT32 {
    // The ready bit stays set in the failing answer, so the error bit alone has to cause the
    // failure.
    return c.index == failing ? 0x80000900u : 0x900u;  // bit 31: out of range
  };
  EXPECT_EQ(storage_erase_blocks(h, &ref, 10, 19), EFI_DEVICE_ERROR);
  EXPECT_NE(saved_log().find(GetParam().message), std::string::npos) << saved_log();
}

INSTANTIATE_TEST_SUITE_P(
    storage, sdmmc_status,
    testing::Values(status_case{"start", 32, "Failed set erase group start, status=0x80000900"},
                    status_case{"end", 33, "Failed set erase group end, status=0x80000900"},
                    status_case{"erase", 38, "Erase Failed, status=0x80000900"}),
    [](const testing::TestParamInfo<status_case>& info) { return std::string(info.param.name); });

// The path alone makes this an SD card for discovery. The erase checks the card type as well and
// must refuse before it sends a command.
TEST_F(sdmmc, sd_erase_refuses_a_card_that_is_not_sd) {
  use(path_builder().pci(0, 2).msg(DP_SUBTYPE_SD).end(), CARD_TYPE_SDIO, 7);
  EXPECT_EQ(storage_erase_blocks(h, &ref, 10, 19), EFI_UNSUPPORTED);
  EXPECT_TRUE(sdio.commands.empty());
}

// ---- erase: UFS UNMAP ----

TEST_F(fills, ufs_unmap_command_and_parameter_list) {
  uninstall_everything();
  h = add_disk(disk, path_builder().pci(0, 2).ufs(0).end());
  scsi_double scsi;
  install(&h, scsi_guid, &scsi);
  storage_exit();

  // The range is 1000 blocks, 0x3E8, starting at 0x1234.
  ASSERT_EQ(storage_erase_blocks(h, &ref, 0x1234, 0x1234 + 999), EFI_SUCCESS);
  ASSERT_EQ(scsi.requests.size(), 1u);
  const scsi_request& r = scsi.requests[0];
  // Ten-byte UNMAP command, opcode 0x42, with the 24-byte length of the parameter list in bytes 7
  // and 8, high byte first.
  EXPECT_EQ(r.cdb, (std::vector<UINT8>{0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}));
  // The first length, 22, counts the bytes after itself (24 - 2); the second, 16, is the size of
  // the one block descriptor. All numbers are big-endian.
  EXPECT_EQ(r.out, (std::vector<UINT8>{0, 22, 0,    16,   0, 0, 0,    0,     // header
                                       0, 0,  0,    0,    0, 0, 0x12, 0x34,  // first block
                                       0, 0,  0x03, 0xE8, 0, 0, 0,    0}));  // 1000 blocks
  EXPECT_EQ(r.direction, EFI_EXT_SCSI_DATA_DIRECTION_WRITE);
  // Pass-through timeouts are in units of 100 ns, so this is one second.
  EXPECT_EQ(r.timeout, 1000u * 10000u);
  EXPECT_EQ(r.lun, 0u);
  EXPECT_TRUE(disk->block_writes.empty());
}

// ---- erase: SATA TRIM ----

class sata : public fills {
 protected:
  // The base class creates the filled disk and its virtual media handle. That handle is then
  // replaced by one on port 3, port multiplier port 1, which the requests have to repeat.
  void SetUp() override {
    fills::SetUp();
    uninstall_everything();
    h = add_disk(disk, path_builder().pci(0, 2).sata(3, 1).end());
    install(&h, ata_guid, &ata);
    storage_exit();
    // Bit 0 of word 169 announces TRIM support, and word 105 limits the 512-byte blocks of entries
    // per command. Both must be set or the erase is refused.
    ata.identify[169] = 1;
    ata.identify[105] = 8;
  }
  // Decodes TRIM entries: eight bytes each, little-endian, with the first block in the low 48 bits
  // and the count in the high 16. All-zero entries are padding and are dropped; a real entry for
  // block 0 is kept because its count is not zero.
  static std::vector<std::pair<UINT64, UINT64>> entries(const std::vector<UINT8>& out) {
    std::vector<std::pair<UINT64, UINT64>> list;
    for (size_t i = 0; i + 8 <= out.size(); i += 8) {
      UINT64 v = 0;
      for (int b = 0; b < 8; b++) v |= UINT64(out[i + b]) << (8 * b);
      if (v) list.push_back({v & 0xFFFFFFFFFFFFull, v >> 48});
    }
    return list;
  }
  ata_double ata;
};

// The range has 0xFFFF + 6 blocks, one entry's maximum plus 6, so it needs two entries. The start
// lies above 32 bits to check that the whole 48-bit address is used.
TEST_F(sata, trim_range_entries_cover_the_range) {
  UINT64 first = 0x123456789A;
  UINT64 last = first + 0xFFFF + 5;
  ASSERT_EQ(storage_erase_blocks(h, &ref, 100, 100), EFI_SUCCESS);  // small range
  // Only the commands of the next erase are to be counted; it sends its own identify command
  // again.
  ata.requests.clear();
  // The backing file stays small; that does no harm because TRIM only sends commands and writes no
  // blocks.
  disk->media.LastBlock = last + 10;  // a large disk for the block range check
  ASSERT_EQ(storage_erase_blocks(h, &ref, first, last), EFI_SUCCESS);
  ASSERT_EQ(ata.requests.size(), 2u);
  EXPECT_EQ(ata.requests[0].acb.AtaCommand, 0xEC);
  EXPECT_EQ(ata.requests[0].port, 3);
  EXPECT_EQ(ata.requests[0].multiplier, 1);
  const ata_request& dsm = ata.requests[1];
  EXPECT_EQ(dsm.acb.AtaCommand, 0x06);
  EXPECT_EQ(dsm.acb.AtaFeatures, 0x01);
  EXPECT_EQ(dsm.acb.AtaSectorCount, 1);
  EXPECT_EQ(dsm.acb.AtaSectorCountExp, 0);
  EXPECT_EQ(dsm.timeout, 30000000u);
  ASSERT_EQ(dsm.out.size(), 512u);
  EXPECT_EQ(entries(dsm.out),
            (std::vector<std::pair<UINT64, UINT64>>{{first, 0xFFFF}, {first + 0xFFFF, 6}}));
}

// 70 full entries do not fit in the 64 of one block, so a second command carries the other 6. With
// the identify command that makes three requests.
TEST_F(sata, trim_commands_hold_at_most_word_105_blocks_of_entries) {
  ata.identify[105] = 1;  // one block: 64 entries per command
  UINT64 count = 70 * 0xFFFFull;
  disk->media.LastBlock = count + 10;
  ASSERT_EQ(storage_erase_blocks(h, &ref, 0, count - 1), EFI_SUCCESS);
  ASSERT_EQ(ata.requests.size(), 3u);
  auto first = entries(ata.requests[1].out);
  auto second = entries(ata.requests[2].out);
  ASSERT_EQ(first.size(), 64u);
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second.front().first, 64 * 0xFFFFull);
  // The last entry has to end exactly at the end of the range, which catches a lost or repeated
  // entry between the two commands.
  EXPECT_EQ(second.back().first + second.back().second, count);
}

TEST_F(sata, trim_needs_support_in_identify_data) {
  ata.identify[169] = 0;
  EXPECT_EQ(storage_erase_blocks(h, &ref, 0, 10), EFI_UNSUPPORTED);
  ata.identify[169] = 1;
  ata.identify[105] = 0;
  EXPECT_EQ(storage_erase_blocks(h, &ref, 0, 10), EFI_UNSUPPORTED);
  // Identify commands may be sent, but no TRIM command may reach a drive that does not announce
  // support.
  for (const ata_request& r : ata.requests) EXPECT_EQ(r.acb.AtaCommand, 0xEC);
}

// ---- erase: NVMe Write Zeroes ----

class nvme : public fills {
 protected:
  // The namespace number 7 in the path must come back in every I/O command. The virtual media
  // handle of the base class is removed first, so that only the NVMe disk can be found.
  void SetUp() override {
    fills::SetUp();
    uninstall_everything();
    h = add_disk(disk, path_builder().pci(0, 2).nvme(7).end());
    install(&h, nvme_guid, &nv);
    storage_exit();
  }
  nvme_double nv;
};

// The range has 2 * 65536 + 1 blocks, which gives two full chunks and one of a single block. It
// starts above 32 bits, so both halves of the block address are checked.
TEST_F(nvme, write_zeroes_in_chunks_of_65536_blocks_with_deallocate) {
  UINT64 first = 0x100000000ull + 5;
  disk->media.LastBlock = first + 2 * 65536 + 10;
  ASSERT_EQ(storage_erase_blocks(h, &ref, first, first + 2 * 65536), EFI_SUCCESS);
  // One identify command on the admin queue, then three writes on the I/O queue.
  ASSERT_EQ(nv.requests.size(), 4u);
  EXPECT_EQ(nv.requests[0].queue, NVME_ADMIN_QUEUE);
  EXPECT_EQ(nv.requests[0].cmd.Cdw0.OpCode, 0x06u);
  EXPECT_EQ(nv.requests[0].cmd.Cdw10, 1u);
  // The block count in the command is zero-based: 65535 stands for 65,536 blocks and 0 for one.
  const UINT32 nlb[] = {65535, 65535, 0};
  for (int i = 0; i < 3; i++) {
    const nvme_request& r = nv.requests[1 + i];
    UINT64 lba = first + UINT64(i) * 65536;
    EXPECT_EQ(r.queue, NVME_IO_QUEUE);
    EXPECT_EQ(r.cmd.Cdw0.OpCode, 0x08u);
    EXPECT_EQ(r.nsid, 7u);
    EXPECT_EQ(r.cmd.Nsid, 7u);
    EXPECT_EQ(r.cmd.Cdw10, UINT32(lba));
    EXPECT_EQ(r.cmd.Cdw11, UINT32(lba >> 32));
    // Bit 25 is the deallocate flag, combined with the block count in the low 16 bits.
    EXPECT_EQ(r.cmd.Cdw12, nlb[i] | (1u << 25)) << i;
    // In units of 100 ns, so five seconds.
    EXPECT_EQ(r.timeout, 50000000u);
  }
}

TEST_F(nvme, unsupported_or_failing_write_zeroes_leaves_the_erase_to_the_caller) {
  nv.oncs = 0;
  EXPECT_EQ(storage_erase_blocks(h, &ref, 0, 10), EFI_UNSUPPORTED);
  // Only the identify command was sent: without support, no write may be tried.
  EXPECT_EQ(nv.requests.size(), 1u);
  // Bit 3 of this field announces Write Zeroes, so the next call gets as far as the I/O command
  // that fails.
  nv.oncs = 1u << 3;
  nv.fail_io = true;
  EXPECT_EQ(storage_erase_blocks(h, &ref, 0, 10), EFI_UNSUPPORTED);
  // A failure on a large range is a failure too: nothing was erased.
  disk->media.LastBlock = 0x5000000;
  EXPECT_EQ(storage_erase_blocks(h, &ref, 0, 0x4FFFFFF), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace storage_test
