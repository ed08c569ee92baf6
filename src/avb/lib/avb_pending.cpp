// FIXME: stand-in until the verification library and its platform operations arrive;
// that work replaces this file. There is no operations table yet.
#include "avb/lib/avb_slot_verify.h"
#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/uefi_avb_ops.h"
#include "libvantorel/log.h"

AvbOps* avb_init() { return nullptr; }
AvbOps* uefi_avb_ops_create() { return nullptr; }

void slot_data_free(AvbSlotData*) {}

void avb_abort() {
  log_error(W("\nABORTING...\n"));
  for (;;) {
  }
}

void avb_fatal_report(const char* file, int line, const char* message) {
  const char* base = file;
  for (const char* p = file; *p; p++)
    if (*p == '/') base = p + 1;
  log_printf(W("%a:%d: FATAL: %a"), base, line, message);
  avb_abort();
}
