// Stand-ins of the crash-mode fuzz targets (see adb_standins.h).
#include "adb_standins.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "adb/adb.h"
#include "adb/services.h"
#include "fastboot/transport/transport.h"
#include "libvantorel/gpt.h"
#include "libvantorel/security.h"
#include "libvantorel/vars.h"
#include "standins.h"

// The lock state that device_is_unlocked reports. The fuzz target sets it again for each input,
// before adb_init.
bool fuzz_device_unlocked = true;

namespace {

// ---- the scripted host ----

struct scripted_host {
  std::string input;  // bytes still to send
  bool answer_writes = false;
  transport_start_cb start_cb = nullptr;
  transport_data_cb rx_cb = nullptr;
  transport_data_cb tx_cb = nullptr;
  // False until the first transport_run after a start has reported the connection; no data moves
  // before that.
  bool connected = false;
  void* read_buffer = nullptr;
  UINT32 read_length = 0;
  bool read_pending = false;
  // Writes whose completion is still owed to tx_cb, oldest first. Only pointer and length are
  // held; the bytes were already copied to output.
  std::deque<std::pair<void*, UINT32>> tx_pending;
  std::string output;  // device bytes not yet split into messages
  // The largest WRTE payload accepted from the device; 4096 holds until its CNXN names another
  // limit.
  UINT32 max_payload = 4096;
  // Counts calls of transport_run, so that the fuzz target can bound a session.
  size_t steps = 0;
};
scripted_host host;

// Adds n bytes from position at, wrapping at 32 bits; the caller makes sure that they are there.
// Without the cast a signed char of 0xFF would add -1 instead of 255.
UINT32 byte_sum(const std::string& s, size_t at, size_t n) {
  UINT32 sum = 0;
  for (size_t i = 0; i < n; i++) sum += static_cast<uint8_t>(s[at + i]);
  return sum;
}

// A bare 24-byte header: with no payload, both the length and the byte sum are 0, and the magic is
// the complement of the command.
std::string okay_frame(UINT32 arg0, UINT32 arg1) {
  adb_msg_header h{ADB_OKAY, arg0, arg1, 0, 0, ~ADB_OKAY};
  return std::string(reinterpret_cast<char*>(&h), sizeof h);
}

// Splits what the device wrote into messages and checks each one.
void check_output() {
  // The device may write a header and its payload separately, so bytes gather in output until a
  // whole message is there. One write may also complete several messages, hence the loop.
  while (host.output.size() >= sizeof(adb_msg_header)) {
    adb_msg_header h;
    memcpy(&h, host.output.data(), sizeof h);
    if (h.magic != ~h.command) std::abort();
    // Checked before waiting for the payload; otherwise an absurd length would look like a message
    // that is merely incomplete.
    if (h.data_length > ADB_DEVICE_MAX_PAYLOAD) std::abort();
    // The loop condition keeps this subtraction from wrapping. The header stays in output and is
    // read again after the next write.
    if (host.output.size() - sizeof h < h.data_length) return;
    if (byte_sum(host.output, sizeof h, h.data_length) != h.data_check) std::abort();
    if (h.command == ADB_CNXN) host.max_payload = h.arg1;
    if (h.command == ADB_WRTE) {
      // Every sync answer and piece carries at least one byte.
      if (h.data_length == 0 || h.data_length > host.max_payload) std::abort();
      // The ids are swapped because each side names its own stream first: a WRTE with (5, 9) is
      // answered by an OKAY with (9, 5). The answer goes in front of the remaining fuzz bytes, so
      // the next completed read starts with it.
      if (host.answer_writes) host.input.insert(0, okay_frame(h.arg1, h.arg0));
    }
    host.output.erase(0, sizeof h + h.data_length);
  }
}

// ---- memory, firmware tables, variables ----

constexpr UINTN PAGE = 4096;
// Page-aligned, so that the descriptors of get_memory_map can give real, readable addresses as
// physical ones. Pages 0-3 and 8-15 are conventional, 4-5 reserved, and 6-7 appear in no
// descriptor.
alignas(PAGE) uint8_t memory[16 * PAGE];
alignas(8) uint8_t bert_region[256];
alignas(8) uint8_t facp[64];
alignas(8) uint8_t bert[48];

EFI_STATUS EFIAPI get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                 UINTN* descriptor_size, UINT32* version) {
  if (!size || !key || !descriptor_size || !version) return EFI_INVALID_PARAMETER;
  const EFI_PHYSICAL_ADDRESS base = reinterpret_cast<UINTN>(memory);
  // Out of order, with a hole between the reserved pages and the second conventional run.
  const EFI_MEMORY_DESCRIPTOR descriptors[] = {
      {EfiConventionalMemory, 0, base + 8 * PAGE, 0, 8, 0},
      {EfiConventionalMemory, 0, base, 0, 4, 0},
      {EfiReservedMemoryType, 0, base + 4 * PAGE, 0, 2, 0},
  };
  UINTN need = sizeof descriptors;
  // A first call with size 0 or no map learns the needed size here; the other outputs are left
  // untouched.
  if (*size < need || !map) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(map, descriptors, need);
  *size = need;
  *key = 1;
  *descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
  *version = 1;
  return EFI_SUCCESS;
}

// A fixed time keeps runs repeatable; the date is a leap day.
EFI_STATUS EFIAPI get_time(EFI_TIME* time, EFI_TIME_CAPABILITIES*) {
  if (!time) return EFI_INVALID_PARAMETER;
  *time = EFI_TIME{};
  time->Year = 2024;
  time->Month = 2;
  time->Day = 29;
  time->Hour = 12;
  return EFI_SUCCESS;
}

// Returns at once, so waits in the engine cost no fuzzing time.
EFI_STATUS EFIAPI stall(UINTN) { return EFI_SUCCESS; }

struct variable {
  const CHAR16* name;
  EFI_GUID guid;
  const char* data;
};
// Two entries share a name and differ only in GUID, so a lookup or a listing that ignores the GUID
// gives wrong results.
const variable VARIABLES[] = {
    {W("OEMLock"), {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}}, "locked"},
    {W("OEMLock"), {0x11, 0x12, 0x13, {4, 5, 6, 7, 8, 9, 10, 11}}, "other"},
    {W("LoaderEntryRebootReason"),
     {0x4a67b082, 0x0a4c, 0x41cf, {0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f}},
     "power_on"},
};

EFI_STATUS EFIAPI get_next_variable_name(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  if (!size || !name || !guid) return EFI_INVALID_PARAMETER;
  size_t next = 0;
  // An empty name starts the listing at entry 0; otherwise it goes on behind the entry given. Name
  // and GUID must both match: by name alone, the second "OEMLock" would be found as entry 0 and
  // returned again without end.
  if (name[0]) {
    size_t count = sizeof VARIABLES / sizeof VARIABLES[0];
    while (next < count && !(StrCmp(VARIABLES[next].name, name) == 0 &&
                             memcmp(&VARIABLES[next].guid, guid, sizeof *guid) == 0))
      next++;
    if (next == count) return EFI_INVALID_PARAMETER;
    next++;
  }
  if (next >= sizeof VARIABLES / sizeof VARIABLES[0]) return EFI_NOT_FOUND;
  // Size in bytes with the terminator: "OEMLock" needs (7 + 1) * 2 = 16.
  UINTN need = (StrLen(VARIABLES[next].name) + 1) * sizeof(CHAR16);
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(name, VARIABLES[next].name, need);
  *guid = VARIABLES[next].guid;
  *size = need;
  return EFI_SUCCESS;
}

}  // namespace

// ---- the transport layer ----

const transport ADB_TRANSPORTS[] = {{"scripted", nullptr, nullptr, nullptr, nullptr, nullptr}};
const UINTN ADB_TRANSPORT_COUNT = 1;

// The table is checked but not kept; transport_run plays the scripted host whatever is registered.
EFI_STATUS transport_register(const transport* table, UINTN count) {
  return table && count ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS transport_start(transport_start_cb start_cb, transport_data_cb rx_cb,
                           transport_data_cb tx_cb) {
  if (!start_cb || !rx_cb || !tx_cb) return EFI_INVALID_PARAMETER;
  host.start_cb = start_cb;
  host.rx_cb = rx_cb;
  host.tx_cb = tx_cb;
  host.connected = false;
  return EFI_SUCCESS;
}

// With start_cb null, transport_run answers EFI_NOT_STARTED. Queued writes and unread input stay
// until fuzz_host_reset.
EFI_STATUS transport_stop() {
  host.start_cb = nullptr;
  host.rx_cb = host.tx_cb = nullptr;
  return EFI_SUCCESS;
}

// One step: the connection, then one completed write, then one completed read; once the
// host has nothing more to send the run fails, which ends the session.
EFI_STATUS transport_run() {
  host.steps++;
  if (!host.start_cb) return EFI_NOT_STARTED;
  if (!host.connected) {
    host.connected = true;
    host.start_cb();
    return EFI_TIMEOUT;
  }
  if (!host.tx_pending.empty()) {
    // Copied out and popped before the callback, which may queue further writes through
    // transport_write.
    auto [buffer, length] = host.tx_pending.front();
    host.tx_pending.pop_front();
    host.tx_cb(buffer, length);
    return EFI_TIMEOUT;
  }
  // Reached only with no write left to complete, so answers that check_output put into input have
  // been counted.
  if (!host.read_pending || host.input.empty()) return EFI_ABORTED;
  // A read may come up short: with 10 bytes left, a 24-byte request completes with 10.
  UINT32 n = host.input.size() < host.read_length ? UINT32(host.input.size()) : host.read_length;
  memcpy(host.read_buffer, host.input.data(), n);
  host.input.erase(0, n);
  // Cleared before rx_cb, since the callback may ask for the next read and transport_read refuses
  // a second one while one is pending.
  host.read_pending = false;
  host.rx_cb(host.read_buffer, n);
  return EFI_TIMEOUT;
}

EFI_STATUS transport_read(void* buffer, UINT32 length) {
  if (!buffer) return EFI_INVALID_PARAMETER;
  if (host.read_pending) return EFI_NOT_READY;
  host.read_buffer = buffer;
  host.read_length = length;
  host.read_pending = true;
  return EFI_SUCCESS;
}

// Checks the message at once but leaves the completion to a later transport_run, so tx_cb is never
// entered from inside a write.
EFI_STATUS transport_write(void* buffer, UINT32 length) {
  if (!buffer && length) return EFI_INVALID_PARAMETER;
  host.output.append(static_cast<char*>(buffer), length);
  host.tx_pending.emplace_back(buffer, length);
  check_output();
  return EFI_SUCCESS;
}

// Drops everything left from the previous input, callbacks included, so it must run before the
// transport is started.
void fuzz_host_reset(const uint8_t* data, size_t size, bool answer_writes) {
  host = scripted_host{};
  host.input.assign(reinterpret_cast<const char*>(data), size);
  host.answer_writes = answer_writes;
}

size_t fuzz_host_steps() { return host.steps; }

// ---- the loader's pieces ----

bool device_is_unlocked() { return fuzz_device_unlocked; }
void adb_read_lock_state_and_wipe_keys() {}

// Hands out static tables, which the caller must not free.
EFI_STATUS adb_acpi_table(const char* signature, void** table) {
  if (!signature || !table) return EFI_INVALID_PARAMETER;
  if (strcmp(signature, "FACP") == 0) {
    *table = facp;
    return EFI_SUCCESS;
  }
  if (strcmp(signature, "BERT") == 0) {
    *table = bert;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS get_efi_variable(EFI_GUID* guid, const CHAR16* name, UINTN* size, void** data,
                            UINT32* attributes) {
  if (!guid || !name || !size || !data) return EFI_INVALID_PARAMETER;
  for (const variable& v : VARIABLES) {
    if (StrCmp(v.name, name) != 0 || memcmp(&v.guid, guid, sizeof *guid) != 0) continue;
    // The terminating NUL is part of the value: "locked" is returned as 7 bytes, in a new pool
    // buffer on each call.
    UINTN n = strlen(v.data) + 1;
    void* copy = AllocatePool(n);
    if (!copy) return EFI_OUT_OF_RESOURCES;
    memcpy(copy, v.data, n);
    *data = copy;
    *size = n;
    if (attributes) *attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS set_efi_variable(EFI_GUID* guid, const CHAR16* name, UINTN size, const void* data,
                            BOOLEAN, BOOLEAN) {
  if (!guid || !name || (size && !data)) return EFI_INVALID_PARAMETER;
  // The write goes to the runtime service with attributes 0 and never changes VARIABLES, so
  // get_efi_variable keeps returning the fixed values.
  return RT->SetVariable(const_cast<CHAR16*>(name), guid, 0, size, const_cast<void*>(data));
}

// Runs once per process, after fuzz_standins_init, because it replaces entries in the BS and RT
// tables. Memory, tables and disk are set up here and not again for each input.
void adb_standins_init() {
  BS->GetMemoryMap = get_memory_map;
  BS->Stall = stall;
  RT->GetTime = get_time;
  RT->GetNextVariableName = get_next_variable_name;

  // i * 7 alone repeats every 256 bytes, which would make all pages alike; adding the page number
  // tells them apart. Byte 0 of page 1 is 28672 + 1, stored as 1.
  for (size_t i = 0; i < sizeof memory; i++) memory[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  for (size_t i = 0; i < sizeof bert_region; i++) bert_region[i] = static_cast<uint8_t>(i);
  memcpy(facp, "FACP", 4);
  UINT32 length = sizeof facp;
  // An ACPI table carries its total length at offset 4, behind the signature.
  memcpy(facp + 4, &length, 4);
  memcpy(bert, "BERT", 4);
  length = sizeof bert;
  memcpy(bert + 4, &length, 4);
  UINT32 region_length = sizeof bert_region;
  // Behind the 36-byte ACPI header, BERT holds the length of the error region, then at offset 40
  // its 64-bit address.
  memcpy(bert + 36, &region_length, 4);
  UINT64 region = reinterpret_cast<UINTN>(bert_region);
  memcpy(bert + 40, &region, 8);

  // An 8 MiB disk with a table made by the loader's own builder.
  fuzz_disk_set(nullptr, 0, 512, 8u << 20);
  gpt_part_desc descs[3] = {};
  const CHAR16* const labels[] = {W("misc"), W("boot_a"), W("system_a")};
  for (int i = 0; i < 3; i++) {
    descs[i].length_mib = 1;
    StrCpy(descs[i].label, const_cast<CHAR16*>(labels[i]));
    descs[i].type_guid = {
        0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
    // The first field becomes 1, 2 and 3, which keeps the partition GUIDs distinct.
    descs[i].unique_guid = {UINT32(i + 1), 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  }
  // A failed set-up stops the process, rather than letting every input run against a disk without
  // partitions.
  if (EFI_ERROR(gpt_build_table(nullptr, 0, 2048, 3, descs, LU_USER))) std::abort();
  gpt_part_ref ref;
  // Finding "misc" by its label shows that the table just built can be read back.
  if (EFI_ERROR(gpt_lookup_partition(W("misc"), &ref, LU_USER))) std::abort();
}
