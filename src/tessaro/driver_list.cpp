// The layer's drivers in start-up order (serial, clock, memory map, storage, USB device
// controller, reset, host firmware).
#include "tessaro/drivers/drivers.h"
#include "tessaro/tessaro.h"

namespace tessaro {

// Ties each driver's name and description to its init and exit functions in one constant table. An
// all-null entry ends it, so a reader can walk it without a count and a new driver must go before
// that entry. The serial driver has a null exit, which has to be tested before calling.
const tessaro_driver TESSARO_DEFAULT_DRIVERS[] = {
    {"s8250mem32", "Initialize the runtime 8250 serial driver for iomem 32bits", s8250mem32_init,
     nullptr},
    {"lprtc",
     "Provide the GetTime runtime service support based on the runtime rtc_read_clock() "
     "function.",
     lprtc_init, lprtc_exit},
    {"lpmemmap", "Convert the runtime sysinfo memory map to EFI memory map", lpmemmap_init,
     lpmemmap_exit},
    {"storage_virtual_media", "STORAGE virtual media driver", storage_virtual_media_init,
     storage_virtual_media_exit},
    {"dw3", "XDCI driver", dw3_init, dw3_exit},
    {"cf9", "Provide reset support based on CF9 IO port", cf9_init, cf9_exit},
    {"hfw", "Host firmware (HFW) interface: SMBIOS identity, reboot target and capsule hand-off",
     hfw_init, hfw_exit},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace tessaro
