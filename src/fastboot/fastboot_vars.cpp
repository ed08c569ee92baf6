// The engine's variable registry, which "getvar" reads: a list of heap records, the
// newest at the head, each with a fixed value or a callback that supplies it.
#include "fastboot/fastboot_engine.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"

using fastboot_engine::engine;

namespace {

fastboot_var* find_var(const char* name) {
  for (fastboot_var* v = engine.variables; v; v = v->next)
    if (stra_cmp(v->name, name) == 0) return v;
  return nullptr;
}

// The variable of that name, created when absent; null (logged) for a name too long or
// without memory.
fastboot_var* find_or_create_var(const char* name) {
  // A name of exactly FASTBOOT_VAR_TEXT_SIZE characters is refused too, since the terminator needs
  // a place.
  if (stra_len(name) >= FASTBOOT_VAR_TEXT_SIZE) {
    log_error(W("Name too long for variable '%a'\n"), name);
    return nullptr;
  }
  fastboot_var* var = find_var(name);
  // Publishing a known name again reuses its record, so the list holds one record per name and its
  // order stays.
  if (var) return var;
  var = static_cast<fastboot_var*>(AllocateZeroPool(sizeof(fastboot_var)));
  if (!var) {
    log_error(W("Failed to allocate variable '%a'\n"), name);
    return nullptr;
  }
  stra_copy(var->name, name, sizeof(var->name));
  var->next = engine.variables;
  engine.variables = var;
  return var;
}

}  // namespace

// Each next pointer is read before its record is freed. The head ends up null, so publishing can
// start a new list afterwards.
void fastboot_engine::free_variables() {
  while (engine.variables) {
    fastboot_var* next = engine.variables->next;
    FreePool(engine.variables);
    engine.variables = next;
  }
}

EFI_STATUS fastboot_publish(const char* name, const char* value) {
  if (!name || !value) return EFI_INVALID_PARAMETER;
  // Tested before the lookup, so a refused value neither creates a record nor changes an existing
  // one.
  if (stra_len(value) >= FASTBOOT_VAR_TEXT_SIZE) {
    log_error(W("name or value too long for variable '%a'\n"), name);
    return EFI_BUFFER_TOO_SMALL;
  }
  fastboot_var* var = find_or_create_var(name);
  if (!var) return EFI_INVALID_PARAMETER;
  stra_copy(var->value, value, sizeof(var->value));
  // fastboot_var_value prefers a callback to the stored text; one left from an earlier
  // fastboot_publish_dynamic would hide the new value.
  var->value_callback = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS fastboot_publish_dynamic(const char* name, fastboot_var_cb callback) {
  if (!name || !callback) return EFI_INVALID_PARAMETER;
  fastboot_var* var = find_or_create_var(name);
  if (!var) return EFI_INVALID_PARAMETER;
  var->value_callback = callback;
  return EFI_SUCCESS;
}

const fastboot_var* fastboot_first_var() { return engine.variables; }

const fastboot_var* fastboot_find_var(const char* name) {
  if (!name) return nullptr;
  return find_var(name);
}

// Gives an empty string, not null, when there is no usable value. A fixed value points into the
// record, so it must not be used after the variable is unpublished.
const char* fastboot_var_value(const fastboot_var* var) {
  if (!var) return "";
  if (!var->value_callback) return var->value;
  const char* value = var->value_callback();
  if (!value) return "";
  if (stra_len(value) >= FASTBOOT_VAR_TEXT_SIZE) {
    log_error(W("value too long for '%a' variable\n"), var->name);
    return "";
  }
  return value;
}

void fastboot_unpublish_prefix(const char* prefix) {
  if (!prefix) return;
  UINTN n = stra_len(prefix);
  // link addresses the pointer that leads to the record, so the head is unlinked in the same way
  // as a later record.
  fastboot_var** link = &engine.variables;
  while (*link) {
    fastboot_var* var = *link;
    if (stra_ncmp(var->name, prefix, n) == 0) {
      *link = var->next;
      FreePool(var);
    } else {
      // Advances only past a record that stays; after a removal *link already leads to the next
      // one.
      link = &var->next;
    }
  }
}
