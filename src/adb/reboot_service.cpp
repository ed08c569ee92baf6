// The "reboot" service: the text after "reboot:" names the target the loader leaves
// crash mode with ("" is the normal boot).
#include "adb/services.h"
#include "libvantorel/log.h"
#include "libvantorel/targets.h"
#include "libvantorel/text.h"

// Checks the requested target name when the service is opened and keeps it as a CHAR16 pool copy
// in the socket's context; ready looks the name up again and sets the boot target, and close frees
// the copy.
EFI_STATUS reboot_open(const char* arguments, void** context) {
  if (!arguments || !context) return EFI_INVALID_PARAMETER;
  CHAR16* name = stra_to_str_dup(arguments);
  if (!name) {
    log_error(W("Failed to convert reboot target to CHAR16\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  if (name_to_boot_target(name) == TARGET_NONE) {
    log_error(W("Unknown boot target %s\n"), name);
    // *context has not been set yet, so the copy still belongs to this function.
    FreePool(name);
    return EFI_INVALID_PARAMETER;
  }
  *context = name;
  return EFI_SUCCESS;
}

EFI_STATUS reboot_ready(adb_socket* socket) {
  auto* name = static_cast<const CHAR16*>(adb_socket_context(socket));
  if (!name) return EFI_INVALID_PARAMETER;
  adb_set_boot_target(name_to_boot_target(name));
  return EFI_SUCCESS;
}

EFI_STATUS reboot_close(adb_socket* socket) {
  void* name = adb_socket_context(socket);
  if (name) FreePool(name);
  // Drops the freed pointer, so that the socket no longer refers to released pool memory.
  if (socket) socket->context = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS reboot_okay(adb_socket*) {
  log_error(W("reboot_service does not support OKAY message\n"));
  return EFI_UNSUPPORTED;
}

EFI_STATUS reboot_write(adb_socket*, const void*, UINT32) {
  log_error(W("reboot_service does not support READ message\n"));
  return EFI_UNSUPPORTED;
}
