// The progress lines of long work: the pacing, and the sink that turns the reports of the
// erase, fill, hash and write loops into "INFO" lines sent while the command still runs.
#include <stdarg.h>

#include "fastboot/fastboot_engine.h"
#include "libvantorel/progress.h"
#include "libvantorel/text.h"

using namespace fastboot_engine;

namespace {

constexpr UINTN WHAT_SIZE = 40;

// The module's state, zero at load; fastboot_progress_end clears the work, and the clock
// stays as the tests set it.
struct progress_lines {
  char what[WHAT_SIZE];  // names the work: "erasing userdata"
  UINT32 depth;          // begins not ended yet; the outermost names the work
  bool stopped;          // the host could not take a line: no more for this work
  fastboot_pacer pacer;
  progress_sink previous;
  UINT64 (*clock_ms)();
  UINT64 resolution_ms;  // of clock_ms
};
progress_lines lines;

UINT64 wall_clock_ms() {
  EFI_TIME now;
  if (!RT || EFI_ERROR(RT->GetTime(&now, nullptr))) return 0;
  // Not a calendar: only growing with the time (within a year a month counts 31 days).
  UINT64 days = static_cast<UINT64>(now.Year) * 400 + static_cast<UINT64>(now.Month) * 31 + now.Day;
  UINT64 seconds = ((days * 24 + now.Hour) * 60 + now.Minute) * 60 + now.Second;
  return seconds * 1000 + now.Nanosecond / 1000000;
}

UINT64 now_ms() { return lines.clock_ms ? lines.clock_ms() : wall_clock_ms(); }

// The wall clock reads whole seconds: two readings a second apart may be a moment apart.
constexpr UINT64 WALL_CLOCK_RESOLUTION_MS = 1000;

UINT64 resolution_ms() { return lines.clock_ms ? lines.resolution_ms : WALL_CLOCK_RESOLUTION_MS; }

void on_progress(UINT64 done, UINT64 total) {
  if (lines.depth == 0 || lines.stopped) return;
  UINT32 percent = fastboot_percent(done, total);
  if (!fastboot_pacer_due(&lines.pacer, now_ms(), percent)) return;
  char line[MESSAGE_SIZE];
  fastboot_format(line, sizeof(line), "%a: %d%%", lines.what, percent);
  // A host that cannot take the line now gets no more of them for this work.
  if (!send_info_now(line)) lines.stopped = true;
}

}  // namespace

UINT32 fastboot_percent(UINT64 done, UINT64 total) {
  if (total == 0) return 0;
  if (done >= total) return 100;
  // done < total, so done * 100 overflows only for totals above 2^57; those are scaled.
  // Work not finished never reads 100%.
  UINT64 scale = total >> 57 ? total / 100 : 0;
  UINT64 percent = scale ? done / scale : done * 100 / total;
  return static_cast<UINT32>(percent > 99 ? 99 : percent);
}

void fastboot_pacer_begin(fastboot_pacer* pacer, UINT64 now, UINT64 resolution) {
  pacer->gap_ms = FASTBOOT_PROGRESS_INTERVAL_MS + resolution;
  pacer->last_ms = now;
  pacer->last_percent = 0;
  pacer->sent = false;
}

bool fastboot_pacer_due(fastboot_pacer* pacer, UINT64 now, UINT32 percent) {
  if (now < pacer->last_ms) pacer->last_ms = now;  // a clock set back starts the wait again
  if (now - pacer->last_ms < pacer->gap_ms) return false;
  if (pacer->sent && percent == pacer->last_percent) return false;
  pacer->last_ms = now;
  pacer->last_percent = percent;
  pacer->sent = true;
  return true;
}

void fastboot_progress_begin(const char* format, ...) {
  if (!format || lines.depth++ > 0) return;
  va_list args;
  va_start(args, format);
  SetMem(lines.what, sizeof(lines.what), 0);
  fastboot_vformat(lines.what, sizeof(lines.what), format, args);
  va_end(args);
  lines.stopped = false;
  fastboot_pacer_begin(&lines.pacer, now_ms(), resolution_ms());
  lines.previous = progress_set_sink(on_progress);
}

void fastboot_progress_end() {
  if (lines.depth == 0 || --lines.depth > 0) return;
  progress_set_sink(lines.previous);
  lines.previous = nullptr;
  lines.stopped = false;
  SetMem(lines.what, sizeof(lines.what), 0);
}

void fastboot_progress_set_clock(UINT64 (*clock_ms)(), UINT64 resolution) {
  lines.clock_ms = clock_ms;
  lines.resolution_ms = resolution;
}
