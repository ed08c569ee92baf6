// GUIDs and layouts that the loader, the environment layer and the simulated machine
// share, each defined here once: the loader's variable GUIDs, the protocols of the
// platform that the loader consumes and the machine (or the platform's firmware)
// installs, the environment layer's version record, the EFI System Partition type and
// the host firmware's device-security-information block.
//
// The UEFI services take non-const GUID pointers, so the values are macros (as UEFI's own
// headers give them) from which a program defines the GUID objects it passes.
#pragma once

#include <stddef.h>

#include "efi/efi.h"

// ---- the loader's variables ----

// Vendor GUID of the loader's fastboot and lock-state variables ("OEMLock", "VantorelLogs",
// the oemvars).
#define VANTOREL_FASTBOOT_GUID \
  { 0x1ac80a82, 0x4f0c, 0x456b, { 0x9a, 0x99, 0xde, 0xbe, 0xb4, 0x31, 0xfc, 0xc1 } }
// Vendor GUID of the loader's boot-flow variables ("LoaderEntryOneShot", the reboot
// reason, the loader's version).
#define VANTOREL_LOADER_GUID \
  { 0x4a67b082, 0x0a4c, 0x41cf, { 0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f } }

// ---- partition types ----

// C12A7328-F81F-11D2-BA4B-00A0C93EC93B, the EFI System Partition.
#define ESP_PARTITION_TYPE_GUID \
  { 0xC12A7328, 0xF81F, 0x11D2, { 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B } }

// ---- the environment layer's version record ----

// Published on the loader's image handle by the environment layer; where it is present the
// kernel gets no EFI memory map.
#define LAYER_VERSION_PROTOCOL_GUID \
  { 0x59d0d866, 0x5637, 0x47a9, { 0xb7, 0x50, 0x42, 0x60, 0x0a, 0x54, 0x5b, 0x63 } }

struct layer_version {
  UINT32 major;
  UINT32 minor;
};

// ---- the platform's I/O controller (IOC) ----

#define IOC_UEFI_PROTOCOL_GUID \
  { 0x6152f300, 0x957f, 0x40b2, { 0x9e, 0x4b, 0xe9, 0x22, 0x37, 0xa6, 0x66, 0xed } }

struct ioc_uefi_interface;
typedef EFI_STATUS(EFIAPI* ioc_suppress_heart_beat_timeout)(ioc_uefi_interface* self,
                                                            UINT32 timeout_seconds);
typedef EFI_STATUS(EFIAPI* ioc_set_cm_ready)(ioc_uefi_interface* self);
typedef EFI_STATUS(EFIAPI* ioc_firmware_update)(ioc_uefi_interface* self, void* data,
                                                UINT32 size);
struct ioc_uefi_interface {
  ioc_suppress_heart_beat_timeout SuppressHeartBeatTimeout;
  ioc_set_cm_ready SetCmReady;
  ioc_firmware_update FirmwareUpdate;
};

// ---- the platform's life-cycle service ----

#define LIFE_CYCLE_PROTOCOL_GUID \
  { 0xf3c1138e, 0xcd89, 0x4e20, { 0x9e, 0x68, 0x25, 0xa6, 0x76, 0x95, 0xa5, 0x6a } }
constexpr UINT32 LIFE_CYCLE_PROTOCOL_REVISION = 1;
constexpr UINT32 LIFE_CYCLE_END_OF_MANUFACTURING = 1;
#pragma pack(push, 1)
// The revision and, directly after it at byte 4, the one operation.
struct life_cycle_interface {
  UINT32 Revision;
  EFI_STATUS(EFIAPI* GetLifeCycleState)(life_cycle_interface* self, UINT32* state);
};
#pragma pack(pop)
static_assert(offsetof(life_cycle_interface, GetLifeCycleState) == 4);

// ---- the platform security engine's HECI interface ----

// Installed by a component outside this program. Only the first and the ninth operation
// are used; the others keep their places.
#define HECI_PROTOCOL_GUID \
  {0xcfb33810, 0x6e87, 0x4284, {0xb2, 0x03, 0xa6, 0x6a, 0xbe, 0x07, 0xf6, 0xe8}}

struct heci_interface {
  // Sends length bytes of buffer and waits for the reply, which comes back in the same
  // buffer; *reply_length is the room for it on entry and its length on return.
  EFI_STATUS(EFIAPI* heci_send_with_ack)
  (void* buffer, UINT32 length, UINT32* reply_length, UINT8 host_address,
   UINT8 engine_address);
  void* other_operations[7];
  EFI_STATUS(EFIAPI* heci_get_sec_mode)(UINT32* mode);
};
static_assert(offsetof(heci_interface, heci_get_sec_mode) == 8 * sizeof(void*));

// ---- the host firmware's device-security-information block ----

// The block starts with its size (a little-endian 32-bit word, DEVICE_SEC_INFO_SIZE);
// up to DEVICE_SEC_INFO_MAX_KEYS candidate keys of DEVICE_SEC_INFO_KEY_SIZE bytes follow
// from DEVICE_SEC_INFO_KEYS_OFFSET on, one every DEVICE_SEC_INFO_KEY_STRIDE bytes.
constexpr UINT32 DEVICE_SEC_INFO_SIZE = 1816;
constexpr UINTN DEVICE_SEC_INFO_KEYS_OFFSET = 1384;
constexpr UINTN DEVICE_SEC_INFO_KEY_STRIDE = 64;
constexpr UINTN DEVICE_SEC_INFO_KEY_SIZE = 32;
constexpr UINTN DEVICE_SEC_INFO_MAX_KEYS = 6;
static_assert(DEVICE_SEC_INFO_KEYS_OFFSET + DEVICE_SEC_INFO_MAX_KEYS * DEVICE_SEC_INFO_KEY_STRIDE <=
              DEVICE_SEC_INFO_SIZE);
