// The special flash targets: the MBR boot code, an EFI image handed back to the loader
// ("efirun"), files on the EFI system partition ("/ESP/...", "sfu", "ifwi"), the kernel
// and ramdisk of the active slot's boot image, the I/O controller's firmware ("ioc") and
// the boot-loader partition ("bootloader"). Partition tables ("gpt", "gpt-gpp1") are in
// flash_targets_gpt.cpp, EFI variables ("oemvars") in flash_targets_oemvars.cpp, the line
// walker under them in flash_targets_text.cpp.
#include "fastboot/flash_targets.h"

#include "efi/bytes.h"
#include "fastboot/bootloader_update.h"
#include "fastboot/fastboot.h"
#include "fastboot/flash.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/slot.h"
#include "libvantorel/storage.h"
#include "libvantorel/targets.h"
#include "libvantorel/text.h"
#include "libvantorel/uefi_utils.h"

namespace {

// ---- files on the EFI system partition ----

// Writes a file in the ESP; a path refused before anything was touched tells the host
// why.
EFI_STATUS write_esp_file(const CHAR16* path, const void* data, UINTN size) {
  EFI_FILE_IO_INTERFACE* fs = nullptr;
  EFI_STATUS status = esp_get_file_system(&fs);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get partition ESP: %r\n"), status);
    return status;
  }
  // Stays null unless uefi_write_file gives a reason, so other failures reach the caller as a
  // status alone.
  const CHAR16* why = nullptr;
  status = uefi_write_file(fs, path, data, size, &why);
  if (why) flash_target_refuse(why);
  return status;
}

// ---- boot image ----

constexpr UINTN BOOT_HEADER_BLOCK = 1632;
// Byte offsets of little-endian 32-bit fields in the boot image header.
constexpr UINTN BOOT_KERNEL_SIZE = 8;
constexpr UINTN BOOT_RAMDISK_SIZE = 16;
constexpr UINTN BOOT_SECOND_SIZE = 24;
constexpr UINTN BOOT_PAGE_SIZE = 36;

// n rounded up to a multiple of page, in 64 bits so that no size wraps.
UINT64 page_align(UINT64 n, UINT64 page) { return (n + page - 1) / page * page; }

// The image is one header page, then kernel, ramdisk and second, each padded to whole pages. With
// a page of 2048, a kernel of 5000, a ramdisk of 2048 and no second, that is 2048 + 6144 + 2048 +
// 0 = 10240 bytes.
struct boot_layout {
  UINT64 page, kernel, ramdisk, second;
  UINT64 image_size() const {
    return page + page_align(kernel, page) + page_align(ramdisk, page) + page_align(second, page);
  }
};

}  // namespace

// ---- kernel and ramdisk replacement ----

EFI_STATUS flash_boot_image_parts(const void* kernel, UINTN kernel_size, const void* ramdisk,
                                  UINTN ramdisk_size) {
  // The header stores these sizes in 32 bits, so a larger one would be cut off when written back.
  if ((kernel && kernel_size > 0xFFFFFFFF) || (ramdisk && ramdisk_size > 0xFFFFFFFF))
    return EFI_INVALID_PARAMETER;
  const CHAR16* label = slot_label(W("boot"));
  gpt_part_ref boot{};
  EFI_STATUS status = label ? gpt_lookup_partition(label, &boot, LU_USER) : EFI_NOT_FOUND;
  if (EFI_ERROR(status)) {
    log_error(W("Unable to get information on the boot partition\n"));
    return status;
  }
  UINT64 block_size = boot.bio->Media->BlockSize;
  // Inverted LBAs make this subtraction wrap, but the test below rejects them before blocks is
  // used. LBAs 2048 to 4095 give 2048 blocks, or 1 MiB with 512-byte blocks.
  UINT64 blocks = boot.part.ending_lba - boot.part.starting_lba + 1;
  UINT64 start = 0, partition_size = 0;
  if (boot.part.ending_lba < boot.part.starting_lba ||
      !size_mul(boot.part.starting_lba, block_size, &start) ||
      !size_mul(blocks, block_size, &partition_size)) {
    log_error(W("Unable to get information on the boot partition\n"));
    return EFI_COMPROMISED_DATA;
  }
  UINT32 media = boot.bio->Media->MediaId;

  pool_ptr<UINT8> current(static_cast<UINT8*>(AllocatePool(BOOT_HEADER_BLOCK)));
  if (!current) {
    log_error(W("Unable to allocate bootimage buffer\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  // Keeps the header read below inside the partition.
  if (partition_size < BOOT_HEADER_BLOCK) {
    log_error(W("Invalid boot image size\n"));
    return EFI_INVALID_PARAMETER;
  }
  status = boot.dio->ReadDisk(boot.dio, media, start, BOOT_HEADER_BLOCK, current.get());
  if (EFI_ERROR(status)) {
    log_error(W("Failed to load the current bootimage: %r\n"), status);
    return status;
  }
  if (memcmp(current.get(), "ANDROID!", 8) != 0) {
    log_error(W("boot partition does not contain a valid bootimage\n"));
    return EFI_UNSUPPORTED;
  }
  // Read as 32-bit values into 64-bit fields, so image_size cannot wrap even for a damaged header.
  // The page test has to come before image_size, because page_align divides by the page and a zero
  // there would fault.
  boot_layout old = {bytes::le32(current.get() + BOOT_PAGE_SIZE),
                     bytes::le32(current.get() + BOOT_KERNEL_SIZE),
                     bytes::le32(current.get() + BOOT_RAMDISK_SIZE),
                     bytes::le32(current.get() + BOOT_SECOND_SIZE)};
  // The header occupies the first page; a smaller page could not hold the header block.
  if (old.page < BOOT_HEADER_BLOCK || partition_size < old.image_size()) {
    log_error(W("Invalid boot image size\n"));
    return EFI_INVALID_PARAMETER;
  }
  const UINTN old_size = UINTN(old.image_size());
  // The header block is dropped here; the read below starts again from the partition's first byte
  // and brings the header back with the parts that may be kept.
  current.reset(static_cast<UINT8*>(AllocatePool(old_size)));
  if (!current) {
    log_error(W("Unable to increase the bootimage buffer size\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  status = boot.dio->ReadDisk(boot.dio, media, start, old_size, current.get());
  if (EFI_ERROR(status)) {
    log_error(W("Failed to load the current bootimage: %r\n"), status);
    return status;
  }

  // These point into current, which must therefore stay allocated until the new image has been put
  // together.
  const UINT8* old_kernel = current.get() + old.page;
  const UINT8* old_ramdisk = old_kernel + page_align(old.kernel, old.page);
  const UINT8* old_second = old_ramdisk + page_align(old.ramdisk, old.page);
  // Starting from the old layout carries over the page size, the second part and whichever of
  // kernel and ramdisk is not replaced.
  boot_layout next = old;
  const void* new_kernel = kernel ? kernel : old_kernel;
  const void* new_ramdisk = ramdisk ? ramdisk : old_ramdisk;
  if (kernel) next.kernel = kernel_size;
  if (ramdisk) next.ramdisk = ramdisk_size;
  // Parts behind a replaced one may move. With a page of 2048, a kernel growing from 5000 to 7000
  // bytes takes 8192 instead of 6144, so the ramdisk starts one page later.
  const UINT64 new_size = next.image_size();
  if (partition_size < new_size) {
    log_error(W("Kernel image is too large to fit in the boot partition\n"));
    return EFI_INVALID_PARAMETER;
  }

  // Zeroed memory supplies the padding after each part. The image is built in a second buffer
  // because the kept parts are still read from the old one, at their old places.
  pool_ptr<UINT8> image(static_cast<UINT8*>(AllocateZeroPool(UINTN(new_size))));
  if (!image) return EFI_OUT_OF_RESOURCES;
  UINT8* out = image.get();
  // Copies the header block alone; what is left of the first page stays zero. The two sizes are
  // then overwritten, even when unchanged.
  memcpy(out, current.get(), BOOT_HEADER_BLOCK);
  bytes::put_le32(out + BOOT_KERNEL_SIZE, UINT32(next.kernel));
  bytes::put_le32(out + BOOT_RAMDISK_SIZE, UINT32(next.ramdisk));
  // at moves by the padded size of each part, matching the sum in image_size, so the last copy
  // ends within new_size.
  UINT8* at = out + next.page;
  if (next.kernel) memcpy(at, new_kernel, UINTN(next.kernel));
  at += page_align(next.kernel, next.page);
  if (next.ramdisk) memcpy(at, new_ramdisk, UINTN(next.ramdisk));
  at += page_align(next.ramdisk, next.page);
  if (next.second) memcpy(at, old_second, UINTN(next.second));

  // Make the partition the writer's current one, its offset at the start, then write the
  // image through the writer's bounds test.
  status = flash_into_partition(nullptr, 0, label);
  // The empty write above succeeds without touching the disk; a failure here means that the
  // partition could not be selected or a follow-up step failed.
  if (EFI_ERROR(status)) return status;
  // Bytes of the partition beyond new_size keep their old content.
  return flash_write(out, UINTN(new_size));
}

// ---- the targets ----

EFI_STATUS flash_esp_file(const CHAR16* path, const void* data, UINTN size) {
  // flash_partition has already removed the "/ESP/" prefix from path.
  if (!path) return EFI_INVALID_PARAMETER;
  return write_esp_file(path, data, size);
}

EFI_STATUS flash_target_efirun(const void* data, UINTN size) {
  // Writes nothing to the disk itself: the image is handed over as the EFI image, with no boot
  // image beside it.
  return fastboot_set_boot_images(nullptr, data, size, TARGET_NONE);
}

EFI_STATUS flash_target_mbr(const void* data, UINTN size) {
  // The boot code area of an MBR sector. The disk signature and the partition table follow it, and
  // a longer image would overwrite them.
  constexpr UINTN boot_code_size = 440;
  if (size > boot_code_size || (!data && size)) {
    log_error(W("MBR image of %ld bytes is larger than the %d bytes of boot code\n"), UINT64(size),
              UINT32(boot_code_size));
    return EFI_INVALID_PARAMETER;
  }
  gpt_part_ref disk{};
  EFI_STATUS status = gpt_whole_disk(&disk, LU_USER);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get disk information: %r\n"), status);
    return status;
  }
  // An empty image succeeds without a write, but only once the disk has been found.
  if (!size) return EFI_SUCCESS;
  // The disk I/O protocol takes byte offsets and lengths, so a write shorter than a block is
  // allowed and leaves the rest of the sector as it was.
  status =
      disk.dio->WriteDisk(disk.dio, disk.bio->Media->MediaId, 0, size, const_cast<void*>(data));
  if (EFI_ERROR(status)) {
    log_error(W("Failed to flash MBR: %r\n"), status);
    return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS flash_target_sfu(const void* data, UINTN size) {
  return write_esp_file(W("BIOSUPDATE.fv"), data, size);
}

EFI_STATUS flash_target_ifwi(const void* data, UINTN size) {
  return write_esp_file(W("ifwi.bin"), data, size);
}

EFI_STATUS flash_target_kernel(const void* data, UINTN size) {
  // To flash_boot_image_parts a null part means "keep the old one". Without this test a null
  // kernel would rewrite the image unchanged and report success.
  if (!data) return EFI_INVALID_PARAMETER;
  return flash_boot_image_parts(data, size, nullptr, 0);
}

EFI_STATUS flash_target_ramdisk(const void* data, UINTN size) {
  // Null is refused as for the kernel. Non-null data of size 0 passes, and builds an image with an
  // empty ramdisk.
  if (!data) return EFI_INVALID_PARAMETER;
  return flash_boot_image_parts(nullptr, 0, data, size);
}

EFI_STATUS flash_target_bootloader(const void* data, UINTN size) {
  if (!data && size) return EFI_INVALID_PARAMETER;
  return flash_bootloader(data, size);
}

EFI_STATUS flash_target_ioc(const void* data, UINTN size) {
  if (!data && size) return EFI_INVALID_PARAMETER;
  void* interface = nullptr;
  // Looked up before the size is tested, so a platform without the protocol answers
  // EFI_UNSUPPORTED whatever the image's size.
  EFI_STATUS status = LibLocateProtocol(&ioc_uefi_protocol_guid, &interface);
  if (EFI_ERROR(status) || !interface) {
    log_error(W("IOC UART Protocol is not supported\n"));
    return EFI_UNSUPPORTED;
  }
  // FirmwareUpdate is given a 32-bit size: without this test 0x100000010 bytes would be passed on
  // as 16.
  if (size > 0xFFFFFFFF) {
    log_error(W("Failed to flash ioc firmware: %r\n"), EFI_BAD_BUFFER_SIZE);
    return EFI_BAD_BUFFER_SIZE;
  }
  ioc_uefi_interface* ioc = static_cast<ioc_uefi_interface*>(interface);
  status = ioc->FirmwareUpdate(ioc, const_cast<void*>(data), UINT32(size));
  if (EFI_ERROR(status)) {
    log_error(W("Failed to flash ioc firmware: %r\n"), status);
    return status;
  }
  return EFI_SUCCESS;
}
