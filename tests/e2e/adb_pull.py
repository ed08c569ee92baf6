"""Crash mode with the stock adb client over TCP: a device that ran fastboot once (so
its RPMB key is programmed) is started in crash mode on the same disk and RPMB; adb
connects, pulls a partition, the GPT, the ACPI tables, the boot error region and an EFI
variable, and reboots to the bootloader; a source that does not open ends the pull at
once with the device's reason; `adb reboot recovery` resets the machine into recovery. A
device locked with `fastboot flashing lock` refuses every dump, saying why, while the
reboot still works. Each scenario has its own adb server
port, killed at the end."""

import contextlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()
ADB_LISTENING = "ADB is listening on TCP"


class Adb:
    """The stock adb client with a server of its own: its own home folder, since servers
    started at once race to create ~/.android (and its key) on a machine that never ran
    adb, and its own socket, an abstract Unix socket named after that folder, so that no
    two servers can ever share one (a TCP port picked by one test may be picked by another
    before its server binds it)."""

    def __init__(self, port):
        self.home = tempfile.mkdtemp(prefix="vantorel-adb-home-")
        self.socket = "localabstract:" + self.home
        self.env = dict(os.environ, HOME=self.home, ANDROID_SDK_HOME=self.home)
        self.env.pop("ANDROID_ADB_SERVER_PORT", None)
        self.serial = "127.0.0.1:%d" % port

    def run(self, *args, timeout=30, serial=True):
        command = ["adb", "-L", self.socket] + (["-s", self.serial] if serial else []) + list(args)
        try:
            return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                                  env=self.env)
        except subprocess.TimeoutExpired:
            return subprocess.CompletedProcess(command, None, "", "<timeout>")

    def pull(self, path, out, timeout=30):
        if os.path.exists(out):
            os.remove(out)
        r = self.run("pull", path, out, timeout=timeout)
        if r.returncode != 0 or not os.path.exists(out):
            return None, r
        with open(out, "rb") as f:
            return f.read(), r

    def kill_server(self):
        self.run("kill-server", serial=False, timeout=15)
        shutil.rmtree(self.home, ignore_errors=True)


def crash_mode_device(work, name, prepare):
    """Runs fastboot once on a fresh disk (prepare(vm) may drive it), then starts crash
    mode on the same disk and RPMB. The crash-mode Vm, or None."""
    first = vmlib.Vm(work, name + "-fastboot")
    try:
        if not F.check(first.wait_listening(60), "%s: fastboot did not listen" % name):
            first.dump()
            return None
        if prepare and not prepare(first):
            first.dump()
            return None
    finally:
        first.kill()
    rpmb = os.path.join(first.dir, "rpmb.bin")
    vm = vmlib.Vm(work, name, extra=["--crashmode", "--rpmb", rpmb], disk=first.disk)
    vm.rpmb_path = rpmb
    if not F.check(vm.wait_for_console(ADB_LISTENING, 60), "%s: adb did not listen" % name):
        vm.dump()
        vm.kill()
        return None
    return vm


def connect(adb, name):
    r = adb.run("connect", adb.serial, serial=False)
    return F.check(r.returncode == 0 and "connected" in r.stdout,
                   "%s: adb connect failed: %s %s" % (name, r.stdout, r.stderr))


def watched_bytes(disk, rpmb):
    """The GPT area, misc and the RPMB file, to see that a refusal wrote nothing."""
    misc = vmlib.partition(disk, "misc")
    with open(rpmb, "rb") as f:
        rpmb_bytes = f.read()
    return (vmlib.read_bytes(disk, 0, 34 * 512), vmlib.read_bytes(disk, misc.offset, misc.size),
            rpmb_bytes)


def table_ok(data, signature):
    if not data or len(data) < 36 or data[:4] != signature.encode():
        return False
    (length,) = struct.unpack_from("<I", data, 4)
    return length == len(data) and sum(data) % 256 == 0


def reboot_to_bootloader(vm, adb, name):
    r = adb.run("reboot", "bootloader")
    F.check(r.returncode == 0, "%s: adb reboot bootloader failed: %s" % (name, r.stderr))
    # The loader leaves crash mode for its fastboot target.
    F.check(vm.wait_listening(60), "%s: no fastboot after adb reboot bootloader" % name)
    F.check(vm.getvar("version") == "0.4", "%s: fastboot does not answer after the reboot" % name)


@contextlib.contextmanager
def crash_session(work, name, prepare):
    """A crash-mode machine (see crash_mode_device) with an adb server of its own connected
    to it: (vm, adb), or None when either did not come up. At the end the adb server is
    killed and the machine stopped; its output is printed when a check failed meanwhile."""
    vm = crash_mode_device(work, name, prepare)
    if not vm:
        yield None
        return
    adb = Adb(vm.adb_port)
    before = len(F.items)
    try:
        yield (vm, adb) if connect(adb, name) else None
    finally:
        adb.kill_server()
        if len(F.items) > before:
            vm.dump()
        vm.kill()


def scenario_unlocked(work):
    name = "unlocked"
    with crash_session(work, name, None) as session:
        if not session:
            return
        vm, adb = session
        out = os.path.join(vm.dir, "pulled")
        misc = vmlib.partition(vm.disk, "misc")
        data, r = adb.pull("part:misc", out)
        F.check(data == vmlib.read_bytes(vm.disk, misc.offset, misc.size),
                "part:misc differs from the disk (%s)" % r.stderr)
        data, r = adb.pull("part:misc:1000:200", out)
        F.check(data == vmlib.read_bytes(vm.disk, misc.offset + 0x1000, 0x200),
                "part:misc:1000:200 differs from the disk (%s)" % r.stderr)

        header = vmlib.read_bytes(vm.disk, 512, 92)
        data, r = adb.pull("gpt-header", out)
        F.check(data == header, "gpt-header differs from the disk (%s)" % r.stderr)
        entries_lba, count, size = struct.unpack_from("<QII", header, 72)
        data, r = adb.pull("gpt-parts", out)
        F.check(data == vmlib.read_bytes(vm.disk, entries_lba * 512, count * size),
                "gpt-parts differs from the disk (%s)" % r.stderr)
        data, r = adb.pull("mbr", out)
        F.check(data == vmlib.read_bytes(vm.disk, 0, 440), "mbr differs from the disk")

        tables = {}
        for sig in ("XSDT", "FACP", "DSDT", "BERT"):
            tables[sig], r = adb.pull("acpi:" + sig, out)
            F.check(table_ok(tables[sig], sig), "acpi:%s is not a valid table (%s)" % (sig, r.stderr))
        if tables["FACP"]:
            F.check(tables["FACP"][10:24] == b"ZEPRA EDK2    ", "FACP has another OEM identity")
        data, r = adb.pull("bert-region", out)
        if F.check(data and tables["BERT"], "bert-region not pulled (%s)" % r.stderr):
            (region_length,) = struct.unpack_from("<I", tables["BERT"], 36)
            F.check(data[:4] == b"BERR" and len(data) == region_length + 4,
                    "bert-region is not BERR and the region")
            (block_status,) = struct.unpack_from("<I", data, 4)
            F.check(block_status & 1 and (block_status >> 4) & 0x3FF == 1,
                    "the boot error region does not hold one uncorrectable entry")

        data, r = adb.pull("efivar:LoaderEntryRebootReason", out)
        F.check(data == "power_on\0".encode("utf-16-le"),
                "efivar:LoaderEntryRebootReason is %r (%s)" % (data, r.stderr))

        # Sources that do not open: the pull ends at once with the device's reason; a path
        # that names no source at all is a missing file. Nothing on the disk or in the RPMB
        # changes, and the next pull is served.
        disk_before = watched_bytes(vm.disk, vm.rpmb_path)
        for path, reason in (
                ("part:nothing", "remote Cannot open 'part:nothing': Not Found"),
                ("part:nonexistent", "remote Cannot open 'part:nonexistent': Not Found"),
                ("efivar:NoSuchVariable", "remote Cannot open 'efivar:NoSuchVariable': Not Found"),
                ("efivar:LoaderEntryRebootReason:not-a-guid",
                 "remote Cannot open 'efivar:LoaderEntryRebootReason:not-a-guid': Invalid Parameter"),
                ("part:misc:%x" % misc.size, "remote Cannot open 'part:misc:%x': Invalid Parameter"
                 % misc.size),
                ("ram:1001", "remote Cannot open 'ram:1001': Invalid Parameter"),
                ("nothing", "remote object 'nothing' does not exist")):
            data, r = adb.pull(path, out, timeout=20)
            F.check(r.returncode not in (0, None) and data is None,
                    "%s: pulled or no prompt end (%s): %s" % (path, r.returncode, r.stdout))
            F.check(reason in r.stdout + r.stderr,
                    "%s: the reason is not given: %s %s" % (path, r.stdout, r.stderr))
        F.check(watched_bytes(vm.disk, vm.rpmb_path) == disk_before,
                "failed pulls changed the disk or the RPMB")
        data, r = adb.pull("mbr", out)
        F.check(data == vmlib.read_bytes(vm.disk, 0, 440), "mbr not served after the failures")
        reboot_to_bootloader(vm, adb, name)


def lock(vm):
    r = vm.fastboot("flashing", "lock", timeout=60)
    ok = F.check(r.returncode == 0, "fastboot flashing lock failed: %s" % r.stderr)
    return ok and F.check(vm.getvar("unlocked") == "no", "the device did not lock")


def scenario_locked(work):
    name = "locked"
    with crash_session(work, name, lock) as session:
        if not session:
            return
        vm, adb = session
        out = os.path.join(vm.dir, "pulled")
        for path in ("part:misc", "gpt-header", "gpt-parts", "mbr", "acpi:FACP", "bert-region",
                     "efivar:LoaderEntryRebootReason", "ram", "vmcore", "part:nonexistent"):
            data, r = adb.pull(path, out, timeout=20)
            F.check(data is None and r.returncode not in (0, None),
                    "locked: %s was pulled or did not end promptly (%s)" % (path, r.stderr))
            F.check("remote Dump sources are not available on a locked device" in r.stdout + r.stderr,
                    "locked: %s: the reason is not given: %s %s" % (path, r.stdout, r.stderr))
        F.check("Dump sources are not available on a locked device" in vm.stdout(),
                "locked: no refusal in the log")
        reboot_to_bootloader(vm, adb, name)


def scenario_recovery(work):
    # A named target other than the bootloader is recorded and the machine reset: the
    # host firmware model then says it would boot recovery and stops.
    name = "recovery"
    with crash_session(work, name, None) as session:
        if not session:
            return
        vm, adb = session
        r = adb.run("reboot", "recovery")
        F.check(r.returncode == 0, "recovery: adb reboot recovery failed: %s" % r.stderr)
        F.check(vm.wait_for_stderr("the host firmware would boot recovery", 60),
                "recovery: the machine was not reset into recovery")
        F.check(vm.wait(30) == 0, "recovery: the machine did not stop with status 0")


def main():
    work = vmlib.new_workdir("vantorel-adb-pull-")
    try:
        runs = [threading.Thread(target=scenario_unlocked, args=(work,)),
                threading.Thread(target=scenario_locked, args=(work,)),
                threading.Thread(target=scenario_recovery, args=(work,))]
        for t in runs:
            t.start()
        for t in runs:
            t.join()
    finally:
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
    print("%d failure(s)" % len(F.items) if F else "ok")
    sys.exit(1 if F else 0)
