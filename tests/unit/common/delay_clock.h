// A clock of the test's own for the delays of target code: while one lives, rt::udelay
// adds its time to the clock and returns at once, so a wait that runs to its bound takes
// no time and the test reads how long the code waited.
#pragma once

#include <chrono>
#include <cstdint>

#include "machine/runtime/delay.h"

namespace test_support {

class delay_clock {
 public:
  delay_clock();
  ~delay_clock();
  delay_clock(const delay_clock&) = delete;
  delay_clock& operator=(const delay_clock&) = delete;

  // The delays waited since the clock was made.
  std::chrono::microseconds now() const;

 private:
  machine::delay_handler saved_;
};

}  // namespace test_support
