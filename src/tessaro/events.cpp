// Events: records on the heap, never signalled by the layer itself (there are no timers).
// Signalling a notify-signal event calls its notify function at once.
#include "runtime/runtime.h"
#include "tessaro/core.h"

namespace tessaro {

EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                               VOID* notify_context, EFI_EVENT* event) {
  constexpr UINT32 notify_types = EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  if (!event || (type & notify_types) == notify_types) return EFI_INVALID_PARAMETER;
  if ((type & notify_types) && !notify_function) return EFI_INVALID_PARAMETER;
  auto* record = static_cast<env_event*>(rt::malloc(sizeof(env_event)));
  if (!record) return EFI_OUT_OF_RESOURCES;
  record->type = type;
  record->notify_tpl = notify_tpl;
  record->notify_function = notify_function;
  record->notify_context = notify_context;
  *event = record;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI signal_event(EFI_EVENT event) {
  if (!event) return EFI_INVALID_PARAMETER;
  auto* record = static_cast<env_event*>(event);
  if (record->type == EVT_NOTIFY_SIGNAL && record->notify_function) {
    record->notify_function(event, record->notify_context);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI close_event(EFI_EVENT event) {
  rt::free(event);
  return EFI_SUCCESS;
}

}  // namespace tessaro
