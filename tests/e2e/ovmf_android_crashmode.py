"""Crash mode on real UEFI firmware (OVMF): "oem reboot crashmode" starts crash mode in
place, and the stock adb client, over the firmware's TCP4 stack, pulls the firmware's own
ACPI tables (QEMU's, with their OEM id and a valid checksum) and a range of memory that
the firmware's memory map shows, as a sparse image; a range beyond the map is refused.
"""

import os
import shutil
import struct
import subprocess
import tempfile

import ovmf_android as oa

oa.skip_unless_available()
ADB_LISTENING = "ADB is listening on TCP 10.0.2.15:5555"


class Adb:
    """The stock adb client with a server of its own (its own home and abstract socket)."""

    def __init__(self, port):
        self.home = tempfile.mkdtemp(prefix="vantorel-adb-home-")
        self.socket = "localabstract:" + self.home
        self.env = dict(os.environ, HOME=self.home, ANDROID_SDK_HOME=self.home)
        self.env.pop("ANDROID_ADB_SERVER_PORT", None)
        self.serial = f"127.0.0.1:{port}"

    def run(self, *args, serial=True, timeout=60):
        cmd = ["adb", "-L", self.socket] + (["-s", self.serial] if serial else []) + list(args)
        try:
            return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=self.env)
        except subprocess.TimeoutExpired:
            return subprocess.CompletedProcess(cmd, None, "", "<timeout>")

    def close(self):
        self.run("kill-server", serial=False, timeout=15)
        shutil.rmtree(self.home, ignore_errors=True)


with oa.AndroidVm() as vm:
    check = lambda cond, msg: oa.check(cond, msg, vm)
    vm.fastboot("oem", "reboot", "crashmode")
    vm.wait_for(lambda l: ADB_LISTENING in l, 60)
    adb = Adb(vm.adb_port)
    try:
        r = adb.run("connect", adb.serial, serial=False)
        check(r.returncode == 0 and "connected" in r.stdout, f"adb connect: {r.stdout} {r.stderr}")
        out = os.path.join(vm.tmp.name, "pulled")
        for sig in ("FACP", "APIC"):
            if os.path.exists(out):
                os.remove(out)
            r = adb.run("pull", f"acpi:{sig}", out)
            check(r.returncode == 0 and os.path.exists(out), f"adb pull acpi:{sig}: {r.stderr}")
            data = open(out, "rb").read()
            length = struct.unpack_from("<I", data, 4)[0] if len(data) >= 36 else -1
            check(data[:4] == sig.encode() and length == len(data) and sum(data) % 256 == 0,
                  f"acpi:{sig} is not a valid table")
            check(data[10:16] == b"BOCHS ", f"acpi:{sig} is not the firmware's own (OEM {data[10:16]!r})")
        # One MiB at 1 MiB: usable memory in OVMF's map; the dump is a sparse image.
        os.remove(out)
        r = adb.run("pull", "ram:100000:100000", out)
        check(r.returncode == 0 and os.path.exists(out), f"adb pull ram: {r.stderr}")
        raw = out + ".raw"
        subprocess.run(["simg2img", out, raw], check=True)
        check(os.path.getsize(raw) == 0x100000, f"the ram dump holds {os.path.getsize(raw):#x} bytes")
        # Beyond the machine's 2 GiB the map shows no memory: the pull is refused.
        os.remove(out)
        r = adb.run("pull", "ram:100000000:1000", out)
        check(r.returncode != 0, "a pull of memory beyond the firmware's map was served")
    finally:
        adb.close()

print("crash mode on OVMF: the firmware's ACPI tables and a memory range over adb")
