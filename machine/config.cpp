/*
 * Keeps one process-wide config in a function-local static, which set_config replaces as a whole.
 */
#include "machine/config.h"

namespace machine {

namespace {
config& settings() {
  static config value;
  return value;
}
}  // namespace

const config& current_config() { return settings(); }
void set_config(const config& value) { settings() = value; }

}  // namespace machine
