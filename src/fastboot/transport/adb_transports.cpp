// The transports crash mode's ADB server tries, in order. Alone in its file, so that a
// program that serves ADB over another transport can link its own table instead.
#include "fastboot/transport/transport.h"

const transport ADB_TRANSPORTS[] = {
    {"USB for adb", adb_usb_start, usb_stop, usb_run, usb_read, usb_write},
    {"TCP for adb", adb_tcp_start, tcp_stop, tcp_run, tcp_read, tcp_write},
};
const UINTN ADB_TRANSPORT_COUNT = sizeof(ADB_TRANSPORTS) / sizeof(ADB_TRANSPORTS[0]);
