"""16 machines flashing at once: vantorel-vm instances on disks of their own, each sent
`fastboot flash system_a IMAGE` by its own stock client, all started together, against 16
`dd conv=fsync` writing the same image into 16 files at once, measured in the same run.
The time runs from the start of the first client to the end of the last, each disk file
flushed; the figure is the total bytes written per second. Each disk is checked for the
image afterwards (cmp at sgdisk's offset); timing never fails the bench."""

import argparse
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import fastboot_bench  # noqa: E402
import vmlib  # noqa: E402  (fastboot_bench put tests/e2e on the path)

MIB = fastboot_bench.MIB


def all_at_once(jobs):
    """Runs every job (a function returning True on success) in its own thread at once;
    (seconds for all, whether all succeeded)."""
    results = [False] * len(jobs)

    def run(i):
        results[i] = jobs[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - start, all(results)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--machines", type=int, default=16)
    parser.add_argument("--mib", type=int, default=64, help="image size in MiB (default 64)")
    parser.add_argument("--runs", type=int, default=2, help="runs of each (best is reported)")
    parser.add_argument("--work", default=None, help="folder for the disks, image and dd files")
    args = parser.parse_args()
    work = fastboot_bench.work_folder(args, "vantorel-bench-parallel-")
    size = args.mib * MIB
    image = os.path.join(work, "system.img")
    block = os.urandom(MIB)
    with open(image, "wb") as f:
        for _ in range(args.mib):
            f.write(block)
    vms = []
    flash_times, dd_times = [], []
    try:
        vms = [vmlib.Vm(work, "vm%d" % i) for i in range(args.machines)]
        if not all(vm.wait_listening(120) for vm in vms):
            for vm in vms:
                vm.dump()
            print("bench: not every machine started listening")
            return 1

        def flash(vm):
            def job():
                r = vm.fastboot("flash", "system_a", image, timeout=900)
                fastboot_bench.fsync_path(vm.disk)
                if r.returncode != 0:
                    print("bench: fastboot flash on %s failed: %s" % (vm.dir, r.stderr))
                return r.returncode == 0
            return job

        def dd(i):
            def job():
                target = os.path.join(work, "dd%d.out" % i)
                r = subprocess.run(["dd", "if=" + image, "of=" + target, "bs=4M", "conv=fsync",
                                    "status=none"], timeout=600)
                return r.returncode == 0
            return job

        for _ in range(args.runs):
            seconds, ok = all_at_once([dd(i) for i in range(args.machines)])
            if not ok:
                print("bench: dd failed")
                return 1
            dd_times.append(seconds)
            for i in range(args.machines):
                os.unlink(os.path.join(work, "dd%d.out" % i))
            seconds, ok = all_at_once([flash(vm) for vm in vms])
            if not ok:
                return 1
            flash_times.append(seconds)
        part = vmlib.partition(vms[0].disk, "system_a")
        for vm in vms:
            r = subprocess.run(["cmp", "-n", str(size), image, vm.disk, "0", str(part.offset)],
                               capture_output=True, text=True)
            if r.returncode != 0:
                print("bench: system_a of %s does not hold the image" % vm.dir)
                return 1
    finally:
        for vm in vms:
            vm.kill()
        subprocess.run(["rm", "-rf", work])
    total = args.machines * size
    flash, ddt = min(flash_times), min(dd_times)
    runs = lambda times: ", ".join("%.2f" % t for t in times)  # noqa: E731
    print("%d machines, an image of %d MiB each" % (args.machines, args.mib))
    print("fastboot flash, all at once: %.2f s, %.1f MB/s in all (runs: %s)" %
          (flash, total / flash / 1e6, runs(flash_times)))
    print("dd conv=fsync, all at once:  %.2f s, %.1f MB/s in all (runs: %s)" %
          (ddt, total / ddt / 1e6, runs(dd_times)))
    print("ratio parallel flash/dd: %.2f" % (ddt / flash))
    return 0


if __name__ == "__main__":
    sys.exit(main())
