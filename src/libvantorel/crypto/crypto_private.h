// Shared helpers of the two crypto backends.
#pragma once

#include "libvantorel/crypto/crypto.h"

// True when every piece with a non-zero size has data (and chunks is given when count is
// not 0).
bool crypto_chunks_valid(const crypto_chunk* chunks, UINTN count);
