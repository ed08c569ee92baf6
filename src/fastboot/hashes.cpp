// Partition hashes: the digest choice, hashing a byte range of a partition, the
// file-system detection for system-type partitions (Ext4, SquashFS, Ias images) and the
// walk over the boot-loader files of the EFI System Partition.
#include "fastboot/hashes.h"

#include "efi/bytes.h"
#include "fastboot/fastboot.h"
#include "libvantorel/guid.h"
#include "libvantorel/log.h"
#include "libvantorel/progress.h"
#include "libvantorel/text.h"
#include "libvantorel/uefi_utils.h"

namespace {

// Stands for no choice made yet. set_hash_algorithm also returns to it after an unknown name, so a
// refused choice leaves SHA-1 as the digest, not the one chosen before.
constexpr INT32 NO_ALGORITHM = -1;

// The module's state, put back by hashes_exit.
struct hashes_state {
  INT32 chosen_algorithm;  // the chosen digest, or NO_ALGORITHM
};
hashes_state hashes = {NO_ALGORITHM};

constexpr UINTN READ_PIECE = 1024 * 1024;
constexpr UINT64 BOOTLOADER_IAS_OFFSET = 0x1000000;  // 16 MiB
constexpr UINT64 VBMETA_HASH_SIZE = 4096;

// Settles the default: the first hash without a choice stores SHA-1 as the chosen digest.
// current_hash_algorithm gives the same answer without storing it, so report_hash sees the digest
// that was used here.
digest_algorithm take_algorithm() {
  if (hashes.chosen_algorithm == NO_ALGORITHM) hashes.chosen_algorithm = DIGEST_SHA1;
  return static_cast<digest_algorithm>(hashes.chosen_algorithm);
}

using bytes::le16;
using bytes::le32;

// The partition's length in bytes; false for an entry whose range or size cannot be
// represented.
bool partition_length(const gpt_part_ref* part, UINT64* length) {
  if (!part->bio || !part->bio->Media || !part->dio) return false;
  // ending_lba is inclusive, hence the + 1 below: LBAs 2048 to 2055 are 8 blocks, 4096 bytes with
  // 512-byte blocks. An end before the start must be refused first, or the unsigned subtraction
  // would wrap to a huge length.
  if (part->part.ending_lba < part->part.starting_lba) return false;
  return size_mul(part->part.ending_lba - part->part.starting_lba + 1, part->bio->Media->BlockSize,
                  length);
}

// Reads length bytes at offset from the partition start. EFI_END_OF_MEDIA when the range
// leaves the partition.
EFI_STATUS read_partition(const gpt_part_ref* part, UINT64 offset, UINTN length, void* buffer) {
  UINT64 total = 0;
  if (!partition_length(part, &total)) return EFI_COMPROMISED_DATA;
  if (!range_fits(offset, length, total)) return EFI_END_OF_MEDIA;
  // Callers count offsets from the partition start, while ReadDisk counts bytes from the start of
  // the medium, so the partition's own start is added after the range check.
  UINT64 start = part->part.starting_lba * part->bio->Media->BlockSize;
  return part->dio->ReadDisk(part->dio, part->bio->Media->MediaId, start + offset, length, buffer);
}

// ---- file-system detection ----

constexpr UINT64 EXT4_SUPERBLOCK_OFFSET = 1024;
constexpr UINTN EXT4_SUPERBLOCK_READ = 340;
constexpr UINT16 EXT4_MAGIC = 0xEF53;
constexpr UINTN SQUASHFS_READ = 96;
constexpr UINT32 SQUASHFS_MAGIC = 0x73717368;

constexpr UINTN IAS_HEADER_SIZE = 28;
constexpr UINT32 IAS_MAGIC = 0x2E6B7069;  // "ipk."
constexpr UINT32 MULTIBOOT_MAGIC = 0x1BADB002;

// Reports the whole partition as the size, not the block count in the superblock, so the hash also
// covers what lies behind the file system. The unnamed flag is there only to fit the fs_check
// signature.
EFI_STATUS check_ext4(const gpt_part_ref* part, UINT64 length, bool, UINT64* size) {
  // The superblock bytes read end at 1024 + 340 = 1364, so a partition of 1363 bytes is refused
  // and one of 1364 is accepted.
  if (length <= EXT4_SUPERBLOCK_OFFSET + EXT4_SUPERBLOCK_READ - 1) return EFI_UNSUPPORTED;
  UINT8 sb[EXT4_SUPERBLOCK_READ];
  EFI_STATUS status = read_partition(part, EXT4_SUPERBLOCK_OFFSET, sizeof(sb), sb);
  if (EFI_ERROR(status)) return status;
  if (le16(sb + 56) != EXT4_MAGIC) return EFI_UNSUPPORTED;
  UINT16 state = le16(sb + 58);
  // Bit 0 of the ext4 state field marks a cleanly unmounted file system. State 0 or 2 is refused
  // here and detection moves on to the next check; state 3 passes.
  if (!(state & 1)) {
    log_printf(W("Ext4 invalid FS [%02x]\n"), state);
    return EFI_UNSUPPORTED;
  }
  *size = length;
  return EFI_SUCCESS;
}

// The SquashFS superblock lies at the very start of the partition. As with Ext4, a match reports
// the whole partition length as the size to hash.
EFI_STATUS check_squashfs(const gpt_part_ref* part, UINT64 length, bool, UINT64* size) {
  if (length <= SQUASHFS_READ - 1) return EFI_UNSUPPORTED;
  UINT8 sb[SQUASHFS_READ];
  EFI_STATUS status = read_partition(part, 0, sizeof(sb), sb);
  if (EFI_ERROR(status)) return status;
  if (le32(sb) != SQUASHFS_MAGIC) return EFI_UNSUPPORTED;
  *size = length;
  return EFI_SUCCESS;
}

// The bytes an Ias image holding a file at offset o with length l occupies: the sum and
// the rounding are 32-bit, as the image format defines them.
UINT32 ias_size_of(UINT32 o, UINT32 l) {
  // Adding 259 and clearing the low 8 bits rounds o + l + 4 up to a multiple of 256. With o = 28
  // and l = 1000 the sum 1287 becomes 1280, and the result is 1280 + 516 = 1796.
  UINT32 end = static_cast<UINT32>(o + l + 259) & ~static_cast<UINT32>(255);
  return static_cast<UINT32>(end + 516);
}

// Adapts ias_image_size to the table. The length is not passed on because that function works it
// out from the partition again; this is the one check that uses the bootloader flag.
EFI_STATUS check_ias(const gpt_part_ref* part, UINT64, bool bootloader, UINT64* size) {
  return ias_image_size(part, bootloader, size);
}

// One detector: on success it has set *size to the number of bytes to hash from the partition
// start; an error means that the next detector is tried.
struct fs_check {
  const char* name;
  EFI_STATUS (*check)(const gpt_part_ref* part, UINT64 length, bool bootloader, UINT64* size);
};

// Tried in this order, and the first success wins. The index of an entry is cast to hash_fs_type
// and later used to find its name, so the order here and the values of that enum must stay in
// step.
const fs_check FS_CHECKS[] = {
    {"Ext4", check_ext4},
    {"SquashFS", check_squashfs},
    {"Ias", check_ias},
};

// ---- reporting ----

constexpr char HEX_DIGITS[] = "0123456789abcdef";

EFI_STATUS bytes_to_hex(const UINT8* bytes, UINTN count, char* out, UINTN out_size) {
  // out_size is tested for zero before 1 is taken from it, which would wrap. A 20-byte digest
  // needs 41 characters: (41 - 1) / 2 = 20 passes, while a buffer of 40 gives 19 and is refused.
  if (!bytes || !out || out_size == 0 || count > (out_size - 1) / 2) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < count; i++) {
    out[2 * i] = HEX_DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = HEX_DIGITS[bytes[i] & 0xF];
  }
  out[2 * count] = '\0';
  return EFI_SUCCESS;
}

// Looks a label up in the user area, logging a failure.
EFI_STATUS lookup(const CHAR16* label, gpt_part_ref* part) {
  EFI_STATUS status = gpt_lookup_partition(label, part, LU_USER);
  if (EFI_ERROR(status)) log_error(W("Failed to get partition %s: %r\n"), label, status);
  return status;
}

EFI_STATUS hash_and_report(const gpt_part_ref* part, UINT64 length, const CHAR16* label) {
  UINT8 digest[DIGEST_MAX_SIZE];
  fastboot_progress_begin("hashing %s", label);
  EFI_STATUS status = hash_partition_range(part, length, digest);
  // Ends the progress display before the status is looked at, so that a failed hash does not leave
  // it open.
  fastboot_progress_end();
  if (EFI_ERROR(status)) return status;
  return report_hash(W("/"), label, digest);
}

// Common path of the system-type and boot-loader partitions: detection decides both the type and
// how many bytes are hashed. The flag only changes where an Ias image is looked for.
EFI_STATUS hash_filesystem(const CHAR16* label, bool bootloader) {
  gpt_part_ref part;
  EFI_STATUS status = gpt_lookup_partition(label, &part, LU_USER);
  if (EFI_ERROR(status)) {
    log_printf(W("partition %s not found\n"), label);
    return status;
  }
  hash_fs_type type;
  UINT64 size = 0;
  status = detect_hash_filesystem(&part, bootloader, &type, &size);
  if (EFI_ERROR(status)) {
    log_error(W("%s partition does not contain a supported filesystem\n"), label);
    return status;
  }
  log_printf(W("%a filesystem found\n"), FS_CHECKS[type].name);
  log_printf(W("filesystem size %lld\n"), size);
  return hash_and_report(&part, size, label);
}

// ---- the boot-loader files of the ESP ----

constexpr UINTN PATH_BYTES = 5120;
constexpr UINTN PATH_CHARS = PATH_BYTES / sizeof(CHAR16);
constexpr UINTN MAX_SUBDIRS = 9;
// Holds the fixed part of EFI_FILE_INFO (80 bytes) and 520 bytes of name, that is 259 characters
// and the NUL.
constexpr UINTN ENTRY_BUFFER = 600;

// True when the entry read (size bytes) carries its name, NUL-terminated, inside what was
// read.
bool entry_has_name(const UINT8* entry, UINTN size) {
  if (size > ENTRY_BUFFER || size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return false;
  // Steps through the name one CHAR16 at a time; at + 1 < size keeps both bytes of each inside
  // what was read. Without a terminator found here, later uses of FileName could run past the
  // buffer.
  for (UINTN at = SIZE_OF_EFI_FILE_INFO; at + 1 < size; at += 2)
    if (entry[at] == 0 && entry[at + 1] == 0) return true;
  return false;
}

// Following "." would open the same directory again and ".." would climb back, so the walk would
// hash files repeatedly on its way to the depth limit.
bool is_dot_entry(const CHAR16* name) {
  return (name[0] == '.' && name[1] == 0) || (name[0] == '.' && name[1] == '.' && name[2] == 0);
}

// Reads the file name of dir whole and reports its digest under prefix.
EFI_STATUS hash_file(EFI_FILE_HANDLE dir, const EFI_FILE_INFO* info, const CHAR16* prefix) {
  // FileName is the NUL-terminated tail of the entry; the caller checked that it ends
  // inside the entry buffer.
  const CHAR16* name = info->FileName;
  // Matters where UINTN is 32 bits wide: the cast below would cut a size of 4 GiB or more. With a
  // 64-bit UINTN the test is never true.
  if (info->FileSize > ~static_cast<UINTN>(0)) return EFI_BAD_BUFFER_SIZE;
  UINTN size = static_cast<UINTN>(info->FileSize);
  EFI_FILE_HANDLE file = nullptr;
  EFI_STATUS status = dir->Open(dir, &file, const_cast<CHAR16*>(name), EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) {
    log_error(W("Cannot open file %s: %r\n"), name, status);
    return status;
  }
  // An empty file still gets one byte, so that a null pointer can only mean lack of memory. Its
  // read is skipped below and the digest is that of no data.
  pool_ptr<UINT8> data = pool_ptr<UINT8>::allocate(size ? size : 1);
  if (!data) {
    file->Close(file);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN read = size;
  status = size ? file->Read(file, &read, data.get()) : EFI_SUCCESS;
  file->Close(file);
  if (EFI_ERROR(status)) {
    log_error(W("Cannot read file %s: %r\n"), name, status);
    return status;
  }
  // A short read is an error, because the digest of part of a file would be reported as that of
  // the whole.
  if (read != size) return EFI_END_OF_FILE;
  digest_context context;
  status = digest_init(&context, take_algorithm());
  if (!EFI_ERROR(status)) status = digest_update(&context, data.get(), size);
  UINT8 digest[DIGEST_MAX_SIZE];
  if (!EFI_ERROR(status)) status = digest_final(&context, digest, sizeof(digest));
  if (EFI_ERROR(status)) return status;
  return report_hash(prefix, name, digest);
}

// The path text: prefix "/bootloader/" and one "name/" per open directory.
struct walk_path {
  CHAR16 text[PATH_CHARS];
  // Characters in text without the NUL. It stays below PATH_CHARS, so the subtraction in push
  // cannot wrap.
  UINTN length;
  // Appends name and "/" when it fits (with the NUL) in PATH_BYTES.
  void push(const CHAR16* name) {
    UINTN n = StrLen(name);
    // The 2 stands for the "/" and the NUL: with 10 characters left, a name of 8 fits and one of 9
    // does not. A name that does not fit is left out whole and the path stays as it was.
    if (n + 2 > PATH_CHARS - length) return;
    CopyMem(text + length, const_cast<CHAR16*>(name), n * sizeof(CHAR16));
    length += n;
    text[length++] = '/';
    text[length] = 0;
  }
  void cut(UINTN to) {
    length = to;
    text[length] = 0;
  }
};

// Depth-first walk with an explicit stack instead of recursion. It owns root and closes it on
// every way out. One entry buffer serves all levels, since each open directory handle keeps its
// own read position.
EFI_STATUS walk_esp(EFI_FILE_HANDLE root) {
  pool_ptr<walk_path> path = pool_ptr<walk_path>::allocate(1, true);
  pool_ptr<UINT8> entry = pool_ptr<UINT8>::allocate(ENTRY_BUFFER);
  if (!path || !entry) {
    root->Close(root);
    return EFI_OUT_OF_RESOURCES;
  }
  path->cut(0);
  path->text[path->length++] = '/';
  path->push(W("bootloader"));

  // dirs[0] is the root; dirs[1..depth] the subdirectories opened below it, each with the
  // path length before its name was added.
  EFI_FILE_HANDLE dirs[MAX_SUBDIRS + 1] = {root};
  UINTN path_before[MAX_SUBDIRS + 1] = {path->length};
  UINTN depth = 0;
  EFI_STATUS status = EFI_SUCCESS;

  for (;;) {
    EFI_FILE_HANDLE dir = dirs[depth];
    // Read replaces size with the length of the entry, so the full buffer size must be set again
    // before each call. A size of 0 marks the end of the directory.
    UINTN size = ENTRY_BUFFER;
    EFI_STATUS read = dir->Read(dir, &size, entry.get());
    if (EFI_ERROR(read)) log_error(W("Cannot read directory entry: %r\n"), read);
    const EFI_FILE_INFO* info = reinterpret_cast<const EFI_FILE_INFO*>(entry.get());
    bool usable = !EFI_ERROR(read) && entry_has_name(entry.get(), size);
    if (EFI_ERROR(read) || size == 0) {
      // The end of this directory.
      dir->Close(dir);
      if (depth == 0) break;
      // path_before[depth] belongs to the directory just closed, so the path is cut before depth
      // goes down.
      path->cut(path_before[depth]);
      depth--;
      log_printf(W("Return to %s\n"), path->text);
      continue;
    }
    if (!usable) {
      log_error(W("Cannot read directory entry: %r\n"), EFI_COMPROMISED_DATA);
      continue;
    }
    if (info->Attribute & EFI_FILE_DIRECTORY) {
      if (is_dot_entry(info->FileName)) continue;
      // dirs has MAX_SUBDIRS + 1 = 10 slots, the root included, so at depth 9 the last one is in
      // use. Deeper directories are logged and skipped without failing the walk.
      if (depth == MAX_SUBDIRS) {
        log_error(W("too much subdir, ignoring %s\n"), info->FileName);
        continue;
      }
      // Kept before the push, because push may leave the name out: cutting back to this length is
      // right in both cases, which subtracting the name's length would not be.
      UINTN before = path->length;
      path->push(info->FileName);
      log_printf(W("Opening %s\n"), path->text);
      EFI_FILE_HANDLE sub = nullptr;
      EFI_STATUS open =
          dir->Open(dir, &sub, const_cast<CHAR16*>(info->FileName), EFI_FILE_MODE_READ, 0);
      if (EFI_ERROR(open)) {
        log_error(W("Cannot open directory %s: %r\n"), path->text, open);
        path->cut(before);
        continue;
      }
      depth++;
      dirs[depth] = sub;
      path_before[depth] = before;
      continue;
    }
    status = hash_file(dir, info, path->text);
    // Unlike a subdirectory that cannot be opened, a file that cannot be hashed ends the whole
    // walk. The loop closes the handles from the deepest to the root: at depth 2 these are 2, 1
    // and 0.
    if (EFI_ERROR(status)) {
      for (UINTN d = depth + 1; d-- > 0;) dirs[d]->Close(dirs[d]);
      break;
    }
  }
  log_printf(W("Free path\n"));
  return status;
}

EFI_STATUS hash_esp_files() {
  EFI_FILE_IO_INTERFACE* fs = nullptr;
  EFI_STATUS status = esp_get_file_system(&fs);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get partition ESP: %r\n"), status);
    return status;
  }
  EFI_FILE_HANDLE root = nullptr;
  status = fs->OpenVolume(fs, &root);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to open root directory: %r\n"), status);
    return status;
  }
  // Hands root over; walk_esp closes it, so it must not be used or closed here.
  return walk_esp(root);
}

}  // namespace

// A null name selects the default, SHA-1. An unknown name is an error and also drops the earlier
// choice.
EFI_STATUS set_hash_algorithm(const char* name) {
  if (!name || stra_cmp(name, "sha1") == 0) {
    hashes.chosen_algorithm = DIGEST_SHA1;
    return EFI_SUCCESS;
  }
  if (stra_cmp(name, "md5") == 0) {
    hashes.chosen_algorithm = DIGEST_MD5;
    return EFI_SUCCESS;
  }
  hashes.chosen_algorithm = NO_ALGORITHM;
  return EFI_UNSUPPORTED;
}

digest_algorithm current_hash_algorithm() {
  return hashes.chosen_algorithm == NO_ALGORITHM
             ? DIGEST_SHA1
             : static_cast<digest_algorithm>(hashes.chosen_algorithm);
}

// Hashes the first length bytes of the partition. digest must have room for DIGEST_MAX_SIZE bytes,
// whichever algorithm is chosen.
EFI_STATUS hash_partition_range(const gpt_part_ref* part, UINT64 length, UINT8* digest) {
  if (!part || !digest) return EFI_INVALID_PARAMETER;
  pool_ptr<UINT8> buffer = pool_ptr<UINT8>::allocate(READ_PIECE);
  if (!buffer) return EFI_OUT_OF_RESOURCES;
  digest_context context;
  EFI_STATUS status = digest_init(&context, take_algorithm());
  if (EFI_ERROR(status)) return status;
  // An empty range is an error, but the started digest is finished first, so the caller's buffer
  // may have been written even though the call fails.
  if (length == 0) {
    digest_final(&context, digest, DIGEST_MAX_SIZE);
    return EFI_INVALID_PARAMETER;
  }
  UINT64 total = 0;
  if (!partition_length(part, &total)) return EFI_COMPROMISED_DATA;
  const CHAR16* label = part->part.name;
  for (UINT64 offset = 0; offset < length;) {
    UINTN piece = length - offset < READ_PIECE ? static_cast<UINTN>(length - offset) : READ_PIECE;
    // Checked piece by piece, so a length beyond the partition fails only when the reading gets
    // there. read_partition would refuse the range too; testing it here allows a message with the
    // label and the numbers.
    if (!range_fits(offset, piece, total)) {
      log_error(W("attempt to read outside of partition %s, (len %lld offset %lld partition len "
                  "%lld)\n"),
                label, static_cast<UINT64>(piece), offset, total);
      return EFI_END_OF_MEDIA;
    }
    status = read_partition(part, offset, piece, buffer.get());
    if (EFI_ERROR(status)) {
      log_error(W("read partition %s failed: %r\n"), label, status);
      return status;
    }
    status = digest_update(&context, buffer.get(), piece);
    if (EFI_ERROR(status)) return status;
    offset += piece;
    progress_report(offset, length);
  }
  return digest_final(&context, digest, DIGEST_MAX_SIZE);
}

// Takes the digest's length from the current algorithm, so the choice must not change between
// hashing and reporting. The host gets two info lines, the target first and then the hash.
EFI_STATUS report_hash(const CHAR16* prefix, const CHAR16* name, const UINT8* digest) {
  if (!prefix || !name || !digest) return EFI_INVALID_PARAMETER;
  char hex[2 * DIGEST_MAX_SIZE + 1];
  EFI_STATUS status =
      bytes_to_hex(digest, digest_length(current_hash_algorithm()), hex, sizeof(hex));
  if (EFI_ERROR(status)) {
    log_error(W("Failed to convert bytes to hexadecimal string: %r\n"), status);
    return status;
  }
  fastboot_info("target: %s%s", prefix, name);
  fastboot_info("hash: %a", hex);
  return EFI_SUCCESS;
}

EFI_STATUS hash_boot_image_partition(const CHAR16* label) {
  gpt_part_ref part;
  EFI_STATUS status = lookup(label, &part);
  if (EFI_ERROR(status)) return status;
  UINT64 length = 0;
  if (!partition_length(&part, &length)) return EFI_COMPROMISED_DATA;
  return hash_and_report(&part, length, label);
}

// Hashes only the first 4096 bytes; a smaller partition fails with EFI_END_OF_MEDIA.
EFI_STATUS hash_vbmeta_partition(const CHAR16* label) {
  gpt_part_ref part;
  EFI_STATUS status = lookup(label, &part);
  if (EFI_ERROR(status)) return status;
  return hash_and_report(&part, VBMETA_HASH_SIZE, label);
}

EFI_STATUS hash_filesystem_partition(const CHAR16* label) { return hash_filesystem(label, false); }

EFI_STATUS hash_bootloader_partition(const CHAR16* label) {
  EFI_GUID type;
  EFI_STATUS status = gpt_partition_type(label, &type, LU_USER);
  if (EFI_ERROR(status)) return status;
  // The partition's type GUID decides, not its label: an EFI system partition is reported file by
  // file, any other as one image with the Ias header expected at 16 MiB.
  if (!guid_equal(&type, &ESP_TYPE_GUID)) return hash_filesystem(label, true);
  return hash_esp_files();
}

EFI_STATUS detect_hash_filesystem(const gpt_part_ref* part, bool bootloader, hash_fs_type* type,
                                  UINT64* size) {
  if (!part || !type || !size) return EFI_INVALID_PARAMETER;
  UINT64 length = 0;
  if (!partition_length(part, &length)) return EFI_COMPROMISED_DATA;
  EFI_STATUS status = EFI_UNSUPPORTED;
  for (UINT32 i = 0; i < sizeof(FS_CHECKS) / sizeof(FS_CHECKS[0]); i++) {
    log_printf(W("Checking %d of %a\n"), i, FS_CHECKS[i].name);
    status = FS_CHECKS[i].check(part, length, bootloader, size);
    if (!EFI_ERROR(status)) {
      *type = static_cast<hash_fs_type>(i);
      return EFI_SUCCESS;
    }
  }
  // This is the status of the last check, Ias, whatever the earlier ones returned. A readable
  // partition that matches nothing therefore usually gives EFI_COMPROMISED_DATA for the bad magic,
  // not EFI_UNSUPPORTED.
  return status;
}

// Works out how many bytes from the partition start the image takes, in three cases: a boot-loader
// image, a single file right behind the header, or several files behind a table of lengths. *size
// is set only on success.
EFI_STATUS ias_image_size(const gpt_part_ref* part, bool bootloader, UINT64* size) {
  if (!part || !size) return EFI_INVALID_PARAMETER;
  UINT64 length = 0;
  if (!partition_length(part, &length)) return EFI_COMPROMISED_DATA;
  const UINT64 base = bootloader ? BOOTLOADER_IAS_OFFSET : 0;

  UINT8 header[IAS_HEADER_SIZE];
  EFI_STATUS status = read_partition(part, base, sizeof(header), header);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to read the ias image header: %r\n"), status);
    return status;
  }
  if (le32(header) != IAS_MAGIC) {
    log_error(W("Bad ias magic\n"));
    return EFI_COMPROMISED_DATA;
  }
  const UINT32 data_length = le32(header + 12);
  const UINT32 data_offset = le32(header + 16);

  UINT64 image = 0;
  if (bootloader) {
    // Hashing starts at the partition start, so the 16 MiB before the header count too. They are
    // added in 64 bits, after the 32-bit sum: offset 28 and length 1000 give 1796 + 16777216 =
    // 16779012.
    image = static_cast<UINT64>(ias_size_of(data_offset, data_length)) + BOOTLOADER_IAS_OFFSET;
  } else if (data_offset == IAS_HEADER_SIZE) {
    UINT8 magic[4];
    status = read_partition(part, data_offset, sizeof(magic), magic);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to read the multiboot magic: %r\n"), status);
      return status;
    }
    if (le32(magic) != MULTIBOOT_MAGIC) {
      log_error(W("Bad multiboot magic\n"));
      return EFI_COMPROMISED_DATA;
    }
    image = ias_size_of(data_offset, data_length);
  } else {
    // A data offset below the header leaves no room for a length table.
    UINT32 table_bytes = data_offset > IAS_HEADER_SIZE ? data_offset - IAS_HEADER_SIZE : 0;
    // The table between header and data holds one 32-bit length per file: a data offset of 40
    // leaves 12 bytes, so 3 entries. Offsets of 29 to 31 leave less than one entry and are refused
    // below.
    UINT32 entries = table_bytes / 4;
    if (entries == 0) {
      log_error(W("Bad multiboot magic\n"));
      return EFI_COMPROMISED_DATA;
    }
    // The table lies inside the partition, or the image cannot be read at all; checked
    // before a buffer of the table's size is taken.
    if (!range_fits(IAS_HEADER_SIZE, table_bytes, length)) {
      log_error(W("Failed to multi files: %r\n"), EFI_END_OF_MEDIA);
      return EFI_END_OF_MEDIA;
    }
    pool_ptr<UINT8> table = pool_ptr<UINT8>::allocate(table_bytes);
    if (!table) return EFI_OUT_OF_RESOURCES;
    status = read_partition(part, IAS_HEADER_SIZE, table_bytes, table.get());
    if (EFI_ERROR(status)) {
      log_error(W("Failed to multi files: %r\n"), status);
      return status;
    }
    UINT32 offset = data_offset;
    bool found = false;
    for (UINT32 i = 0; i < entries; i++) {
      UINT32 file_length = le32(table.get() + 4 * i);
      // The files lie back to back, so each starts where the one before ended: with data at 40 and
      // lengths 100 and 200, the third starts at 340. A sum that leaves the partition is caught by
      // read_partition.
      if (i > 0) offset = static_cast<UINT32>(offset + le32(table.get() + 4 * (i - 1)));
      log_printf(W("Checking multiboot with offset=%d, len=%d\n"), offset, file_length);
      if (file_length > length) {
        log_error(W("Get error file length\n"));
        return EFI_COMPROMISED_DATA;
      }
      UINT8 magic[4];
      status = read_partition(part, offset, sizeof(magic), magic);
      if (EFI_ERROR(status)) {
        log_error(W("Failed to read the multiboot magic: %r\n"), status);
        return status;
      }
      if (le32(magic) == MULTIBOOT_MAGIC) {
        log_printf(W("Found the multiboot in the %dth file\n"), i + 1);
        // The size ends with the file that carries the multiboot magic; files behind it in the
        // table are not counted.
        image = ias_size_of(offset, file_length);
        found = true;
        break;
      }
    }
    if (!found) {
      log_error(W("Bad multiboot magic\n"));
      return EFI_COMPROMISED_DATA;
    }
  }
  // Last guard for all three cases: the lengths come from the image itself, and hashing would
  // otherwise run into the partition's end only after reading everything before it.
  if (image > length) {
    log_error(W("Ias-multiboot image is bigger than the partition\n"));
    return EFI_COMPROMISED_DATA;
  }
  *size = image;
  return EFI_SUCCESS;
}

void hashes_exit() { hashes = {NO_ALGORITHM}; }
