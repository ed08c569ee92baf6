#include "tessaro/drivers/virtual_media/VirtioPciDevice.h"

namespace tessaro {

namespace {

constexpr UINT16 pci_command = 0x04;
constexpr UINT16 pci_status = 0x06;
constexpr UINT16 pci_bar0 = 0x10;
constexpr UINT16 pci_capabilities = 0x34;
constexpr UINT16 pci_status_capabilities = 1u << 4;
constexpr UINT8 pci_cap_id_vndr = 9;
constexpr unsigned max_capability_steps = 256;

}  // namespace

EFI_STATUS VirtioPciInit(rt::pci_address address, virtio_device* dev) {
  if (!dev) return EFI_INVALID_PARAMETER;

  if (rt::pci_read_config16(address, pci_status) & pci_status_capabilities) {
    UINT8 offset = rt::pci_read_config8(address, pci_capabilities) & 0xFC;
    for (unsigned step = 0; offset != 0 && step < max_capability_steps; ++step) {
      UINT8 id = rt::pci_read_config8(address, offset);
      if (id == pci_cap_id_vndr) {
        rt::console_printf("VIRTUAL MEDIA Debug: ");
        rt::console_printf("PCI_CAP_ID_VNDR = 0x%x\n", offset);
      }
      offset = rt::pci_read_config8(address, static_cast<UINT16>(offset + 1)) & 0xFC;
    }
  }

  UINT32 bar = rt::pci_read_config32(address, pci_bar0);
  UINT32 io = bar & ~3u;
  if (!(bar & 1) || io < 4 || bar > 0xFFFF) return EFI_UNSUPPORTED;
  UINT16 command = rt::pci_read_config16(address, pci_command);
  rt::pci_write_config16(address, pci_command, static_cast<UINT16>(command | 1));
  rt::console_printf("VIRTUAL MEDIA Debug: ");
  rt::console_printf("ioaddr = 0x%x\n", io);

  dev->signature = virtio_pci_signature;
  dev->revision = virtio_legacy_revision;
  dev->device_specific_offset = VIRTIO_PCI_DEVICE_CONFIG;
  dev->io_base = static_cast<UINT16>(io);
  dev->pci = address;
  dev->ops = &virtio_pci_legacy_transport;
  return EFI_SUCCESS;
}

virtio_device* virtio_device_from(void* pointer) {
  virtio_device* dev = static_cast<virtio_device*>(pointer);
  return dev && dev->signature == virtio_pci_signature ? dev : nullptr;
}

}  // namespace tessaro
