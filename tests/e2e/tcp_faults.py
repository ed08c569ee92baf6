"""Connections cut by the machine after N bytes in either direction (VANTOREL_TCP_FAULTS:
one entry per accepted connection, in order), for fastboot and for crash-mode ADB. For
each cut the affected command fails or the host sees the cut, the loader keeps serving
(the next connection, left alone, is greeted within a second and served), and nothing
outside the command's target is written; at the end the stock clients work as before."""

import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402
import vmlib  # noqa: E402

F = vmlib.Failures()
MIB = 1 << 20


def sees_cut(action):
    """True when the host's action ends with the connection gone."""
    try:
        action()
    except OSError:
        return True
    return False


def vm_with_faults(work, name, faults, extra=(), disk=None):
    os.environ["VANTOREL_TCP_FAULTS"] = ",".join(faults)
    try:
        return vmlib.Vm(work, name, extra=extra, disk=disk)
    finally:
        del os.environ["VANTOREL_TCP_FAULTS"]


def fastboot_cuts(work):
    # Each cut connection is followed by one left alone, the check that the loader serves.
    cuts = [
        # (entry, what, the host's part: True when it saw what it should)
        ("rx:2", "the handshake from the host"),
        ("rx:1048576", "a stock flash's download"),
        ("tx:300", "a stock getvar all's answers"),
        ("tx:96", "the answer of a flash"),
        ("rx:40", "the middle of a command"),
        ("tx:2", "the handshake to the host"),
    ]
    faults = []
    for entry, _ in cuts:
        faults += [entry, "-"]
    vm = vm_with_faults(work, "fastboot", faults)
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        system_b = vmlib.partition(vm.disk, "system_b")
        boot_b = vmlib.partition(vm.disk, "boot_b")
        targets = [(system_b.offset, system_b.size)]
        outside = hostile.digest_outside(vm.disk, targets)
        boot_b_before = vmlib.read_bytes(vm.disk, boot_b.offset, MIB)
        image = os.path.join(work, "system.img")
        vmlib.write_file(image, vmlib.pattern(8 * MIB, 6))
        small = vmlib.pattern(4096, 8)

        def handshake_from_host():
            c = vmlib.FastbootTcp(vm.fastboot_port)
            try:
                c.command("getvar:version")
            finally:
                c.close()

        def flash_answer():
            c = vmlib.FastbootTcp(vm.fastboot_port)
            try:
                c.command("download:00001000")
                c.send(small)
                c.reply()
                c.command("flash:system_b")  # flashed, but its OKAY is cut
            finally:
                c.close()

        def middle_of_command():
            c = vmlib.FastbootTcp(vm.fastboot_port)
            try:
                c.command("getvar:version")
                c.send(b"erase:boot_b")  # 10 of its 20 bytes arrive
                c.reply()
            finally:
                c.close()

        def handshake_to_host():
            c = vmlib.FastbootTcp(vm.fastboot_port)
            c.close()

        for entry, what in cuts:
            since = time.monotonic()
            if entry == "rx:1048576":
                r = vm.fastboot("flash", "system_b", image)
                F.check(r.returncode != 0, "%s: the flash succeeded: %s" % (what, r.stderr))
                F.check(vmlib.read_bytes(vm.disk, system_b.offset, 4096) != vmlib.pattern(4096, 6),
                        "%s: system_b was written" % what)
            elif entry == "tx:300":
                r = vm.fastboot("getvar", "all")
                F.check(r.returncode != 0 or "all:" not in r.stderr,
                        "%s: getvar all completed: %s" % (what, r.stderr[-300:]))
            elif entry == "tx:2":
                F.check(sees_cut(handshake_to_host), "%s: the host got the greeting" % what)
            else:
                action = {"rx:2": handshake_from_host, "tx:96": flash_answer,
                          "rx:40": middle_of_command}[entry]
                F.check(sees_cut(action), "%s: the host did not see the cut" % what)
            F.check(vm.wait_for_stderr("is cut after %s bytes" % entry[3:], 5),
                    "%s: the machine did not arm the cut %s" % (what, entry))
            hostile.check_next_host(F, vm.fastboot_port, "a cut of " + what, time.monotonic())
        F.check(vmlib.read_bytes(vm.disk, system_b.offset, 4096) == small,
                "the flash whose answer was cut did not write system_b")
        F.check(vmlib.read_bytes(vm.disk, boot_b.offset, MIB) == boot_b_before,
                "boot_b was erased by a command that never arrived whole")

        # Past the list nothing is cut: the stock client flashes as before.
        r = vm.fastboot("flash", "system_b", image)
        F.check(r.returncode == 0, "the stock flash failed after the cuts: %s" % r.stderr)
        F.check(vmlib.read_bytes(vm.disk, system_b.offset, 8 * MIB) == vmlib.pattern(8 * MIB, 6),
                "system_b does not hold the flashed image")
        F.check(hostile.digest_outside(vm.disk, targets) == outside,
                "something outside system_b changed")
        r = subprocess.run(["sgdisk", "-v", vm.disk], capture_output=True, text=True)
        F.check("No problems found" in r.stdout, "sgdisk -v: " + r.stdout + r.stderr)
    finally:
        if F:
            vm.dump()
        vm.kill()


def adb_cuts(work):
    cuts = [
        ("rx:30", "the host's connection message"),
        ("tx:100", "a partition being pulled"),
        ("rx:60", "the host's open of a service"),
    ]
    faults = []
    for entry, _ in cuts:
        faults += [entry, "-"]
    # Crash mode serves dumps once fastboot has run on the device (its RPMB key is set).
    first = vmlib.Vm(work, "adb-fastboot")
    try:
        if not F.check(first.wait_listening(60), "fastboot did not listen before crash mode"):
            first.dump()
            return
    finally:
        first.kill()
    vm = vm_with_faults(work, "adb", faults, disk=first.disk,
                        extra=["--crashmode", "--rpmb", os.path.join(first.dir, "rpmb.bin")])
    try:
        if not F.check(vm.wait_for_console("ADB is listening on TCP", 60),
                       "crash mode did not start listening"):
            return
        outside = hostile.digest_outside(vm.disk)

        def connect_message():
            c = hostile.AdbRaw(vm.adb_port)
            try:
                c.connect()
            finally:
                c.close()

        def pull():
            c = hostile.AdbRaw(vm.adb_port)
            try:
                c.connect()
                c.send(hostile.A_OPEN, 1, 0, b"sync:\0")
                c.message()  # OKAY
                request = b"RECV" + struct.pack("<I", len(b"part:misc")) + b"part:misc"
                c.send(hostile.A_WRTE, 1, 1, request)
                while True:
                    command, arg0, arg1, _ = c.message()
                    if command == hostile.A_CLSE:
                        return  # the whole pull, or a refusal: no cut
                    if command == hostile.A_WRTE:
                        c.send(hostile.A_OKAY, 1, arg0)
            finally:
                c.close()

        def open_service():
            c = hostile.AdbRaw(vm.adb_port)
            try:
                c.connect()  # 31 bytes in
                c.send(hostile.A_OPEN, 1, 0, b"sync:\0")  # 29 of its 30 bytes arrive
                c.message()
            finally:
                c.close()

        for entry, what in cuts:
            since = time.monotonic()
            action = {"rx:30": connect_message, "tx:100": pull, "rx:60": open_service}[entry]
            F.check(sees_cut(action), "adb, %s: the host did not see the cut" % what)
            ok = hostile.adb_served(vm.adb_port)
            F.check(ok and time.monotonic() - since <= hostile.GREETING_LIMIT + 0.5,
                    "adb, a cut of %s: the next host was not served at once" % what)
        F.check(hostile.digest_outside(vm.disk) == outside, "crash mode changed the disk")
    finally:
        if F:
            vm.dump()
        vm.kill()


def main():
    work = vmlib.new_workdir("vantorel-tcp-faults-")
    try:
        fastboot_cuts(work)
        adb_cuts(work)
    finally:
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
    F.exit()
