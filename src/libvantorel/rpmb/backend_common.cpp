// What the backends share when they open: finding the boot storage's device path.
#include "libvantorel/log.h"
#include "libvantorel/rpmb/rpmb_private.h"
#include "libvantorel/storage/storage_private.h"

// Prefers the path of the given handle; when the storage type's probe rejects it, takes the first
// Block IO handle whose path the probe accepts. *path is written only on success.
EFI_STATUS rpmb_storage_path(EFI_HANDLE handle, UINT32 type, EFI_DEVICE_PATH** path) {
  if (!path) return EFI_INVALID_PARAMETER;
  const storage_ops* ops = storage_type_ops(type);
  if (!ops || !ops->probe) return EFI_UNSUPPORTED;
  EFI_DEVICE_PATH* candidate = storage_handle_path(handle);
  if (candidate && ops->probe(candidate)) {
    *path = candidate;
    return EFI_SUCCESS;
  }
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      BS->LocateHandleBuffer(ByProtocol, &BlockIoProtocol, nullptr, &count, &handles);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to locate Block IO Protocol: %r\n"), status);
    return status;
  }
  // This status stands when no handle passes the probe.
  status = EFI_UNSUPPORTED;
  for (UINTN i = 0; i < count; i++) {
    candidate = storage_handle_path(handles[i]);
    if (candidate && ops->probe(candidate)) {
      *path = candidate;
      status = EFI_SUCCESS;
      break;
    }
  }
  // LocateHandleBuffer allocates the array from pool, so the caller has to free it.
  if (handles) FreePool(handles);
  return status;
}
