"""Hosts that vanish from crash mode's ADB server over TCP: a raw client resets its
connection in the middle of a partition pull (the device has data on its way), right after
its connection message, and after opening a service without reading the answer. After
each the next host gets the banner within a second; at the end the stock adb client pulls
a partition as if nothing happened."""

import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adb_pull  # noqa: E402
import hostile  # noqa: E402
import vmlib  # noqa: E402

F = vmlib.Failures()


def open_sync(c):
    c.send(hostile.A_OPEN, 1, 0, b"sync:\0")
    command, local, _, _ = c.message()
    return local if command == hostile.A_OKAY else None


def mid_pull(c):
    c.connect()
    local = open_sync(c)
    path = b"part:system_a"
    c.send(hostile.A_WRTE, 1, local, b"RECV" + struct.pack("<I", len(path)) + path)
    for _ in range(3):  # three chunks in, more on their way
        command, arg0, _, _ = c.message()
        if command == hostile.A_WRTE:
            c.send(hostile.A_OKAY, 1, arg0)


def after_connect(c):
    c.connect()


def after_open(c):
    c.connect()
    c.send(hostile.A_OPEN, 1, 0, b"sync:\0")


def stock_pull(vm, work):
    adb = adb_pull.Adb(vm.adb_port)
    try:
        r = adb.run("connect", adb.serial, serial=False, timeout=60)
        F.check("connected" in r.stdout, "adb connect failed: %s %s" % (r.stdout, r.stderr))
        out = os.path.join(work, "misc.bin")
        r = adb.run("pull", "part:misc", out, timeout=60)
        misc = vmlib.partition(vm.disk, "misc")
        F.check(r.returncode == 0 and os.path.exists(out)
                and open(out, "rb").read() == vmlib.read_bytes(vm.disk, misc.offset, misc.size),
                "the stock pull of part:misc failed: %s" % r.stderr)
    finally:
        adb.kill_server()


def main():
    work = vmlib.new_workdir("vantorel-adb-vanished-")
    # Crash mode serves dumps once fastboot has run on the device (its RPMB key is set).
    first = vmlib.Vm(work, "fastboot")
    try:
        if not F.check(first.wait_listening(60), "fastboot did not listen"):
            return
    finally:
        first.kill()
    vm = vmlib.Vm(work, "adb", disk=first.disk,
                  extra=["--crashmode", "--rpmb", os.path.join(first.dir, "rpmb.bin")])
    try:
        if not F.check(vm.wait_for_console("ADB is listening on TCP", 60),
                       "crash mode did not start listening"):
            return
        outside = hostile.digest_outside(vm.disk)
        for what, act in (("a pull", mid_pull), ("the connection", after_connect),
                          ("an open", after_open)):
            c = hostile.AdbRaw(vm.adb_port)
            try:
                act(c)
            except OSError as e:
                F.check(False, "%s: the device dropped the host first: %s" % (what, e))
            hostile.reset(c.sock)
            since = time.monotonic()
            F.check(hostile.adb_served(vm.adb_port), "a reset during %s: the next host was not "
                    "served" % what)
            late = time.monotonic() - since
            F.check(late <= hostile.GREETING_LIMIT,
                    "a reset during %s: the next host was served %.2f s later" % (what, late))
        F.check("socket 1/1 created for service sync" in vm.stdout(), "no pull was started")
        stock_pull(vm, work)
        F.check(hostile.digest_outside(vm.disk) == outside, "crash mode changed the disk")
        F.check(vm.proc.poll() is None, "vantorel-vm ended: %s" % vm.proc.returncode)
    finally:
        vmlib.finish(vm, work, F)


if __name__ == "__main__":
    main()
    F.exit()
