"""Host words reach the loader through real firmware: OVMF's shell starts vantorel.efi with
a command line, which it passes as the image's load options (CHAR16). The loader lists
every word in order, with its length, and applies "HFW.boot=" to the boot target.

The shell's command line includes the command itself, the image path: the loader knows it
for its own path and leaves it out, so the host words are the ones after it.
"""

import ovmf_vm

BOOT_TIMEOUT = 240  # seconds; the shell waits 5 s before running startup.nsh

ovmf_vm.skip_unless_available()
efi = ovmf_vm.efi_image()

WORDS = ["\\vantorel.efi", "HFW.boot=3", "keep.me", "HFW.reset=watchdog"]
EXPECTED_TARGET = 3

def gave_up(lines):
    reason = ovmf_vm.crashed(lines)
    if reason:
        return reason
    if any(l.startswith("BdsDxe: starting Boot0000 \"UiApp\"") for l in lines):
        return "the shell did not run vantorel.efi"
    return None


with ovmf_vm.OvmfVm(efi, shell_command="  ".join(WORDS)) as vm:
    lines = vm.wait_for(lambda l: ovmf_vm.boot_target(l) is not None, BOOT_TIMEOUT, gave_up)
    log = vm.log()

# The loader's lines from its first word to the target.
start = next((i for i, l in enumerate(lines) if l.startswith(" hfw cmd 00: ")), None)
if start is None:
    ovmf_vm.fail("the loader listed no host words", log)
listed = lines[start:lines.index(next(l for l in lines if ovmf_vm.TARGET_LINE.match(l)))]
expected = []
for i, word in enumerate(WORDS[1:]):
    expected.append(f" hfw cmd {i:02d}: {word}")
    expected.append(f" hfw cmd {i:02d} length: {len(word)}")
if listed != expected:
    ovmf_vm.fail("host words differ:\n  got      " + "\n           ".join(listed) +
                 "\n  expected " + "\n           ".join(expected), log)
target = ovmf_vm.boot_target(lines)
if target != EXPECTED_TARGET:
    ovmf_vm.fail(f"boot target {target}, expected {EXPECTED_TARGET}", log)
print(f"vantorel.efi on OVMF read {len(WORDS) - 1} host words; boot target {target}")
