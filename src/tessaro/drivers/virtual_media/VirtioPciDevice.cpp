/*
 * Prepares a virtio PCI function through its configuration space and fills the device record the
 * other drivers work with. VirtioPciInit checks BAR 0 before it writes to the function or the
 * record, so a refused function leaves both unchanged. The signature it stores is what
 * virtio_device_from later tests.
 */
#include "tessaro/drivers/virtual_media/VirtioPciDevice.h"

namespace tessaro {

namespace {

constexpr UINT16 PCI_COMMAND = 0x04;
constexpr UINT16 PCI_STATUS = 0x06;
constexpr UINT16 PCI_BAR0 = 0x10;
constexpr UINT16 PCI_CAPABILITIES = 0x34;
constexpr UINT16 PCI_STATUS_CAPABILITIES = 1u << 4;
constexpr UINT8 PCI_CAP_ID_VNDR = 9;
// Ends the walk when a capability list loops back on itself.
constexpr unsigned MAX_CAPABILITY_STEPS = 256;

}  // namespace

EFI_STATUS VirtioPciInit(rt::pci_address address, virtio_device* dev) {
  if (!dev) return EFI_INVALID_PARAMETER;

  if (rt::pci_read_config16(address, PCI_STATUS) & PCI_STATUS_CAPABILITIES) {
    // The low two bits of a capability pointer are reserved; entries are 4-byte aligned.
    UINT8 offset = rt::pci_read_config8(address, PCI_CAPABILITIES) & 0xFC;
    for (unsigned step = 0; offset != 0 && step < MAX_CAPABILITY_STEPS; ++step) {
      UINT8 id = rt::pci_read_config8(address, offset);
      if (id == PCI_CAP_ID_VNDR) {
        rt::console_printf("VIRTUAL MEDIA Debug: ");
        rt::console_printf("PCI_CAP_ID_VNDR = 0x%x\n", offset);
      }
      offset = rt::pci_read_config8(address, static_cast<UINT16>(offset + 1)) & 0xFC;
    }
  }

  UINT32 bar = rt::pci_read_config32(address, PCI_BAR0);
  UINT32 io = bar & ~3u;
  // Bit 0 marks an I/O BAR, and ports have 16 bits. A BAR of 0xC041 gives port 0xC040.
  if (!(bar & 1) || io < 4 || bar > 0xFFFF) return EFI_UNSUPPORTED;
  UINT16 command = rt::pci_read_config16(address, PCI_COMMAND);
  // Bit 0 turns on I/O decoding; the other command bits keep their values.
  rt::pci_write_config16(address, PCI_COMMAND, static_cast<UINT16>(command | 1));
  rt::console_printf("VIRTUAL MEDIA Debug: ");
  rt::console_printf("ioaddr = 0x%x\n", io);

  dev->signature = VIRTIO_PCI_SIGNATURE;
  dev->revision = VIRTIO_LEGACY_REVISION;
  dev->device_specific_offset = VIRTIO_PCI_DEVICE_CONFIG;
  dev->io_base = static_cast<UINT16>(io);
  dev->pci = address;
  dev->ops = &VIRTIO_PCI_LEGACY_TRANSPORT;
  return EFI_SUCCESS;
}

virtio_device* virtio_device_from(void* pointer) {
  virtio_device* dev = static_cast<virtio_device*>(pointer);
  return dev && dev->signature == VIRTIO_PCI_SIGNATURE ? dev : nullptr;
}

}  // namespace tessaro
