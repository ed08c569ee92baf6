"""Throughput of `adb pull part:system_a` (stock client and server, TCP loopback, vantorel-vm
in crash mode reading its disk file) against two references measured in the same run: the
same pull from a minimal ADB device of the bench's own (reference_server.py: the same
protocol and bytes, WRTEs of the full 256 KiB payload, its sums worked out beforehand), which
shows what the stock client can take, and a plain copy of the same bytes of the disk file
into a file (dd with cat's 128 KiB block size, skip and count in bytes).

system_a is first filled with random bytes written straight into the disk file at the
offset sgdisk gives, so that the pull moves real data and not the holes of a sparse file.
Every side then reads those bytes from the host's page cache and writes a file in the same
folder, without a flush. The runs take turns (copy, device, reference), so that each
figure meets the same load on the machine. Each pull is checked against the disk file.
Timing never fails the bench; wrong bytes do."""

import argparse
import json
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
    parser.add_argument("--json", default=None, help="also write the figures to this file")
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


def start_reference(disk, offset, size, path):
    """The bench's own ADB device serving path; (process, port) or (None, None)."""
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "reference_server.py"),
                             "--disk", disk, "--offset", str(offset), "--size", str(size),
                             "--path", path], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("port "):
        proc.kill()
        proc.wait()
        return None, None
    return proc, int(line.split()[1])


def timed_pull(adb, serial, path, pulled, disk, offset, size):
    """Seconds of one pull, or None after saying why it failed."""
    if os.path.exists(pulled):
        os.unlink(pulled)
    start = time.monotonic()
    r = subprocess.run(["adb", "-L", adb.socket, "-s", serial, "pull", path, pulled],
                       capture_output=True, text=True, timeout=900, env=adb.env)
    took = time.monotonic() - start
    if r.returncode != 0:
        print("bench: adb pull from %s failed: %s %s" % (serial, r.stdout, r.stderr))
        return None
    if not same_bytes(pulled, disk, offset, size):
        print("bench: the file pulled from %s differs from system_a on the disk file" % serial)
        return None
    os.unlink(pulled)
    return took


def bench(work, args):
    """Returns (pull times, reference times, copy times), or None after saying why the
    bench failed."""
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
    reference = None
    try:
        part = part_holder["part"]
        path = "part:system_a" if size == part.size else "part:system_a:0:%x" % size
        reference, port = start_reference(vm.disk, part.offset, size, path)
        if reference is None:
            print("bench: the reference server did not start")
            return None
        reference_serial = "127.0.0.1:%d" % port
        for serial in (adb.serial, reference_serial):
            r = adb.run("connect", serial, serial=False)
            if r.returncode != 0 or "connected" not in r.stdout:
                print("bench: adb connect %s failed: %s %s" % (serial, r.stdout, r.stderr))
                return None
        pulled = os.path.join(work, "pulled")
        copied = os.path.join(work, "copied")
        pull_times, reference_times, copy_times = [], [], []
        for _ in range(args.runs):
            copy_times.append(copy_seconds(vm.disk, part.offset, size, copied))
            os.unlink(copied)
            for serial, times in ((adb.serial, pull_times), (reference_serial, reference_times)):
                took = timed_pull(adb, serial, path, pulled, vm.disk, part.offset, size)
                if took is None:
                    vm.dump()
                    return None
                times.append(took)
        return pull_times, reference_times, copy_times
    finally:
        if reference is not None:
            reference.kill()
            reference.wait()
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
    pull_times, reference_times, copy_times = result
    size = args.mib * MIB
    pull, reference, copy = min(pull_times), min(reference_times), min(copy_times)
    rate = lambda seconds: size / seconds / 1e6  # noqa: E731
    runs = lambda times: ", ".join("%.2f" % t for t in times)  # noqa: E731
    print("system_a: %d MiB of random data" % args.mib)
    print("adb pull:          %.2f s, %.1f MB/s (runs: %s)" % (pull, rate(pull), runs(pull_times)))
    print("reference server:  %.2f s, %.1f MB/s (runs: %s)" %
          (reference, rate(reference), runs(reference_times)))
    print("cat (dd 128K):     %.2f s, %.1f MB/s (runs: %s)" % (copy, rate(copy), runs(copy_times)))
    print("ratio pull/reference: %.2f" % (reference / pull))
    print("ratio pull/cat:       %.2f" % (copy / pull))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"bench": "adb_pull", "mib": args.mib,
                       "figures": [
                           {"name": "ADB pull vs reference server", "value": rate(pull),
                            "reference": rate(reference), "unit": "MB/s"},
                           {"name": "ADB pull vs cat", "value": rate(pull),
                            "reference": rate(copy), "unit": "MB/s"}]}, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
