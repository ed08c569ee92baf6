// The boot-time stamps live in libvantorel/boottime.h, below the loader and the Android
// handover that both set them; this name stays for the loader's own files.
#pragma once

#include "libvantorel/boottime.h"
