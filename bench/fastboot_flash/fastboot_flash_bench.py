"""Throughput of `fastboot flash system_a IMAGE` (real client, TCP loopback, vantorel-vm,
its disk file) against dd with conv=fsync writing the same bytes into a file on the same
file system, measured in the same run.

An image above max-download-size is sent by the client as sparse pieces, so sizes above it
need the sparse decoder. The flash time runs from the client's start to its exit; the
machine's disk file is flushed by the host before the clock stops, like dd's fsync."""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))
import vmlib  # noqa: E402

MIB = 1048576


def fsync_path(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def dd_seconds(image, target):
    start = time.monotonic()
    subprocess.run(["dd", "if=" + image, "of=" + target, "bs=4M", "conv=fsync",
                    "status=none"], check=True, timeout=600)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mib", type=int, default=256, help="image size in MiB (default 256)")
    parser.add_argument("--work", default=None, help="folder for the disk, image and dd file")
    parser.add_argument("--runs", type=int, default=3, help="runs of each (best is reported)")
    args = parser.parse_args()

    work = vmlib.new_workdir("vantorel-bench-flash-") if not args.work else \
        os.path.join(args.work, "run-%d" % os.getpid())
    os.makedirs(work, exist_ok=True)
    size = args.mib * MIB
    image = os.path.join(work, "system.img")
    # Incompressible-looking data: a fresh random MiB repeated (no sparse runs of zeros).
    block = os.urandom(MIB)
    with open(image, "wb") as f:
        for _ in range(args.mib):
            f.write(block)
    vm = vmlib.Vm(work, "vm")
    try:
        if not vm.wait_listening(60):
            vm.dump()
            print("bench: the loader did not start listening")
            return 1
        limit = int(vm.getvar("max-download-size") or "0", 16)
        part = vmlib.partition(vm.disk, "system_a")
        if size > part.size:
            print("bench: %d MiB do not fit system_a (%d MiB)" % (args.mib, part.size // MIB))
            return 1
        flash_times, dd_times = [], []
        for run in range(args.runs):
            target = os.path.join(work, "dd.out")
            dd_times.append(dd_seconds(image, target))
            os.unlink(target)
            start = time.monotonic()
            r = vm.fastboot("flash", "system_a", image, timeout=900)
            fsync_path(vm.disk)
            flash_times.append(time.monotonic() - start)
            if r.returncode != 0:
                vm.dump()
                print("bench: fastboot flash failed: %s" % r.stderr)
                return 1
        r = subprocess.run(["cmp", "-n", str(size), image, vm.disk, "0", str(part.offset)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print("bench: system_a does not hold the image: " + r.stdout + r.stderr)
            return 1
        flash, dd = min(flash_times), min(dd_times)
        flash_rate, dd_rate = size / flash / 1e6, size / dd / 1e6
        print("image %d MiB (max-download-size %d MiB, %s)" %
              (args.mib, limit // MIB, "sent as sparse pieces" if size > limit else "one download"))
        print("fastboot flash: %.2f s, %.1f MB/s (runs: %s)" %
              (flash, flash_rate, ", ".join("%.2f" % t for t in flash_times)))
        print("dd conv=fsync:  %.2f s, %.1f MB/s (runs: %s)" %
              (dd, dd_rate, ", ".join("%.2f" % t for t in dd_times)))
        print("ratio flash/dd: %.2f" % (flash_rate / dd_rate))
        return 0
    finally:
        vm.kill()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
