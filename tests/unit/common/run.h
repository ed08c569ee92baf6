// Running the host tools the tests check against (sgdisk, mkbootimg, img2simg, ...).
#pragma once

#include <string>

namespace test_support {

// Runs command through the shell and returns what it wrote on stdout and stderr; *status
// (when given) gets its exit status as the shell reports it (-1 when it could not start).
std::string run(const std::string& command, int* status = nullptr);

// A fresh folder of its own under $TMPDIR (or /tmp) named after prefix, removed with all it
// holds by remove_tree.
std::string make_temp_dir(const std::string& prefix);
void remove_tree(const std::string& path);

}  // namespace test_support
