// The transport registry: the table a protocol engine registered and the one transport
// that started.
#include "fastboot/transport/transport.h"
#include "libvantorel/log.h"

namespace {

const transport* registered;
UINTN registered_count;
const transport* selected;

}  // namespace

EFI_STATUS transport_register(const transport* table, UINTN count) {
  if (!table || count == 0) return EFI_INVALID_PARAMETER;
  registered = table;
  registered_count = count;
  return EFI_SUCCESS;
}

EFI_STATUS transport_start(transport_start_cb start_cb, transport_data_cb rx_cb,
                           transport_data_cb tx_cb) {
  if (!start_cb || !rx_cb || !tx_cb) return EFI_INVALID_PARAMETER;
  if (!registered || registered_count == 0) return EFI_NOT_READY;
  for (UINTN i = 0; i < registered_count; i++) {
    const transport* t = &registered[i];
    selected = t;
    EFI_STATUS status = t->start(start_cb, rx_cb, tx_cb);
    if (!EFI_ERROR(status)) {
      log_printf(W("%a transport layer selected\n"), t->name);
      return EFI_SUCCESS;
    }
    selected = nullptr;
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
  if (!selected) return EFI_NOT_STARTED;
  const transport* t = selected;
  selected = nullptr;
  return t->stop();
}

EFI_STATUS transport_run() {
  if (!selected) return EFI_NOT_STARTED;
  return selected->run();
}

EFI_STATUS transport_read(void* buffer, UINT32 length) {
  if (!selected) return EFI_NOT_STARTED;
  return selected->read(buffer, length);
}

EFI_STATUS transport_write(void* buffer, UINT32 length) {
  if (!selected) return EFI_NOT_STARTED;
  return selected->write(buffer, length);
}
