"""Throughput of `adb pull part:system_a` (stock client and server, TCP loopback, vantorel-vm
in crash mode reading its disk file) against a plain copy of the same bytes of the disk
file into a file (dd with cat's 128 KiB block size, skip and count in bytes), measured in
the same run.

system_a is first filled with random bytes written straight into the disk file at the
offset sgdisk gives, so that the pull moves real data and not the holes of a sparse file.
Both sides then read those bytes from the host's page cache and write a file in the same
folder, without a flush. Each pull is checked against the disk file."""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import adb_pull  # noqa: E402
import vmlib  # noqa: E402

MIB = 1048576


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mib", type=int, default=2048,
                        help="MiB of system_a to fill and pull (default 2048: all of it)")
    parser.add_argument("--work", default=None, help="folder for the disk and the pulled files")
    parser.add_argument("--runs", type=int, default=3, help="runs of each (best is reported)")
    return parser.parse_args()


def fill(disk, offset, size):
    """Random bytes over [offset, offset + size) of the disk file: a fresh random 16 MiB
    block for each 16 MiB."""
    with open(disk, "r+b") as f:
        f.seek(offset)
        left = size
        while left > 0:
            n = min(left, 16 * MIB)
            f.write(os.urandom(n))
            left -= n


def copy_seconds(disk, offset, size, target):
    start = time.monotonic()
    subprocess.run(["dd", "if=" + disk, "of=" + target, "bs=128K", "status=none",
                    "iflag=skip_bytes,count_bytes", "skip=%d" % offset, "count=%d" % size],
                   check=True, timeout=600)
    return time.monotonic() - start


def same_bytes(path, disk, offset, size):
    if os.path.getsize(path) != size:
        return False
    r = subprocess.run(["cmp", "-n", str(size), path, disk, "0", str(offset)],
                       capture_output=True, text=True, timeout=600)
    return r.returncode == 0


def bench(work, args):
    """Returns (pull times, copy times), or None after saying why the bench failed."""
    size = args.mib * MIB
    part_holder = {}

    def prepare(vm):
        part = vmlib.partition(vm.disk, "system_a")
        part_holder["part"] = part
        if size > part.size:
            return False
        fill(vm.disk, part.offset, size)
        return True

    vm = adb_pull.crash_mode_device(work, "vm", prepare)
    if vm is None:
        print("bench: no crash-mode machine (or %d MiB do not fit system_a)" % args.mib)
        return None
    adb = adb_pull.Adb(vm.adb_port)
    try:
        part = part_holder["part"]
        path = "part:system_a" if size == part.size else "part:system_a:0:%x" % size
        r = adb.run("connect", adb.serial, serial=False)
        if r.returncode != 0 or "connected" not in r.stdout:
            print("bench: adb connect failed: %s %s" % (r.stdout, r.stderr))
            return None
        pulled = os.path.join(work, "pulled")
        copied = os.path.join(work, "copied")
        pull_times, copy_times = [], []
        for _ in range(args.runs):
            copy_times.append(copy_seconds(vm.disk, part.offset, size, copied))
            os.unlink(copied)
            if os.path.exists(pulled):
                os.unlink(pulled)
            start = time.monotonic()
            r = adb.run("pull", path, pulled, timeout=900)
            pull_times.append(time.monotonic() - start)
            if r.returncode != 0:
                vm.dump()
                print("bench: adb pull failed: %s %s" % (r.stdout, r.stderr))
                return None
            if not same_bytes(pulled, vm.disk, part.offset, size):
                print("bench: the pulled file differs from system_a on the disk file")
                return None
            os.unlink(pulled)
        return pull_times, copy_times
    finally:
        adb.kill_server()
        vm.kill()


def main():
    args = parse_args()
    work = vmlib.new_workdir("vantorel-bench-adb-pull-") if not args.work else \
        os.path.join(args.work, "run-%d" % os.getpid())
    os.makedirs(work, exist_ok=True)
    try:
        result = bench(work, args)
    finally:
        subprocess.run(["rm", "-rf", work])
    if result is None:
        return 1
    pull_times, copy_times = result
    size = args.mib * MIB
    pull, copy = min(pull_times), min(copy_times)
    pull_rate, copy_rate = size / pull / 1e6, size / copy / 1e6
    print("system_a: %d MiB of random data" % args.mib)
    print("adb pull:       %.2f s, %.1f MB/s (runs: %s)" %
          (pull, pull_rate, ", ".join("%.2f" % t for t in pull_times)))
    print("cat (dd 128K):  %.2f s, %.1f MB/s (runs: %s)" %
          (copy, copy_rate, ", ".join("%.2f" % t for t in copy_times)))
    print("ratio pull/cat: %.2f" % (pull_rate / copy_rate))
    return 0


if __name__ == "__main__":
    sys.exit(main())
