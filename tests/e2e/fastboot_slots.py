"""A/B slots through the real client: a fresh disk starts on slot a; set_active b makes b
current, the slot variables follow, the A/B record in misc at byte 2048 carries it (its
CRC checked with Python's own CRC-32), and the choice survives a reboot into the loader."""

import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()


def ab_record(vm):
    misc = vmlib.partition(vm.disk, "misc")
    raw = vmlib.read_bytes(vm.disk, misc.offset + 2048, 32)
    magic, major, minor = raw[0:4], raw[4], raw[5]
    slots = [tuple(raw[8 + 4 * i: 11 + 4 * i]) for i in range(2)]  # priority, tries, successful
    (crc,) = struct.unpack(">I", raw[28:32])
    return magic, major, minor, slots, crc, zlib.crc32(raw[0:28]) & 0xFFFFFFFF


def main():
    work = vmlib.new_workdir("vantorel-fastboot-slots-")
    vm = vmlib.Vm(work, "slots")
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        F.check(vm.getvar("slot-count") == "2", "slot-count is not 2")
        F.check(vm.getvar("slot-suffixes") == "a,b", "slot-suffixes: %r" % vm.getvar("slot-suffixes"))
        F.check(vm.getvar("current-slot") == "a", "a fresh disk does not start on slot a")
        F.check(vm.getvar("has-slot:boot") == "yes", "boot is not slotted")

        r = vm.fastboot("set_active", "b")
        F.check(r.returncode == 0, "set_active b failed: %s" % r.stderr)
        F.check(vm.getvar("current-slot") == "b", "current-slot after set_active b: %r" % vm.getvar("current-slot"))
        F.check(vm.getvar("slot-unbootable:b") == "no", "slot b reads unbootable")
        F.check(vm.getvar("slot-successful:b") == "no", "slot b reads successful before a boot")
        F.check(vm.getvar("slot-retry-count:b") == "7", "slot b retry count: %r" % vm.getvar("slot-retry-count:b"))

        magic, major, _minor, slots, crc, expected_crc = ab_record(vm)
        F.check(magic == b"\0AB0" and major == 1, "misc holds no A/B record: %r" % magic)
        F.check(crc == expected_crc, "A/B record CRC 0x%08x, expected 0x%08x" % (crc, expected_crc))
        F.check(slots[1][0] > slots[0][0], "slot b does not have the higher priority: %r" % (slots,))

        r = vm.fastboot("set_active", "c")
        F.check(r.returncode != 0, "set_active c was accepted")

        # The loader comes back on the same port and still runs on slot b.
        listening = vm.stdout().count(vmlib.LISTENING)
        r = vm.fastboot("reboot-bootloader")
        F.check(r.returncode == 0, "reboot-bootloader failed: %s" % r.stderr)
        F.check(vm.wait_listening(60, listening + 1), "the loader did not come back")
        F.check(vm.getvar("current-slot") == "b", "current-slot after the reboot: %r" % vm.getvar("current-slot"))

        r = vm.fastboot("set_active", "a")
        F.check(r.returncode == 0 and vm.getvar("current-slot") == "a", "set_active a back failed")
    finally:
        vmlib.finish(vm, work, F)


if __name__ == "__main__":
    main()
    F.exit()
