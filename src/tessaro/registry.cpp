// The protocol registry: 32 static slots, each one protocol on one handle. A handle is an
// opaque pointer value; a protocol installed without a handle gets the address of its
// slot as a new handle. One handle may occupy several slots, one per protocol. The slots
// are always searched from the first to the last.
#include "runtime/runtime.h"

#include "efi/bytes.h"
#include "tessaro/core.h"

namespace tessaro {
namespace {

protocol_slot slots[PROTOCOL_SLOT_COUNT];

bool slot_matches(const protocol_slot& slot, EFI_HANDLE handle, const EFI_GUID* protocol) {
  return slot.used && slot.handle == handle && guid_equal(&slot.protocol, protocol);
}

// True when a used slot carries this handle value.
bool handle_in_use(EFI_HANDLE handle) {
  for (const protocol_slot& slot : slots) {
    if (slot.used && slot.handle == handle) return true;
  }
  return false;
}

// The slot that receives a new protocol. With a handle given, the first free slot. For a
// new handle, the first free slot whose address is not still the handle of protocols in
// other slots: a freed slot's address may live on as a handle, and reusing it would merge
// the new handle with that older one.
protocol_slot* free_slot(bool new_handle) {
  for (protocol_slot& slot : slots) {
    if (slot.used) continue;
    if (new_handle && handle_in_use(static_cast<EFI_HANDLE>(&slot))) continue;
    return &slot;
  }
  return nullptr;
}

// Counts (and, with a buffer, lists) the handles of the used slots, all of them or only
// those carrying the protocol, in slot order.
UINTN collect_handles(const EFI_GUID* protocol, EFI_HANDLE* buffer) {
  UINTN count = 0;
  for (const protocol_slot& slot : slots) {
    if (!slot.used) continue;
    if (protocol && !guid_equal(&slot.protocol, protocol)) continue;
    if (buffer) buffer[count] = slot.handle;
    ++count;
  }
  return count;
}

bool is_end_node(const EFI_DEVICE_PATH* node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

UINT16 node_length(const EFI_DEVICE_PATH* node) { return bytes::le16(node->Length); }

// Node-by-node comparison: type, sub-type, 16-bit length, then all bytes. The paths
// match when both reach their end node together. A node shorter than its own header
// cannot be walked past and ends the comparison without a match.
bool device_paths_equal(const EFI_DEVICE_PATH* a, const EFI_DEVICE_PATH* b) {
  if (a == b) return true;
  for (;;) {
    if (is_end_node(a) && is_end_node(b)) return true;
    UINT16 length = node_length(a);
    if (a->Type != b->Type || a->SubType != b->SubType || length != node_length(b)) return false;
    if (length < sizeof(EFI_DEVICE_PATH)) return false;
    if (memcmp(a, b, length) != 0) return false;
    if (is_end_node(a)) return false;  // one path ends here, the other goes on
    a = reinterpret_cast<const EFI_DEVICE_PATH*>(reinterpret_cast<const UINT8*>(a) + length);
    b = reinterpret_cast<const EFI_DEVICE_PATH*>(reinterpret_cast<const UINT8*>(b) + length);
  }
}

}  // namespace

EFI_STATUS EFIAPI install_protocol_interface(EFI_HANDLE* handle, EFI_GUID* protocol,
                                             EFI_INTERFACE_TYPE interface_type, VOID* interface) {
  if (!handle || !protocol || interface_type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  bool new_handle = *handle == nullptr;
  if (!new_handle) {
    for (const protocol_slot& slot : slots) {
      if (slot_matches(slot, *handle, protocol)) return EFI_INVALID_PARAMETER;
    }
  }
  protocol_slot* slot = free_slot(new_handle);
  if (!slot) return EFI_OUT_OF_RESOURCES;
  if (new_handle) *handle = static_cast<EFI_HANDLE>(slot);
  slot->handle = *handle;
  slot->protocol = *protocol;
  slot->interface = interface;
  slot->used = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI reinstall_protocol_interface(EFI_HANDLE handle, EFI_GUID* protocol,
                                               VOID* old_interface, VOID* new_interface) {
  if (!handle || !protocol) return EFI_INVALID_PARAMETER;
  // Only the handle and the old interface identify the slot; nobody is told of the change.
  for (protocol_slot& slot : slots) {
    if (slot.used && slot.handle == handle && slot.interface == old_interface) {
      slot.interface = new_interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI uninstall_protocol_interface(EFI_HANDLE handle, EFI_GUID* protocol,
                                               VOID* interface) {
  if (!handle || !protocol) return EFI_INVALID_PARAMETER;
  for (protocol_slot& slot : slots) {
    if (slot_matches(slot, handle, protocol) && slot.interface == interface) {
      memset(&slot, 0, sizeof(slot));
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface) {
  if (!handle || !protocol || !interface) return EFI_INVALID_PARAMETER;
  for (const protocol_slot& slot : slots) {
    if (slot_matches(slot, handle, protocol)) {
      *interface = slot.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI open_protocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface, EFI_HANDLE,
                                EFI_HANDLE controller, UINT32) {
  // Drivers never open protocols on behalf of a controller here.
  if (controller) return EFI_UNSUPPORTED;
  return handle_protocol(handle, protocol, interface);
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE search_type, EFI_GUID* protocol, VOID*,
                                UINTN* buffer_size, EFI_HANDLE* buffer) {
  if (search_type > ByProtocol || !protocol || !buffer_size || !buffer) {
    return EFI_INVALID_PARAMETER;
  }
  if (search_type == ByRegisterNotify) return EFI_UNSUPPORTED;
  const EFI_GUID* wanted = search_type == ByProtocol ? protocol : nullptr;
  UINTN count = collect_handles(wanted, nullptr);
  UINTN needed = count * sizeof(EFI_HANDLE);
  if (*buffer_size < needed) {
    *buffer_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (count == 0) return EFI_NOT_FOUND;
  collect_handles(wanted, buffer);
  *buffer_size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE search_type, EFI_GUID* protocol,
                                       VOID*, UINTN* count, EFI_HANDLE** buffer) {
  if (search_type > ByProtocol || !protocol || !count || !buffer) return EFI_INVALID_PARAMETER;
  if (search_type == ByRegisterNotify) return EFI_UNSUPPORTED;
  if (search_type == AllHandles) return EFI_NOT_FOUND;
  UINTN found = collect_handles(protocol, nullptr);
  if (found == 0) return EFI_NOT_FOUND;
  auto* handles = static_cast<EFI_HANDLE*>(rt::malloc(found * sizeof(EFI_HANDLE)));
  if (!handles) return EFI_OUT_OF_RESOURCES;
  collect_handles(protocol, handles);
  *count = found;
  *buffer = handles;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_device_path(EFI_GUID* protocol, EFI_DEVICE_PATH** device_path,
                                     EFI_HANDLE* device) {
  if (!protocol || !device_path || !*device_path || !device) return EFI_INVALID_PARAMETER;
  EFI_HANDLE handles[PROTOCOL_SLOT_COUNT];
  UINTN count = collect_handles(protocol, handles);
  if (count == 0) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    void* path = nullptr;
    if (handle_protocol(handles[i], guid_arg(DEVICE_PATH_GUID), &path) != EFI_SUCCESS) continue;
    if (!path) continue;
    if (device_paths_equal(static_cast<const EFI_DEVICE_PATH*>(path), *device_path)) {
      *device = handles[i];
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS interface_install(EFI_SYSTEM_TABLE* table, EFI_GUID* guid, EFI_HANDLE* handle,
                             const void* template_, UINTN size, void** interface) {
  if (!table || !table->BootServices || !guid || !handle || !template_ || !interface) {
    return EFI_INVALID_PARAMETER;
  }
  void* copy = rt::malloc(size);
  if (!copy) return EFI_OUT_OF_RESOURCES;
  memcpy(copy, template_, size);
  EFI_STATUS status =
      table->BootServices->InstallProtocolInterface(handle, guid, EFI_NATIVE_INTERFACE, copy);
  if (EFI_ERROR(status)) {
    rt::free(copy);
    return status;
  }
  *interface = copy;
  return EFI_SUCCESS;
}

EFI_STATUS interface_remove(EFI_SYSTEM_TABLE* table, EFI_GUID* guid, EFI_HANDLE handle) {
  if (!table || !table->BootServices || !guid || !handle) return EFI_INVALID_PARAMETER;
  void* interface = nullptr;
  EFI_STATUS status = table->BootServices->HandleProtocol(handle, guid, &interface);
  if (EFI_ERROR(status)) return status;
  status = table->BootServices->UninstallProtocolInterface(handle, guid, interface);
  if (EFI_ERROR(status)) return status;
  rt::free(interface);
  return EFI_SUCCESS;
}

}  // namespace tessaro
