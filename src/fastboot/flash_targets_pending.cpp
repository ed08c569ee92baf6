// FIXME: stand-in until the special flash targets and the ESP file writes arrive; that
// work replaces this file. Until then each of them is refused with EFI_UNSUPPORTED and a
// message naming the target, so the host sees "Flash failure: Unsupported".
#include "fastboot/flash_targets.h"
#include "libvantorel/log.h"

namespace {

EFI_STATUS not_available(const CHAR16* target) {
  log_error(W("Flash target %s is not available on this build\n"), target);
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS flash_esp_file(const CHAR16*, const void*, UINTN) { return not_available(W("/ESP/")); }

EFI_STATUS flash_target_gpt(const void*, UINTN) { return not_available(W("gpt")); }
EFI_STATUS flash_target_gpt_gpp1(const void*, UINTN) { return not_available(W("gpt-gpp1")); }
EFI_STATUS flash_target_efirun(const void*, UINTN) { return not_available(W("efirun")); }
EFI_STATUS flash_target_mbr(const void*, UINTN) { return not_available(W("mbr")); }
EFI_STATUS flash_target_sfu(const void*, UINTN) { return not_available(W("sfu")); }
EFI_STATUS flash_target_ifwi(const void*, UINTN) { return not_available(W("ifwi")); }
EFI_STATUS flash_target_oemvars(const void*, UINTN) { return not_available(W("oemvars")); }
EFI_STATUS flash_target_kernel(const void*, UINTN) { return not_available(W("kernel")); }
EFI_STATUS flash_target_ramdisk(const void*, UINTN) { return not_available(W("ramdisk")); }
EFI_STATUS flash_target_bootloader(const void*, UINTN) { return not_available(W("bootloader")); }
EFI_STATUS flash_target_ioc(const void*, UINTN) { return not_available(W("ioc")); }
