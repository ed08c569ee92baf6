// The transport registry: the table a protocol engine registered and the one transport
// that started.
#include "fastboot/transport/transport.h"
#include "libvantorel/log.h"

namespace {

// The module's state: the table kept by transport_register and the transport that
// started, both forgotten by transport_exit.
struct registry_state {
  // Borrowed, not copied: the table must stay valid until transport_exit or a new registration
  // replaces it.
  const transport* table;
  UINTN count;
  // Points into the table; null unless a start is under way or has succeeded.
  const transport* selected;
};
registry_state registry;

}  // namespace

EFI_STATUS transport_register(const transport* table, UINTN count) {
  if (!table || count == 0) return EFI_INVALID_PARAMETER;
  registry.table = table;
  registry.count = count;
  return EFI_SUCCESS;
}

// Entries are tried in table order, and only EFI_UNSUPPORTED moves on to the next: with USB before
// TCP, a USB start failing with EFI_DEVICE_ERROR is returned and TCP is not tried.
EFI_STATUS transport_start(transport_start_cb start_cb, transport_data_cb rx_cb,
                           transport_data_cb tx_cb) {
  if (!start_cb || !rx_cb || !tx_cb) return EFI_INVALID_PARAMETER;
  if (!registry.table || registry.count == 0) return EFI_NOT_READY;
  for (UINTN i = 0; i < registry.count; i++) {
    const transport* t = &registry.table[i];
    // Set before the call because start may invoke start_cb before it returns, and a read or write
    // made there needs the selection.
    registry.selected = t;
    EFI_STATUS status = t->start(start_cb, rx_cb, tx_cb);
    if (!EFI_ERROR(status)) {
      log_printf(W("%a transport layer selected\n"), t->name);
      return EFI_SUCCESS;
    }
    registry.selected = nullptr;
    if (status == EFI_UNSUPPORTED) {
      log_printf(W("%a transport layer is not supported, skipping\n"), t->name);
      continue;
    }
    log_error(W("Failed to initialize %a transport layer: %r\n"), t->name, status);
    return status;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS transport_stop() {
  if (!registry.selected) return EFI_NOT_STARTED;
  const transport* t = registry.selected;
  // Cleared first, so even a failed stop leaves nothing selected and a second call gets
  // EFI_NOT_STARTED.
  registry.selected = nullptr;
  return t->stop();
}

EFI_STATUS transport_run() {
  if (!registry.selected) return EFI_NOT_STARTED;
  return registry.selected->run();
}

EFI_STATUS transport_read(void* buffer, UINT32 length) {
  if (!registry.selected) return EFI_NOT_STARTED;
  return registry.selected->read(buffer, length);
}

EFI_STATUS transport_write(void* buffer, UINT32 length) {
  if (!registry.selected) return EFI_NOT_STARTED;
  return registry.selected->write(buffer, length);
}

// Does not stop a running transport; call transport_stop first, while the selection is still
// known.
void transport_exit() { registry = {}; }
