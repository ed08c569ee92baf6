"""Throughput of `fastboot flash system_a IMAGE.simg` (real client, TCP loopback,
vantorel-vm, its disk file) for a sparse image that img2simg made from a half-empty raw
file, against simg2img expanding the same image into a file on the same file system,
measured in the same run.

Both sides write the whole output: simg2img writes the fill runs into its file, the loader
writes them onto the partition. Throughput is counted in output bytes per second. Both
clocks stop after the written file is flushed to the host's disk (fsync)."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fastboot_bench  # noqa: E402

MIB = fastboot_bench.MIB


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
    fastboot_bench.fsync_path(target)
    return time.monotonic() - start


def main():
    args = fastboot_bench.parse_args(__doc__, 1024, "raw size in MiB (default 1024)",
                                     "folder for the disk and the images")
    work = fastboot_bench.work_folder(args, "vantorel-bench-sparse-")
    size = args.mib * MIB
    raw = os.path.join(work, "system.raw")
    image = os.path.join(work, "system.simg")
    make_raw(raw, args.mib)
    subprocess.run(["img2simg", raw, image], check=True, timeout=900)
    image_size = os.path.getsize(image)  # the work folder is gone after the runs
    result = fastboot_bench.flash_runs(work, image, raw, size, args.runs, simg2img_seconds,
                                       "simg2img.out")
    if result is None:
        return 1
    limit, flash_times, ref_times = result
    print("raw %d MiB, sparse image %d MiB (max-download-size %d MiB, %s)" %
          (args.mib, image_size // MIB, limit // MIB,
           "sent as sparse pieces" if image_size > limit else "one download"))
    fastboot_bench.report(size, flash_times, "simg2img", ref_times, "simg2img")
    return 0


if __name__ == "__main__":
    sys.exit(main())
