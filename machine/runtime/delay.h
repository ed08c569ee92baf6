// How rt::udelay waits. On the machine a delay sleeps for its time; a test may install a
// clock of its own instead, so that a wait that runs to its bound (a thousand polls a
// millisecond apart, say) takes no time and the test can still tell how long it was.
#pragma once

#include <cstdint>

namespace machine {

// Called with each delay in place of the sleep.
using delay_handler = void (*)(uint32_t microseconds);
// Installs a handler and returns the previous one (null: delays sleep).
delay_handler set_delay_handler(delay_handler handler);

}  // namespace machine
