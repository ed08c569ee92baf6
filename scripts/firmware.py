"""vantorel.efi on real UEFI firmware: QEMU with OVMF booting the Android disk.

The disk has the default layout of vantorel-vm (made by `vantorel-vm --make-disk`); its
"bootloader" partition is formatted FAT (mkfs.vfat) and holds the loader as the
removable-media boot file \\EFI\\BOOT\\BOOTX64.EFI (mtools), so a fresh OVMF variable store
boots it without a boot entry. The variable store persists beside the disk.

Used by scripts/run-firmware and by the OVMF end-to-end tests.
"""

import os
import re
import shutil
import socket
import subprocess
import time

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
QEMU = "qemu-system-x86_64"
DISK_BUSES = ("virtio", "nvme", "sata")
BOOT_FILE = "EFI/BOOT/BOOTX64.EFI"
SECTOR = 512


class FirmwareError(Exception):
    pass


def _run(*cmd, env=None):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       env=env)
    if r.returncode != 0:
        raise FirmwareError(f"{' '.join(cmd)} failed ({r.returncode}):\n{r.stdout}")
    return r.stdout


def partition_range(disk, name):
    """(first byte, size in bytes) of the partition called name, as sgdisk reads the table."""
    table = _run("sgdisk", "-p", disk)
    for line in table.splitlines():
        fields = line.split()
        if len(fields) >= 7 and fields[0].isdigit() and fields[-1] == name:
            first, last = int(fields[1]), int(fields[2])
            return first * SECTOR, (last - first + 1) * SECTOR
    raise FirmwareError(f"{disk} has no partition {name}")


def _mtools_env():
    env = dict(os.environ)
    env["MTOOLS_SKIP_CHECK"] = "1"
    return env


def format_fat(image, files, offset=0, size=None, label="BOOTLOADER"):
    """Formats size bytes at offset of image as FAT and copies files into it, a list of
    (path in the file system, local file); folders are made as needed."""
    if size is None:
        size = os.path.getsize(image) - offset
    if offset % SECTOR:
        raise FirmwareError("a FAT file system starts at a sector")
    # The FAT size by the partition's, not by the whole file's (which mkfs.vfat would go by).
    fat = "16" if size < 512 * 1024 * 1024 else "32"
    _run("mkfs.vfat", "-F", fat, f"--offset={offset // SECTOR}", "-n", label, image,
         str(size // 1024))
    target = f"{image}@@{offset}"
    env = _mtools_env()
    made = set()
    for path, _ in files:
        parts = path.strip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folder = "::/" + "/".join(parts[:i])
            if folder not in made:
                _run("mmd", "-i", target, folder, env=env)
                made.add(folder)
    for path, local in files:
        _run("mcopy", "-o", "-i", target, local, "::/" + path.strip("/"), env=env)


def fat_files(image, offset=0):
    """The paths of every file in the FAT file system at offset (mdir -/ -b)."""
    out = subprocess.run(["mdir", "-/", "-b", "-i", f"{image}@@{offset}", "::/"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                         env=_mtools_env())
    return [l.strip()[3:] if l.startswith("::/") else l.strip() for l in out.stdout.splitlines()
            if l.strip() and not l.strip().endswith("/")]


def fat_read(image, path, offset=0):
    """The bytes of one file of the FAT file system at offset, or None when it is missing."""
    r = subprocess.run(["mtype", "-i", f"{image}@@{offset}", "::/" + path.strip("/")],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=_mtools_env())
    return r.stdout if r.returncode == 0 else None


def make_disk(disk, efi, vm, size="8G"):
    """Creates the Android disk with the loader on its "bootloader" ESP."""
    r = subprocess.run([vm, "--make-disk", "--disk", disk, "--disk-size", size],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise FirmwareError(r.stdout.strip())
    offset, length = partition_range(disk, "bootloader")
    format_fat(disk, [(BOOT_FILE, efi)], offset, length)


def vars_path(disk):
    """The OVMF variable store that belongs to a disk: beside it."""
    root, _ = os.path.splitext(disk)
    return root + "-ovmf-vars.fd"


_kvm_works = None


def kvm_usable(probe_seconds=3):
    """Whether QEMU can run OVMF under KVM here: /dev/kvm opens, and OVMF's first
    instructions run without a KVM internal error (some nested hypervisors fail there).
    Probed once per process."""
    global _kvm_works
    if _kvm_works is not None:
        return _kvm_works
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
    except OSError:
        _kvm_works = False
        return False
    import tempfile
    with tempfile.TemporaryDirectory(prefix="kvm-probe-") as tmp:
        vars_copy = os.path.join(tmp, "vars.fd")
        shutil.copyfile(OVMF_VARS, vars_copy)
        proc = subprocess.Popen(
            [QEMU, "-machine", "q35,accel=kvm", "-cpu", "max", "-m", "256", "-display", "none",
             "-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
             "-drive", f"if=pflash,format=raw,file={vars_copy}",
             "-serial", "none", "-monitor", "none", "-net", "none"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            _, err = proc.communicate(timeout=probe_seconds)
            _kvm_works = False  # it stopped by itself: it could not run
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
            _kvm_works = b"KVM internal error" not in err and b"emulation failure" not in err
    return _kvm_works


def missing_tools():
    return [what for what, ok in (
        (QEMU, shutil.which(QEMU) is not None),
        (OVMF_CODE, os.path.exists(OVMF_CODE)),
        (OVMF_VARS, os.path.exists(OVMF_VARS)),
        ("mkfs.vfat", shutil.which("mkfs.vfat") is not None),
        ("mcopy", shutil.which("mcopy") is not None),
        ("sgdisk", shutil.which("sgdisk") is not None),
    ) if not ok]


def qemu_command(disk, vars_file, disk_bus="virtio", fastboot_port=5554, adb_port=5555,
                 bind="127.0.0.1", serial="stdio", monitor=None, memory=2048, kvm=None,
                 reboot=True, network=True, extra_disks=(), boot_order=(0,), empty_dvd=False):
    """The QEMU command line. serial: "stdio" or a file path. monitor: a Unix socket path
    for the human monitor, or None. extra_disks: more raw disk files on the same bus, after
    disk; boot_order: the indexes (0: disk) of those the firmware boots, in its order.
    empty_dvd: an empty SATA DVD-ROM drive first in the boot order."""
    if disk_bus not in DISK_BUSES:
        raise FirmwareError(f"unknown disk bus {disk_bus} (one of {', '.join(DISK_BUSES)})")
    if kvm is None:
        kvm = kvm_usable()
    cmd = [QEMU, "-machine", "q35,accel=" + ("kvm:tcg" if kvm else "tcg"), "-cpu", "max",
           "-m", str(memory), "-display", "none",
           "-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
           "-drive", f"if=pflash,format=raw,file={vars_file}"]
    if not reboot:
        cmd.append("-no-reboot")
    cmd += ["-monitor", f"unix:{monitor},server,nowait" if monitor else "none"]
    cmd += ["-serial", "stdio" if serial == "stdio" else f"file:{serial}"]
    for i, path in enumerate([disk, *extra_disks]):
        drive = f"disk{i}"
        cmd += ["-drive", f"if=none,id={drive},format=raw,file={path},cache=writeback"]
        boot = f",bootindex={list(boot_order).index(i) + 1}" if i in boot_order else ""
        if disk_bus == "virtio":
            cmd += ["-device", f"virtio-blk-pci,drive={drive}{boot}"]
        elif disk_bus == "nvme":
            cmd += ["-device", f"nvme,drive={drive},serial=vantorel{i}{boot}"]
        else:
            cmd += ["-device", f"ide-hd,drive={drive},bus=ide.{i}{boot}"]
    if empty_dvd:
        cmd += ["-drive", "if=none,id=dvd,media=cdrom", "-device", "ide-cd,drive=dvd,bus=ide.5,bootindex=0"]
    if network:
        # The NIC has no boot index: the firmware boots the disk, and the loader connects
        # the NIC itself. The user network reaches nothing but the two forwarded ports.
        cmd += ["-netdev", f"user,id=n0,restrict=on,hostfwd=tcp:{bind}:{fastboot_port}-:5554,"
                f"hostfwd=tcp:{bind}:{adb_port}-:5555",
                "-device", "virtio-net-pci,netdev=n0,romfile="]
    else:
        cmd += ["-net", "none"]
    return cmd


def forwarded_ports(monitor, proc, timeout=30, guest_ports=(5554, 5555)):
    """The host ports of the forwards to guest_ports, in their order, from "info usernet"."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(monitor)
                s.settimeout(1)
                s.sendall(b"info usernet\n")
                text = b""
                while time.monotonic() < deadline:
                    try:
                        piece = s.recv(4096)
                    except socket.timeout:
                        break
                    if not piece:
                        break
                    text += piece
                    found = dict((int(g), int(h)) for h, g in re.findall(
                        rb"HOST_FORWARD\]\s+\d+\s+[0-9.]+\s+(\d+)\s+[0-9.]+\s+(\d+)", text))
                    if all(port in found for port in guest_ports):
                        return tuple(found[port] for port in guest_ports)
        except OSError:
            pass
        time.sleep(0.1)
    raise FirmwareError("QEMU did not report its forwarded ports")


def free_port(bind="127.0.0.1"):
    with socket.socket() as s:
        s.bind((bind, 0))
        return s.getsockname()[1]
