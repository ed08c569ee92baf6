// The identity of the boot storage (storage type and disk bus), taken from the host
// parameters "HFW.bdev", "HFW.bootdevices" and "HFW.diskbus".
#include "tessaro/tessaro.h"

#include "efi/bytes.h"

namespace tessaro {
namespace {

boot_storage storage;

enum : UINT32 {
  TYPE_EMMC = 0,
  TYPE_UFS = 1,
  TYPE_SATA = 3,
  TYPE_NVME = 4,
  TYPE_VIRTUAL = 5,
};

// Host device types 4 and 7 in the first entry of the host's device list defer to the
// second entry.
constexpr int USE_SECOND = -1;
constexpr int FIRST_ENTRY_TYPES[8] = {TYPE_SATA,  TYPE_EMMC, TYPE_EMMC, TYPE_UFS,
                                      USE_SECOND, TYPE_EMMC, TYPE_NVME, USE_SECOND};
constexpr UINT32 SECOND_ENTRY_TYPES[8] = {TYPE_SATA, TYPE_EMMC, TYPE_EMMC, TYPE_UFS,
                                          TYPE_EMMC, TYPE_EMMC, TYPE_NVME, TYPE_EMMC};

// The host's device list: byte 1 the device count, 6-byte entries from byte 2 on (type,
// one byte not read, disk bus little-endian).
constexpr UINTN LIST_HEADER = 2;
constexpr UINTN LIST_ENTRY = 6;

enum bdev_name { BDEV_MMC, BDEV_UFS, BDEV_NVME, BDEV_VIRTUAL, BDEV_SPI, BDEV_MEM, BDEV_NONE };
constexpr const char* BDEV_NAMES[] = {"MMC", "UFS", "NVME", "VIRTUAL", "SPI", "MEM"};

// The value names a device when it is a prefix of the name (a longer value never is).
bool is_prefix_of(const char* value, const char* name) {
  for (; *value != '\0'; value++, name++) {
    if (*name == '\0' || *value != *name) return false;
  }
  return true;
}

bdev_name match_bdev(const char* value) {
  for (int i = 0; i < BDEV_NONE; i++) {
    if (is_prefix_of(value, BDEV_NAMES[i])) return static_cast<bdev_name>(i);
  }
  return BDEV_NONE;
}

UINT32 entry_disk_bus(const UINT8* entry) { return bytes::le32(entry + 2); }

// The host started from a device that does not hold the Android disk: its device list
// names the one that does.
void detect_from_device_list() {
  const char* text = host_param_get("HFW.bootdevices");
  if (text == nullptr) return;
  UINT64 address = host_value_parse(text, 16, nullptr);
  // Address 0 is no list: the host gave nothing usable.
  if (address == 0) return;
  const UINT8* list = reinterpret_cast<const UINT8*>(static_cast<uintptr_t>(address));
  UINT8 count = list[1];
  if (count == 0) return;
  const UINT8* entry = list + LIST_HEADER;
  int type = entry[0] < 8 ? FIRST_ENTRY_TYPES[entry[0]] : static_cast<int>(TYPE_EMMC);
  if (type == USE_SECOND) {
    if (count < 2) return;
    entry += LIST_ENTRY;
    INT8 second = static_cast<INT8>(entry[0]);
    type = (second >= 0 && second < 8) ? static_cast<int>(SECOND_ENTRY_TYPES[second])
                                       : static_cast<int>(TYPE_EMMC);
  }
  storage.type = static_cast<UINT32>(type);
  storage.disk_bus = entry_disk_bus(entry);
}

}  // namespace

void boot_storage_detect() {
  const char* bdev = host_param_get("HFW.bdev");
  if (bdev == nullptr) return;
  switch (match_bdev(bdev)) {
    case BDEV_MMC:
      storage.type = TYPE_EMMC;
      break;
    case BDEV_UFS:
      storage.type = TYPE_UFS;
      break;
    case BDEV_NVME:
      storage.type = TYPE_NVME;
      break;
    case BDEV_VIRTUAL:
      storage.type = TYPE_VIRTUAL;
      break;
    case BDEV_SPI:
    case BDEV_MEM:
      detect_from_device_list();
      break;
    case BDEV_NONE:
      break;
  }
  if (storage.disk_bus != 0) return;
  const char* disk_bus = host_param_get("HFW.diskbus");
  if (disk_bus != nullptr)
    storage.disk_bus = static_cast<UINT32>(host_value_parse(disk_bus, 16, nullptr));
}

boot_storage* boot_storage_get() { return &storage; }

}  // namespace tessaro
