// The boot-image and setup-header checks: everything in them is outside data.
#include "libvantorel/boot_image.h"

#include <stdarg.h>

#include "libvantorel/log.h"
#include "libvantorel/text.h"

namespace {

UINT64 units_of(UINT64 bytes, UINT64 unit) { return bytes / unit + (bytes % unit ? 1 : 0); }

}  // namespace

void boot_refuse(boot_refusal* r, const CHAR16* format, ...) {
  CHAR16 message[128];
  va_list args;
  va_start(args, format);
  UnicodeVSPrint(message, sizeof(message), format, args);
  va_end(args);
  message[127] = 0;
  log_error(W("%s"), message);
  if (!r || r->noted || !r->text || r->size == 0) return;
  r->noted = true;
  UINTN n = StrLen(message);
  while (n > 0 && (message[n - 1] == '\n' || message[n - 1] == '\r')) n--;
  if (n >= r->size) n = r->size - 1;
  for (UINTN i = 0; i < n; i++) r->text[i] = message[i] < 0x80 ? char(message[i]) : '?';
  r->text[n] = 0;
}

EFI_STATUS boot_image_check(byte_view image, boot_pieces* out, boot_refusal* r) {
  if (!out) return EFI_INVALID_PARAMETER;
  if (image.size() < sizeof(boot_img_hdr) || !image.starts_with("ANDROID!", BOOT_MAGIC_SIZE)) {
    boot_refuse(r, W("buffer does not appear to contain an Android boot image\n"));
    return EFI_INVALID_PARAMETER;
  }
  const auto* header = reinterpret_cast<const boot_img_hdr*>(image.data());
  // The header occupies the first page; the kernel and the ramdisk start on page
  // boundaries behind it and must lie inside the downloaded data.
  UINT64 page = header->page_size;
  UINT64 kernel_pages = 0, ramdisk_offset = 0;
  byte_view kernel_bytes, ramdisk_bytes;
  bool laid_out = page >= sizeof(boot_img_hdr) &&
                  image.sub(page, header->kernel_size, &kernel_bytes) &&
                  size_mul(units_of(header->kernel_size, page), page, &kernel_pages) &&
                  size_add(page, kernel_pages, &ramdisk_offset) &&
                  (header->ramdisk_size == 0 ||
                   image.sub(ramdisk_offset, header->ramdisk_size, &ramdisk_bytes));
  if (!laid_out) {
    boot_refuse(r, W("Boot image pieces lie outside the downloaded data\n"));
    return EFI_INVALID_PARAMETER;
  }
  UINT32 kernel_size = header->kernel_size;
  UINT16 boot_flag = 0, version = 0;
  UINT32 magic = 0, init_size = 0;
  if (kernel_size < SETUP_MIN_KERNEL_SIZE || !kernel_bytes.le16(SETUP_BOOT_FLAG, &boot_flag) ||
      boot_flag != SETUP_BOOT_FLAG_VALUE) {
    boot_refuse(r, W("bzImage kernel corrupt\n"));
    return EFI_INVALID_PARAMETER;
  }
  // The kernel holds at least SETUP_MIN_KERNEL_SIZE bytes: every field below lies inside.
  kernel_bytes.le32(SETUP_HEADER, &magic);
  if (magic != SETUP_HEADER_MAGIC) {
    boot_refuse(r, W("Setup code version is invalid\n"));
    return EFI_INVALID_PARAMETER;
  }
  kernel_bytes.le16(SETUP_VERSION, &version);
  if (version < SETUP_MIN_VERSION) {
    boot_refuse(r, W("Kernel header version %x too old\n"), version);
    return EFI_INVALID_PARAMETER;
  }
  if (kernel_bytes[SETUP_RELOCATABLE_KERNEL] == 0) {
    boot_refuse(r, W("Expected relocatable kernel\n\n"));
    return EFI_INVALID_PARAMETER;
  }
  // The setup header and the setup code must lie inside the kernel, protected-mode code
  // must follow them, and the memory the kernel asks for must hold that code.
  UINTN setup_size = (UINTN(kernel_bytes[SETUP_SETUP_SECTS]) + 1) * 512;
  UINTN header_length = 0x11 + UINTN(kernel_bytes[SETUP_JUMP_LENGTH]);
  kernel_bytes.le32(SETUP_INIT_SIZE, &init_size);
  if (setup_size >= kernel_size || SETUP_SETUP_SECTS + header_length > kernel_size ||
      init_size < kernel_size - setup_size) {
    boot_refuse(r, W("bzImage kernel corrupt\n"));
    return EFI_INVALID_PARAMETER;
  }
  out->header = header;
  out->kernel = kernel_bytes.data();
  out->kernel_size = kernel_size;
  out->ramdisk = image.data() + ramdisk_offset;
  out->ramdisk_size = header->ramdisk_size;
  out->setup_size = setup_size;
  out->protected_size = kernel_size - setup_size;
  out->header_length = header_length;
  return EFI_SUCCESS;
}
