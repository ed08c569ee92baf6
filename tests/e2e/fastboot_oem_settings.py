"""OEM sub-commands through the real client over TCP against vantorel-vm: the off-mode
charge setting read back with getvar, the words each setting refuses, the capsule path
rule, and "oem reboot bootloader" bringing the loader back."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()


def refused(vm, words, text):
    r = vm.fastboot("oem", *words)
    F.check(r.returncode != 0 and text in r.stderr,
            "oem %s: expected '%s', got %s" % (" ".join(words), text, r.stderr))


def accepted(vm, words):
    r = vm.fastboot("oem", *words)
    F.check(r.returncode == 0, "oem %s failed: %s" % (" ".join(words), r.stderr))


def main():
    work = vmlib.new_workdir("vantorel-fastboot-oem-settings-")
    vm = vmlib.Vm(work, "settings")
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        F.check(vm.getvar("off-mode-charge") == "1", "off-mode-charge does not start as 1")
        accepted(vm, ["off-mode-charge", "0"])
        F.check(vm.getvar("off-mode-charge") == "0", "off-mode-charge is not 0 after oem off-mode-charge 0")
        accepted(vm, ["off-mode-charge", "1"])
        F.check(vm.getvar("off-mode-charge") == "1", "off-mode-charge is not 1 again")

        refused(vm, ["off-mode-charge", "2"], "Invalid value")
        F.check("Please specify 1 or 0 to enable/disable off-mode-charge" in vm.stdout(),
                "no hint naming off-mode-charge on the console")
        accepted(vm, ["set-watchdog-counter-max", "255"])
        refused(vm, ["set-watchdog-counter-max", "256"], "Invalid value")
        refused(vm, ["set-watchdog-counter-max", "12a"], "Invalid value")
        # A capsule at a block number of the boot device (the form the host-firmware hand-off
        # forwards).
        accepted(vm, ["fw-update", "m1:@4096"])
        refused(vm, ["fw-update", "m1:/" + "c" * 30], "Illegal capsule buffer")
        refused(vm, ["fw-update", "x:1"], "Illegal capsule buffer")
        refused(vm, ["set-storage", "usb"], "All input types are skipped")
        refused(vm, ["rm", "/boot/x"], "File deletion is restricted to the ESP")
        refused(vm, ["foo"], "unknown command")

        r = vm.fastboot("oem", "reboot", "bootloader", timeout=30)
        F.check(r.returncode == 0, "oem reboot bootloader failed: %s" % r.stderr)
        F.check(vm.wait_listening(60, count=2), "the loader did not come back after oem reboot bootloader")
        F.check("Rebooting to requested target ..." in vm.stdout(), "no reboot line on the console")
        # Variables do not outlive the boot: the default is back.
        F.check(vm.getvar("off-mode-charge") == "1", "off-mode-charge after the reboot")
    finally:
        if F:
            vm.dump()
        vm.kill()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
    print("%d failure(s)" % len(F.items) if F else "ok")
    sys.exit(1 if F else 0)
