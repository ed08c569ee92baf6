// The legacy (virtio 0.9.5) virtio PCI transport: the device record and its table of
// transport operations over the I/O BAR. The block device (VirtioBlk) and the RPMB
// device (VirtioRpmb) are written against this table only.
#pragma once

#include "efi/efi.h"
#include "runtime/runtime.h"

namespace tessaro {

inline constexpr UINT32 VIRTIO_PCI_SIGNATURE = 0x49435056;  // "VPCI"
inline constexpr UINT32 VIRTIO_LEGACY_REVISION = 0x00090005;
inline constexpr UINT32 VIRTIO_PAGE_SIZE = 4096;

// Legacy register window (I/O space, little-endian).
enum virtio_legacy_register : UINT16 {
  VIRTIO_PCI_DEVICE_FEATURES = 0,
  VIRTIO_PCI_GUEST_FEATURES = 4,
  VIRTIO_PCI_QUEUE_PFN = 8,
  VIRTIO_PCI_QUEUE_SIZE = 12,
  VIRTIO_PCI_QUEUE_SELECT = 14,
  VIRTIO_PCI_QUEUE_NOTIFY = 16,
  VIRTIO_PCI_DEVICE_STATUS = 18,
  VIRTIO_PCI_ISR = 19,
  VIRTIO_PCI_DEVICE_CONFIG = 20,
};

// Device status bits.
inline constexpr UINT8 VSTAT_ACK = 1;
inline constexpr UINT8 VSTAT_DRIVER = 2;
inline constexpr UINT8 VSTAT_DRIVER_OK = 4;
inline constexpr UINT8 VSTAT_NEEDS_RESET = 0x40;
inline constexpr UINT8 VSTAT_FAILED = 0x80;

// How a shared buffer is used by the device.
enum virtio_map_operation {
  VIRTIO_MAP_BUS_MASTER_READ,   // the device reads it
  VIRTIO_MAP_BUS_MASTER_WRITE,  // the device writes it
  VIRTIO_MAP_COMMON_BUFFER,     // both (rings)
};

struct virtio_ring;
struct virtio_device;

// The transport operations. Every one returns EFI_SUCCESS or the reason it cannot do
// what is asked (EFI_UNSUPPORTED for a value the legacy transport cannot express,
// EFI_INVALID_PARAMETER for a bad argument, EFI_OUT_OF_RESOURCES without memory).
struct virtio_transport {
  EFI_STATUS (*get_device_features)(virtio_device* dev, UINT64* features);
  EFI_STATUS (*set_guest_features)(virtio_device* dev, UINT64 features);
  EFI_STATUS (*set_queue_address)(virtio_device* dev, virtio_ring* ring, UINT64 device_address);
  EFI_STATUS (*select_queue)(virtio_device* dev, UINT16 index);
  EFI_STATUS (*notify_queue)(virtio_device* dev, UINT16 index);
  EFI_STATUS (*set_queue_alignment)(virtio_device* dev, UINT32 alignment);
  EFI_STATUS (*set_page_size)(virtio_device* dev, UINT32 page_size);
  EFI_STATUS (*get_queue_size)(virtio_device* dev, UINT16* size);
  EFI_STATUS (*set_queue_size)(virtio_device* dev, UINT16 size);
  EFI_STATUS (*get_device_status)(virtio_device* dev, UINT8* status);
  EFI_STATUS (*set_device_status)(virtio_device* dev, UINT8 status);
  // Reads buffer_size bytes of device configuration at offset as fields of field_size
  // (1, 2, 4 or 8) bytes; buffer_size must be a multiple of field_size.
  EFI_STATUS(*read_device)
  (virtio_device* dev, UINTN offset, UINTN field_size, UINTN buffer_size, void* buffer);
  EFI_STATUS (*write_device)(virtio_device* dev, UINTN offset, UINTN field_size, UINT64 value);
  EFI_STATUS (*allocate_shared_pages)(virtio_device* dev, UINTN pages, void** host_address);
  void (*free_shared_pages)(virtio_device* dev, UINTN pages, void* host_address);
  EFI_STATUS(*map_shared_buffer)
  (virtio_device* dev, virtio_map_operation operation, void* host_address, UINTN* bytes,
   UINT64* device_address, void** mapping);
  EFI_STATUS (*unmap_shared_buffer)(virtio_device* dev, void* mapping);
};

// One virtio PCI function on the legacy transport.
struct virtio_device {
  UINT32 signature;               // VIRTIO_PCI_SIGNATURE
  UINT32 revision;                // VIRTIO_LEGACY_REVISION
  UINT32 device_specific_offset;  // VIRTIO_PCI_DEVICE_CONFIG
  UINT16 io_base;
  rt::pci_address pci;
  const virtio_transport* ops;
};

// The legacy transport operations (VirtioPciFunctions.cpp).
extern const virtio_transport VIRTIO_PCI_LEGACY_TRANSPORT;

// Prepares the PCI function at address for use: walks its capability list (debug
// output for vendor-specific capabilities), takes the I/O base from BAR 0 and enables
// I/O decoding, and fills *dev. EFI_INVALID_PARAMETER for a null dev; EFI_UNSUPPORTED
// when BAR 0 is not a usable I/O BAR.
EFI_STATUS VirtioPciInit(rt::pci_address address, virtio_device* dev);

// The record behind a transport pointer, or null when its signature is wrong.
virtio_device* virtio_device_from(void* pointer);

}  // namespace tessaro
