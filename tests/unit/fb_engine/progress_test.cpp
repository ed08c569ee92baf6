// The pacing of progress lines, on a clock the test sets: the first line only after an
// interval of work, then at most one per interval and only for a new percentage; a coarse
// clock waits its resolution more; a clock set back starts the wait again.
#include <gtest/gtest.h>

#include <vector>

#include "fastboot/fastboot.h"

namespace {

struct step {
  UINT64 now_ms;
  UINT32 percent;
  bool due;
};

struct pacing_case {
  const char* name;
  UINT64 resolution_ms;
  std::vector<step> steps;  // after a begin at 0 ms
};

class pacing : public testing::TestWithParam<pacing_case> {};

TEST_P(pacing, sends_lines_when_due) {
  const pacing_case& c = GetParam();
  fastboot_pacer pacer;
  fastboot_pacer_begin(&pacer, 0, c.resolution_ms);
  for (size_t i = 0; i < c.steps.size(); i++) {
    const step& s = c.steps[i];
    EXPECT_EQ(fastboot_pacer_due(&pacer, s.now_ms, s.percent), s.due)
        << "step " << i << " at " << s.now_ms << " ms, " << s.percent << "%";
  }
}

INSTANTIATE_TEST_SUITE_P(
    fb_engine, pacing,
    testing::Values(
        pacing_case{"quick_work_sends_nothing", 0, {{10, 50, false}, {999, 99, false}}},
        pacing_case{"first_line_after_an_interval", 0, {{999, 10, false}, {1000, 10, true}}},
        pacing_case{"at_most_one_per_interval",
                    0,
                    {{1000, 10, true},
                     {1500, 20, false},
                     {1999, 30, false},
                     {2000, 30, true},
                     {2001, 31, false},
                     {3500, 40, true}}},
        pacing_case{"an_unchanged_percentage_waits_for_the_next",
                    0,
                    {{1000, 10, true}, {2500, 10, false}, {2600, 11, true}}},
        // Whole seconds: readings 1 s apart may be a moment apart, so 2 s are waited.
        pacing_case{"a_clock_of_whole_seconds_waits_two_readings",
                    1000,
                    {{1000, 10, false}, {2000, 20, true}, {3000, 30, false}, {4000, 40, true}}},
        pacing_case{"a_clock_set_back_starts_the_wait_again",
                    0,
                    {{5000, 10, true}, {100, 20, false}, {1099, 30, false}, {1100, 30, true}}}),
    [](const testing::TestParamInfo<pacing_case>& info) { return info.param.name; });

struct percent_case {
  UINT64 done;
  UINT64 total;
  UINT32 percent;
};

TEST(fb_engine_progress, percentages_stay_whole_and_within_100) {
  const percent_case cases[] = {
      {0, 0, 0},
      {0, 10, 0},
      {1, 3, 33},
      {2, 3, 66},
      {10, 10, 100},
      {11, 10, 100},  // a loop that reports past its total
      // Totals whose done * 100 would overflow 64 bits.
      {~UINT64(0) / 2, ~UINT64(0), 50},
      {~UINT64(0) - 1, ~UINT64(0), 99},  // not finished: never 100
      {999, 1000, 99},
  };
  for (const percent_case& c : cases)
    EXPECT_EQ(fastboot_percent(c.done, c.total), c.percent) << c.done << " of " << c.total;
}

}  // namespace
