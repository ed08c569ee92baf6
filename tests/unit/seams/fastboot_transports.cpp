// The fastboot transport table of the programs whose host is the scripted double of
// fastboot_double.h: their runs register it instead of USB and TCP.
#include "unit/common/fastboot_double.h"

const transport FASTBOOT_TRANSPORTS[] = {
    {"scripted", fastboot_double::double_start, fastboot_double::double_stop,
     fastboot_double::double_run, fastboot_double::double_read, fastboot_double::double_write}};
const UINTN FASTBOOT_TRANSPORT_COUNT = 1;
