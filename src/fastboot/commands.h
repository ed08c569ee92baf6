// The standard fastboot commands of the main list and the variables that describe the
// storage, the partitions and the slots.
#pragma once

#include "efi/efi.h"
#include "libvantorel/gpt.h"

// Registers "download", "flash", "erase", "getvar", "boot", "continue", "reboot",
// "reboot-bootloader", "set_active", "reboot-recovery" and "reboot-fastboot" in the main
// list, in that order.
// EFI_OUT_OF_RESOURCES when a node cannot be allocated.
EFI_STATUS register_standard_commands();

// "battery-voltage" and "battery-soc-ok" (dynamic).
EFI_STATUS publish_battery_vars();
// "erase-block-size", "logical-block-size" and "boot-device" (dynamic).
EFI_STATUS publish_storage_vars();

// The variables of every partition of the user logical unit (a unit that cannot be listed
// or has no partition publishes nothing and succeeds). The first publishing failure.
EFI_STATUS publish_partition_vars();
// "has-slot:<base>" (while slots are in use), "partition-size:<label>",
// "partition-type:<label>" and "has-slot:<label>" of one partition.
// EFI_BUFFER_TOO_SMALL for a name or value of 64 characters or more,
// EFI_INVALID_PARAMETER for other failures.
EFI_STATUS publish_partition_var_set(const CHAR16* label, UINT64 size, const gpt_entry* entry);
// "slot-count", "current-slot", "slot-suffixes" and the per-slot variables; nothing on a
// device without slots.
EFI_STATUS publish_slot_vars();
// Drops the partition and slot variables, resets slot management and publishes them
// again (after a partition table or storage change).
EFI_STATUS refresh_partition_vars();

// The handlers, taking (argc, argv).
void cmd_download(INTN argc, char** argv);
void cmd_flash(INTN argc, char** argv);
void cmd_erase(INTN argc, char** argv);
void cmd_getvar(INTN argc, char** argv);
void cmd_boot(INTN argc, char** argv);
void cmd_continue(INTN argc, char** argv);
void cmd_reboot(INTN argc, char** argv);
void cmd_reboot_bootloader(INTN argc, char** argv);
void cmd_set_active(INTN argc, char** argv);
void cmd_reboot_recovery(INTN argc, char** argv);
void cmd_reboot_fastboot(INTN argc, char** argv);
