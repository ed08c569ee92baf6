// The Android boot image and the kernel's x86 setup header as the fastboot boot command
// receives them: the checks of every size and field before anything is placed, over the
// downloaded bytes alone (no I/O), and the refusal text that goes back to the host.
#pragma once

#include "efi/bytes.h"
#include "efi/efi.h"
#include "libvantorel/android.h"

// Where a check puts the first failure message, for the answer to the host.
struct boot_refusal {
  char* text = nullptr;
  UINTN size = 0;
  bool noted = false;
};

// Logs a failure message (a format ending in "\n") and keeps the first one noted (r may be
// null), without its line ends, as the reason.
void boot_refuse(boot_refusal* r, const CHAR16* format, ...);

// The pieces of a checked boot image: pointers into its bytes.
struct boot_pieces {
  const boot_img_hdr* header;
  const UINT8* kernel;
  UINT32 kernel_size;
  const UINT8* ramdisk;
  UINT32 ramdisk_size;
  UINTN setup_size;      // (setup_sects + 1) * 512
  UINTN protected_size;  // kernel_size - setup_size
  UINTN header_length;   // setup header bytes from 0x1F1
};

// Checks the boot-image header (magic, page size, the kernel and the ramdisk on page
// boundaries inside the image) and the kernel's setup header (boot flag, "HdrS", version,
// relocatable, setup code and protected-mode code inside the kernel, init_size holding
// that code), and fills *out. EFI_INVALID_PARAMETER with the reason noted on any refusal.
// The image must stay in memory, suitably aligned for its header, while *out is used.
EFI_STATUS boot_image_check(byte_view image, boot_pieces* out, boot_refusal* r);
