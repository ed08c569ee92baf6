"""Sparse images through the real fastboot client against vantorel-vm: a raw image above
max-download-size, which the client resparses into several sparse pieces (each with
don't-care runs for what the others carry), must land byte for byte, also one whose size
is not a whole number of blocks (its pieces lack their closing don't-care chunk); an
img2simg image with fill chunks, whole and split into pieces with don't-care runs, must
equal what simg2img makes of it."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()
MIB = 1048576


def same_bytes(image, disk, offset):
    r = subprocess.run(["cmp", "-n", str(os.path.getsize(image)), image, disk, "0", str(offset)],
                       capture_output=True, text=True, timeout=120)
    return r.returncode == 0, r.stdout + r.stderr


def main():
    work = vmlib.new_workdir("vantorel-fastboot-sparse-")
    vm = vmlib.Vm(work, "sparse")
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        limit = int(vm.getvar("max-download-size") or "0", 16)
        F.check(limit == 64 * MIB, "max-download-size is %d" % limit)

        # 300 MiB of random data: the client sends it as sparse pieces below the limit.
        raw = os.path.join(vm.dir, "system.img")
        with open(raw, "wb") as f:
            for _ in range(300):
                f.write(os.urandom(MIB))
        r = vm.fastboot("flash", "system_a", raw, timeout=240)
        F.check(r.returncode == 0, "flash of the 300 MiB image failed: %s" % r.stderr)
        F.check("Sending sparse 'system_a' 1/" in r.stderr,
                "the client did not send sparse pieces: %s" % r.stderr)
        system_a = vmlib.partition(vm.disk, "system_a")
        ok, why = same_bytes(raw, vm.disk, system_a.offset)
        F.check(ok, "system_a does not hold the raw image: " + why)
        F.check("Found a valid sparse image" in vm.stdout(), "no sparse header on the console")

        # 300,000,000 bytes, not a whole number of 4 KiB blocks, over the image above. The
        # client resparses it and leaves out each piece's closing don't-care chunk (its
        # size is not a whole number of blocks), still counting it; the device takes the
        # end of the data for the end of the piece. The file lands byte for byte; the rest
        # of its last block is written as zeros (the client pads the block); after that
        # block the earlier image is left as it was.
        size = 300000000
        block_end = (size + 4095) // 4096 * 4096
        pad_before = vmlib.read_bytes(vm.disk, system_a.offset + size, block_end - size)
        after_before = vmlib.read_bytes(vm.disk, system_a.offset + block_end, MIB)
        F.check(pad_before != bytes(block_end - size) and after_before != bytes(MIB),
                "the earlier image does not reach past the new file")
        unaligned = os.path.join(vm.dir, "big.raw")
        with open(unaligned, "wb") as f:
            for _ in range(size // MIB):
                f.write(os.urandom(MIB))
            f.write(os.urandom(size % MIB))
        r = vm.fastboot("flash", "system_a", unaligned, timeout=240)
        F.check(r.returncode == 0, "flash of the 300,000,000-byte file failed: %s" % r.stderr)
        F.check("Sending sparse 'system_a' 1/" in r.stderr,
                "the client did not send sparse pieces: %s" % r.stderr)
        F.check("Warning: sparse image ends after" in vm.stdout(),
                "no warning about a piece that ends before its last chunk")
        ok, why = same_bytes(unaligned, vm.disk, system_a.offset)
        F.check(ok, "system_a does not hold the 300,000,000-byte file: " + why)
        F.check(vmlib.read_bytes(vm.disk, system_a.offset + size, block_end - size) ==
                bytes(block_end - size), "the rest of the file's last block is not zeros")
        F.check(vmlib.read_bytes(vm.disk, system_a.offset + block_end, MIB) == after_before,
                "the earlier image after the file's last block changed")
        os.unlink(unaligned)
        os.unlink(raw)

        # Random runs, runs of a repeated word, written zeros and holes: img2simg makes
        # raw, fill and don't-care chunks of them.
        plain = os.path.join(vm.dir, "vendor.raw")
        with open(plain, "wb") as f:
            f.write(os.urandom(3 * MIB + 4096))
            f.write(b"\x11\x22\x33\x44" * (2 * MIB // 4))
            f.write(bytes(MIB))
            f.seek(8 * MIB, os.SEEK_CUR)  # a hole
            f.write(os.urandom(5000))
            f.seek(4 * MIB, os.SEEK_CUR)
            f.write(b"\xa5" * 4096)
            f.truncate(24 * MIB)
        sparse = os.path.join(vm.dir, "vendor.simg")
        subprocess.run(["img2simg", plain, sparse], check=True, timeout=60)
        dump = subprocess.run(["simg_dump", "-v", sparse], capture_output=True, text=True,
                              timeout=60).stdout
        F.check("Fill with 0x44332211" in dump and "Fill with 0x00000000" in dump,
                "img2simg made no fill chunks:\n" + dump[:2000])
        expanded = os.path.join(vm.dir, "vendor.expanded")
        subprocess.run(["simg2img", sparse, expanded], check=True, timeout=60)
        r = vm.fastboot("flash", "vendor_a", sparse, timeout=120)
        F.check(r.returncode == 0, "flash of the img2simg image failed: %s" % r.stderr)
        vendor_a = vmlib.partition(vm.disk, "vendor_a")
        ok, why = same_bytes(expanded, vm.disk, vendor_a.offset)
        F.check(ok, "vendor_a differs from the simg2img output: " + why)
        F.check(vmlib.read_bytes(vm.disk, vendor_a.offset + 24 * MIB, 4096) == bytes(4096),
                "bytes behind the image in vendor_a changed")

        # The same image split by simg2simg, as the client splits large ones: each piece
        # carries don't-care runs for the others. Flashed one after the other over a
        # partition full of other bytes, they must rebuild the image exactly.
        vendor_b = vmlib.partition(vm.disk, "vendor_b")
        old = os.path.join(vm.dir, "old.raw")
        vmlib.write_file(old, vmlib.pattern(24 * MIB, 77))
        r = vm.fastboot("flash", "vendor_b", old, timeout=120)
        F.check(r.returncode == 0, "flash of the old bytes failed: %s" % r.stderr)
        subprocess.run(["simg2simg", sparse, os.path.join(vm.dir, "piece"), str(2 * MIB)],
                       check=True, timeout=60)
        pieces = sorted((p for p in os.listdir(vm.dir) if p.startswith("piece.")),
                        key=lambda p: int(p.split(".")[1]))
        F.check(len(pieces) >= 2, "simg2simg made %d pieces" % len(pieces))
        dump = subprocess.run(["simg_dump", "-v", os.path.join(vm.dir, pieces[-1])],
                              capture_output=True, text=True, timeout=60).stdout
        F.check("Don't care" in dump, "the last piece has no don't-care run:\n" + dump[:2000])
        for p in pieces:
            r = vm.fastboot("flash", "vendor_b", os.path.join(vm.dir, p), timeout=120)
            F.check(r.returncode == 0, "flash of %s failed: %s" % (p, r.stderr))
        ok, why = same_bytes(expanded, vm.disk, vendor_b.offset)
        F.check(ok, "vendor_b differs from the simg2img output after the pieces: " + why)

        # A sparse image describing more than its partition: refused at the first write
        # outside it; the next partition stays as it was.
        before_b = vmlib.read_bytes(vm.disk, vendor_b.offset, 1 << 16)
        big = os.path.join(vm.dir, "big.raw")
        with open(big, "wb") as f:
            f.seek(vendor_a.size)
            f.write(os.urandom(8192))
        big_sparse = os.path.join(vm.dir, "big.simg")
        subprocess.run(["img2simg", big, big_sparse], check=True, timeout=60)
        r = vm.fastboot("flash", "vendor_a", big_sparse, timeout=120)
        F.check(r.returncode != 0 and "Flash failure: Invalid Parameter" in r.stderr,
                "an image larger than vendor_a was accepted: %s" % r.stderr)
        F.check("Attempt to skip outside of partition" in vm.stdout() or
                "Attempt to write outside of partition" in vm.stdout(),
                "no out-of-partition message on the console")
        F.check(vmlib.read_bytes(vm.disk, vendor_b.offset, 1 << 16) == before_b,
                "vendor_b was written")
    finally:
        if F:
            vm.dump()
        vm.kill()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
    sys.exit(1 if F else 0)
