/*
 * Stands in for UEFI firmware by implementing boot, runtime and serial services as free functions
 * that all work on one uefi_double, reached through the pointer active. The constructor puts the
 * functions into the double's own service tables, and install() then points ST, BS and RT at those
 * tables, so loader calls arrive here. install() has to come before any service call or
 * runs_to_reset, because those use active without a null check. Calls leave their traces in the
 * double's variables, events and serial_output, which tests inspect afterwards.
 */
#include "loader_double.h"

#include "libvantorel/log.h"
#include "libvantorel/vars.h"

#include <cstdlib>
#include <cstring>

namespace loader_test {
namespace {

// Not an owner: the test owns the double, and its destructor clears this pointer if it is still
// the installed one.
uefi_double* active;

bool same_guid(const EFI_GUID* a, const EFI_GUID* b) { return memcmp(a, b, sizeof(EFI_GUID)) == 0; }

EFI_STATUS EFIAPI get_variable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* size,
                               VOID* data) {
  if (!name || !guid || !size) return EFI_INVALID_PARAMETER;
  variable* v = active->find(u16(name), *guid);
  if (!v) return EFI_NOT_FOUND;
  // The size check comes before the data check so that a caller can ask for the length first: with
  // a 1-byte variable, *size = 0 and a null data, it gets *size = 1 and EFI_BUFFER_TOO_SMALL.
  if (v->data.size() > *size) {
    *size = v->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!data) return EFI_INVALID_PARAMETER;
  if (attributes) *attributes = v->attributes;
  *size = v->data.size();
  memcpy(data, v->data.data(), v->data.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_variable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN size,
                               VOID* data) {
  if (!name || !guid) return EFI_INVALID_PARAMETER;
  std::u16string n = u16(name);
  // The hook runs before the event is recorded and before the list is touched, so a refused write
  // leaves no trace in either.
  if (active->set_fail) {
    EFI_STATUS s = active->set_fail(n);
    if (EFI_ERROR(s)) return s;
  }
  active->events.push_back("set " + std::string(n.begin(), n.end()));
  variable* v = active->find(n, *guid);
  // A zero size deletes the variable, and deleting one that does not exist is an error here. The
  // event has been recorded by then in both cases.
  if (size == 0) {
    if (!v) return EFI_NOT_FOUND;
    // find returns a pointer into the vector, so subtracting data() gives the index to erase.
    // Later elements move down, which invalidates pointers to them.
    active->variables.erase(active->variables.begin() + (v - active->variables.data()));
    return EFI_SUCCESS;
  }
  auto* p = static_cast<uint8_t*>(data);
  if (v) {
    v->attributes = attributes;
    v->data.assign(p, p + size);
  } else {
    active->variables.push_back({n, *guid, attributes, std::vector<uint8_t>(p, p + size)});
  }
  return EFI_SUCCESS;
}

// A zero-byte request still allocates one byte, because malloc(0) may return null and would then
// look like running out of memory.
EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  if (!buffer) return EFI_INVALID_PARAMETER;
  *buffer = malloc(size ? size : 1);
  return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI free_pool(VOID* buffer) {
  free(buffer);
  return EFI_SUCCESS;
}

// Keeps registration order, so the entry added first is also the first handle a search returns.
std::vector<uefi_double::protocol_entry*> matching(EFI_GUID* protocol) {
  std::vector<uefi_double::protocol_entry*> found;
  for (auto* e : active->protocols)
    if (same_guid(&e->guid, protocol)) found.push_back(e);
  return found;
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* protocol, VOID*, UINTN* size,
                                EFI_HANDLE* buffer) {
  if (!size || !protocol || type != ByProtocol) return EFI_INVALID_PARAMETER;
  auto found = matching(protocol);
  if (found.empty()) return EFI_NOT_FOUND;
  // Sizes are in bytes, not handles: two matches with 8-byte handles need 16, and a smaller *size
  // is answered with that number.
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  // A handle is the address of the entry's own handle_tag. Entries are allocated one by one on the
  // heap, so handles stay unique and valid while the protocols vector grows.
  for (size_t i = 0; i < found.size(); i++) buffer[i] = &found[i]->handle_tag;
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* protocol, VOID*,
                                       UINTN* count, EFI_HANDLE** buffer) {
  if (!count || !buffer || !protocol || type != ByProtocol) return EFI_INVALID_PARAMETER;
  auto found = matching(protocol);
  if (found.empty()) return EFI_NOT_FOUND;
  VOID* p = nullptr;
  // The array comes from allocate_pool, so the caller owns it and releases it through FreePool.
  allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &p);
  *buffer = static_cast<EFI_HANDLE*>(p);
  for (size_t i = 0; i < found.size(); i++) (*buffer)[i] = &found[i]->handle_tag;
  *count = found.size();
  return EFI_SUCCESS;
}

// Each entry has its own handle, so a handle answers for exactly one protocol; another GUID on it
// gives EFI_UNSUPPORTED.
EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface) {
  if (!handle || !protocol || !interface) return EFI_INVALID_PARAMETER;
  for (auto* e : active->protocols) {
    if (&e->handle_tag == handle && same_guid(&e->guid, protocol)) {
      *interface = e->interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI locate_protocol(EFI_GUID*, VOID*, VOID**) { return EFI_UNSUPPORTED; }

// Returns at once; the delay is only recorded, so tests can check waits without spending the time.
EFI_STATUS EFIAPI stall(UINTN microseconds) {
  active->stalls.push_back(microseconds);
  active->events.push_back("stall " + std::to_string(microseconds));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI reset_system(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, CHAR16* data) {
  // Recorded before the jump, since nothing after the jump runs. The data pointer is stored as is,
  // without copying what it points to.
  active->resets.push_back({type, status, size, data});
  active->events.push_back("reset " + std::to_string(static_cast<int>(type)));
  // Taken only while runs_to_reset has a buffer armed; otherwise the call returns EFI_DEVICE_ERROR
  // to its caller. The builtin accepts no value other than 1.
  if (active->reset_jump) __builtin_longjmp(active->reset_jump, 1);
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI serial_reset(SERIAL_IO_INTERFACE*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI serial_set_attributes(SERIAL_IO_INTERFACE*, UINT64, UINT32, UINT32,
                                        EFI_PARITY_TYPE, UINT8, EFI_STOP_BITS_TYPE) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI serial_write(SERIAL_IO_INTERFACE*, UINTN* size, VOID* buffer) {
  active->serial_output.append(static_cast<const char*>(buffer), *size);
  return EFI_SUCCESS;
}

}  // namespace

uefi_double::uefi_double() {
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.BootServices = &bs;
  st.RuntimeServices = &rt;
  bs.AllocatePool = allocate_pool;
  bs.FreePool = free_pool;
  bs.LocateHandle = locate_handle;
  bs.LocateHandleBuffer = locate_handle_buffer;
  bs.HandleProtocol = handle_protocol;
  bs.LocateProtocol = locate_protocol;
  bs.Stall = stall;
  rt.GetVariable = get_variable;
  rt.SetVariable = set_variable;
  rt.ResetSystem = reset_system;
  serial.Reset = serial_reset;
  serial.SetAttributes = serial_set_attributes;
  serial.Write = serial_write;
  serial.Mode = &serial_mode;
  // The tables and this entry hold addresses inside the object, which is why a double must not be
  // copied.
  add_protocol(gEfiSerialIoProtocolGuid, &serial);
}

uefi_double::~uefi_double() {
  // If another double was installed later, it stays active.
  if (active == this) active = nullptr;
  // Only the entries are freed; the interfaces belong to whoever registered them.
  for (auto* e : protocols) delete e;
}

void uefi_double::install() {
  active = this;
  ST = &st;
  BS = &bs;
  RT = &rt;
  log_exit();
  vars_exit();
}

// The result points into the variables vector and is good only until a variable is added or
// erased.
variable* uefi_double::find(const std::u16string& name, const EFI_GUID& guid) {
  for (auto& v : variables)
    if (v.name == name && same_guid(&v.guid, &guid)) return &v;
  return nullptr;
}

// Writes to the list directly, so test setup neither triggers set_fail nor adds an event.
void uefi_double::put(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                      std::vector<uint8_t> data) {
  if (variable* v = find(name, guid)) {
    v->attributes = attributes;
    v->data = std::move(data);
    return;
  }
  variables.push_back({name, guid, attributes, std::move(data)});
}

void uefi_double::add_protocol(const EFI_GUID& guid, void* interface) {
  protocols.push_back(new protocol_entry{guid, interface, 0});
}

void uefi_double::remove_protocol(const EFI_GUID& guid) {
  // The index stays put after an erase because the next entry has moved into that slot.
  for (size_t i = 0; i < protocols.size();) {
    if (same_guid(&protocols[i]->guid, &guid)) {
      delete protocols[i];
      protocols.erase(protocols.begin() + i);
    } else {
      i++;
    }
  }
}

std::string uefi_double::log_text() const {
  std::string text;
  for (char c : serial_output)
    if (c != '\r') text.push_back(c);
  return text;
}

uefi_double* current() { return active; }

bool runs_to_reset(const std::function<void()>& f) {
  void* jump[5];
  active->reset_jump = jump;
  // Returns 0 on the first pass, which runs f, and 1 when reset_system jumps back. The jump skips
  // destructors in the frames it leaves. Both exits clear reset_jump, since the buffer lives in
  // this stack frame.
  if (__builtin_setjmp(jump) != 0) {
    active->reset_jump = nullptr;
    return true;
  }
  f();
  active->reset_jump = nullptr;
  return false;
}

std::u16string u16(const CHAR16* text) {
  std::u16string out;
  if (!text) return out;
  for (; *text; text++) out.push_back(static_cast<char16_t>(*text));
  return out;
}

// Points into the given string, so it is valid only while that string lives unchanged.
const CHAR16* c16(const std::u16string& text) {
  return reinterpret_cast<const CHAR16*>(text.c_str());
}

}  // namespace loader_test
