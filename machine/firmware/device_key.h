// The device's own secret, as the host firmware of a real device would hold it fused in:
// 32 random bytes kept in a file beside the RPMB file (the RPMB path + ".key", mode
// 0600), created on first use. The host firmware hands it to the loader as candidate key
// 0 of the device-security-information block.
#pragma once

#include <cstdint>
#include <string>

#include "machine/config.h"

namespace machine {

constexpr size_t DEVICE_KEY_SIZE = 32;

// Where the key of this configuration lives.
std::string device_key_path(const config& settings);

// Reads the key at path, creating it (random, mode 0600) when the file is missing. false
// with *error ("vantorel-vm: ...") when it cannot be made or read, or when the file does
// not hold exactly 32 bytes. An existing key file readable by others is restricted to its
// owner (with a note on stderr).
bool device_key_load(const std::string& path, uint8_t key[DEVICE_KEY_SIZE], std::string* error);

}  // namespace machine
