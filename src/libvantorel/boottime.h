// Boot-time stamps: how long the host firmware ran before the loader, and the loader's own
// stamps in milliseconds from the processor's time-stamp counter.
#pragma once

#include "efi/efi.h"

constexpr UINTN BOOTTIME_STAMP_COUNT = 7;
// Slot 0: entry of the loader; slot 6: the kernel start.
constexpr UINTN BOOTTIME_STAMP_ENTRY = 0;
constexpr UINTN BOOTTIME_STAMP_KERNEL = 6;

// Milliseconds the host firmware spent before starting the loader ("fw_boottime=").
INT32 firmware_boottime();
void set_firmware_boottime(INT32 milliseconds);

// The stamp of a slot, in milliseconds; 0 for a slot never stamped and for slots above 6.
UINT32 boottime_stamp(UINTN slot);
// Stores the current time in milliseconds into the slot; slots above 6 are ignored. The
// stamp is left alone when the processor's base ratio (MSR 0xCE) is unreadable or 0.
void set_boottime_stamp(UINTN slot);
// Stores the given milliseconds into the slot; slots above 6 are ignored.
void store_boottime_stamp(UINTN slot, UINT32 milliseconds);

// The module's exit: forgets the firmware's time and every stamp, as at load.
void boottime_exit();

// The stamp value for a time-stamp counter reading and the base ratio; 0 for ratio 0.
UINT32 boottime_from_tsc(UINT64 tsc, UINT32 ratio);
