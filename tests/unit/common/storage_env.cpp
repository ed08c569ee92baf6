// The storage tests' environment and doubles (declared in tests/unit/storage/storage_env.h).
#include "unit/storage/storage_env.h"

#include <algorithm>

// The secure store (vt_secure) sits above the storage module, and this environment serves
// the programs of both: its exit is taken weakly, so that a program whose secure store is
// linked in has the store's choice of disk forgotten with the disks, and a program without
// one (a test of storage alone) links neither it nor what it uses.
void secure_store_exit() __attribute__((weak));

namespace storage_test {
namespace {

// A weak function that is not linked in has a null address, hence the test before the call.
void forget_secure_store() {
  if (secure_store_exit) secure_store_exit();
}

}  // namespace

// ---- device paths ----

path_builder& path_builder::pci(UINT8 function, UINT8 device) {
  return node(HARDWARE_DEVICE_PATH, DP_SUBTYPE_PCI, {function, device});
}
// The number is stored least significant byte first, as device paths require: 0x0102 becomes 02 01
// 00 00.
path_builder& path_builder::controller(UINT32 number) {
  return node(HARDWARE_DEVICE_PATH, DP_SUBTYPE_CONTROLLER,
              {UINT8(number), UINT8(number >> 8), UINT8(number >> 16), UINT8(number >> 24)});
}
path_builder& path_builder::msg(UINT8 subtype, std::vector<UINT8> data) {
  return node(MESSAGING_DEVICE_PATH, subtype, std::move(data));
}
path_builder& path_builder::sata(UINT16 port, UINT16 multiplier) {
  // Three 16-bit little-endian fields: the port, the port multiplier and a logical unit number
  // that stays 0.
  std::vector<UINT8> d = {
      UINT8(port), UINT8(port >> 8), UINT8(multiplier), UINT8(multiplier >> 8), 0, 0};
  return node(MESSAGING_DEVICE_PATH, DP_SUBTYPE_SATA, d);
}
path_builder& path_builder::nvme(UINT32 nsid) {
  std::vector<UINT8> d = {UINT8(nsid), UINT8(nsid >> 8), UINT8(nsid >> 16), UINT8(nsid >> 24)};
  // The 4-byte namespace id is followed by the 8-byte EUI-64, left zero here.
  d.resize(12, 0);
  return node(MESSAGING_DEVICE_PATH, DP_SUBTYPE_NVME, d);
}
// The target id is 0 and the logical unit comes second, which puts it at byte 5 of the node, after
// the 4-byte header; scsi_double::get_target_lun reads it there.
path_builder& path_builder::ufs(UINT8 lun) {
  return node(MESSAGING_DEVICE_PATH, DP_SUBTYPE_UFS, {0, lun});
}
path_builder& path_builder::harddrive(UINT32 number, UINT64 start, UINT64 size) {
  std::vector<UINT8> d = {UINT8(number), UINT8(number >> 8), UINT8(number >> 16),
                          UINT8(number >> 24)};
  for (int i = 0; i < 8; i++) d.push_back(UINT8(start >> (8 * i)));
  for (int i = 0; i < 8; i++) d.push_back(UINT8(size >> (8 * i)));
  // Number, start and size take 4 + 8 + 8 = 20 bytes; the other 18, the partition signature and
  // the two type bytes, stay zero.
  d.resize(38, 0);
  return node(MEDIA_DEVICE_PATH, DP_SUBTYPE_HARDDRIVE, d);
}
// The end node goes onto a copy, so the builder can still be extended afterwards and asked for a
// longer path.
std::vector<UINT8> path_builder::end() {
  std::vector<UINT8> out = bytes_;
  out.insert(out.end(), {0x7F, 0xFF, 4, 0});
  return out;
}
path_builder& path_builder::node(UINT8 type, UINT8 subtype, std::vector<UINT8> data) {
  // A node's length counts its own 4-byte header: the 2 data bytes of pci() give 6, stored as 06
  // 00.
  UINT16 length = UINT16(4 + data.size());
  bytes_.insert(bytes_.end(), {type, subtype, UINT8(length), UINT8(length >> 8)});
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return *this;
}

std::vector<UINT8> virtual_path(UINT8 function, UINT8 device) {
  return path_builder().pci(function, device).controller(0).msg(DP_SUBTYPE_VIRTUAL_MEDIA).end();
}

// ---- a disk ----

disk_double::disk_double(const std::string& file, UINT64 blocks, UINT32 block_size, bool create)
    : path(file) {
  // Creating also truncates, so the ftruncate below leaves a sparse file without data, which
  // test_support::sgdisk can take for a blank disk.
  fd = open(file.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0644);
  if (fd < 0) ADD_FAILURE() << "cannot open " << file;
  if (create && ftruncate(fd, off_t(blocks * block_size)) != 0) ADD_FAILURE() << "ftruncate";
  // For an existing file the blocks argument is ignored and the count comes from the file. A
  // partial block at the end is not counted: 1000 bytes in blocks of 512 give 1.
  if (!create) {
    struct stat st {};
    fstat(fd, &st);
    blocks = UINT64(st.st_size) / block_size;
  }
  media.MediaId = 1;
  media.MediaPresent = TRUE;
  media.BlockSize = block_size;
  // LastBlock is the last valid address, not the count: 2048 blocks give 2047.
  media.LastBlock = blocks - 1;
  // The callbacks receive only the protocol pointer and cast it to the wrapper to find the owner,
  // so bio, and dio likewise, must stay the first member of its wrapper.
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

disk_double::~disk_double() {
  if (fd >= 0) close(fd);
}

// Reads the file directly, past the protocols, so the counters do not change and the failure
// switches do not apply. A short read fails the test.
std::vector<UINT8> disk_double::read(UINT64 offset, size_t length) const {
  std::vector<UINT8> out(length);
  if (pread(fd, out.data(), length, off_t(offset)) != ssize_t(length)) ADD_FAILURE() << "pread";
  return out;
}
void disk_double::write(UINT64 offset, const std::vector<UINT8>& data) const {
  if (pwrite(fd, data.data(), data.size(), off_t(offset)) != ssize_t(data.size()))
    ADD_FAILURE() << "pwrite";
}

EFI_STATUS EFIAPI disk_double::reset(EFI_BLOCK_IO*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI disk_double::read_blocks(EFI_BLOCK_IO* self, UINT32 id, EFI_LBA lba, UINTN size,
                                           VOID* buffer) {
  disk_double* disk = reinterpret_cast<bio_wrapper*>(self)->owner;
  if (id != disk->media.MediaId) return EFI_MEDIA_CHANGED;
  if (size % disk->media.BlockSize) return EFI_BAD_BUFFER_SIZE;
  // A request may end exactly at the end of the disk: with 8 blocks of 512, lba 7 and size 512
  // pass, while size 1024 is refused.
  if (lba * disk->media.BlockSize + size > disk->size()) return EFI_INVALID_PARAMETER;
  return pread(disk->fd, buffer, size, off_t(lba * disk->media.BlockSize)) == ssize_t(size)
             ? EFI_SUCCESS
             : EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI disk_double::write_blocks(EFI_BLOCK_IO* self, UINT32 id, EFI_LBA lba, UINTN size,
                                            VOID* buffer) {
  disk_double* disk = reinterpret_cast<bio_wrapper*>(self)->owner;
  if (id != disk->media.MediaId) return EFI_MEDIA_CHANGED;
  if (size % disk->media.BlockSize) return EFI_BAD_BUFFER_SIZE;
  // Checking lba first keeps the product below from wrapping around for a huge lba, and refuses an
  // empty write that starts just past the end.
  if (lba > disk->media.LastBlock || lba * disk->media.BlockSize + size > disk->size())
    return EFI_INVALID_PARAMETER;
  // Recorded before the failure switch is looked at, so a test also sees the writes that were made
  // to fail. Requests refused above are not recorded.
  disk->block_writes.push_back({lba, size / disk->media.BlockSize});
  if (disk->fail_block_writes) return EFI_DEVICE_ERROR;
  return pwrite(disk->fd, buffer, size, off_t(lba * disk->media.BlockSize)) == ssize_t(size)
             ? EFI_SUCCESS
             : EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI disk_double::flush_blocks(EFI_BLOCK_IO* self) {
  reinterpret_cast<bio_wrapper*>(self)->owner->flushes++;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI disk_double::read_disk(EFI_DISK_IO* self, UINT32 id, UINT64 offset, UINTN size,
                                         VOID* buffer) {
  disk_double* disk = reinterpret_cast<dio_wrapper*>(self)->owner;
  if (id != disk->media.MediaId || !buffer) return EFI_INVALID_PARAMETER;
  // Comparing size with the room left after offset, instead of adding the two, cannot overflow
  // even for a size near the 64-bit limit.
  if (offset > disk->size() || size > disk->size() - offset) return EFI_INVALID_PARAMETER;
  disk->disk_reads++;
  return pread(disk->fd, buffer, size, off_t(offset)) == ssize_t(size) ? EFI_SUCCESS
                                                                       : EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI disk_double::write_disk(EFI_DISK_IO* self, UINT32 id, UINT64 offset, UINTN size,
                                          VOID* buffer) {
  disk_double* disk = reinterpret_cast<dio_wrapper*>(self)->owner;
  if (id != disk->media.MediaId || !buffer) return EFI_INVALID_PARAMETER;
  if (offset > disk->size() || size > disk->size() - offset) return EFI_INVALID_PARAMETER;
  // Counts each write that passed the checks, including one that fail_disk_writes then turns into
  // an error with the file untouched.
  disk->disk_writes++;
  if (disk->fail_disk_writes) return EFI_DEVICE_ERROR;
  return pwrite(disk->fd, buffer, size, off_t(offset)) == ssize_t(size) ? EFI_SUCCESS
                                                                        : EFI_DEVICE_ERROR;
}

// ---- storage-controller protocols ----

EFI_STATUS EFIAPI sdio_double::send(EFI_SDIO_PROTOCOL* self, UINT16 index, UINT32 argument, UINT32,
                                    UINT32 data_type, UINT8* buffer, UINT32 block_size,
                                    UINT32 block_count, UINT32 timeout, UINT32* card_status) {
  // The cast needs the protocol to be the first member of sdio_double; the SCSI, ATA, NVMe and
  // erase doubles below rely on the same layout.
  sdio_double* d = reinterpret_cast<sdio_double*>(self);
  sdio_command c{index, argument, data_type, block_size, block_count, timeout};
  d->commands.push_back(c);
  // Command 8 of eMMC reads the extended CSD, a 512-byte register block, so the buffer must have
  // room for all of it.
  if (index == 8 && buffer) memcpy(buffer, d->ext_csd, 512);
  if (card_status) *card_status = d->status_of(c);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI scsi_double::pass_thru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* self, UINT8*, UINT64 lun,
                                         EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* p, EFI_EVENT) {
  scsi_double* d = reinterpret_cast<scsi_double*>(self);
  const UINT8* cdb = static_cast<const UINT8*>(p->Cdb);
  const UINT8* out = static_cast<const UINT8*>(p->OutDataBuffer);
  // The command and data bytes are copied, because the packet's pointers belong to the caller and
  // need not outlive the call. A request without outgoing data is kept with an empty vector.
  d->requests.push_back(
      {std::vector<UINT8>(cdb, cdb + p->CdbLength),
       out ? std::vector<UINT8>(out, out + p->OutTransferLength) : std::vector<UINT8>(), p->Timeout,
       p->DataDirection, lun});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI scsi_double::get_target_lun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL*,
                                              EFI_DEVICE_PATH* node, UINT8** target, UINT64* lun) {
  if (!node || DevicePathType(node) != MESSAGING_DEVICE_PATH ||
      DevicePathSubType(node) != DP_SUBTYPE_UFS)
    return EFI_UNSUPPORTED;
  memset(*target, 0, TARGET_MAX_BYTES);
  // UFS LUN addressing: first byte 0, second byte the logical unit.
  *lun = UINT64(reinterpret_cast<UINT8*>(node)[5]) << 8;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ata_double::pass_thru(EFI_ATA_PASS_THRU_PROTOCOL* self, UINT16 port,
                                        UINT16 multiplier, EFI_ATA_PASS_THRU_COMMAND_PACKET* p,
                                        EFI_EVENT) {
  ata_double* d = reinterpret_cast<ata_double*>(self);
  const UINT8* out = static_cast<const UINT8*>(p->OutDataBuffer);
  d->requests.push_back(
      {*p->Acb, port, multiplier,
       out ? std::vector<UINT8>(out, out + p->OutTransferLength) : std::vector<UINT8>(),
       p->Protocol, p->Timeout});
  // 0xEC is IDENTIFY DEVICE, answered with the 512 bytes the test prepared; other commands are
  // only recorded and succeed.
  if (p->Acb->AtaCommand == 0xEC) memcpy(p->InDataBuffer, d->identify, 512);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI nvme_double::pass_thru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* self, UINT32 nsid,
                                         EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* p, EFI_EVENT) {
  nvme_double* d = reinterpret_cast<nvme_double*>(self);
  d->requests.push_back({*p->NvmeCmd, nsid, p->QueueType, p->CommandTimeout});
  // Admin opcode 0x06 is Identify. Only bytes 520 and 521 of the reply, the optional commands the
  // controller supports, are filled in; the rest of the buffer stays as the caller left it.
  if (p->QueueType == NVME_ADMIN_QUEUE && p->NvmeCmd->Cdw0.OpCode == 0x06) {
    UINT8* data = static_cast<UINT8*>(p->TransferBuffer);
    data[520] = UINT8(d->oncs);
    data[521] = UINT8(d->oncs >> 8);
    return EFI_SUCCESS;
  }
  // Identify has returned above, so fail_io leaves it working and fails everything else, other
  // admin commands included.
  return d->fail_io ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI erase_block_double::erase(EFI_ERASE_BLOCK_PROTOCOL* self, UINT32 id, EFI_LBA lba,
                                            EFI_ERASE_BLOCK_TOKEN*, UINTN size) {
  erase_block_double* d = reinterpret_cast<erase_block_double*>(self);
  d->calls.push_back({id, lba, size});
  return d->result;
}

// ---- the environment ----

void env_test::SetUp() {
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
  // Tests in one program share the started layer, so the state an earlier test left in the modules
  // is cleared before this one begins.
  log_exit();
  storage_exit();
  forget_secure_store();
  gpt_forget_disk();
  dir_ = test_support::make_temp_dir("vt-storage");
  ASSERT_FALSE(dir_.empty());
}

// The protocols go first, while the disks behind them still exist, and the folder with the disk
// files goes last.
void env_test::TearDown() {
  remove_everything_installed();
  // The variable would otherwise outlive the test and show up in the next one's saved_log.
  del_efi_variable(&loader_guid, W("VantorelLogs"));
  log_exit();
  test_support::remove_tree(dir_);
}

void env_test::install(EFI_HANDLE* handle, EFI_GUID guid, void* interface) {
  // A null *handle makes the firmware create a handle and store it there; a handle already set
  // gets the protocol added. This is why the record below is made after the call.
  ASSERT_EQ(BS->InstallProtocolInterface(handle, &guid, EFI_NATIVE_INTERFACE, interface),
            EFI_SUCCESS);
  installed_.push_back({*handle, guid, interface});
}

EFI_HANDLE env_test::add_disk(disk_double* disk, const std::vector<UINT8>& path) {
  EFI_HANDLE handle = nullptr;
  // The firmware keeps the pointer and not a copy, so the path bytes must live until the protocol
  // is uninstalled; paths_ holds them.
  paths_.push_back(std::make_unique<std::vector<UINT8>>(path));
  install(&handle, DevicePathProtocol, paths_.back()->data());
  install(&handle, BlockIoProtocol, &disk->b.bio);
  install(&handle, DiskIoProtocol, &disk->d.dio);
  return handle;
}

// The disk belongs to disks_, so the pointer is good until replace_disk or
// remove_everything_installed. It is on no handle until add_disk puts it there.
disk_double* env_test::new_disk(const std::string& name, UINT64 blocks, UINT32 block_size) {
  disks_.push_back(std::make_unique<disk_double>(file(name), blocks, block_size));
  return disks_.back().get();
}

disk_double* env_test::open_disk(const std::string& path, UINT32 block_size) {
  disks_.push_back(std::make_unique<disk_double>(path, 0, block_size, false));
  return disks_.back().get();
}

void env_test::forget_disks() {
  gpt_forget_disk();
  storage_exit();
  // A command may have chosen a secure store on these disks (oem set-storage does).
  forget_secure_store();
}

void env_test::uninstall_everything() {
  // Taken off in reverse, so what was installed last goes first.
  for (auto it = installed_.rbegin(); it != installed_.rend(); ++it)
    BS->UninstallProtocolInterface(it->handle, &it->guid, it->interface);
  installed_.clear();
  forget_disks();
}

void env_test::remove_everything_installed() {
  uninstall_everything();
  // Only now may the disks and paths go: until the uninstall above, the firmware held pointers
  // into them.
  disks_.clear();
  paths_.clear();
}

disk_double* env_test::replace_disk(const std::string& name, UINT64 blocks, UINT32 block_size) {
  // The handles that carry a disk of the test, by its Block I/O.
  std::vector<EFI_HANDLE> disk_handles;
  // A handle counts as a disk's when its Block I/O is that of a double in disks_. Its device path
  // and Disk I/O are then found through the handle, and protocols on other handles stay installed.
  for (const installed_interface& i : installed_)
    for (const auto& d : disks_)
      if (i.interface == &d->b.bio) disk_handles.push_back(i.handle);
  auto on_disk_handle = [&](const installed_interface& i) {
    return std::find(disk_handles.begin(), disk_handles.end(), i.handle) != disk_handles.end();
  };
  for (auto it = installed_.rbegin(); it != installed_.rend(); ++it)
    if (on_disk_handle(*it)) BS->UninstallProtocolInterface(it->handle, &it->guid, it->interface);
  installed_.erase(std::remove_if(installed_.begin(), installed_.end(), on_disk_handle),
                   installed_.end());
  forget_disks();
  // Drops every disk of the test, not only one with the same name, so earlier disk pointers are no
  // longer valid. The old file is closed before new_disk truncates it, and the caller must install
  // the new disk itself.
  disks_.clear();
  return new_disk(name, blocks, block_size);
}

std::string env_test::saved_log() {
  UINTN size = 0;
  void* data = nullptr;
  if (EFI_ERROR(get_efi_variable(&loader_guid, W("VantorelLogs"), &size, &data, nullptr)))
    return "<absent>";
  // The length comes from the variable's size, so the data needs no terminating null.
  std::string text(static_cast<char*>(data), size);
  FreePool(data);
  return text;
}

}  // namespace storage_test
