"""vantorel.efi booted by OVMF from the Android disk, as scripts/run-firmware boots it,
driven with the stock fastboot client. Shared by the ovmf_android_* end-to-end tests.

Each machine lives in a temporary folder of its own: the disk (the default layout with the
loader on its "bootloader" ESP), the OVMF variable store, the serial log. Ports are chosen
by QEMU (read back from its monitor), so tests run side by side.
"""

import hashlib
import os
import subprocess
import sys
import tempfile
import time

import ovmf_vm

sys.path.insert(0, os.path.join(os.environ["VANTOREL_SOURCE_DIR"], "scripts"))
import firmware  # noqa: E402

LISTEN_TIMEOUT = 240  # seconds from power-on until fastboot listens (TCG, DHCP first)
COMMAND_TIMEOUT = 120
LISTENING = "TCP for fastboot transport layer selected"

fail = ovmf_vm.fail


def skip_unless_available():
    missing = firmware.missing_tools()
    if missing:
        print("skipping: not installed: " + ", ".join(missing))
        sys.exit(ovmf_vm.SKIP)


def vm_binary():
    return os.environ["VANTOREL_VM"]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class AndroidVm(ovmf_vm.SerialLogVm):
    """One QEMU run of the Android disk; use as a context manager. extra_disks: names of
    further disks (made with the default layout but no loader) on the same bus, placed
    before the loader's disk and before it in the boot order (the firmware finds no boot
    file on them and goes on to the loader's disk). empty_dvd: an empty SATA DVD-ROM drive
    first in the boot order."""

    def __init__(self, disk_bus="virtio", extra_disks=(), empty_dvd=False):
        self.disk_bus = disk_bus
        self.extra_names = list(extra_disks)
        self.empty_dvd = empty_dvd
        self.proc = None
        self.boots = 0

    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vantorel-ovmf-android-")
        d = self.tmp.name
        self.disk = os.path.join(d, "android.img")
        try:
            firmware.make_disk(self.disk, ovmf_vm.efi_image(), vm_binary())
            self.extra_disks = []
            for name in self.extra_names:
                path = os.path.join(d, name)
                r = subprocess.run([vm_binary(), "--make-disk", "--disk", path],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                if r.returncode != 0:
                    fail(f"cannot make {name}: {r.stdout}")
                self.extra_disks.append(path)
        except firmware.FirmwareError as e:
            fail(str(e))
        self.vars = firmware.vars_path(self.disk)
        with open(firmware.OVMF_VARS, "rb") as src, open(self.vars, "wb") as dst:
            dst.write(src.read())
        self.power_on()
        return self

    def power_on(self):
        """Starts QEMU (again) on the same disk and variable store; QEMU stops at a reset
        (-no-reboot), so each boot is one run and its serial log stands alone."""
        d = self.tmp.name
        self.boots += 1
        self.log_path = os.path.join(d, f"serial-{self.boots}.log")
        monitor = os.path.join(d, f"monitor-{self.boots}.sock")
        disks = self.extra_disks + [self.disk]
        cmd = firmware.qemu_command(disks[0], self.vars, self.disk_bus, 0, 0, serial=self.log_path,
                                    monitor=monitor, reboot=False, extra_disks=disks[1:],
                                    boot_order=range(len(disks)), empty_dvd=self.empty_dvd)
        self.qemu_out = open(os.path.join(d, f"qemu-{self.boots}.out"), "w+")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.qemu_out,
                                     stderr=subprocess.STDOUT)
        try:
            self.fastboot_port, self.adb_port = firmware.forwarded_ports(monitor, self.proc)
        except firmware.FirmwareError as e:
            self.stop()
            fail(str(e))
        self.wait_for(lambda lines: LISTENING in lines, LISTEN_TIMEOUT)

    def __exit__(self, *exc):
        self.stop()
        self.tmp.cleanup()
        return False

    def wait_for(self, done, timeout):
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            if done(lines):
                return lines
            reason = ovmf_vm.crashed(lines)
            if reason:
                fail(reason, self.log())
            if any(l.startswith("Fastboot mode failed") for l in lines):
                fail("the fastboot run failed", self.log())
            if self.proc.poll() is not None:
                self.qemu_out.seek(0)
                fail(f"QEMU exited with {self.proc.returncode}: {self.qemu_out.read()}",
                     self.log())
            if time.monotonic() > deadline:
                fail(f"nothing expected on the serial port within {timeout} s", self.log())
            time.sleep(0.3)

    def fastboot(self, *args, expect_ok=True, timeout=COMMAND_TIMEOUT):
        """Runs the stock client; its output. expect_ok=False: the command must fail."""
        cmd = ["fastboot", "-s", f"tcp:127.0.0.1:{self.fastboot_port}", *args]
        try:
            r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               timeout=timeout, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            fail(f"{' '.join(cmd)} did not finish in {timeout} s", self.log())
        if (r.returncode == 0) != expect_ok:
            fail(f"{' '.join(cmd)}: exit status {r.returncode}:\n{r.stdout}", self.log())
        return r.stdout

    def getvar(self, name):
        for line in self.fastboot("getvar", name).splitlines():
            if line.startswith(name + ": "):
                return line[len(name) + 2:].strip()
        fail(f"getvar {name}: no value", self.log())

    def reboot_and_wait(self):
        """fastboot reboot: the machine resets (QEMU stops) and is powered on again."""
        self.fastboot("reboot")
        try:
            self.proc.wait(timeout=COMMAND_TIMEOUT)
        except subprocess.TimeoutExpired:
            fail("the machine did not reset after fastboot reboot", self.log())
        self.qemu_out.close()
        self.power_on()

    def partition(self, name, disk=None):
        """(first byte, size) of a partition as sgdisk reads the disk file."""
        try:
            return firmware.partition_range(disk or self.disk, name)
        except firmware.FirmwareError as e:
            fail(str(e))

    def read(self, name, length=None, offset=0, disk=None):
        first, size = self.partition(name, disk)
        with open(disk or self.disk, "rb") as f:
            f.seek(first + offset)
            return f.read(size - offset if length is None else length)


def check(condition, message, vm=None):
    if not condition:
        fail(message, vm.log() if vm else None)


def make_fat_image(path, files, size=16 * 1024 * 1024):
    """A FAT image of size bytes holding files [(path, local file)]."""
    with open(path, "wb") as f:
        f.truncate(size)
    try:
        firmware.format_fat(path, files)
    except firmware.FirmwareError as e:
        fail(str(e))
