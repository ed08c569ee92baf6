// Test environment for the storage and GPT tests: a started environment layer (its
// protocol registry and CRC32 service) with the loader's gnu-efi globals pointing at it,
// and doubles of disks and storage-controller protocols installed into that registry.
//
// Disks are backed by a (sparse) file so that independent tools can read and write them.
// Every double records the commands it receives.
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
  path_builder& pci(UINT8 function, UINT8 device) { return node(HARDWARE_DEVICE_PATH, DP_SUBTYPE_PCI, {function, device}); }
  path_builder& controller(UINT32 number) {
    return node(HARDWARE_DEVICE_PATH, DP_SUBTYPE_CONTROLLER, le32(number));
  }
  path_builder& msg(UINT8 subtype, std::vector<UINT8> data = {0, 0, 0, 0}) {
    return node(MESSAGING_DEVICE_PATH, subtype, std::move(data));
  }
  path_builder& sata(UINT16 port, UINT16 multiplier) {
    std::vector<UINT8> d = {UINT8(port), UINT8(port >> 8), UINT8(multiplier), UINT8(multiplier >> 8), 0, 0};
    return node(MESSAGING_DEVICE_PATH, DP_SUBTYPE_SATA, d);
  }
  path_builder& nvme(UINT32 nsid) {
    std::vector<UINT8> d = le32(nsid);
    d.resize(12, 0);
    return node(MESSAGING_DEVICE_PATH, DP_SUBTYPE_NVME, d);
  }
  path_builder& ufs(UINT8 lun) { return node(MESSAGING_DEVICE_PATH, DP_SUBTYPE_UFS, {0, lun}); }
  path_builder& harddrive(UINT32 number, UINT64 start, UINT64 size) {
    std::vector<UINT8> d = le32(number);
    for (int i = 0; i < 8; i++) d.push_back(UINT8(start >> (8 * i)));
    for (int i = 0; i < 8; i++) d.push_back(UINT8(size >> (8 * i)));
    d.resize(38, 0);
    return node(MEDIA_DEVICE_PATH, DP_SUBTYPE_HARDDRIVE, d);
  }
  std::vector<UINT8> end() {
    std::vector<UINT8> out = bytes_;
    out.insert(out.end(), {0x7F, 0xFF, 4, 0});
    return out;
  }

 private:
  static std::vector<UINT8> le32(UINT32 v) { return {UINT8(v), UINT8(v >> 8), UINT8(v >> 16), UINT8(v >> 24)}; }
  path_builder& node(UINT8 type, UINT8 subtype, std::vector<UINT8> data) {
    UINT16 length = UINT16(4 + data.size());
    bytes_.insert(bytes_.end(), {type, subtype, UINT8(length), UINT8(length >> 8)});
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  std::vector<UINT8> bytes_;
};

// The layer's virtual disk path: PCI, controller 0, virtual-media node.
inline std::vector<UINT8> virtual_path(UINT8 function = 0, UINT8 device = 3) {
  return path_builder().pci(function, device).controller(0).msg(DP_SUBTYPE_VIRTUAL_MEDIA).end();
}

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

  disk_double(const std::string& file, UINT64 blocks, UINT32 block_size, bool create = true)
      : path(file) {
    fd = open(file.c_str(), O_RDWR | (create ? O_CREAT | O_TRUNC : 0), 0644);
    if (fd < 0) ADD_FAILURE() << "cannot open " << file;
    if (create && ftruncate(fd, off_t(blocks * block_size)) != 0) ADD_FAILURE() << "ftruncate";
    if (!create) {
      struct stat st {};
      fstat(fd, &st);
      blocks = UINT64(st.st_size) / block_size;
    }
    media.MediaId = 1;
    media.MediaPresent = TRUE;
    media.BlockSize = block_size;
    media.LastBlock = blocks - 1;
    b.owner = this;
    b.bio.Revision = 0x0002001F;
    b.bio.Media = &media;
    b.bio.Reset = &reset;
    b.bio.ReadBlocks = &read_blocks;
    b.bio.WriteBlocks = &write_blocks;
    b.bio.FlushBlocks = &flush_blocks;
    d.owner = this;
    d.dio.Revision = 0x00010000;
    d.dio.ReadDisk = &read_disk;
    d.dio.WriteDisk = &write_disk;
  }
  ~disk_double() {
    if (fd >= 0) close(fd);
  }

  UINT64 size() const { return (media.LastBlock + 1) * media.BlockSize; }
  std::vector<UINT8> read(UINT64 offset, size_t length) const {
    std::vector<UINT8> out(length);
    if (pread(fd, out.data(), length, off_t(offset)) != ssize_t(length)) ADD_FAILURE() << "pread";
    return out;
  }
  void write(UINT64 offset, const std::vector<UINT8>& data) const {
    if (pwrite(fd, data.data(), data.size(), off_t(offset)) != ssize_t(data.size())) ADD_FAILURE() << "pwrite";
  }

  static EFI_STATUS EFIAPI reset(EFI_BLOCK_IO*, BOOLEAN) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI read_blocks(EFI_BLOCK_IO* self, UINT32 id, EFI_LBA lba, UINTN size, VOID* buffer) {
    disk_double* disk = reinterpret_cast<bio_wrapper*>(self)->owner;
    if (id != disk->media.MediaId) return EFI_MEDIA_CHANGED;
    if (size % disk->media.BlockSize) return EFI_BAD_BUFFER_SIZE;
    if (lba * disk->media.BlockSize + size > disk->size()) return EFI_INVALID_PARAMETER;
    return pread(disk->fd, buffer, size, off_t(lba * disk->media.BlockSize)) == ssize_t(size) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  static EFI_STATUS EFIAPI write_blocks(EFI_BLOCK_IO* self, UINT32 id, EFI_LBA lba, UINTN size, VOID* buffer) {
    disk_double* disk = reinterpret_cast<bio_wrapper*>(self)->owner;
    if (id != disk->media.MediaId) return EFI_MEDIA_CHANGED;
    if (size % disk->media.BlockSize) return EFI_BAD_BUFFER_SIZE;
    if (lba > disk->media.LastBlock || lba * disk->media.BlockSize + size > disk->size()) return EFI_INVALID_PARAMETER;
    disk->block_writes.push_back({lba, size / disk->media.BlockSize});
    if (disk->fail_block_writes) return EFI_DEVICE_ERROR;
    return pwrite(disk->fd, buffer, size, off_t(lba * disk->media.BlockSize)) == ssize_t(size) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  static EFI_STATUS EFIAPI flush_blocks(EFI_BLOCK_IO* self) {
    reinterpret_cast<bio_wrapper*>(self)->owner->flushes++;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI read_disk(EFI_DISK_IO* self, UINT32 id, UINT64 offset, UINTN size, VOID* buffer) {
    disk_double* disk = reinterpret_cast<dio_wrapper*>(self)->owner;
    if (id != disk->media.MediaId || !buffer) return EFI_INVALID_PARAMETER;
    if (offset > disk->size() || size > disk->size() - offset) return EFI_INVALID_PARAMETER;
    disk->disk_reads++;
    return pread(disk->fd, buffer, size, off_t(offset)) == ssize_t(size) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  static EFI_STATUS EFIAPI write_disk(EFI_DISK_IO* self, UINT32 id, UINT64 offset, UINTN size, VOID* buffer) {
    disk_double* disk = reinterpret_cast<dio_wrapper*>(self)->owner;
    if (id != disk->media.MediaId || !buffer) return EFI_INVALID_PARAMETER;
    if (offset > disk->size() || size > disk->size() - offset) return EFI_INVALID_PARAMETER;
    disk->disk_writes++;
    if (disk->fail_disk_writes) return EFI_DEVICE_ERROR;
    return pwrite(disk->fd, buffer, size, off_t(offset)) == ssize_t(size) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }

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
  std::function<UINT32(const sdio_command&)> status_of = [](const sdio_command& c) {
    return c.index == 13 ? 0x900u : 0x900u;
  };
  sdio_double() { proto.SendCommand = &send; }
  static EFI_STATUS EFIAPI send(EFI_SDIO_PROTOCOL* self, UINT16 index, UINT32 argument, UINT32,
                                UINT32 data_type, UINT8* buffer, UINT32 block_size, UINT32 block_count,
                                UINT32 timeout, UINT32* card_status) {
    sdio_double* d = reinterpret_cast<sdio_double*>(self);
    sdio_command c{index, argument, data_type, block_size, block_count, timeout};
    d->commands.push_back(c);
    if (index == 8 && buffer) memcpy(buffer, d->ext_csd, 512);
    if (card_status) *card_status = d->status_of(c);
    return EFI_SUCCESS;
  }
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
                                     EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* p, EFI_EVENT) {
    scsi_double* d = reinterpret_cast<scsi_double*>(self);
    const UINT8* cdb = static_cast<const UINT8*>(p->Cdb);
    const UINT8* out = static_cast<const UINT8*>(p->OutDataBuffer);
    d->requests.push_back({std::vector<UINT8>(cdb, cdb + p->CdbLength),
                           out ? std::vector<UINT8>(out, out + p->OutTransferLength) : std::vector<UINT8>(),
                           p->Timeout, p->DataDirection, lun});
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI get_target_lun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL*, EFI_DEVICE_PATH* node,
                                          UINT8** target, UINT64* lun) {
    if (!node || DevicePathType(node) != MESSAGING_DEVICE_PATH || DevicePathSubType(node) != DP_SUBTYPE_UFS)
      return EFI_UNSUPPORTED;
    memset(*target, 0, TARGET_MAX_BYTES);
    // UFS LUN addressing: first byte 0, second byte the logical unit.
    *lun = UINT64(reinterpret_cast<UINT8*>(node)[5]) << 8;
    return EFI_SUCCESS;
  }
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
  static EFI_STATUS EFIAPI pass_thru(EFI_ATA_PASS_THRU_PROTOCOL* self, UINT16 port, UINT16 multiplier,
                                     EFI_ATA_PASS_THRU_COMMAND_PACKET* p, EFI_EVENT) {
    ata_double* d = reinterpret_cast<ata_double*>(self);
    const UINT8* out = static_cast<const UINT8*>(p->OutDataBuffer);
    d->requests.push_back({*p->Acb, port, multiplier,
                           out ? std::vector<UINT8>(out, out + p->OutTransferLength) : std::vector<UINT8>(),
                           p->Protocol, p->Timeout});
    if (p->Acb->AtaCommand == 0xEC) memcpy(p->InDataBuffer, d->identify, 512);
    return EFI_SUCCESS;
  }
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
                                     EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* p, EFI_EVENT) {
    nvme_double* d = reinterpret_cast<nvme_double*>(self);
    d->requests.push_back({*p->NvmeCmd, nsid, p->QueueType, p->CommandTimeout});
    if (p->QueueType == NVME_ADMIN_QUEUE && p->NvmeCmd->Cdw0.OpCode == 0x06) {
      UINT8* data = static_cast<UINT8*>(p->TransferBuffer);
      data[520] = UINT8(d->oncs);
      data[521] = UINT8(d->oncs >> 8);
      return EFI_SUCCESS;
    }
    return d->fail_io ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }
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
                                 EFI_ERASE_BLOCK_TOKEN*, UINTN size) {
    erase_block_double* d = reinterpret_cast<erase_block_double*>(self);
    d->calls.push_back({id, lba, size});
    return d->result;
  }
};

inline EFI_GUID guid_of(EFI_GUID g) { return g; }

// The layer started without drivers; handles installed by a test are removed afterwards,
// and the loader's log variable is deleted.
class env_test : public testing::Test {
 protected:
  void SetUp() override {
    // The layer is started once per program: its core modules keep their registry slots
    // for the life of the program.
    static EFI_SYSTEM_TABLE* started_table = nullptr;
    static EFI_HANDLE started_image = nullptr;
    if (!started_table) {
      static char word[] = "quiet";
      static char* words[] = {word};
      ASSERT_EQ(tessaro::tessaro_layer_init(1, words, &started_table, &started_image), EFI_SUCCESS);
    }
    st_ = started_table;
    image_ = started_image;
    InitializeLib(image_, st_);
    log_exit();
    storage_exit();
    secure_store_exit();
    gpt_forget_disk();
    char name[] = "/tmp/vt-storage-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    remove_everything_installed();
    del_efi_variable(&loader_guid, W("VantorelLogs"));
    log_exit();
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cleanup";
  }

  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // Uninstalls every interface the test installed (in reverse), then lets the loader
  // forget the disks and frees them: a disk must never be freed while its interfaces can
  // still be found.
  void remove_everything_installed() {
    for (auto it = installed_.rbegin(); it != installed_.rend(); ++it)
      BS->UninstallProtocolInterface(it->handle, &it->guid, it->interface);
    installed_.clear();
    gpt_forget_disk();
    storage_exit();
    // A command may have chosen a secure store on these disks (oem set-storage does).
    secure_store_exit();
    disks_.clear();
    paths_.clear();
  }

  // Installs interface under guid on *handle (a new handle when null).
  void install(EFI_HANDLE* handle, EFI_GUID guid, void* interface) {
    ASSERT_EQ(BS->InstallProtocolInterface(handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    installed_.push_back({*handle, guid, interface});
  }

  // A disk handle: device path, Block I/O and Disk I/O.
  EFI_HANDLE add_disk(disk_double* disk, const std::vector<UINT8>& path) {
    EFI_HANDLE handle = nullptr;
    paths_.push_back(std::make_unique<std::vector<UINT8>>(path));
    install(&handle, DevicePathProtocol, paths_.back()->data());
    install(&handle, BlockIoProtocol, &disk->b.bio);
    install(&handle, DiskIoProtocol, &disk->d.dio);
    return handle;
  }
  disk_double* new_disk(const std::string& name, UINT64 blocks, UINT32 block_size = 512) {
    disks_.push_back(std::make_unique<disk_double>(file(name), blocks, block_size));
    return disks_.back().get();
  }
  disk_double* open_disk(const std::string& path, UINT32 block_size = 512) {
    disks_.push_back(std::make_unique<disk_double>(path, 0, block_size, false));
    return disks_.back().get();
  }

  // The loader's log as saved by log_error.
  std::string saved_log() {
    UINTN size = 0;
    void* data = nullptr;
    if (EFI_ERROR(get_efi_variable(&loader_guid, W("VantorelLogs"), &size, &data, nullptr)))
      return "<absent>";
    std::string text(static_cast<char*>(data), size);
    FreePool(data);
    return text;
  }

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
};

inline std::string run(const std::string& command) { return test_support::run(command); }

}  // namespace storage_test
