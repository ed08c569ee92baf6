#include "unit/common/delay_clock.h"

#include <gtest/gtest.h>

namespace test_support {
namespace {

uint64_t waited_us = 0;
bool running = false;

void add_delay(uint32_t microseconds) { waited_us += microseconds; }

}  // namespace

delay_clock::delay_clock() {
  // One clock at a time: a second would take over the first one's delays.
  EXPECT_FALSE(running) << "a delay clock is already running";
  running = true;
  waited_us = 0;
  saved_ = machine::set_delay_handler(add_delay);
}

delay_clock::~delay_clock() {
  machine::set_delay_handler(saved_);
  running = false;
}

std::chrono::microseconds delay_clock::now() const { return std::chrono::microseconds(waited_us); }

}  // namespace test_support
