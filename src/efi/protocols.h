// GUIDs and layouts that the loader, the environment layer and the simulated machine
// share, each defined here once: the loader's variable GUIDs, the protocols of the
// platform that the loader consumes and the machine (or the platform's firmware)
// installs, the environment layer's version record, the EFI System Partition type, the
// host firmware's device-security-information block and the USB device-mode protocol
// between a USB device transport and a controller driver.
//
// The UEFI services take non-const GUID pointers, so the values are macros (as UEFI's own
// headers give them) from which a program defines the GUID objects it passes.
#pragma once

#include <stddef.h>

#include "efi/efi.h"

// ---- the loader's variables ----

// Vendor GUID of the loader's fastboot and lock-state variables ("OEMLock", "VantorelLogs",
// the oemvars).
#define VANTOREL_FASTBOOT_GUID                                                     \
  {                                                                                \
    0x1ac80a82, 0x4f0c, 0x456b, { 0x9a, 0x99, 0xde, 0xbe, 0xb4, 0x31, 0xfc, 0xc1 } \
  }
// Vendor GUID of the loader's boot-flow variables ("LoaderEntryOneShot", the reboot
// reason, the loader's version).
#define VANTOREL_LOADER_GUID                                                       \
  {                                                                                \
    0x4a67b082, 0x0a4c, 0x41cf, { 0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f } \
  }

// ---- partition types ----

// C12A7328-F81F-11D2-BA4B-00A0C93EC93B, the EFI System Partition.
#define ESP_PARTITION_TYPE_GUID                                                    \
  {                                                                                \
    0xC12A7328, 0xF81F, 0x11D2, { 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B } \
  }

// ---- the environment layer's version record ----

// Published on the loader's image handle by the environment layer; where it is present the
// kernel gets no EFI memory map.
#define LAYER_VERSION_PROTOCOL_GUID                                                \
  {                                                                                \
    0x59d0d866, 0x5637, 0x47a9, { 0xb7, 0x50, 0x42, 0x60, 0x0a, 0x54, 0x5b, 0x63 } \
  }

struct layer_version {
  UINT32 major;
  UINT32 minor;
};

// ---- the platform's I/O controller (IOC) ----

#define IOC_UEFI_PROTOCOL_GUID                                                     \
  {                                                                                \
    0x6152f300, 0x957f, 0x40b2, { 0x9e, 0x4b, 0xe9, 0x22, 0x37, 0xa6, 0x66, 0xed } \
  }

struct ioc_uefi_interface;
typedef EFI_STATUS(EFIAPI* ioc_suppress_heart_beat_timeout)(ioc_uefi_interface* self,
                                                            UINT32 timeout_seconds);
typedef EFI_STATUS(EFIAPI* ioc_set_cm_ready)(ioc_uefi_interface* self);
typedef EFI_STATUS(EFIAPI* ioc_firmware_update)(ioc_uefi_interface* self, void* data, UINT32 size);
struct ioc_uefi_interface {
  ioc_suppress_heart_beat_timeout SuppressHeartBeatTimeout;
  ioc_set_cm_ready SetCmReady;
  ioc_firmware_update FirmwareUpdate;
};

// ---- the platform's life-cycle service ----

#define LIFE_CYCLE_PROTOCOL_GUID                                                   \
  {                                                                                \
    0xf3c1138e, 0xcd89, 0x4e20, { 0x9e, 0x68, 0x25, 0xa6, 0x76, 0x95, 0xa5, 0x6a } \
  }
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
#define HECI_PROTOCOL_GUID                                                         \
  {                                                                                \
    0xcfb33810, 0x6e87, 0x4284, { 0xb2, 0x03, 0xa6, 0x6a, 0xbe, 0x07, 0xf6, 0xe8 } \
  }

struct heci_interface {
  // Sends length bytes of buffer and waits for the reply, which comes back in the same
  // buffer; *reply_length is the room for it on entry and its length on return.
  EFI_STATUS(EFIAPI* heci_send_with_ack)
  (void* buffer, UINT32 length, UINT32* reply_length, UINT8 host_address, UINT8 engine_address);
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

// ---- the USB device-mode protocol ----

// The interface through which a USB device transport hands its descriptors to a USB device
// controller driver and exchanges bulk transfers. The controller driver installs it; the
// transport finds it with LibLocateProtocol. All records are packed and little-endian, as
// the protocol's users and providers lay them out byte by byte.
#define USB_DEVICE_MODE_PROTOCOL_GUID                                              \
  {                                                                                \
    0xc9923f7e, 0x1746, 0x4802, { 0x86, 0x2e, 0x01, 0x1c, 0x2c, 0x2d, 0x9d, 0x86 } \
  }

// The most the fastboot USB transport receives in one OUT transfer (8 MiB); the machine's
// USB bridge cuts a client's download at the same size.
constexpr UINT32 USB_FASTBOOT_READ_CAP = 0x800000;

#pragma pack(push, 1)

// Standard USB 2.0 descriptors.
struct usb_device_descriptor {
  UINT8 bLength;
  UINT8 bDescriptorType;
  UINT16 bcdUSB;
  UINT8 bDeviceClass;
  UINT8 bDeviceSubClass;
  UINT8 bDeviceProtocol;
  UINT8 bMaxPacketSize0;
  UINT16 idVendor;
  UINT16 idProduct;
  UINT16 bcdDevice;
  UINT8 iManufacturer;
  UINT8 iProduct;
  UINT8 iSerialNumber;
  UINT8 bNumConfigurations;
};

struct usb_config_descriptor {
  UINT8 bLength;
  UINT8 bDescriptorType;
  UINT16 wTotalLength;
  UINT8 bNumInterfaces;
  UINT8 bConfigurationValue;
  UINT8 iConfiguration;
  UINT8 bmAttributes;
  UINT8 bMaxPower;
};

struct usb_interface_descriptor {
  UINT8 bLength;
  UINT8 bDescriptorType;
  UINT8 bInterfaceNumber;
  UINT8 bAlternateSetting;
  UINT8 bNumEndpoints;
  UINT8 bInterfaceClass;
  UINT8 bInterfaceSubClass;
  UINT8 bInterfaceProtocol;
  UINT8 iInterface;
};

struct usb_endpoint_descriptor {
  UINT8 bLength;
  UINT8 bDescriptorType;
  UINT8 bEndpointAddress;
  UINT8 bmAttributes;
  UINT16 wMaxPacketSize;
  UINT8 bInterval;
};

// A string descriptor slot: bLength, type 3, then UCS-2 text (not NUL-terminated on the
// wire). Slots are 126 bytes, so the text holds at most 61 characters.
constexpr UINTN USB_STRING_SLOT_SIZE = 126;
struct usb_string_descriptor {
  UINT8 bLength;
  UINT8 bDescriptorType;
  CHAR16 text[(USB_STRING_SLOT_SIZE - 2) / 2];
};

// The device object handed to bind: descriptors and the callbacks through which the
// controller driver reports configuration, setup and transfer events. The callbacks run
// inside the protocol's run operation.
struct usb_endpoint_object {
  const usb_endpoint_descriptor* descriptor;
  const void* companion;  // SuperSpeed companion descriptor; null for this device
};

struct usb_interface_object {
  const usb_interface_descriptor* descriptor;
  const usb_endpoint_object* endpoints;  // bNumEndpoints entries: IN, then OUT
};

struct usb_config_object {
  const usb_config_descriptor* descriptor;
  const void* full_config;  // wTotalLength bytes: configuration, interface, endpoints
  const usb_interface_object* interfaces;
};

// What the data-transfer-done callback receives. The transport reads the direction
// (0 = receive on the OUT endpoint, anything else = send on the IN endpoint), the number
// of bytes transferred and the buffer of the request.
struct usb_transfer_event {
  UINT32 endpoint;  // endpoint number; not read by the transport
  UINT8 direction;  // byte 4
  UINT8 type;       // byte 5: transfer type (bmAttributes bits 0-1); not read by the transport
  UINT32 length;    // bytes 6-9
  void* buffer;     // bytes 10-17
};

typedef EFI_STATUS(EFIAPI* usb_config_set_callback)(UINT8 value);
// setup: the 8-byte setup packet of a class or vendor request.
typedef EFI_STATUS(EFIAPI* usb_setup_callback)(const UINT8* setup);
typedef EFI_STATUS(EFIAPI* usb_data_done_callback)(usb_transfer_event* event);

struct usb_device_object {
  const usb_device_descriptor* device_descriptor;
  const usb_config_object* configs;                  // bNumConfigurations entries
  const usb_string_descriptor* const* string_table;  // string_count entries, index 0 = languages
  UINT8 string_count;
  usb_config_set_callback config_set;
  usb_setup_callback setup_request;
  usb_data_done_callback data_done;
};

// One bulk transfer, built on the caller's stack for each send and receive.
struct usb_transfer_request {
  void* buffer;
  UINT32 length;
  usb_endpoint_object endpoint;
};

#pragma pack(pop)

static_assert(sizeof(usb_device_descriptor) == 18);
static_assert(sizeof(usb_config_descriptor) == 9);
static_assert(sizeof(usb_interface_descriptor) == 9);
static_assert(sizeof(usb_endpoint_descriptor) == 7);
static_assert(sizeof(usb_string_descriptor) == USB_STRING_SLOT_SIZE);
static_assert(sizeof(usb_transfer_event) == 18);
static_assert(sizeof(usb_transfer_request) == 28);

// The protocol's function table, in this order.
struct usb_device_mode_protocol {
  EFI_STATUS(EFIAPI* init_controller)(void* context);
  EFI_STATUS(EFIAPI* connect)();
  EFI_STATUS(EFIAPI* disconnect)();
  EFI_STATUS(EFIAPI* send)(usb_transfer_request* request);
  EFI_STATUS(EFIAPI* receive)(usb_transfer_request* request);
  EFI_STATUS(EFIAPI* bind)(usb_device_object* device);
  EFI_STATUS(EFIAPI* unbind)();
  EFI_STATUS(EFIAPI* run)(UINT32 count);
  EFI_STATUS(EFIAPI* stop)();
};
