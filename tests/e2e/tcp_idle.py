"""Idle hosts cannot hold the device: with --idle-timeout 3 a fastboot connection on which
nothing happens (after the handshake, before it, in the middle of a command's length or of
a download) is closed after 3 to 6 seconds and the host waiting behind it is served,
while a long command and an active host are never cut; crash mode's ADB connection the
same. Without the option the timeout is the longer default."""

import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402
import vmlib  # noqa: E402

F = vmlib.Failures()
# The upper bound leaves room for a loaded machine (a poll of the loader may come late);
# the host that stays active sends every second, well inside the timeout.
TIMEOUT = 3
LATEST = TIMEOUT + 3


def closed_after(sock):
    """Seconds until the device closes or resets the connection (None: not in 10 s)."""
    start = time.monotonic()
    sock.settimeout(10)
    try:
        while sock.recv(4096):
            pass
    except socket.timeout:
        return None
    except OSError:
        pass
    return time.monotonic() - start


def check_let_go(what, sock):
    took = closed_after(sock)
    F.check(took is not None and TIMEOUT <= took <= LATEST,
            "%s: closed after %s s, expected %d to %.1f" % (what, took, TIMEOUT, LATEST))


def fastboot_idle(work):
    vm = vmlib.Vm(work, "fastboot", extra=["--idle-timeout", str(TIMEOUT)])
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        port = vm.fastboot_port

        # An idle host after the handshake, and one waiting behind it: the second is
        # greeted once the first is let go.
        first = vmlib.FastbootTcp(port)
        second = socket.create_connection(("127.0.0.1", port))
        check_let_go("after the handshake", first.sock)
        second.settimeout(2)
        try:
            F.check(second.recv(4) == b"FB01", "the waiting host was not greeted")
        except OSError as e:
            F.check(False, "the waiting host was not greeted: %s" % e)
        second.close()

        stalls = [
            ("before the handshake", lambda c: None, None),
            ("in a command's length", lambda c: c.send_raw(b"\0\0\0"), True),
            ("in a download", lambda c: (c.command("download:00100000"),
                                         c.send_raw(struct.pack(">Q", 1 << 20) + b"d" * 5000)),
             True),
        ]
        for what, act, handshake in stalls:
            c = vmlib.FastbootTcp(port, handshake=b"FB01" if handshake else None)
            act(c)
            check_let_go(what, c.sock)
            c.close()
            F.check(hostile.greeted_and_served(port)[1], "%s: the next host was not served" % what)
        F.check(vm.wait_for_console("Download interrupted after 0 of 1048576 bytes", 5),
                "the stalled download was not dropped")

        # A command that takes longer than the timeout (erasing 2 GiB) is not cut, nor a
        # host that sends a command every second.
        c = vmlib.FastbootTcp(port)
        try:
            start = time.monotonic()
            answer = vmlib.code_and_text(c.command("erase:system_b")[-1])
            F.check(answer == ("OKAY", ""), "a long erase answered %r" % (answer,))
            print("erase:system_b took %.1f s" % (time.monotonic() - start))
            for _ in range(4):
                time.sleep(1)
                answer = vmlib.code_and_text(c.command("getvar:version")[-1])
                F.check(answer == ("OKAY", "0.4"), "an active host was cut: %r" % (answer,))
        except OSError as e:
            F.check(False, "the connection of a working host was closed: %s" % e)
        finally:
            c.close()
        F.check(vm.getvar("version") == "0.4", "the stock client is not served afterwards")
    finally:
        if F:
            vm.dump()
        vm.kill()


def adb_idle(work):
    vm = vmlib.Vm(work, "adb", extra=["--crashmode", "--idle-timeout", str(TIMEOUT)])
    try:
        if not F.check(vm.wait_for_console("ADB is listening on TCP", 60),
                       "crash mode did not start listening"):
            return
        c = hostile.AdbRaw(vm.adb_port)
        F.check(c.connect() == b"bootloader::", "no banner")
        check_let_go("adb after the connection message", c.sock)
        c.close()
        F.check(hostile.adb_served(vm.adb_port), "adb: the next host was not served")
    finally:
        if F:
            vm.dump()
        vm.kill()


def default_timeout(work):
    vm = vmlib.Vm(work, "default")
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        c = vmlib.FastbootTcp(vm.fastboot_port)
        time.sleep(LATEST + 0.5)
        try:
            answer = vmlib.code_and_text(c.command("getvar:version")[-1])
            F.check(answer == ("OKAY", "0.4"), "after a short idle time: %r" % (answer,))
        except OSError as e:
            F.check(False, "the default timeout let a host go after %.1f s: %s" % (LATEST, e))
        c.close()
    finally:
        vm.kill()


def main():
    work = vmlib.new_workdir("vantorel-tcp-idle-")
    try:
        fastboot_idle(work)
        adb_idle(work)
        default_timeout(work)
    finally:
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
    F.exit()
