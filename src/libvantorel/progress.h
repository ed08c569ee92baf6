// Progress of long work (erases, fills, hashing, large writes): the loops report how far
// they are, and whoever shows the progress installs a sink for as long as it wants to
// hear of it. Without a sink a report costs one test.
#pragma once

#include "efi/efi.h"

// Told that done of total units of the current work are finished.
typedef void (*progress_sink)(UINT64 done, UINT64 total);

// Installs sink (null: none) and returns the one it replaces.
progress_sink progress_set_sink(progress_sink sink);
// Passes (done, total) to the installed sink.
void progress_report(UINT64 done, UINT64 total);
// The module's exit: no sink, as at load.
void progress_exit();
