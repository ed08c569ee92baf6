// A snapshot of the EFI variables for tests that show an operation writes none: every
// variable but the saved log ("VantorelLogs", which each error message rewrites), by name
// and GUID, with its attributes and data. Part of the test-support library (variables.cpp).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "efi/efi.h"

std::map<std::string, std::string> variables_but_the_log();
