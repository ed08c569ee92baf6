"""fastboot flash and erase through the real client over TCP against vantorel-vm on a fresh
default disk, checked byte for byte in the disk file at the offsets sgdisk reports; images
larger than their partition and downloads at and just above max-download-size."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()


def same_bytes(image, disk, offset):
    """cmp of the image against the disk file's bytes from offset."""
    r = subprocess.run(["cmp", "-n", str(os.path.getsize(image)), image, disk, "0", str(offset)],
                       capture_output=True, text=True, timeout=60)
    return r.returncode == 0, r.stdout + r.stderr


def zeros(disk, offset, size):
    return vmlib.read_bytes(disk, offset, size) == bytes(size)


def main():
    work = vmlib.new_workdir("vantorel-fastboot-flash-")
    vm = vmlib.Vm(work, "flash")
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        disk = vm.disk
        boot_a = vmlib.partition(disk, "boot_a")
        vbmeta_a = vmlib.partition(disk, "vbmeta_a")
        vbmeta_b = vmlib.partition(disk, "vbmeta_b")
        F.check(vbmeta_b.end == boot_a.offset and vbmeta_a.end == vbmeta_b.offset,
                "default layout: vbmeta_a, vbmeta_b and boot_a are not adjacent")

        # A raw image smaller than its partition lands at the partition start; the bytes
        # around it stay as they were.
        image = os.path.join(vm.dir, "boot.img")
        vmlib.write_file(image, vmlib.pattern(3 * 1048576 + 123, 5))
        r = vm.fastboot("flash", "boot_a", image)
        F.check(r.returncode == 0, "flash boot_a failed: %s" % r.stderr)
        ok, why = same_bytes(image, disk, boot_a.offset)
        F.check(ok, "boot_a does not hold the image: " + why)
        F.check(zeros(disk, boot_a.offset + os.path.getsize(image), 4096),
                "bytes behind the image in boot_a changed")
        F.check(zeros(disk, boot_a.offset - 4096, 4096), "the end of vbmeta_b changed")
        F.check("Flash done." in vm.stdout(), "no 'Flash done.' on the console")

        # An image of exactly the partition's size fills it and nothing more.
        full = os.path.join(vm.dir, "vbmeta.img")
        vmlib.write_file(full, vmlib.pattern(vbmeta_a.size, 9))
        r = vm.fastboot("flash", "vbmeta_a", full)
        F.check(r.returncode == 0, "flash of a partition-sized image failed: %s" % r.stderr)
        ok, why = same_bytes(full, disk, vbmeta_a.offset)
        F.check(ok, "vbmeta_a does not hold the image: " + why)
        F.check(zeros(disk, vbmeta_b.offset, 4096), "the start of vbmeta_b changed")

        # One byte more than the partition: refused before anything is written.
        big = os.path.join(vm.dir, "big.img")
        vmlib.write_file(big, vmlib.pattern(vbmeta_b.size + 1, 3))
        r = vm.fastboot("flash", "vbmeta_b", big)
        F.check(r.returncode != 0, "flash of an image larger than vbmeta_b succeeded")
        F.check("Flash failure: Invalid Parameter" in r.stderr,
                "no 'Flash failure: Invalid Parameter' answer: %s" % r.stderr)
        message = "Attempt to write outside of partition [%d %d] [%d %d]" % (
            vbmeta_b.offset, vbmeta_b.end, vbmeta_b.offset, vbmeta_b.end + 1)
        F.check(message in vm.stdout(), "console lacks '%s'" % message)
        F.check(zeros(disk, vbmeta_b.offset, vbmeta_b.size), "vbmeta_b was written")
        ok, why = same_bytes(image, disk, boot_a.offset)
        F.check(ok, "boot_a (behind vbmeta_b) changed: " + why)

        # An unknown label.
        r = vm.fastboot("flash", "nothing", image)
        F.check(r.returncode != 0 and "Flash failure: Not Found" in r.stderr,
                "flash of an unknown label: %s" % r.stderr)

        # Erase: the partition reads zeros, the neighbours keep their bytes.
        r = vm.fastboot("erase", "vbmeta_a", timeout=120)
        F.check(r.returncode == 0, "erase vbmeta_a failed: %s" % r.stderr)
        F.check(zeros(disk, vbmeta_a.offset, vbmeta_a.size), "vbmeta_a is not zero after erase")
        ok, why = same_bytes(image, disk, boot_a.offset)
        F.check(ok, "boot_a changed by the erase of vbmeta_a: " + why)
        r = vm.fastboot("erase", "nothing")
        F.check(r.returncode != 0 and "Erase failure: Not Found" in r.stderr,
                "erase of an unknown label: %s" % r.stderr)

        # Downloads: exactly max-download-size is accepted, one byte more refused.
        text = vm.getvar("max-download-size")
        if F.check(text is not None, "no max-download-size"):
            limit = int(text, 16)
            at_limit = os.path.join(vm.dir, "limit.bin")
            vmlib.write_file(at_limit, vmlib.pattern(limit, 1))
            r = vm.fastboot("stage", at_limit, timeout=120)
            F.check(r.returncode == 0, "download of max-download-size bytes failed: %s" % r.stderr)
            os.unlink(at_limit)
            client = vmlib.FastbootTcp(vm.fastboot_port)
            try:
                answers = client.command("download:%08x" % (limit + 1))
                F.check(vmlib.code_and_text(answers[-1]) == ("FAIL", "data too large"),
                        "download of max + 1: %r" % answers)
            finally:
                client.close()
    finally:
        vmlib.finish(vm, work, F)


if __name__ == "__main__":
    main()
    F.exit()
