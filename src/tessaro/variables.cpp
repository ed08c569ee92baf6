// EFI variables kept in memory: a singly linked list whose head is the newest variable.
// One driver at a time may register store hooks; they see only non-volatile variables.
#include "runtime/runtime.h"
#include "tessaro/core.h"

namespace tessaro {
namespace {

constexpr UINT32 AUTHENTICATED_ATTRIBUTES =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// The variables (newest first) and the store hooks of the driver that registered them;
// variables_free_all and unregister_variable_store clear them.
struct variable_state {
  env_variable* variables;
  const variable_store_hooks* hooks;
};

variable_state store;

bool is_non_volatile(const env_variable* variable) {
  return (variable->attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
}

// The variable with this name and GUID, searched from the newest; *previous receives its
// predecessor (null for the head).
env_variable* find_variable(const CHAR16* name, const EFI_GUID* guid, env_variable** previous) {
  env_variable* before = nullptr;
  for (env_variable* v = store.variables; v; before = v, v = v->next) {
    if (guid_equal(&v->guid, guid) && str16_compare(v->name, name) == 0) {
      if (previous) *previous = before;
      return v;
    }
  }
  return nullptr;
}

void variable_free(env_variable* variable) {
  rt::free(variable->name);
  rt::free(variable->data);
  rt::free(variable);
}

void unlink_variable(env_variable* variable, env_variable* previous) {
  if (previous) {
    previous->next = variable->next;
  } else {
    store.variables = variable->next;
  }
}

// Gives an existing variable its new value: the old data followed by the new for an
// append-write, the new data alone otherwise. The old value stays when memory runs out.
EFI_STATUS variable_update(env_variable* variable, UINT32 attributes, UINTN size,
                           const void* data) {
  bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  UINTN keep = append ? variable->data_size : 0;
  UINTN total = 0;
  if (__builtin_add_overflow(keep, size, &total)) return EFI_OUT_OF_RESOURCES;
  auto* buffer = static_cast<UINT8*>(rt::malloc(total));
  if (!buffer) return EFI_OUT_OF_RESOURCES;
  if (keep) memcpy(buffer, variable->data, keep);
  memcpy(buffer + keep, data, size);
  rt::free(variable->data);
  variable->data = buffer;
  variable->data_size = total;
  return EFI_SUCCESS;
}

EFI_STATUS variable_create(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                           const void* data, env_variable** out) {
  UINTN name_bytes = (str16_length(name) + 1) * sizeof(CHAR16);
  auto* variable = static_cast<env_variable*>(rt::malloc(sizeof(env_variable)));
  auto* name_copy = static_cast<CHAR16*>(rt::malloc(name_bytes));
  void* data_copy = rt::malloc(size);
  if (!variable || !name_copy || !data_copy) {
    rt::free(variable);
    rt::free(name_copy);
    rt::free(data_copy);
    return EFI_OUT_OF_RESOURCES;
  }
  memcpy(name_copy, name, name_bytes);
  memcpy(data_copy, data, size);
  variable->next = store.variables;
  variable->name = name_copy;
  variable->guid = *guid;
  variable->attributes = attributes;
  variable->data = data_copy;
  variable->data_size = size;
  store.variables = variable;
  *out = variable;
  return EFI_SUCCESS;
}

EFI_STATUS variable_delete(env_variable* variable, env_variable* previous) {
  if (is_non_volatile(variable) && store.hooks && store.hooks->del) {
    EFI_STATUS status = store.hooks->del(variable, previous);
    if (EFI_ERROR(status)) return status;
  }
  unlink_variable(variable, previous);
  variable_free(variable);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI get_variable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* data_size,
                               VOID* data) {
  if (!name || !guid || !attributes || !data_size || !data) return EFI_INVALID_PARAMETER;
  env_variable* variable = find_variable(name, guid, nullptr);
  if (!variable) return EFI_NOT_FOUND;
  if (variable->data_size > *data_size) {
    *data_size = variable->data_size;
    return EFI_BUFFER_TOO_SMALL;
  }
  *attributes = variable->attributes;
  *data_size = variable->data_size;
  memcpy(data, variable->data, variable->data_size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_next_variable_name(UINTN* name_size, CHAR16* name, EFI_GUID* guid) {
  if (!name_size || !name || !guid) return EFI_INVALID_PARAMETER;
  env_variable* next = store.variables;
  if (name[0] != 0) {
    env_variable* current = find_variable(name, guid, nullptr);
    if (!current) return EFI_NOT_FOUND;
    next = current->next;
  }
  if (!next) return EFI_NOT_FOUND;
  UINTN needed = (str16_length(next->name) + 1) * sizeof(CHAR16);
  if (needed > *name_size) {
    *name_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(name, next->name, needed);
  *guid = next->guid;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_variable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN data_size,
                               VOID* data) {
  if (!name || !guid) return EFI_INVALID_PARAMETER;
  if (attributes & AUTHENTICATED_ATTRIBUTES) return EFI_UNSUPPORTED;
  env_variable* previous = nullptr;
  env_variable* variable = find_variable(name, guid, &previous);

  if (!data) {
    if (!variable) return EFI_NOT_FOUND;
    return variable_delete(variable, previous);
  }

  if (variable) {
    if (variable->attributes != attributes) return EFI_INVALID_PARAMETER;
    EFI_STATUS status = variable_update(variable, attributes, data_size, data);
    if (EFI_ERROR(status)) return status;
    if (is_non_volatile(variable) && store.hooks && store.hooks->set) {
      return store.hooks->set(variable);
    }
    return EFI_SUCCESS;
  }

  EFI_STATUS status = variable_create(name, guid, attributes, data_size, data, &variable);
  if (EFI_ERROR(status)) return status;
  if (is_non_volatile(variable) && store.hooks && store.hooks->set) {
    if (EFI_ERROR(store.hooks->set(variable))) {
      // The store refused the new variable: it never existed. (The hook may have set
      // other variables meanwhile, so the predecessor is looked up again.)
      env_variable* before = nullptr;
      for (env_variable* v = store.variables; v && v != variable; v = v->next) before = v;
      unlink_variable(variable, before);
      variable_free(variable);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS register_variable_store(const variable_store_hooks* hooks) {
  if (!hooks) return EFI_INVALID_PARAMETER;
  store.hooks = hooks;
  if (hooks->load) return hooks->load();
  return EFI_SUCCESS;
}

void unregister_variable_store() { store.hooks = nullptr; }

void variables_free_all() {
  while (store.variables) {
    env_variable* variable = store.variables;
    store.variables = variable->next;
    variable_free(variable);
  }
}

}  // namespace tessaro
