// rt::udelay on the machine: a delay sleeps at least its time, and a test's own clock,
// while installed, takes each delay instead of the sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "machine/runtime/delay.h"
#include "runtime/runtime.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::vector<uint32_t> taken;
void take(uint32_t microseconds) { taken.push_back(microseconds); }

TEST(Delay, SleepsAtLeastItsTime) {
  for (uint32_t us : {0u, 1u, 1500u, 20000u}) {
    auto start = clock_type::now();
    rt::udelay(us);
    EXPECT_GE(clock_type::now() - start, std::chrono::microseconds(us)) << us;
  }
}

TEST(Delay, AnInstalledHandlerTakesEachDelayInsteadOfTheSleep) {
  taken.clear();
  machine::delay_handler before = machine::set_delay_handler(take);
  EXPECT_EQ(before, nullptr);
  auto start = clock_type::now();
  rt::udelay(30u * 1000 * 1000);
  rt::udelay(7);
  EXPECT_LT(clock_type::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(taken, (std::vector<uint32_t>{30u * 1000 * 1000, 7}));

  // Taken away again, delays sleep.
  EXPECT_EQ(machine::set_delay_handler(nullptr), take);
  start = clock_type::now();
  rt::udelay(20000);
  EXPECT_GE(clock_type::now() - start, std::chrono::microseconds(20000));
  EXPECT_EQ(taken.size(), 2u);
}

}  // namespace
