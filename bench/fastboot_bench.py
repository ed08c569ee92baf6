"""What the fastboot flash benches share: their options and work folder, a vantorel-vm on a
fresh disk that flashes an image onto system_a several times, each run beside one run of a
reference tool writing the same output into a file, the check of the partition afterwards,
and the report of the best times as throughput and ratio."""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "e2e"))
import vmlib  # noqa: E402

MIB = 1048576


def parse_args(doc, default_mib, mib_help, work_help):
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--mib", type=int, default=default_mib, help=mib_help)
    parser.add_argument("--work", default=None, help=work_help)
    parser.add_argument("--runs", type=int, default=3, help="runs of each (best is reported)")
    return parser.parse_args()


def work_folder(args, prefix):
    """A fresh temporary folder, or a folder of this process inside --work."""
    work = vmlib.new_workdir(prefix) if not args.work else \
        os.path.join(args.work, "run-%d" % os.getpid())
    os.makedirs(work, exist_ok=True)
    return work


def fsync_path(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def flash_runs(work, image, expected, size, runs, reference, reference_out):
    """Starts vantorel-vm in work and, `runs` times, first times reference(image, target)
    (it returns its seconds) writing work/reference_out, then `fastboot flash system_a
    image` until the disk file is flushed. Afterwards system_a must hold the first size
    bytes of the file expected. Returns (max-download-size, flash times, reference times),
    or None after saying why the bench failed. The machine is stopped and work removed."""
    vm = vmlib.Vm(work, "vm")
    try:
        if not vm.wait_listening(60):
            vm.dump()
            print("bench: the loader did not start listening")
            return None
        limit = int(vm.getvar("max-download-size") or "0", 16)
        part = vmlib.partition(vm.disk, "system_a")
        if size > part.size:
            print("bench: %d MiB do not fit system_a (%d MiB)" % (size // MIB, part.size // MIB))
            return None
        flash_times, ref_times = [], []
        for _ in range(runs):
            target = os.path.join(work, reference_out)
            ref_times.append(reference(image, target))
            os.unlink(target)
            start = time.monotonic()
            r = vm.fastboot("flash", "system_a", image, timeout=900)
            fsync_path(vm.disk)
            flash_times.append(time.monotonic() - start)
            if r.returncode != 0:
                vm.dump()
                print("bench: fastboot flash failed: %s" % r.stderr)
                return None
        r = subprocess.run(["cmp", "-n", str(size), expected, vm.disk, "0", str(part.offset)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print("bench: system_a does not hold the image: " + r.stdout + r.stderr)
            return None
        return limit, flash_times, ref_times
    finally:
        vm.kill()
        subprocess.run(["rm", "-rf", work])


def report(size, flash_times, ref_label, ref_times, ref_name):
    """The best time of each side as seconds and MB/s of size bytes, and their ratio."""
    flash, ref = min(flash_times), min(ref_times)
    flash_rate, ref_rate = size / flash / 1e6, size / ref / 1e6
    print("fastboot flash: %.2f s, %.1f MB/s (runs: %s)" %
          (flash, flash_rate, ", ".join("%.2f" % t for t in flash_times)))
    print("%s%.2f s, %.1f MB/s (runs: %s)" %
          (("%s:" % ref_label).ljust(16), ref, ref_rate, ", ".join("%.2f" % t for t in ref_times)))
    print("ratio flash/%s: %.2f" % (ref_name, flash_rate / ref_rate))
