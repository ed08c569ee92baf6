// The services behind the ADB engine ("reboot" and "sync") and the dump sources that the
// sync service streams as files.
#pragma once

#include "adb/adb.h"
#include "efi/efi.h"

// A top-level service. The engine calls open when the host opens "name:arguments", ready
// once the socket was announced, close at the host's "CLSE" (or when the engine stops),
// okay for each host "OKAY" and write for each host "WRTE".
struct adb_service {
  const char* name;
  EFI_STATUS (*open)(const char* arguments, void** context);
  EFI_STATUS (*ready)(adb_socket* socket);
  EFI_STATUS (*close)(adb_socket* socket);
  EFI_STATUS (*okay)(adb_socket* socket);
  EFI_STATUS (*write)(adb_socket* socket, const void* data, UINT32 length);
};

// "reboot", "sync".
extern const adb_service ADB_SERVICES[];
extern const UINTN ADB_SERVICE_COUNT;

// The "reboot" service's operations (reboot_service.cpp). open takes the target name
// (EFI_INVALID_PARAMETER for a name no target has); ready sets the engine's boot target;
// okay and write are refused with EFI_UNSUPPORTED.
EFI_STATUS reboot_open(const char* arguments, void** context);
EFI_STATUS reboot_ready(adb_socket* socket);
EFI_STATUS reboot_close(adb_socket* socket);
EFI_STATUS reboot_okay(adb_socket* socket);
EFI_STATUS reboot_write(adb_socket* socket, const void* data, UINT32 length);

// ---- dump sources ----

struct dump_source_entry;

// An open dump source: its table entry, the read position, the size of the whole stream
// and the source's own context.
struct dump_source {
  const dump_source_entry* entry;
  UINT64 position;
  UINT64 total;
  void* context;
};

struct dump_source_entry {
  const char* name;
  // words: the argument words of the path (they live only during the call).
  EFI_STATUS (*open)(dump_source* record, UINTN word_count, char** words);
  // Hands out a pointer to the next bytes and may shorten *length.
  EFI_STATUS (*read)(dump_source* record, void** data, UINTN* length);
  void (*close)(dump_source* record);  // may be null
};

constexpr UINTN DUMP_MAX_WORDS = 7;
constexpr UINTN DUMP_MAX_PATH = 4096;

// Opens the source a path names ("name[:word]...", runs of ':' are one separator, at most
// 7 words after the name). EFI_ACCESS_DENIED on a locked device (nothing leaves it),
// EFI_INVALID_PARAMETER for a null, empty or too long path or too many words,
// EFI_UNSUPPORTED for an unknown name, else the source's own status.
EFI_STATUS dump_source_open(dump_source* record, const char* path);
// Whether the first word of a path names a dump source (whether it opens is another
// matter: the arguments, the device's lock state and the data decide that).
bool dump_source_known(const char* path);
// *length (in: at most, out: handed out) of the next bytes at *data; 0 at the end of the
// stream. EFI_INVALID_PARAMETER for a null record or length, a zero length or a record
// that is not open.
EFI_STATUS dump_source_read(dump_source* record, void** data, UINTN* length);
void dump_source_close(dump_source* record);

// The table of sources (sources.cpp collects the entries of each file).
extern const dump_source_entry DUMP_SOURCE_RAM;
extern const dump_source_entry DUMP_SOURCE_VMCORE;
extern const dump_source_entry DUMP_SOURCE_ACPI;
extern const dump_source_entry DUMP_SOURCE_PART;
extern const dump_source_entry DUMP_SOURCE_FACTORY_PART;
extern const dump_source_entry DUMP_SOURCE_EFIVAR;
extern const dump_source_entry DUMP_SOURCE_MBR;
extern const dump_source_entry DUMP_SOURCE_GPT_HEADER;
extern const dump_source_entry DUMP_SOURCE_GPT_PARTS;
extern const dump_source_entry DUMP_SOURCE_GPT_FACTORY_HEADER;
extern const dump_source_entry DUMP_SOURCE_GPT_FACTORY_PARTS;
extern const dump_source_entry DUMP_SOURCE_BERT_REGION;

// For sources whose stream is a buffer in the context: hand out the bytes at the
// position; free the pool buffer.
EFI_STATUS dump_buffer_read(dump_source* record, void** data, UINTN* length);
void dump_buffer_close(dump_source* record);

// Reads a hexadecimal argument word that must be consumed whole ("0x" allowed).
bool dump_parse_hex(const char* word, UINT64* value);

// The ACPI table with this signature, found through the system table's configuration
// table. EFI_INVALID_PARAMETER for a signature that is not four characters or a null out
// pointer; EFI_NOT_FOUND, EFI_COMPROMISED_DATA or EFI_CRC_ERROR as the walk reports (a
// table whose checksum fails is handed out with EFI_CRC_ERROR).
EFI_STATUS adb_acpi_table(const char* signature, void** table);

// Reads the lock state (cached from then on) with the RPMB key found among the candidates
// without writing to the store, then wipes every RPMB key held in memory.
void adb_read_lock_state_and_wipe_keys();

// The services' exit (adb_exit runs it): frees the sync contexts, closing their sources,
// and the memory dumps' in-use flags.
void adb_services_exit();
void adb_memory_dumps_exit();
