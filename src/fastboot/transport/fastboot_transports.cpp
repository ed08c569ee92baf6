// The transports fastboot tries, in order. Alone in its file, so that a program that
// serves fastboot over another transport can link its own table instead.
#include "fastboot/transport/transport.h"

const transport FASTBOOT_TRANSPORTS[] = {
    {"USB for fastboot", fastboot_usb_start, usb_stop, usb_run, fastboot_usb_read, usb_write},
    {"TCP for fastboot", fastboot_tcp_start, tcp_stop, tcp_run, fastboot_tcp_read,
     fastboot_tcp_write},
};
const UINTN FASTBOOT_TRANSPORT_COUNT = sizeof(FASTBOOT_TRANSPORTS) / sizeof(FASTBOOT_TRANSPORTS[0]);
