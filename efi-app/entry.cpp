// The image entry as gnu-efi's start-up code sees it.
//
// crt0-efi-x86_64.o (_start) relocates the image and then calls efi_main(image,
// system_table) with the System V convention: the handle in rdi, the table in rsi. The
// loader's efi_main is EFIAPI (Microsoft convention: rcx, rdx), because the environment
// layer of the hosted build calls it that way. This build compiles the loader with its
// efi_main renamed to vantorel_efi_main; the function below is the System V efi_main that
// crt0 calls, and it passes the arguments on in the UEFI convention.
#include "efi/efi.h"

extern "C" EFI_STATUS EFIAPI vantorel_efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

extern "C" __attribute__((sysv_abi)) EFI_STATUS efi_main(EFI_HANDLE image,
                                                         EFI_SYSTEM_TABLE* system_table) {
  return vantorel_efi_main(image, system_table);
}
