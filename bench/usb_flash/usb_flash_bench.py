"""Throughput of `fastboot flash system_a IMAGE` (real client, vantorel-vm, its disk file)
over the machine's USB bridge (vantorel-vm --usb: the client's TCP framing carried as USB
bulk transfers through the model of the USB device controller) against the same over the
loader's TCP transport, two machines on disks of their own, runs taken in turn in the same
run.

The flash time runs from the client's start to its exit, the disk file flushed by the host
before the clock stops. The report gives each side's best time as MB/s, their ratio, and
the payload ceilings of the USB links the model stands for."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fastboot_bench  # noqa: E402
import vmlib  # noqa: E402  (fastboot_bench put tests/e2e on the path)

MIB = fastboot_bench.MIB
# Payload a link can carry: USB 2.0 high speed, 13 bulk packets of 512 bytes per 125 us
# microframe; SuperSpeed, 5 Gbit/s after 8b/10b coding, and what bulk transfers reach of it.
HIGH_SPEED_MB_S = 13 * 512 * 8000 / 1e6
SUPER_SPEED_LINE_MB_S = 500.0
SUPER_SPEED_BULK_MB_S = 400.0


def flash_seconds(vm, image):
    start = time.monotonic()
    r = vm.fastboot("flash", "system_a", image, timeout=900)
    fastboot_bench.fsync_path(vm.disk)
    seconds = time.monotonic() - start
    if r.returncode != 0:
        vm.dump()
        raise RuntimeError("fastboot flash failed: %s" % r.stderr[-800:])
    return seconds


def holds(vm, image, size):
    part = vmlib.partition(vm.disk, "system_a")
    r = subprocess.run(["cmp", "-n", str(size), image, vm.disk, "0", str(part.offset)],
                       capture_output=True, text=True)
    return r.returncode == 0


def main():
    args = fastboot_bench.parse_args(__doc__, 256, "image size in MiB (default 256)",
                                     "folder for the disks and the image")
    work = fastboot_bench.work_folder(args, "vantorel-bench-usb-")
    size = args.mib * MIB
    image = os.path.join(work, "system.img")
    block = os.urandom(MIB)
    with open(image, "wb") as f:
        for _ in range(args.mib):
            f.write(block)
    tcp = vmlib.Vm(work, "tcp")
    usb = vmlib.Vm(work, "usb", usb=True)
    try:
        for vm, name in ((tcp, "TCP"), (usb, "USB")):
            if not vm.wait_listening(60):
                vm.dump()
                print("bench: the %s machine did not start serving" % name)
                return 1
        limit = int(usb.getvar("max-download-size") or "0", 16)
        tcp_times, usb_times = [], []
        for _ in range(args.runs):
            tcp_times.append(flash_seconds(tcp, image))
            usb_times.append(flash_seconds(usb, image))
        for vm, name in ((tcp, "TCP"), (usb, "USB")):
            if not holds(vm, image, size):
                print("bench: system_a of the %s machine does not hold the image" % name)
                return 1
    finally:
        tcp.kill()
        usb.kill()
        subprocess.run(["rm", "-rf", work])
    print("image %d MiB (max-download-size %d MiB, %s)" %
          (args.mib, limit // MIB, "sent as sparse pieces" if size > limit else "one download"))
    best_usb, best_tcp = min(usb_times), min(tcp_times)
    usb_rate, tcp_rate = size / best_usb / 1e6, size / best_tcp / 1e6
    print("over USB:  %.2f s, %.1f MB/s (runs: %s)" %
          (best_usb, usb_rate, ", ".join("%.2f" % t for t in usb_times)))
    print("over TCP:  %.2f s, %.1f MB/s (runs: %s)" %
          (best_tcp, tcp_rate, ", ".join("%.2f" % t for t in tcp_times)))
    print("ratio USB/TCP: %.2f (target: at least 0.5)" % (usb_rate / tcp_rate))
    print("USB 2.0 high speed carries at most %.1f MB/s of payload: %.1fx of it" %
          (HIGH_SPEED_MB_S, usb_rate / HIGH_SPEED_MB_S))
    print("USB 3 SuperSpeed: %.0f MB/s after line coding, about %.0f MB/s of bulk payload: "
          "%.2fx of it" % (SUPER_SPEED_LINE_MB_S, SUPER_SPEED_BULK_MB_S, usb_rate / SUPER_SPEED_BULK_MB_S))
    return 0


if __name__ == "__main__":
    sys.exit(main())
