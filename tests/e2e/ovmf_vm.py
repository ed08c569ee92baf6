"""Boots vantorel.efi in QEMU with OVMF (TCG) and watches its serial log.

Shared by the ovmf_* end-to-end tests. The image is placed on a FAT disk made with mtools
as the removable-media boot file \\EFI\\BOOT\\BOOTX64.EFI, so a fresh OVMF variable store
boots it without any boot entry of our own.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import firmware  # noqa: E402

SKIP = 77  # CTest SKIP_RETURN_CODE of the ovmf_* tests

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
QEMU = "qemu-system-x86_64"
FAT_SIZE = 64 * 1024 * 1024

_ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


def skip_unless_available():
    """Exits with SKIP when QEMU or OVMF is not installed (scripts/setup installs both)."""
    missing = [what for what, ok in (
        (QEMU, shutil.which(QEMU) is not None),
        (OVMF_CODE, os.path.exists(OVMF_CODE)),
        (OVMF_VARS, os.path.exists(OVMF_VARS)),
    ) if not ok]
    if missing:
        print("skipping: not installed: " + ", ".join(missing))
        sys.exit(SKIP)


def efi_image():
    """The built vantorel.efi; fails the test when it is missing."""
    path = os.path.join(os.environ["VANTOREL_BINARY_DIR"], "efi-app", "vantorel.efi")
    if not os.path.exists(path):
        fail(f"{path} is missing; build the default target first")
    return path


def fail(message, log=None):
    if log is not None:
        print("---- serial log ----")
        print(readable(log))
        print("---- end of serial log ----")
    print("FAIL: " + message)
    sys.exit(1)


def readable(text):
    """The serial log without the firmware's terminal escapes and carriage returns."""
    return _ANSI.sub("", text).replace("\r", "")


TARGET_LINE = re.compile(r"^boot target: (-?\d+)$")


def boot_target(lines):
    """The boot target the loader logged, or None before it has."""
    for line in lines:
        m = TARGET_LINE.match(line)
        if m:
            return int(m.group(1))
    return None


def crashed(lines):
    """A reason when the firmware reported a processor exception, else None."""
    if any("!!!! X64 Exception Type" in line for line in lines):
        return "vantorel.efi crashed with a processor exception"
    return None


def _run(*cmd):
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        fail(f"{' '.join(cmd)} failed ({result.returncode}):\n{result.stdout}")


def make_fat_disk(path, files):
    """A FAT32 disk without partition table (OVMF mounts it whole) holding files, a list of
    (path on the disk, local file) pairs; folders are made as needed."""
    with open(path, "wb") as f:
        f.truncate(FAT_SIZE)
    _run("mformat", "-i", path, "-F", "-v", "VANTOREL", "::")
    folders = []
    for target, _ in files:
        parts = target.strip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folder = "::/" + "/".join(parts[:i])
            if folder not in folders:
                folders.append(folder)
    if folders:
        _run("mmd", "-i", path, *folders)
    for target, local in files:
        _run("mcopy", "-i", path, local, "::/" + target.strip("/"))


class SerialLogVm:
    """What every QEMU run of these tests shares: the process (self.proc) and the serial
    console's log file (self.log_path)."""

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("ascii", errors="replace")
        except FileNotFoundError:
            return ""

    def lines(self):
        return readable(self.log()).split("\n")


class OvmfVm(SerialLogVm):
    """One QEMU run in its own temporary folder; use as a context manager.

    By default the image is the removable-media boot file, which OVMF starts by itself.
    With a shell_command the image is \\vantorel.efi instead, so OVMF finds no boot file,
    starts its built-in shell, and the shell's startup.nsh runs the command: the shell
    passes the command line to the image as its load options.
    """

    def __init__(self, efi, shell_command=None, fastboot_port=None):
        """fastboot_port: None for no network; 0 for a port that QEMU binds itself (read
        back from its monitor into self.fastboot_port, so that tests running at once never
        share one); another number for that port."""
        self.efi = efi
        self.shell_command = shell_command
        self.fastboot_port = fastboot_port
        self.tmp = None
        self.proc = None
        self.log_path = None

    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vantorel-ovmf-")
        d = self.tmp.name
        disk = os.path.join(d, "esp.img")
        if self.shell_command is None:
            files = [("EFI/BOOT/BOOTX64.EFI", self.efi)]
        else:
            script = os.path.join(d, "startup.nsh")
            with open(script, "w", newline="") as f:
                f.write("fs0:\r\n" + self.shell_command + "\r\n")
            files = [("vantorel.efi", self.efi), ("startup.nsh", script)]
        make_fat_disk(disk, files)
        vars_copy = os.path.join(d, "vars.fd")
        shutil.copyfile(OVMF_VARS, vars_copy)
        self.log_path = os.path.join(d, "serial.log")
        self.qemu_out = open(os.path.join(d, "qemu.out"), "w+")
        # "-cpu max": the devices this loader serves have RDRAND, which TCG's default
        # processor model lacks.
        monitor = os.path.join(d, "monitor.sock")
        cmd = [
            QEMU, "-machine", "q35,accel=tcg", "-cpu", "max", "-m", "512", "-no-reboot",
            "-display", "none",
            "-monitor", "none" if self.fastboot_port is None else f"unix:{monitor},server,nowait",
            "-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
            "-drive", f"if=pflash,format=raw,file={vars_copy}",
            "-drive", f"format=raw,file={disk}",
            "-serial", f"file:{self.log_path}",
        ]
        if self.fastboot_port is None:
            cmd += ["-net", "none"]
        else:
            # A virtio NIC on QEMU's user network, cut off from everything but the one
            # forwarded port: 127.0.0.1:fastboot_port on the host reaches 5554 in the guest.
            cmd += ["-netdev", "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:"
                    f"{self.fastboot_port}-:5554",
                    "-device", "virtio-net-pci,netdev=n0,romfile="]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.qemu_out,
                                     stderr=subprocess.STDOUT)
        if self.fastboot_port == 0:
            try:
                (self.fastboot_port,) = firmware.forwarded_ports(monitor, self.proc,
                                                                 guest_ports=(5554,))
            except firmware.FirmwareError as e:
                self.stop()
                fail(str(e))
        return self

    def __exit__(self, *exc):
        self.stop()
        self.qemu_out.close()
        self.tmp.cleanup()
        return False

    def wait_for(self, done, timeout, give_up=None):
        """Polls the serial log until done(lines) holds; fails the test on timeout, when
        QEMU exits, or when give_up(lines) returns a reason."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            if done(lines):
                return lines
            reason = give_up(lines) if give_up else None
            if reason:
                fail(reason, self.log())
            if self.proc.poll() is not None:
                self.qemu_out.seek(0)
                fail(f"QEMU exited with {self.proc.returncode}: {self.qemu_out.read()}",
                     self.log())
            if time.monotonic() > deadline:
                fail(f"nothing expected on the serial port within {timeout} s", self.log())
            time.sleep(0.5)
