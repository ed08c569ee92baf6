"""Time of `fastboot erase userdata` (stock client, TCP loopback, vantorel-vm, its disk
file) against `fallocate --punch-hole` of the same byte range of the same disk file,
measured in the same run, and the disk file's allocated size (what du counts) before and
after each erase.

Before each run userdata gets --mib MiB of random data (written straight into the disk
file at the offset sgdisk gives), so that both sides free real blocks. Each erase must
leave the whole partition reading zeros (cmp against /dev/zero) and the disk file no
larger than before; timing never fails the bench."""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import vmlib  # noqa: E402

MIB = 1048576


def allocated(path):
    return os.stat(path).st_blocks * 512


def fill(disk, offset, size):
    with open(disk, "r+b") as f:
        f.seek(offset)
        block = os.urandom(4 * MIB)
        for _ in range(size // len(block)):
            f.write(block)
        os.fsync(f.fileno())


def reads_zeros(disk, part):
    r = subprocess.run(["cmp", "-n", str(part.size), "-i", "%d:0" % part.offset, disk, "/dev/zero"],
                       capture_output=True, text=True, timeout=600)
    return r.returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mib", type=int, default=256, help="MiB of data put into userdata before each run")
    parser.add_argument("--runs", type=int, default=3, help="runs of each (best is reported)")
    parser.add_argument("--work", default=None, help="folder for the disk")
    args = parser.parse_args()
    work = vmlib.new_workdir("vantorel-bench-erase-") if not args.work else \
        os.path.join(args.work, "run-%d" % os.getpid())
    os.makedirs(work, exist_ok=True)
    vm = vmlib.Vm(work, "vm")
    erase_times, punch_times, sizes = [], [], []
    try:
        if not vm.wait_listening(60):
            vm.dump()
            print("bench: the loader did not start listening")
            return 1
        part = vmlib.partition(vm.disk, "userdata")
        data = min(args.mib * MIB, part.size // (4 * MIB) * 4 * MIB)
        for _ in range(args.runs):
            fill(vm.disk, part.offset, data)
            start = time.monotonic()
            r = subprocess.run(["fallocate", "--punch-hole", "-o", str(part.offset), "-l",
                                str(part.size), vm.disk], capture_output=True, text=True)
            punch_times.append(time.monotonic() - start)
            if r.returncode != 0:
                print("bench: fallocate --punch-hole failed: %s" % r.stderr)
                return 1
            fill(vm.disk, part.offset, data)
            before = allocated(vm.disk)
            start = time.monotonic()
            r = vm.fastboot("erase", "userdata", timeout=600)
            erase_times.append(time.monotonic() - start)
            after = allocated(vm.disk)
            sizes.append((before, after))
            if r.returncode != 0:
                vm.dump()
                print("bench: fastboot erase userdata failed: %s" % r.stderr)
                return 1
            if not reads_zeros(vm.disk, part):
                print("bench: userdata does not read zeros after the erase")
                return 1
            if after > before:
                print("bench: the disk file grew in the erase (%d -> %d bytes)" % (before, after))
                return 1
    finally:
        vm.kill()
        subprocess.run(["rm", "-rf", work])
    erase, punch = min(erase_times), min(punch_times)
    runs = lambda times: ", ".join("%.3f" % t for t in times)  # noqa: E731
    print("userdata: %d MiB, %d MiB of data in it before each run" % (part.size // MIB, data // MIB))
    print("fastboot erase:        %.3f s (runs: %s)" % (erase, runs(erase_times)))
    print("fallocate --punch-hole: %.3f s (runs: %s)" % (punch, runs(punch_times)))
    print("disk file allocated: %s MiB before -> after each erase" %
          ", ".join("%d -> %d" % (b // MIB, a // MIB) for b, a in sizes))
    print("ratio erase/punch-hole: %.2f" % (punch / erase))
    return 0


if __name__ == "__main__":
    sys.exit(main())
