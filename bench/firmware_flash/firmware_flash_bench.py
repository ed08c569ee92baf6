"""vantorel.efi on OVMF against the hosted machine, measured in the same run: the time from
power-on to the fastboot port answering (QEMU started / vantorel-vm started until
`fastboot getvar product` answers), and the throughput of `fastboot flash system_a IMAGE`
(real client, the firmware's TCP4 stack over QEMU's user network / host sockets). No
target: figures to watch. The image is checked on each disk afterwards."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(top, "scripts"))
sys.path.insert(0, os.path.join(top, "tests", "e2e"))
import firmware  # noqa: E402
import vmlib  # noqa: E402

MIB = 1048576


def answering(port, deadline):
    while time.monotonic() < deadline:
        r = subprocess.run(["fastboot", "-s", f"tcp:127.0.0.1:{port}", "getvar", "product"],
                           capture_output=True, text=True, timeout=30)
        if r.returncode == 0 and "product:" in r.stderr + r.stdout:
            return time.monotonic()
        time.sleep(0.2)
    sys.exit("the fastboot port did not answer")


def flash(port, image):
    start = time.monotonic()
    subprocess.run(["fastboot", "-s", f"tcp:127.0.0.1:{port}", "flash", "system_a", image],
                   check=True, capture_output=True, timeout=1200)
    return time.monotonic() - start


def check_disk(disk, image, size):
    first, _ = firmware.partition_range(disk, "system_a")
    with open(disk, "rb") as d, open(image, "rb") as i:
        d.seek(first)
        if d.read(size) != i.read():
            sys.exit(f"{disk}: system_a does not hold the image")


def firmware_run(work, efi, vm_binary, image, size):
    disk = os.path.join(work, "firmware.img")
    firmware.make_disk(disk, efi, vm_binary)
    vars_file = firmware.vars_path(disk)
    with open(firmware.OVMF_VARS, "rb") as s, open(vars_file, "wb") as d:
        d.write(s.read())
    monitor = os.path.join(work, "monitor.sock")
    cmd = firmware.qemu_command(disk, vars_file, "virtio", 0, 0, serial=os.path.join(work, "serial.log"),
                                monitor=monitor, reboot=False)
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        port, _ = firmware.forwarded_ports(monitor, proc)
        ready = answering(port, start + 300) - start
        seconds = flash(port, image)
    finally:
        proc.terminate()
        proc.wait()
    check_disk(disk, image, size)
    return ready, seconds, "KVM" if "accel=kvm" in " ".join(cmd) else "TCG"


def hosted_run(work, image, size):
    start = time.monotonic()
    vm = vmlib.Vm(work, "hosted")
    try:
        port = vm.fastboot_port
        ready = answering(port, start + 120) - start
        seconds = flash(port, image)
        disk = vm.disk
    finally:
        vm.kill()
    check_disk(disk, image, size)
    return ready, seconds


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--mib", type=int, default=256, help="image size in MiB (default 256)")
    p.add_argument("--work", default=None, help="folder for the disks and the image")
    args = p.parse_args()
    missing = firmware.missing_tools()
    if missing:
        sys.exit("not installed: " + ", ".join(missing))
    binary = os.environ["VANTOREL_BINARY_DIR"]
    efi = os.path.join(binary, "efi-app", "vantorel.efi")
    work = tempfile.mkdtemp(prefix="vantorel-bench-firmware-", dir=args.work)
    size = args.mib * MIB
    image = os.path.join(work, "system.img")
    with open(image, "wb") as f:
        f.write(vmlib.pattern(size, 5))
    try:
        f_ready, f_flash, accel = firmware_run(work, efi, os.environ["VANTOREL_VM"], image, size)
        h_ready, h_flash = hosted_run(work, image, size)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"power-on to fastboot answering: OVMF ({accel}) {f_ready:.1f} s, hosted {h_ready:.1f} s")
    print(f"flash of {args.mib} MiB: OVMF {f_flash:.1f} s ({args.mib / f_flash:.1f} MiB/s), "
          f"hosted {h_flash:.1f} s ({args.mib / h_flash:.1f} MiB/s)")


if __name__ == "__main__":
    main()
