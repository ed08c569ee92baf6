"""Throughput of `fastboot flash system_a IMAGE.simg` (real client, TCP loopback,
vantorel-vm, its disk file) for a sparse image that img2simg made from a half-empty raw
file, against simg2img expanding the same image into a file on the same file system,
measured in the same run.

Both sides write the whole output: simg2img writes the fill runs into its file, the loader
writes them onto the partition. Throughput is counted in output bytes per second. Both
clocks stop after the written file is flushed to the host's disk (fsync)."""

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


def make_raw(path, mib):
    """Every other 4 MiB run is random data, the others are zeros: half empty."""
    block = os.urandom(4 * MIB)
    zeros = bytes(4 * MIB)
    with open(path, "wb") as f:
        for i in range(mib // 4):
            f.write(block if i % 2 == 0 else zeros)


def simg2img_seconds(image, target):
    start = time.monotonic()
    subprocess.run(["simg2img", image, target], check=True, timeout=900)
    fsync_path(target)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mib", type=int, default=1024, help="raw size in MiB (default 1024)")
    parser.add_argument("--work", default=None, help="folder for the disk and the images")
    parser.add_argument("--runs", type=int, default=3, help="runs of each (best is reported)")
    args = parser.parse_args()

    work = vmlib.new_workdir("vantorel-bench-sparse-") if not args.work else \
        os.path.join(args.work, "run-%d" % os.getpid())
    os.makedirs(work, exist_ok=True)
    size = args.mib * MIB
    raw = os.path.join(work, "system.raw")
    image = os.path.join(work, "system.simg")
    make_raw(raw, args.mib)
    subprocess.run(["img2simg", raw, image], check=True, timeout=900)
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
        flash_times, ref_times = [], []
        for _ in range(args.runs):
            target = os.path.join(work, "simg2img.out")
            ref_times.append(simg2img_seconds(image, target))
            os.unlink(target)
            start = time.monotonic()
            r = vm.fastboot("flash", "system_a", image, timeout=900)
            fsync_path(vm.disk)
            flash_times.append(time.monotonic() - start)
            if r.returncode != 0:
                vm.dump()
                print("bench: fastboot flash failed: %s" % r.stderr)
                return 1
        r = subprocess.run(["cmp", "-n", str(size), raw, vm.disk, "0", str(part.offset)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print("bench: system_a does not hold the image: " + r.stdout + r.stderr)
            return 1
        flash, ref = min(flash_times), min(ref_times)
        flash_rate, ref_rate = size / flash / 1e6, size / ref / 1e6
        print("raw %d MiB, sparse image %d MiB (max-download-size %d MiB, %s)" %
              (args.mib, os.path.getsize(image) // MIB, limit // MIB,
               "sent as sparse pieces" if os.path.getsize(image) > limit else "one download"))
        print("fastboot flash: %.2f s, %.1f MB/s (runs: %s)" %
              (flash, flash_rate, ", ".join("%.2f" % t for t in flash_times)))
        print("simg2img:       %.2f s, %.1f MB/s (runs: %s)" %
              (ref, ref_rate, ", ".join("%.2f" % t for t in ref_times)))
        print("ratio flash/simg2img: %.2f" % (flash_rate / ref_rate))
        return 0
    finally:
        vm.kill()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
