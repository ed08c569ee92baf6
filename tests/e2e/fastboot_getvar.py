"""getvar through the real client over TCP: every variable that getvar:all lists answers
the same value on its own, every line fits the 59 characters of an answer, and the fixed
variables of the default disk have their expected values, partition types included (the
client's erase of a raw partition asks nothing about formatting)."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()

# Values the default machine and disk must give.
EXPECTED = {
    "version": "0.4",
    "battery-voltage": "0mV",
    "battery-soc-ok": "no",
    "logical-block-size": "0x200",
    "erase-block-size": "0x200",
    "partition-size:system_a": "0x80000000",
    "partition-size:misc": "0x100000",
    "has-slot:system_a": "no",
}
# The default disk's types tell what each partition holds: a file system only where there
# is one, so the client offers to format only those.
for label in ("system_a", "system_b", "vendor_a", "vendor_b", "userdata"):
    EXPECTED["partition-type:" + label] = "ext4"
for label in ("boot_a", "boot_b", "vbmeta_a", "vbmeta_b", "misc", "metadata", "persistent",
              "teedata", "tos_a", "tos_b"):
    EXPECTED["partition-type:" + label] = "none"
EXPECTED["partition-type:bootloader"] = "vfat"
PRESENT = ["secure", "product", "variant", "hw-revision", "version-bootloader",
           "version-baseband", "max-download-size", "boot-device"]
LINE = re.compile(r"^\(bootloader\) (.*)$")


def main():
    work = vmlib.new_workdir("vantorel-fastboot-getvar-")
    vm = vmlib.Vm(work, "getvar")
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        r = vm.fastboot("getvar", "all")
        F.check(r.returncode == 0, "getvar all failed: %s" % r.stderr)
        listed = {}
        for line in r.stderr.splitlines():
            m = LINE.match(line)
            if not m:
                continue
            text = m.group(1)
            F.check(len(text) <= 59, "getvar all line longer than 59 characters: %r" % text)
            name, sep, value = text.partition(": ")
            if not sep and text.endswith(":"):
                name, value = text[:-1], ""
            F.check(name not in listed, "getvar all lists %s twice" % name)
            listed[name] = value
        F.check(len(listed) > len(PRESENT), "getvar all listed only %d variables" % len(listed))
        for name in PRESENT + list(EXPECTED):
            F.check(name in listed, "getvar all does not list %s" % name)
        for name, value in EXPECTED.items():
            if value is not None and name in listed:
                F.check(listed[name] == value, "getvar all: %s is %r, expected %r" % (name, listed[name], value))
        if "max-download-size" in listed:
            F.check(re.fullmatch(r"0x[0-9A-F]+", listed["max-download-size"]) is not None,
                    "max-download-size %r is not 0x-hex" % listed["max-download-size"])

        # Each listed variable on its own gives the same value.
        for name, value in sorted(listed.items()):
            got = vm.getvar(name)
            F.check(got == value, "getvar %s gave %r, getvar all %r" % (name, got, value))

        r = vm.fastboot("erase", "boot_a")
        F.check(r.returncode == 0 and "Did you mean to fastboot format" not in r.stderr,
                "erase boot_a: %s" % r.stderr)

        r = vm.fastboot("getvar", "no-such-variable")
        F.check("Unknown variable" in r.stderr, "unknown variable: %s" % r.stderr)
    finally:
        vmlib.finish(vm, work, F)


if __name__ == "__main__":
    main()
    F.exit()
