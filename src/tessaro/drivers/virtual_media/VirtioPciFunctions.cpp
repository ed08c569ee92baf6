// The legacy transport operations: port I/O on the register window of BAR 0.
#include "tessaro/drivers/virtual_media/VirtioLib.h"
#include "tessaro/drivers/virtual_media/VirtioPciDevice.h"

namespace tessaro {

namespace {

// Turns a register offset into a port number; the sum is cut to 16 bits.
UINT16 port(const virtio_device* dev, UINTN offset) {
  return static_cast<UINT16>(dev->io_base + offset);
}

// The register holds 32 bits, so features from bit 32 up are never reported here.
EFI_STATUS get_device_features(virtio_device* dev, UINT64* features) {
  if (!dev || !features) return EFI_INVALID_PARAMETER;
  *features = rt::inl(port(dev, VIRTIO_PCI_DEVICE_FEATURES));
  return EFI_SUCCESS;
}

EFI_STATUS set_guest_features(virtio_device* dev, UINT64 features) {
  if (!dev) return EFI_INVALID_PARAMETER;
  if (features >> 32) return EFI_UNSUPPORTED;  // the legacy register has 32 bits
  rt::outl(port(dev, VIRTIO_PCI_GUEST_FEATURES), static_cast<UINT32>(features));
  return EFI_SUCCESS;
}

EFI_STATUS set_queue_address(virtio_device* dev, virtio_ring* ring, UINT64 device_address) {
  if (!dev || !ring) return EFI_INVALID_PARAMETER;
  // The register takes a page number, not an address: 0x12345000 is written as 0x12345. Page 0 is
  // refused because a legacy device takes it as the queue being withdrawn, and an address off a
  // page boundary would lose its low bits.
  UINT64 pfn = device_address / VIRTIO_PAGE_SIZE;
  if (device_address % VIRTIO_PAGE_SIZE != 0 || pfn == 0 || pfn > 0xFFFFFFFFu)
    return EFI_UNSUPPORTED;
  rt::outl(port(dev, VIRTIO_PCI_QUEUE_PFN), static_cast<UINT32>(pfn));
  return EFI_SUCCESS;
}

// The queue size and queue address registers act on the queue chosen here, so this call comes
// before get_queue_size and set_queue_address.
EFI_STATUS select_queue(virtio_device* dev, UINT16 index) {
  if (!dev) return EFI_INVALID_PARAMETER;
  rt::outw(port(dev, VIRTIO_PCI_QUEUE_SELECT), index);
  return EFI_SUCCESS;
}

// The index is the value written, so a notify does not depend on the queue selected last.
EFI_STATUS notify_queue(virtio_device* dev, UINT16 index) {
  if (!dev) return EFI_INVALID_PARAMETER;
  rt::outw(port(dev, VIRTIO_PCI_QUEUE_NOTIFY), index);
  return EFI_SUCCESS;
}

// The legacy ring layout is fixed: 4,096-byte alignment and pages.
EFI_STATUS set_queue_alignment(virtio_device* dev, UINT32 alignment) {
  if (!dev) return EFI_INVALID_PARAMETER;
  return alignment == VIRTIO_PAGE_SIZE ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// No register is written; the call only confirms that the caller assumes the fixed page size.
EFI_STATUS set_page_size(virtio_device* dev, UINT32 page_size) {
  if (!dev) return EFI_INVALID_PARAMETER;
  return page_size == VIRTIO_PAGE_SIZE ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Reports the size of the selected queue; a size of 0 means that the queue does not exist.
EFI_STATUS get_queue_size(virtio_device* dev, UINT16* size) {
  if (!dev || !size) return EFI_INVALID_PARAMETER;
  *size = rt::inw(port(dev, VIRTIO_PCI_QUEUE_SIZE));
  return EFI_SUCCESS;
}

// The legacy queue size register is read-only: the driver uses the device's size.
EFI_STATUS set_queue_size(virtio_device* dev, UINT16) {
  if (!dev) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS get_device_status(virtio_device* dev, UINT8* status) {
  if (!dev || !status) return EFI_INVALID_PARAMETER;
  *status = rt::inb(port(dev, VIRTIO_PCI_DEVICE_STATUS));
  return EFI_SUCCESS;
}

// The write replaces the whole status byte, so callers pass the bits set earlier along with the
// new one. Writing 0 resets the device.
EFI_STATUS set_device_status(virtio_device* dev, UINT8 status) {
  if (!dev) return EFI_INVALID_PARAMETER;
  rt::outb(port(dev, VIRTIO_PCI_DEVICE_STATUS), status);
  return EFI_SUCCESS;
}

// Sizes 1, 2 and 4 match the port access widths; 8 is carried out as two 4-byte accesses.
bool field_size_ok(UINTN field_size) {
  return field_size == 1 || field_size == 2 || field_size == 4 || field_size == 8;
}

EFI_STATUS read_device(virtio_device* dev, UINTN offset, UINTN field_size, UINTN buffer_size,
                       void* buffer) {
  // The offset is checked before it is subtracted, so 0xFFFF - offset cannot wrap, and comparing
  // by subtraction avoids an overflow in offset + buffer_size.
  if (!dev || !buffer || !field_size_ok(field_size) || buffer_size == 0 ||
      buffer_size % field_size != 0 || offset > 0xFFFF || buffer_size > 0xFFFF - offset)
    return EFI_INVALID_PARAMETER;
  UINT8* out = static_cast<UINT8*>(buffer);
  // Offsets count from the start of the device configuration, after the common registers: offset 4
  // is byte 24 of the window.
  UINTN base = dev->device_specific_offset + offset;
  for (UINTN at = 0; at < buffer_size; at += field_size) {
    UINT64 value = 0;
    UINT16 p = port(dev, base + at);
    switch (field_size) {
      case 1:
        value = rt::inb(p);
        break;
      case 2:
        value = rt::inw(p);
        break;
      case 4:
        value = rt::inl(p);
        break;
      default:
        // The low half comes from the lower port, matching the little-endian layout.
        value = rt::inl(p) | (static_cast<UINT64>(rt::inl(static_cast<UINT16>(p + 4))) << 32);
        break;
    }
    // Copies the low field_size bytes of value, which come first in memory on a little-endian
    // machine. The copy also allows an unaligned buffer.
    __builtin_memcpy(out + at, &value, field_size);
  }
  return EFI_SUCCESS;
}

// Writes one field; a value wider than the field is cut, so 0x1234 with field size 1 writes 0x34.
EFI_STATUS write_device(virtio_device* dev, UINTN offset, UINTN field_size, UINT64 value) {
  if (!dev || !field_size_ok(field_size) || offset > 0xFFFF) return EFI_INVALID_PARAMETER;
  UINT16 p = port(dev, dev->device_specific_offset + offset);
  switch (field_size) {
    case 1:
      rt::outb(p, static_cast<UINT8>(value));
      break;
    case 2:
      rt::outw(p, static_cast<UINT16>(value));
      break;
    case 4:
      rt::outl(p, static_cast<UINT32>(value));
      break;
    default:
      rt::outl(p, static_cast<UINT32>(value));
      // The high half follows at the next 4 bytes, as read_device expects.
      rt::outl(static_cast<UINT16>(p + 4), static_cast<UINT32>(value >> 32));
      break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS allocate_shared_pages(virtio_device* dev, UINTN pages, void** host_address) {
  if (!dev || !host_address || pages == 0) return EFI_INVALID_PARAMETER;
  UINTN bytes = 0;
  // A page count whose byte size does not fit in UINTN is reported as lack of memory, not
  // allocated at a wrapped, smaller size.
  if (__builtin_mul_overflow(pages, static_cast<UINTN>(VIRTIO_PAGE_SIZE), &bytes))
    return EFI_OUT_OF_RESOURCES;
  // Page alignment matters for rings: set_queue_address refuses any other address.
  void* memory = rt::memalign(VIRTIO_PAGE_SIZE, bytes);
  if (!memory) return EFI_OUT_OF_RESOURCES;
  *host_address = memory;
  return EFI_SUCCESS;
}

// The allocator needs only the address, so the page count is ignored.
void free_shared_pages(virtio_device*, UINTN, void* host_address) { rt::free(host_address); }

// Physical addresses are the program's addresses: a mapping is the identity.
EFI_STATUS map_shared_buffer(virtio_device* dev, virtio_map_operation, void* host_address,
                             UINTN* bytes, UINT64* device_address, void** mapping) {
  // *bytes is left as it came in, which tells the caller that the full length was mapped. The
  // operation is ignored because both directions use the same address.
  if (!dev || !host_address || !bytes || !device_address || !mapping) return EFI_INVALID_PARAMETER;
  *device_address = reinterpret_cast<UINTN>(host_address);
  *mapping = host_address;
  return EFI_SUCCESS;
}

// An identity mapping holds no resources, so only the arguments are checked.
EFI_STATUS unmap_shared_buffer(virtio_device* dev, void* mapping) {
  if (!dev || !mapping) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

}  // namespace

// The entries are matched to the fields by position. Some neighbours, such as set_queue_alignment
// and set_page_size, have the same type, so the compiler would not notice if they were swapped.
const virtio_transport VIRTIO_PCI_LEGACY_TRANSPORT = {
    get_device_features, set_guest_features,    set_queue_address, select_queue,
    notify_queue,        set_queue_alignment,   set_page_size,     get_queue_size,
    set_queue_size,      get_device_status,     set_device_status, read_device,
    write_device,        allocate_shared_pages, free_shared_pages, map_shared_buffer,
    unmap_shared_buffer,
};

}  // namespace tessaro
