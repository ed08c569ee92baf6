"""Crash mode over USB: vantorel-vm --usb --crashmode serves ADB over its USB device
controller and the stock adb client reaches it through the machine's USB bridge (`adb
connect` to the bridge's port, an adb server of its own). A partition pulled matches the
disk file at the offset sgdisk gives; "ram" is the sparse image of the machine's guest RAM
that simg2img expands; an adb server killed in the middle of a pull leaves the device
serving the next one; `adb reboot bootloader` leaves for fastboot, again over USB."""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adb_dumps  # noqa: E402
import adb_pull  # noqa: E402
import vmlib  # noqa: E402

F = adb_pull.F
ADB_OVER_USB = "USB for adb transport layer selected"


def connect(adb, name):
    r = adb.run("connect", adb.serial, serial=False)
    return F.check(r.returncode == 0 and "connected" in r.stdout,
                   "%s: adb connect failed: %s %s" % (name, r.stdout, r.stderr))


def pull_misc(adb, vm, name):
    out = os.path.join(vm.dir, "misc.bin")
    misc = vmlib.partition(vm.disk, "misc")
    data, r = adb.pull("part:misc", out)
    F.check(data == vmlib.read_bytes(vm.disk, misc.offset, misc.size),
            "%s: part:misc differs from the disk (%s)" % (name, r.stderr))


def main():
    work = vmlib.new_workdir("vantorel-usb-adb-")
    vm = None
    adbs = []
    try:
        # A device that ran fastboot once, so that its RPMB key is programmed.
        first = vmlib.Vm(work, "fastboot", usb=True)
        try:
            if not F.check(first.wait_listening(60), "fastboot over USB did not start"):
                first.dump()
                return
        finally:
            first.kill()
        vm = vmlib.Vm(work, "crash", usb=True, disk=first.disk,
                      extra=["--crashmode", "--rpmb", os.path.join(first.dir, "rpmb.bin")])
        if not F.check(vm.wait_for_console(ADB_OVER_USB, 60), "crash mode did not serve USB"):
            return
        adb = adb_pull.Adb(vm.usb_adb_port)
        adbs.append(adb)
        if not connect(adb, "first server"):
            return
        pull_misc(adb, vm, "first server")
        adb_dumps.check_ram(adb, vm, vm.dir)

        # The server killed in the middle of a pull: the bridge pulls the cable; a new
        # server finds the device enumerated again.
        out = os.path.join(vm.dir, "ram-interrupted")
        pull = adb_pull.subprocess.Popen(["adb", "-s", adb.serial, "pull", "ram", out],
                                         env=adb.env, stdout=adb_pull.subprocess.DEVNULL,
                                         stderr=adb_pull.subprocess.DEVNULL)
        time.sleep(0.5)
        adb.kill_server()
        pull.kill()
        pull.wait()
        adb = adb_pull.Adb(vm.usb_adb_port)
        adbs.append(adb)
        if connect(adb, "second server"):
            pull_misc(adb, vm, "second server")
            r = adb.run("reboot", "bootloader")
            F.check(r.returncode == 0, "adb reboot bootloader failed: %s" % r.stderr)
            F.check(vm.wait_listening(60), "no fastboot over USB after adb reboot bootloader")
            F.check(vm.getvar("version") == "0.4", "fastboot over USB does not answer after the reboot")
        bad = [l for l in vm.stderr().splitlines()
               if l.startswith("vantorel-vm: usb: ") and "the loader serves USB first" not in l]
        F.check(not bad, "the USB model reported: %s" % bad)
    finally:
        for adb in adbs:
            adb.kill_server()
        if vm:
            if F:
                vm.dump()
            vm.kill()
        shutil.rmtree(work, ignore_errors=True)
    F.exit()


if __name__ == "__main__":
    main()
