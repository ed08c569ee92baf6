// The USB device-mode protocol: the interface through which the USB device transport
// hands its descriptors to a USB device controller driver and exchanges bulk transfers.
// The controller driver installs it (GUID usb_device_mode_guid); the transport finds it
// with LibLocateProtocol.
//
// All records are packed and little-endian, as the protocol's users and providers lay
// them out byte by byte.
#pragma once

#include "efi/efi.h"

#define USB_DEVICE_MODE_PROTOCOL_GUID \
  {0xc9923f7e, 0x1746, 0x4802, {0x86, 0x2e, 0x01, 0x1c, 0x2c, 0x2d, 0x9d, 0x86}}

extern EFI_GUID usb_device_mode_guid;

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
constexpr UINTN usb_string_slot_size = 126;
struct usb_string_descriptor {
  UINT8 bLength;
  UINT8 bDescriptorType;
  CHAR16 text[(usb_string_slot_size - 2) / 2];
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
  UINT32 endpoint;   // endpoint number; not read by the transport
  UINT8 direction;   // byte 4
  UINT8 type;        // byte 5: transfer type (bmAttributes bits 0-1); not read by the transport
  UINT32 length;     // bytes 6-9
  void* buffer;      // bytes 10-17
};

typedef EFI_STATUS(EFIAPI* usb_config_set_callback)(UINT8 value);
// setup: the 8-byte setup packet of a class or vendor request.
typedef EFI_STATUS(EFIAPI* usb_setup_callback)(const UINT8* setup);
typedef EFI_STATUS(EFIAPI* usb_data_done_callback)(usb_transfer_event* event);

struct usb_device_object {
  const usb_device_descriptor* device_descriptor;
  const usb_config_object* configs;                      // bNumConfigurations entries
  const usb_string_descriptor* const* string_table;     // string_count entries, index 0 = languages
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
static_assert(sizeof(usb_string_descriptor) == usb_string_slot_size);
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
