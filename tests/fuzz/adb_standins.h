// Stand-ins of the crash-mode fuzz targets, on top of those of standins.h: what the ADB
// engine, its services and the dump sources reach outside their own files.
//
// - The transport: a scripted host that plays back a byte stream (each read gets the next
//   bytes, at most as many as asked) and checks every message the device writes (magic,
//   byte sum, a "WRTE" payload of at least one byte within the negotiated maximum); it
//   may answer each device "WRTE" with an "OKAY", as a pulling host does.
// - The clock, Stall, and a memory map whose conventional memory is a buffer of this
//   program (the dumps read it), with reserved regions and holes between.
// - ACPI tables "FACP" and "BERT" (its error region is a buffer of this program).
// - EFI variables: a few names, one of them under two GUIDs.
// - The lock state, and the lock-state read of crash mode.
// - The disk: 8 MiB with a GPT (misc, boot_a, system_a of 1 MiB each) built once.
#pragma once

#include <cstddef>
#include <cstdint>

// Called once, after fuzz_standins_init.
void adb_standins_init();

// Whether dump sources may be read (the device is unlocked).
extern bool fuzz_device_unlocked;

// The host of the next session: the bytes it sends, and whether it answers each device
// "WRTE" with an "OKAY" (put before the rest of its bytes).
void fuzz_host_reset(const uint8_t* data, size_t size, bool answer_writes);
// Steps the session has taken (transport runs).
size_t fuzz_host_steps();
