"""Seeds of the boot-image fuzz target: boot images made by mkbootimg around a kernel with
an x86 setup header, with and without a ramdisk, at two page sizes.
Usage: make_boot_seeds.py <output directory>"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile


def kernel(setup_sects=3, code_bytes=6000):
    setup = bytearray((setup_sects + 1) * 512)

    def put(at, fmt, value):
        struct.pack_into("<" + fmt, setup, at, value)

    put(0x1F1, "B", setup_sects)
    put(0x1FE, "H", 0xAA55)
    put(0x200, "B", 0xEB)
    put(0x201, "B", 0x66)
    put(0x202, "I", 0x53726448)  # "HdrS"
    put(0x206, "H", 0x020F)
    put(0x22C, "I", 0x7FFFFFFF)
    put(0x230, "I", 0x200000)
    put(0x234, "B", 1)
    put(0x258, "Q", 0x1000000)
    put(0x260, "I", 0x40000)
    return bytes(setup) + bytes((i * 13) & 0xFF for i in range(code_bytes))


def main():
    out = os.path.join(sys.argv[1], "boot_image")
    os.makedirs(out, exist_ok=True)
    if not shutil.which("mkbootimg"):
        return
    work = tempfile.mkdtemp()
    try:
        k = os.path.join(work, "kernel")
        rd = os.path.join(work, "ramdisk")
        with open(k, "wb") as f:
            f.write(kernel())
        with open(rd, "wb") as f:
            f.write(bytes(range(256)) * 8)
        for name, extra in (("with-ramdisk", ["--ramdisk", rd]), ("kernel-only", []),
                            ("page-16k", ["--ramdisk", rd, "--pagesize", "16384"])):
            subprocess.run(["mkbootimg", "--header_version", "0", "--kernel", k] + extra +
                           ["--cmdline", "console=ttyS0", "-o", os.path.join(out, name + ".img")],
                           check=True, capture_output=True, timeout=60)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
