// The platform's USB device controller on the PCI bus: the vendor and device identifiers
// of the controller function and of its second function, and the setting that the driver
// writes into the second function's register space before it brings the controller up.
// Build settings of the platform, shared by the "dw3" driver and the machine's model of
// the controller.
#pragma once

#include <cstdint>

namespace dw3_pci {

inline constexpr uint16_t vendor_id = 0x1209;
// The function whose first base address register holds the controller's registers.
inline constexpr uint16_t controller_device_id = 0x7D00;
// The second function, programmed once at start-up.
inline constexpr uint16_t second_function_device_id = 0x7D01;
// Where in the second function's first base address window the setting goes, and its value.
inline constexpr uint32_t second_function_setting_offset = 0x80D8;
inline constexpr uint32_t second_function_setting_value = 0x01310800;

}  // namespace dw3_pci
