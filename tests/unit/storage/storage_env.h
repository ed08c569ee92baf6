// Test environment for the storage and GPT tests: a started environment layer (its
// protocol registry and CRC32 service) with the loader's gnu-efi globals pointing at it,
// and doubles of disks and storage-controller protocols installed into that registry.
//
// Disks are backed by a (sparse) file so that independent tools can read and write them.
// Every double records the commands it receives. Part of the test-support library: the
// code is in tests/unit/common/storage_env.cpp.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "efi/storage_protocols.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/rpmb.h"
#include "libvantorel/storage.h"
#include "libvantorel/vars.h"
#include "tessaro/tessaro.h"
#include "unit/common/run.h"

namespace storage_test {

// ---- device paths ----
class path_builder {
 public:
  path_builder& pci(UINT8 function, UINT8 device);
  path_builder& controller(UINT32 number);
  path_builder& msg(UINT8 subtype, std::vector<UINT8> data = {0, 0, 0, 0});
  path_builder& sata(UINT16 port, UINT16 multiplier);
  path_builder& nvme(UINT32 nsid);
  path_builder& ufs(UINT8 lun);
  path_builder& harddrive(UINT32 number, UINT64 start, UINT64 size);
  std::vector<UINT8> end();

 private:
  path_builder& node(UINT8 type, UINT8 subtype, std::vector<UINT8> data);
  std::vector<UINT8> bytes_;
};

// The layer's virtual disk path: PCI, controller 0, virtual-media node.
std::vector<UINT8> virtual_path(UINT8 function = 0, UINT8 device = 3);

// ---- a disk: Block I/O and Disk I/O over a file ----
struct write_record {
  UINT64 lba;
  UINT64 blocks;
};

struct disk_double {
  struct bio_wrapper {
    EFI_BLOCK_IO bio;
    disk_double* owner;
  };
  struct dio_wrapper {
    EFI_DISK_IO dio;
    disk_double* owner;
  };

  // A disk over file: made (sparse, blocks blocks) when create, else opened as it is.
  disk_double(const std::string& file, UINT64 blocks, UINT32 block_size, bool create = true);
  ~disk_double();
  disk_double(const disk_double&) = delete;
  disk_double& operator=(const disk_double&) = delete;

  UINT64 size() const { return (media.LastBlock + 1) * media.BlockSize; }
  std::vector<UINT8> read(UINT64 offset, size_t length) const;
  void write(UINT64 offset, const std::vector<UINT8>& data) const;

  static EFI_STATUS EFIAPI reset(EFI_BLOCK_IO*, BOOLEAN);
  static EFI_STATUS EFIAPI read_blocks(EFI_BLOCK_IO* self, UINT32 id, EFI_LBA lba, UINTN size,
                                       VOID* buffer);
  static EFI_STATUS EFIAPI write_blocks(EFI_BLOCK_IO* self, UINT32 id, EFI_LBA lba, UINTN size,
                                        VOID* buffer);
  static EFI_STATUS EFIAPI flush_blocks(EFI_BLOCK_IO* self);
  static EFI_STATUS EFIAPI read_disk(EFI_DISK_IO* self, UINT32 id, UINT64 offset, UINTN size,
                                     VOID* buffer);
  static EFI_STATUS EFIAPI write_disk(EFI_DISK_IO* self, UINT32 id, UINT64 offset, UINTN size,
                                      VOID* buffer);

  std::string path;
  int fd = -1;
  EFI_BLOCK_IO_MEDIA media{};
  bio_wrapper b{};
  dio_wrapper d{};
  std::vector<write_record> block_writes;
  int flushes = 0;
  int disk_reads = 0;
  int disk_writes = 0;  // Disk I/O writes, failed ones included
  bool fail_block_writes = false;
  bool fail_disk_writes = false;
};

// ---- SDIO and card information ----
struct sdio_command {
  UINT16 index;
  UINT32 argument;
  UINT32 data_type;
  UINT32 block_size;
  UINT32 block_count;
  UINT32 timeout_ms;
};
struct sdio_double {
  EFI_SDIO_PROTOCOL proto{};
  std::vector<sdio_command> commands;
  UINT8 ext_csd[512] = {};
  std::function<UINT32(const sdio_command&)> status_of = [](const sdio_command&) { return 0x900u; };
  sdio_double() { proto.SendCommand = &send; }
  static EFI_STATUS EFIAPI send(EFI_SDIO_PROTOCOL* self, UINT16 index, UINT32 argument, UINT32,
                                UINT32 data_type, UINT8* buffer, UINT32 block_size,
                                UINT32 block_count, UINT32 timeout, UINT32* card_status);
};

// ---- extended SCSI pass-through: LUN from the path's UFS node ----
struct scsi_request {
  std::vector<UINT8> cdb;
  std::vector<UINT8> out;
  UINT64 timeout;
  UINT8 direction;
  UINT64 lun;
};
struct scsi_double {
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL proto{};
  EFI_EXT_SCSI_PASS_THRU_MODE mode{};
  std::vector<scsi_request> requests;
  scsi_double() {
    proto.Mode = &mode;
    proto.PassThru = &pass_thru;
    proto.GetTargetLun = &get_target_lun;
  }
  static EFI_STATUS EFIAPI pass_thru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* self, UINT8*, UINT64 lun,
                                     EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* p, EFI_EVENT);
  static EFI_STATUS EFIAPI get_target_lun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL*, EFI_DEVICE_PATH* node,
                                          UINT8** target, UINT64* lun);
};

// ---- ATA pass-through ----
struct ata_request {
  EFI_ATA_COMMAND_BLOCK acb;
  UINT16 port, multiplier;
  std::vector<UINT8> out;
  UINT8 protocol;
  UINT64 timeout;
};
struct ata_double {
  EFI_ATA_PASS_THRU_PROTOCOL proto{};
  EFI_ATA_PASS_THRU_MODE mode{};
  UINT16 identify[256] = {};
  std::vector<ata_request> requests;
  ata_double() {
    proto.Mode = &mode;
    proto.PassThru = &pass_thru;
  }
  static EFI_STATUS EFIAPI pass_thru(EFI_ATA_PASS_THRU_PROTOCOL* self, UINT16 port,
                                     UINT16 multiplier, EFI_ATA_PASS_THRU_COMMAND_PACKET* p,
                                     EFI_EVENT);
};

// ---- NVMe pass-through ----
struct nvme_request {
  EFI_NVM_EXPRESS_COMMAND cmd;
  UINT32 nsid;
  UINT8 queue;
  UINT64 timeout;
};
struct nvme_double {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL proto{};
  EFI_NVM_EXPRESS_PASS_THRU_MODE mode{};
  UINT16 oncs = 1u << 3;
  bool fail_io = false;
  std::vector<nvme_request> requests;
  nvme_double() {
    proto.Mode = &mode;
    proto.PassThru = &pass_thru;
  }
  static EFI_STATUS EFIAPI pass_thru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* self, UINT32 nsid,
                                     EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* p, EFI_EVENT);
};

// ---- Erase Block ----
struct erase_block_double {
  EFI_ERASE_BLOCK_PROTOCOL proto{};
  struct call {
    UINT32 media_id;
    UINT64 lba;
    UINTN size;
  };
  std::vector<call> calls;
  EFI_STATUS result = EFI_SUCCESS;
  explicit erase_block_double(UINT32 granularity) {
    proto.Revision = 0x00010000;
    proto.EraseLengthGranularity = granularity;
    proto.EraseBlocks = &erase;
  }
  static EFI_STATUS EFIAPI erase(EFI_ERASE_BLOCK_PROTOCOL* self, UINT32 id, EFI_LBA lba,
                                 EFI_ERASE_BLOCK_TOKEN*, UINTN size);
};

inline EFI_GUID guid_of(EFI_GUID g) { return g; }

// The layer started without drivers; handles installed by a test are removed afterwards,
// and the loader's log variable is deleted.
class env_test : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // Installs interface under guid on *handle (a new handle when null).
  void install(EFI_HANDLE* handle, EFI_GUID guid, void* interface);

  // A disk handle: device path, Block I/O and Disk I/O.
  EFI_HANDLE add_disk(disk_double* disk, const std::vector<UINT8>& path);
  // A disk over a new (sparse) file of the test's folder, not installed yet.
  disk_double* new_disk(const std::string& name, UINT64 blocks, UINT32 block_size = 512);
  // A disk over an existing file.
  disk_double* open_disk(const std::string& path, UINT32 block_size = 512);

  // Taking disks away. Whatever the helper, the interfaces go first (in reverse order of
  // installation) and the loader forgets the disks (the GPT cache, the storage and secure
  // store choices) before a disk is freed: a disk must never be freed while its interfaces
  // can still be found.
  //
  // uninstall_everything: every interface the test installed; the disks stay, to be
  // installed again (under another path, say).
  void uninstall_everything();
  // remove_everything_installed: uninstall_everything, then the disks are freed.
  void remove_everything_installed();
  // replace_disk: every handle that carries one of the test's disks (with whatever else
  // the test installed on it) goes and those disks are freed; then a new disk as new_disk
  // makes it, not installed yet.
  disk_double* replace_disk(const std::string& name, UINT64 blocks, UINT32 block_size = 512);

  // The loader's log as saved by log_error.
  std::string saved_log();

  struct installed_interface {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void* interface;
  };
  EFI_SYSTEM_TABLE* st_ = nullptr;
  EFI_HANDLE image_ = nullptr;
  std::string dir_;
  std::vector<installed_interface> installed_;
  std::vector<std::unique_ptr<std::vector<UINT8>>> paths_;
  std::vector<std::unique_ptr<disk_double>> disks_;

 private:
  // The loader forgets every disk it may have looked at.
  void forget_disks();
};

inline std::string run(const std::string& command) { return test_support::run(command); }

}  // namespace storage_test
