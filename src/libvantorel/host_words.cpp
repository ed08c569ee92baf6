// The forwarded host words.
#include "libvantorel/host_words.h"

char hfw_cmdline[HFW_CMDLINE_SIZE];
