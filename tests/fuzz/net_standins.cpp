// Stand-ins of the engine and transport fuzz targets (see net_standins.h).
#include "net_standins.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "libvantorel/android.h"
#include "libvantorel/log.h"

// Backs the tables behind BS and RT with the C heap, a set of live events, a protocol registry and
// a settable clock, so that engine and transport code can run in an ordinary process.
// net_standins_init must run before anything calls through those tables. After it, a harness
// installs protocols, which the lookups find by comparing GUID bytes. Pool blocks and events are
// tracked while they live, so counts taken around an input show what it left behind. Using an
// event that is not live stops the process instead of returning an error.
size_t net_pool_limit = 16u << 20;
long net_pool_blocks = 0;
uint64_t net_clock_seconds = 0;

namespace {

EFI_BOOT_SERVICES boot_services;
EFI_RUNTIME_SERVICES runtime_services;

struct registration {
  EFI_HANDLE handle;
  EFI_GUID guid;
  void* interface;
};
std::vector<registration> registry;
// Just the addresses matter: each element serves as a distinct non-null handle, and the ints are
// never read.
int handle_tags[64];
size_t next_tag;

struct event_record {
  UINT32 type;
  EFI_EVENT_NOTIFY notify;
  void* context;
};
// Holds the records create_event made and close_event has not deleted, so a pointer can be checked
// without reading through it.
std::set<event_record*> events;

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  if (!buffer) return EFI_INVALID_PARAMETER;
  if (size > net_pool_limit) return EFI_OUT_OF_RESOURCES;
  *buffer = std::malloc(size ? size : 1);
  if (!*buffer) return EFI_OUT_OF_RESOURCES;
  net_pool_blocks++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(VOID* buffer) {
  // Freeing null leaves the count alone, because no successful allocation ever added one for it.
  if (buffer) net_pool_blocks--;
  std::free(buffer);
  return EFI_SUCCESS;
}

VOID EFIAPI copy_mem(VOID* dst, VOID* src, UINTN size) { memmove(dst, src, size); }
VOID EFIAPI set_mem(VOID* dst, UINTN size, UINT8 value) { memset(dst, value, size); }

EFI_STATUS EFIAPI set_watchdog(UINTN, UINT64, UINTN, CHAR16*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI stall(UINTN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, VOID* context,
                               EFI_EVENT* event) {
  if (!event) return EFI_INVALID_PARAMETER;
  auto* record = new event_record{type, notify, context};
  events.insert(record);
  *event = record;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI signal_event(EFI_EVENT event) {
  auto* record = static_cast<event_record*>(event);
  if (!events.count(record)) __builtin_trap();  // a token with an event that is gone
  // The record is not touched after the call, so a notify function may close its own event. Other
  // event types succeed with no effect, as no signalled state is kept.
  if (record->type == EVT_NOTIFY_SIGNAL && record->notify) record->notify(event, record->context);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI close_event(EFI_EVENT event) {
  auto* record = static_cast<event_record*>(event);
  if (!events.erase(record)) __builtin_trap();  // closed twice, or never created
  delete record;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI wait_for_event(UINTN, EFI_EVENT*, UINTN*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE, EFI_GUID* protocol, VOID*,
                                       UINTN* count, EFI_HANDLE** handles) {
  if (!count || !handles || !protocol) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  // Handles come out in installation order, and one registered twice under the same GUID is listed
  // twice.
  for (const registration& r : registry)
    if (memcmp(&r.guid, protocol, sizeof(EFI_GUID)) == 0) found.push_back(r.handle);
  if (found.empty()) return EFI_NOT_FOUND;
  VOID* buffer = nullptr;
  // Going through allocate_pool makes the array obey net_pool_limit and count in net_pool_blocks
  // until the caller frees it with FreePool.
  if (EFI_ERROR(allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &buffer)))
    return EFI_OUT_OF_RESOURCES;
  memcpy(buffer, found.data(), found.size() * sizeof(EFI_HANDLE));
  *handles = static_cast<EFI_HANDLE*>(buffer);
  *count = found.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI open_protocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface, EFI_HANDLE,
                                EFI_HANDLE, UINT32) {
  if (!protocol || !interface) return EFI_INVALID_PARAMETER;
  for (const registration& r : registry) {
    if (r.handle == handle && memcmp(&r.guid, protocol, sizeof(EFI_GUID)) == 0) {
      *interface = r.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI get_time(EFI_TIME* time, EFI_TIME_CAPABILITIES*) {
  if (!time) return EFI_INVALID_PARAMETER;
  uint64_t s = net_clock_seconds;
  *time = EFI_TIME{};
  time->Year = 2024;
  time->Month = 1;
  // The day wraps after 28 while the month stays put, so the date is valid but jumps back to day 1
  // at 2419200 seconds. For example, 90061 seconds gives day 2, 01:01:01.
  time->Day = static_cast<UINT8>(1 + s / 86400 % 28);
  time->Hour = static_cast<UINT8>(s / 3600 % 24);
  time->Minute = static_cast<UINT8>(s / 60 % 60);
  time->Second = static_cast<UINT8>(s % 60);
  return EFI_SUCCESS;
}

}  // namespace

void net_standins_init() {
  boot_services.AllocatePool = allocate_pool;
  boot_services.FreePool = free_pool;
  boot_services.CopyMem = copy_mem;
  boot_services.SetMem = set_mem;
  boot_services.SetWatchdogTimer = set_watchdog;
  boot_services.Stall = stall;
  boot_services.CreateEvent = create_event;
  boot_services.SignalEvent = signal_event;
  boot_services.CloseEvent = close_event;
  boot_services.WaitForEvent = wait_for_event;
  boot_services.LocateHandleBuffer = locate_handle_buffer;
  boot_services.OpenProtocol = open_protocol;
  runtime_services.GetTime = get_time;
  BS = &boot_services;
  RT = &runtime_services;
}

EFI_HANDLE net_registry_install(EFI_GUID* guid, void* interface, EFI_HANDLE handle) {
  // Tags are reused after 64 installs without a handle, so the 65th shares the first one's handle.
  // The GUID is copied, but the interface is kept as a pointer and must outlive its registration.
  if (!handle) handle = &handle_tags[next_tag++ % 64];
  registry.push_back({handle, *guid, interface});
  return handle;
}

void net_registry_clear() {
  registry.clear();
  // Restarting the tags gives the next input the same handle sequence. Events and pool blocks are
  // not touched here.
  next_tag = 0;
}

bool net_event_alive(EFI_EVENT event) { return events.count(static_cast<event_record*>(event)); }
long net_events_alive() { return static_cast<long>(events.size()); }

// ---- the loader's log ----

void log_printf(const CHAR16*, ...) {}
EFI_STATUS log_flush_to_var(BOOLEAN) { return EFI_SUCCESS; }
void log_note_error() {}
void log_set_error_observer(log_error_observer) {}

// ---- the prepared kernel start, which the command table under test never makes ----

void android_boot_free(android_boot* boot) {
  if (boot) abort();
}
