// Partition hashes for "oem get-hashes": the digest choice, the hash of a byte range of a
// partition, the file-system detection that decides how much of a system-type partition
// is hashed, and the walk over the files of the boot-loader partition. Every result goes
// to the host as two "INFO" lines: "target: <prefix><name>" and "hash: <hex digest>".
#pragma once

#include "efi/efi.h"
#include "libvantorel/crypto/digest.h"
#include "libvantorel/gpt.h"

// "sha1" or "md5" choose that digest; null chooses SHA-1. Any other name leaves no digest
// chosen (SHA-1 is then taken at the next hash) and gives EFI_UNSUPPORTED.
EFI_STATUS set_hash_algorithm(const char* name);
// The digest the next hash uses (SHA-1 while none is chosen).
digest_algorithm current_hash_algorithm();

// digest = the chosen digest of the first length bytes of the partition, read in pieces of
// at most 1 MiB. EFI_INVALID_PARAMETER for null arguments or a length of 0;
// EFI_END_OF_MEDIA when the length runs past the partition; EFI_OUT_OF_RESOURCES without
// the read buffer; the read's or the digest's failure. digest holds DIGEST_MAX_SIZE bytes.
EFI_STATUS hash_partition_range(const gpt_part_ref* part, UINT64 length, UINT8* digest);

// Sends "target: %s%s" (prefix and name) and "hash: %a" (the digest of the chosen
// algorithm's length in lower-case hexadecimal). EFI_INVALID_PARAMETER for null arguments.
EFI_STATUS report_hash(const CHAR16* prefix, const CHAR16* name, const UINT8* digest);

// The whole partition ("boot", "recovery", "tos"). The lookup's failure (EFI_NOT_FOUND for
// a missing partition) or the hash's.
EFI_STATUS hash_boot_image_partition(const CHAR16* label);
// The first 4096 bytes of the partition ("vbmeta").
EFI_STATUS hash_vbmeta_partition(const CHAR16* label);
// The file system the partition holds ("system", "vendor"): the whole partition for ext4
// and SquashFS, the image size for an Ias image. EFI_NOT_FOUND for a missing partition;
// the Ias check's failure when no format is recognised.
EFI_STATUS hash_filesystem_partition(const CHAR16* label);
// Each file of the boot-loader partition when it is an EFI System Partition (reported
// under "/bootloader/"), else the partition as a file-system image whose Ias image starts
// 16 MiB in. EFI_NOT_FOUND for a missing partition or a missing ESP file system.
EFI_STATUS hash_bootloader_partition(const CHAR16* label);

// File systems recognised in system-type partitions, in the order they are tried.
enum hash_fs_type : UINT32 {
  HASH_FS_EXT4 = 0,
  HASH_FS_SQUASHFS = 1,
  HASH_FS_IAS = 2,
};
// Finds the file system of the partition and the number of bytes to hash. With
// bootloader set the Ias image is looked for 16 MiB into the partition and the 16 MiB are
// counted in the size. The Ias check's failure when no format is recognised.
EFI_STATUS detect_hash_filesystem(const gpt_part_ref* part, bool bootloader, hash_fs_type* type,
                                  UINT64* size);
// The size to hash of an Ias image at the partition start (or 16 MiB in with bootloader).
// EFI_COMPROMISED_DATA for a bad header, no Multiboot file, a bad file length or an image
// larger than the partition; the read's failure; EFI_OUT_OF_RESOURCES.
EFI_STATUS ias_image_size(const gpt_part_ref* part, bool bootloader, UINT64* size);

// The module's exit: no digest chosen, as at load.
void hashes_exit();
