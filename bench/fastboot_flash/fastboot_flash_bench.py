"""Throughput of `fastboot flash system_a IMAGE` (real client, TCP loopback, vantorel-vm,
its disk file) against dd with conv=fsync writing the same bytes into a file on the same
file system, measured in the same run.

An image above max-download-size is sent by the client as sparse pieces, so sizes above it
need the sparse decoder. The flash time runs from the client's start to its exit; the
machine's disk file is flushed by the host before the clock stops, like dd's fsync."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fastboot_bench  # noqa: E402

MIB = fastboot_bench.MIB


def dd_seconds(image, target):
    start = time.monotonic()
    subprocess.run(["dd", "if=" + image, "of=" + target, "bs=4M", "conv=fsync",
                    "status=none"], check=True, timeout=600)
    return time.monotonic() - start


def main():
    args = fastboot_bench.parse_args(__doc__, 256, "image size in MiB (default 256)",
                                     "folder for the disk, image and dd file")
    work = fastboot_bench.work_folder(args, "vantorel-bench-flash-")
    size = args.mib * MIB
    image = os.path.join(work, "system.img")
    # Incompressible-looking data: a fresh random MiB repeated (no sparse runs of zeros).
    block = os.urandom(MIB)
    with open(image, "wb") as f:
        for _ in range(args.mib):
            f.write(block)
    result = fastboot_bench.flash_runs(work, image, image, size, args.runs, dd_seconds,
                                       "dd.out")
    if result is None:
        return 1
    limit, flash_times, dd_times = result
    print("image %d MiB (max-download-size %d MiB, %s)" %
          (args.mib, limit // MIB, "sent as sparse pieces" if size > limit else "one download"))
    fastboot_bench.report(size, flash_times, "dd conv=fsync", dd_times, "dd")
    return 0


if __name__ == "__main__":
    sys.exit(main())
