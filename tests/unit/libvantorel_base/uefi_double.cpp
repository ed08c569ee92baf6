/*
 * Stands in for UEFI firmware in a test process: free functions with firmware signatures are
 * placed in the service tables of a uefi_double and reach its state through one file-level
 * pointer. install() sets that pointer and aims gnu-efi's globals at the tables, so it has to run
 * before a service is called. Variable calls are logged, then offered to the failure hook, then
 * answered from a vector that is searched linearly. The handle services expose a single serial
 * port whose writes collect in a string. SMBIOS data is serialised into a static buffer and
 * published through the configuration table.
 */
#include "uefi_double.h"

#include <cstdlib>
#include <cstring>

namespace test {
namespace {

// Firmware services are plain function pointers with no context argument, so they find their state
// here. It is null before install() and again once the installed double is destroyed.
uefi_double* active;
// Its address is what counts, not its value: locate_handle hands it out as the port's handle and
// handle_protocol compares against it.
char serial_handle_tag;

bool same_guid(const EFI_GUID* a, const EFI_GUID* b) { return memcmp(a, b, sizeof(EFI_GUID)) == 0; }

// Stops at the NUL, so the input must be terminated; the NUL itself is not part of the result.
std::u16string to_u16(const CHAR16* s) {
  std::u16string out;
  for (; *s; s++) out.push_back(static_cast<char16_t>(*s));
  return out;
}

// Callers log the call before asking this hook and touch the list after it. An injected error
// therefore still shows up in calls and leaves the variables unchanged.
EFI_STATUS check_fail(var_op op, const std::u16string& name) {
  if (active->var_fail) return active->var_fail(op, name);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_variable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* size,
                               VOID* data) {
  // Attributes and data must be non-null even for a caller that wants just the size. A call
  // refused here is not logged.
  if (!name || !guid || !attributes || !size || !data) return EFI_INVALID_PARAMETER;
  std::u16string n = to_u16(name);
  // A read passes no attributes, so 0 is logged; the size is the capacity the caller offered, not
  // the size of the variable.
  active->calls.push_back({var_op::get, n, 0, *size});
  if (EFI_STATUS s = check_fail(var_op::get, n); EFI_ERROR(s)) return s;
  variable* v = active->find(n, *guid);
  if (!v) return EFI_NOT_FOUND;
  // With 3000 stored bytes and a 1024-byte buffer, *size becomes 3000 and nothing else is written,
  // so the caller can allocate that much and ask again.
  if (v->data.size() > *size) {
    *size = v->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *attributes = v->attributes;
  *size = v->data.size();
  // data() of an empty vector may be null, which memcpy does not accept even for zero bytes.
  if (!v->data.empty()) memcpy(data, v->data.data(), v->data.size());
  return EFI_SUCCESS;
}

// Keeps no position between calls: the name and GUID passed in are the cursor, and the answer is
// the entry after it. An empty name asks for the first entry.
EFI_STATUS EFIAPI get_next_variable_name(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  if (!size || !name || !guid) return EFI_INVALID_PARAMETER;
  std::u16string n = to_u16(name);
  active->calls.push_back({var_op::next, n, 0, *size});
  if (EFI_STATUS s = check_fail(var_op::next, n); EFI_ERROR(s)) return s;
  auto& vars = active->variables;
  size_t index = 0;
  if (!n.empty()) {
    size_t i = 0;
    while (i < vars.size() && !(vars[i].name == n && same_guid(&vars[i].guid, guid))) i++;
    // A cursor that was deleted in the meantime gives the same status as the end of the list, so a
    // caller cannot delete a variable and then continue from its name.
    if (i == vars.size()) return EFI_NOT_FOUND;
    index = i + 1;
  }
  if (index >= vars.size()) return EFI_NOT_FOUND;
  // Counted in bytes with the NUL: a name of 40 characters needs 82.
  UINTN needed = (vars[index].name.size() + 1) * sizeof(CHAR16);
  // Name and GUID stay as they were, so the cursor is still valid when the caller retries with a
  // larger buffer.
  if (needed > *size) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(name, vars[index].name.c_str(), needed);
  *guid = vars[index].guid;
  *size = needed;
  return EFI_SUCCESS;
}

// Behaves like the environment layer's service: changing attributes needs a deletion
// first, and a deletion needs a null data pointer.
EFI_STATUS EFIAPI set_variable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN size,
                               VOID* data) {
  if (!name || !guid) return EFI_INVALID_PARAMETER;
  std::u16string n = to_u16(name);
  // The data pointer decides between write and deletion, not the size; the log and the failure
  // hook both see this choice.
  var_op op = data ? var_op::set : var_op::del;
  active->calls.push_back({op, n, attributes, size});
  if (EFI_STATUS s = check_fail(op, n); EFI_ERROR(s)) return s;
  variable* v = active->find(n, *guid);
  if (!data) {
    if (!v) return EFI_NOT_FOUND;
    // v points into the vector, so its distance from data() is the index to erase. The erase
    // invalidates v.
    active->variables.erase(active->variables.begin() + (v - active->variables.data()));
    return EFI_SUCCESS;
  }
  // Zero bytes with a non-null pointer is refused rather than taken as a deletion, and an existing
  // value stays.
  if (size == 0) return EFI_OUT_OF_RESOURCES;
  auto* p = static_cast<uint8_t*>(data);
  if (v) {
    if (v->attributes != attributes) return EFI_INVALID_PARAMETER;
    v->data.assign(p, p + size);
    return EFI_SUCCESS;
  }
  // Growing the vector can move its elements, so pointers obtained from find() earlier must not be
  // used afterwards.
  active->variables.push_back({n, *guid, attributes, std::vector<uint8_t>(p, p + size)});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  if (!buffer) return EFI_INVALID_PARAMETER;
  // The hook sees the requested size, which lets a test pick out one allocation by its size. A
  // request for 0 bytes still gets a real block below, since malloc(0) may return null.
  if (active->alloc_fail && active->alloc_fail(size)) return EFI_OUT_OF_RESOURCES;
  *buffer = malloc(size ? size : 1);
  if (!*buffer) return EFI_OUT_OF_RESOURCES;
  active->live_allocations++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(VOID* buffer) {
  // Null is not counted, so the counter returns to zero exactly when the successful allocations
  // have been released.
  if (buffer) active->live_allocations--;
  free(buffer);
  return EFI_SUCCESS;
}

// Follows the two-call pattern: a size that is too small is answered with the needed one, and the
// next call fills the buffer. The size is checked before the buffer, so a probe with size 0 may
// pass a null buffer.
EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* protocol, VOID*, UINTN* size,
                                EFI_HANDLE* buffer) {
  if (!size || !protocol) return EFI_INVALID_PARAMETER;
  if (type != ByProtocol || !active->serial_present ||
      !same_guid(protocol, &gEfiSerialIoProtocolGuid))
    return EFI_NOT_FOUND;
  if (*size < sizeof(EFI_HANDLE)) {
    *size = sizeof(EFI_HANDLE);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  buffer[0] = &serial_handle_tag;
  *size = sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* protocol, VOID*,
                                       UINTN* count, EFI_HANDLE** buffer) {
  if (!count || !buffer || !protocol) return EFI_INVALID_PARAMETER;
  if (type != ByProtocol || !active->serial_present ||
      !same_guid(protocol, &gEfiSerialIoProtocolGuid))
    return EFI_NOT_FOUND;
  VOID* p = nullptr;
  // Taken from the double's own pool, so alloc_fail can refuse it and the caller must release it
  // with FreePool to bring live_allocations back down.
  if (EFI_ERROR(allocate_pool(EfiBootServicesData, sizeof(EFI_HANDLE), &p)))
    return EFI_OUT_OF_RESOURCES;
  *buffer = static_cast<EFI_HANDLE*>(p);
  (*buffer)[0] = &serial_handle_tag;
  *count = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface) {
  if (!handle || !protocol || !interface) return EFI_INVALID_PARAMETER;
  if (handle != &serial_handle_tag || !same_guid(protocol, &gEfiSerialIoProtocolGuid))
    return EFI_UNSUPPORTED;
  *interface = &active->serial;
  return EFI_SUCCESS;
}

// Finds nothing, so the serial port can be reached only through the handle services above.
EFI_STATUS EFIAPI locate_protocol(EFI_GUID*, VOID*, VOID**) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI serial_reset(EFI_SERIAL_IO_PROTOCOL*) {
  active->reset_calls++;
  return active->reset_status;
}

EFI_STATUS EFIAPI serial_set_attributes(EFI_SERIAL_IO_PROTOCOL*, UINT64 baud, UINT32 fifo,
                                        UINT32 timeout, EFI_PARITY_TYPE parity, UINT8 data_bits,
                                        EFI_STOP_BITS_TYPE stop_bits) {
  // The settings are recorded before the status is returned, so a test can inspect them even when
  // attributes_status is an error.
  auto* d = active;
  d->attribute_calls++;
  d->baud = baud;
  d->fifo = fifo;
  d->timeout = timeout;
  d->parity = parity;
  d->data_bits = data_bits;
  d->stop_bits = stop_bits;
  return d->attributes_status;
}

EFI_STATUS EFIAPI serial_write(EFI_SERIAL_IO_PROTOCOL*, UINTN* size, VOID* buffer) {
  if (!size || !buffer) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(active->write_status)) return active->write_status;
  // The full request is recorded even if write_report then lowers the count. For "abcd" with a
  // report of 2, the output holds "abcd" and *size is 2, so a caller that resends the rest adds
  // "cd" a second time.
  active->serial_output.append(static_cast<const char*>(buffer), *size);
  if (active->write_report) *size = active->write_report(*size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI unsupported() { return EFI_UNSUPPORTED; }

// Gives the one stub the type of the slot being filled, so that calling a serial function the
// double does not model yields EFI_UNSUPPORTED instead of a jump through null.
template <typename F>
F unsupported_as() {
  return reinterpret_cast<F>(reinterpret_cast<void*>(&unsupported));
}

}  // namespace

uefi_double* current() { return active; }

// Slots not assigned here stay null from the members' {} initialisers. The tables hold pointers to
// other members of the same object, so a copied double would point into its source.
uefi_double::uefi_double() {
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.GetVariable = get_variable;
  rt.GetNextVariableName = get_next_variable_name;
  rt.SetVariable = set_variable;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.AllocatePool = allocate_pool;
  bs.FreePool = free_pool;
  bs.LocateHandle = locate_handle;
  bs.LocateHandleBuffer = locate_handle_buffer;
  bs.HandleProtocol = handle_protocol;
  bs.LocateProtocol = locate_protocol;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.BootServices = &bs;
  st.RuntimeServices = &rt;
  serial.Revision = SERIAL_IO_INTERFACE_REVISION;
  serial.Reset = serial_reset;
  serial.SetAttributes = serial_set_attributes;
  serial.SetControl = unsupported_as<EFI_SERIAL_SET_CONTROL_BITS>();
  serial.GetControl = unsupported_as<EFI_SERIAL_GET_CONTROL_BITS>();
  serial.Write = serial_write;
  serial.Read = unsupported_as<EFI_SERIAL_READ>();
  serial.Mode = &serial_mode;
}

uefi_double::~uefi_double() {
  // A double installed after this one stays active. ST, BS and RT are not reset, so another
  // install() is needed before the services are used again.
  if (active == this) active = nullptr;
}

void uefi_double::install() {
  // Has to come before InitializeLib, which may already call services that look here.
  active = this;
  // gnu-efi's InitializeLib runs most of its set-up once per process; the three globals
  // are pointed at this double first, so that whatever it does runs against it.
  ST = &st;
  BS = &bs;
  RT = &rt;
  InitializeLib(nullptr, &st);
}

variable* uefi_double::find(const std::u16string& name, const EFI_GUID& guid) {
  for (auto& v : variables)
    if (v.name == name && same_guid(&v.guid, &guid)) return &v;
  return nullptr;
}

// Works on the list directly: nothing is logged, no hook runs, and attributes change without a
// deletion. An existing entry keeps its place in the enumeration order.
void uefi_double::put(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                      std::vector<uint8_t> data) {
  if (variable* v = find(name, guid)) {
    v->attributes = attributes;
    v->data = std::move(data);
    return;
  }
  variables.push_back({name, guid, attributes, std::move(data)});
}

void uefi_double::put_text(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                           const std::string& text) {
  // No NUL is added: the literal "1" is stored as a single byte.
  put(name, guid, attributes, bytes(text));
}

void uefi_double::put_text16(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                             const std::u16string& text) {
  // The terminator is included, so "other" takes 12 bytes; c_str() guarantees that it is there to
  // copy.
  std::vector<uint8_t> data((text.size() + 1) * 2);
  memcpy(data.data(), text.c_str(), data.size());
  put(name, guid, attributes, std::move(data));
}

size_t uefi_double::count(var_op op) const {
  size_t n = 0;
  for (const auto& c : calls) n += c.op == op;
  return n;
}

void uefi_double::set_smbios(const std::vector<smbios_structure>& structures, int table_length) {
  smbios_table_.clear();
  for (const auto& s : structures) {
    smbios_table_.push_back(s.type);
    // The length byte covers the 4-byte header and the formatted part but not the strings, so 8
    // formatted bytes give 12.
    smbios_table_.push_back(static_cast<uint8_t>(4 + s.formatted.size()));
    smbios_table_.push_back(0);
    smbios_table_.push_back(0);
    smbios_table_.insert(smbios_table_.end(), s.formatted.begin(), s.formatted.end());
    for (const auto& text : s.strings) {
      smbios_table_.insert(smbios_table_.end(), text.begin(), text.end());
      smbios_table_.push_back(0);
    }
    // A string set ends with two NULs. The strings "A" and "B" become 41 00 42 00 00, where the
    // last string's own NUL is the first of the two; without strings, both have to be added.
    if (s.strings.empty()) smbios_table_.push_back(0);
    smbios_table_.push_back(0);
  }
  // The structures must sit below 4 GiB, since the entry point holds a 32-bit address:
  // a static area of this (non-position-independent) program is.
  static uint8_t area[16384];
  if (smbios_table_.size() > sizeof(area)) abort();
  // The area is static and shared by the doubles, so this clears what a longer earlier table left
  // behind.
  memset(area, 0, sizeof(area));
  memcpy(area, smbios_table_.data(), smbios_table_.size());
  uintptr_t address = reinterpret_cast<uintptr_t>(area);
  if (address > 0xFFFFFFFFu) abort();
  // May move the vector's storage, so the entry pointer is taken afterwards and config_ is pointed
  // at it anew.
  smbios_entry_.assign(sizeof(SMBIOS_STRUCTURE_TABLE), 0);
  auto* entry = reinterpret_cast<SMBIOS_STRUCTURE_TABLE*>(smbios_entry_.data());
  // The anchors are fixed-width fields with no terminator, hence memcpy with the bare length.
  memcpy(entry->AnchorString, "_SM_", 4);
  entry->EntryPointLength = sizeof(SMBIOS_STRUCTURE_TABLE);
  entry->MajorVersion = 2;
  entry->MinorVersion = 2;
  memcpy(entry->IntermediateAnchorString, "_DMI_", 5);
  entry->TableLength = static_cast<UINT16>(table_length < 0 ? structures.size() : table_length);
  entry->TableAddress = static_cast<UINT32>(address);
  config_.VendorGuid = SMBIOS_TABLE_GUID;
  config_.VendorTable = entry;
  st.NumberOfTableEntries = 1;
  st.ConfigurationTable = &config_;
}

// Hides the table from lookups but keeps the buffers; set_smbios() rebuilds and publishes them
// again.
void uefi_double::clear_smbios() {
  st.NumberOfTableEntries = 0;
  st.ConfigurationTable = nullptr;
}

std::string ascii(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::vector<uint8_t> bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace test
