"""The real fastboot client against vantorel-vm: identity and partition variables, an
unknown variable, getvar all, a raw flash checked on the disk image, and
reboot-bootloader ending the run."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

VM = os.environ["VANTOREL_VM"]
FAILURES = []


def fail(message):
    FAILURES.append(message)
    print("FAIL: " + message, flush=True)


def fastboot(port, *args, timeout=30):
    p = subprocess.run(["fastboot", "-s", "tcp:127.0.0.1:%d" % port] + list(args),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return p.returncode, p.stdout.decode("ascii", "replace")


def wait_listening(port, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(b"FB01")
                if s.recv(4) == b"FB01":
                    return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def partition_start(disk, name):
    out = subprocess.run(["sgdisk", "-p", disk], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT).stdout.decode()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 7 and fields[0].isdigit() and fields[-1] == name:
            return int(fields[1]) * 512
    return None


def main():
    work = tempfile.mkdtemp(prefix="vt-fb-engine-")
    disk = os.path.join(work, "disk.img")
    out = open(os.path.join(work, "stdout"), "wb")
    # Port 0: the machine binds free ports and reports them.
    proc = subprocess.Popen([VM, "--once", "--disk", disk, "--no-rpmb",
                             "--serial", os.path.join(work, "serial"),
                             "--fastboot-port", "0", "--adb-port", "0"],
                            stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        ports = vmlib.read_ports(os.path.join(work, "stdout"), proc)
        if not ports:
            fail("vantorel-vm did not report its ports")
            return
        port = ports[0]
        if not wait_listening(port, proc, 60):
            fail("fastboot never answered the handshake")
            return
        for name, want in [("version", "0.4"), ("product", "quilvane_ref"),
                           ("version-bootloader", "Fastboot-vQRT-1.0-userdebug"),
                           ("max-download-size", "0x4000000"),
                           ("partition-type:misc", "none"), ("partition-type:system_a", "ext4"), ("has-slot:misc", "no")]:
            rc, text = fastboot(port, "getvar", name)
            if rc != 0 or "%s: %s" % (name, want) not in text:
                fail("getvar %s: %r" % (name, text))
        rc, text = fastboot(port, "getvar", "no-such-variable")
        if "FAILED (remote: 'Unknown variable')" not in text:
            fail("unknown variable: %r" % text)

        rc, text = fastboot(port, "getvar", "all")
        lines = [l for l in text.splitlines() if l.startswith("(bootloader) ")]
        if rc != 0 or len(lines) < 20:
            fail("getvar all: %r" % text)
        for l in lines:
            if len(l) - len("(bootloader) ") > 59:
                fail("getvar all line too long: %r" % l)
        if "(bootloader) version: 0.4" not in lines:
            fail("getvar all lacks version: %r" % text)

        image = os.urandom(12288)
        path = os.path.join(work, "misc.img")
        with open(path, "wb") as f:
            f.write(image)
        rc, text = fastboot(port, "flash", "misc", path)
        if rc != 0:
            fail("flash misc: %r" % text)

        rc, text = fastboot(port, "reboot-bootloader")
        if rc != 0:
            fail("reboot-bootloader: %r" % text)
        try:
            code = proc.wait(timeout=60)
            if code != 0:
                fail("vantorel-vm ended with %d" % code)
        except subprocess.TimeoutExpired:
            fail("vantorel-vm did not end after reboot-bootloader")

        start = partition_start(disk, "misc")
        if start is None:
            fail("no misc partition on the disk image")
        else:
            with open(disk, "rb") as f:
                f.seek(start)
                if f.read(len(image)) != image:
                    fail("misc does not hold the flashed image")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        out.close()
        if FAILURES:
            with open(os.path.join(work, "stdout"), "rb") as f:
                sys.stdout.write(f.read().decode("ascii", "replace")[-4000:])
        shutil.rmtree(work, ignore_errors=True)


main()
sys.exit(1 if FAILURES else 0)
