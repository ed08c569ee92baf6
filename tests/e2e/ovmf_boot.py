"""vantorel.efi boots on OVMF: the firmware loads the PE image from the ESP, the entry
glue passes the image handle and system table on in the UEFI convention, and the loader's
first log lines reach the serial port through the Serial I/O protocol.

Without load options the loader reports no host words and the initial target FASTBOOT (1).
Without a network (and no USB device controller) fastboot has no transport: the loader
tries again, but waits longer each time rather than spinning (and rewriting its log
variable) in a tight loop.
"""

import re
import time

import ovmf_vm

BOOT_TIMEOUT = 180  # seconds; OVMF under TCG is slow to reach its boot manager
RETRY_WATCH = 60  # seconds to see four failed fastboot runs

ovmf_vm.skip_unless_available()
efi = ovmf_vm.efi_image()

def firmware_moved_on(lines):
    # OVMF goes on to its next boot option (the setup menu) when our image failed to
    # load or returned before logging.
    reason = ovmf_vm.crashed(lines)
    if reason:
        return reason
    text = "\n".join(lines)
    if re.search(r"BdsDxe: failed to (load|start) Boot\d+ \"UEFI QEMU HARDDISK", text):
        return "OVMF could not load or start vantorel.efi"
    if "BdsDxe: starting Boot0000 \"UiApp\"" in text:
        return "vantorel.efi returned before logging its boot target"
    return None


with ovmf_vm.OvmfVm(efi) as vm:
    lines = vm.wait_for(lambda l: ovmf_vm.boot_target(l) is not None, BOOT_TIMEOUT,
                        firmware_moved_on)
    # When each of the first four failed runs ended.
    ends = []
    deadline = time.monotonic() + RETRY_WATCH
    while len(ends) < 4 and time.monotonic() < deadline:
        count = sum(1 for x in vm.lines() if x.startswith("Fastboot mode failed"))
        ends += [time.monotonic()] * (count - len(ends))
        time.sleep(0.1)
    log = vm.log()
    waits = [l for l in vm.lines() if l.startswith("Next fastboot run in ")]

if len(ends) < 4:
    ovmf_vm.fail(f"{len(ends)} failed fastboot runs within {RETRY_WATCH} s, expected 4", log)
# The loader waits 1, 2 and 4 s between the runs, and says so; the runs themselves take
# their time on top.
if waits[:3] != ["Next fastboot run in 1 s", "Next fastboot run in 2 s", "Next fastboot run in 4 s"]:
    ovmf_vm.fail(f"the waits between failed runs are not 1, 2 and 4 s: {waits[:3]}", log)
gaps = [b - a for a, b in zip(ends, ends[1:])]
if any(gap < wait - 0.3 for gap, wait in zip(gaps, (1, 2, 4))):
    ovmf_vm.fail("failed fastboot runs " + ", ".join(f"{g:.1f}" for g in gaps) +
                 " s apart: the loader did not wait 1, 2 and 4 s between them", log)

target = ovmf_vm.boot_target(lines)
if target != 1:
    ovmf_vm.fail(f"boot target {target}, expected 1 (no load options)", log)
# Words the boot manager might pass would be listed before the target, in order.
words = [l for l in lines if l.startswith(" hfw cmd ") and " length: " not in l]
print(f"vantorel.efi booted on OVMF: boot target {target}, {len(words)} host word(s)")
for w in words:
    print(w)
