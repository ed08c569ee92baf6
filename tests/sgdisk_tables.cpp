// Makes, before a run's unit tests start, every sgdisk table that the run before used
// (see unit/common/sgdisk.h). A table it cannot make is made by the first test that
// needs it, as without this step.
#include <cstdio>

#include "unit/common/sgdisk.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  size_t made = test_support::remake_listed_tables(argv[1]);
  std::printf("%zu sgdisk tables made in %s\n", made, argv[1]);
  return 0;
}
