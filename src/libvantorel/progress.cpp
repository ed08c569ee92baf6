// The progress hook between the loops of long work and whoever shows the progress.
#include "libvantorel/progress.h"

namespace {

// The module's state, zero at load and again after progress_exit.
struct progress_state {
  progress_sink sink;
};
progress_state state;

}  // namespace

progress_sink progress_set_sink(progress_sink sink) {
  progress_sink previous = state.sink;
  state.sink = sink;
  return previous;
}

void progress_report(UINT64 done, UINT64 total) {
  if (state.sink) state.sink(done, total);
}

void progress_exit() { state.sink = nullptr; }
