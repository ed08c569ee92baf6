// Where the platform puts its USB device controller on the PCI bus: the vendor and device
// identifiers of the controller function (register window in BAR 0) and of the second
// function whose BAR 0 register at 0x80D8 routes the port to the device controller, and the
// value written there. The driver finds the functions by these identifiers and the machine
// presents its controller model under them, so both include this one header.
#pragma once

#include <stdint.h>

namespace dw3_pci {

constexpr uint16_t VENDOR_ID = 0x1209;
// The controller function: its BAR 0 holds the controller's registers.
constexpr uint16_t CONTROLLER_DEVICE_ID = 0x7D00;
// The second function: its BAR 0 holds the port routing register.
constexpr uint16_t SECOND_FUNCTION_DEVICE_ID = 0x7D01;
// The routing register of the second function, and the value that gives the port to the
// device controller.
constexpr uint32_t PORT_ROUTE_OFFSET = 0x80D8;
constexpr uint32_t PORT_ROUTE_DEVICE_VALUE = 0x01310800;

}  // namespace dw3_pci
