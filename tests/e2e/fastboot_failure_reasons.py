"""Failures that the client would otherwise see as a bare status name come with the reason
first, as "(bootloader) ..." lines of the real client over TCP, and the FAIL texts stay as
they are: the missing label (and, for a slotted partition named without its slot, the
current slot's label), the image and partition sizes of a raw or sparse image too large
for its partition, the ESP that is not there, the boot-loader update's cause. Refused
writes leave the partition as it was (bytes compared at sgdisk's offsets) and the table
valid (sgdisk -v)."""

import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()


def reasons_of(stderr):
    """The info lines the client printed, joined by blanks, and the FAIL text."""
    infos = re.findall(r"\(bootloader\) (.*)$", stderr, re.M)
    fail = re.search(r"FAILED \(remote: '(.*)'\)", stderr)
    return " ".join(infos), fail.group(1) if fail else None


def sparse_image(path, raw):
    """raw as an Android sparse image, made by img2simg."""
    plain = path + ".raw"
    vmlib.write_file(plain, raw)
    subprocess.run(["img2simg", plain, path], check=True, capture_output=True, timeout=60)


def main():
    work = vmlib.new_workdir("vantorel-failure-reasons-")
    vm = vmlib.Vm(work, "reasons")
    try:
        if not F.check(vm.wait_listening(60), "the loader did not listen"):
            return
        r = vm.fastboot("flashing", "unlock", timeout=120)
        if not F.check(r.returncode == 0, "flashing unlock failed: %s" % r.stderr):
            return

        small = os.path.join(work, "small.img")
        vmlib.write_file(small, vmlib.pattern(4096, 1))
        misc = vmlib.partition(vm.disk, "misc")
        too_large = os.path.join(work, "large.img")
        vmlib.write_file(too_large, vmlib.pattern(misc.size * 2, 2))
        too_large_sparse = os.path.join(work, "large.simg")
        sparse_image(too_large_sparse, vmlib.pattern(misc.size * 2, 3))
        misc_before = vmlib.read_bytes(vm.disk, misc.offset, misc.size)

        # (client words, the reason as a pattern, the FAIL text)
        cases = [
            (["flash", "foo", small], r"No partition foo on the disk", "Flash failure: Not Found"),
            (["erase", "foo"], r"No partition foo on the disk", "Erase failure: Not Found"),
            (["flash", "misc", too_large],
             r"Image of %d bytes does not fit partition misc of %d bytes" % (misc.size * 2,
                                                                             misc.size),
             "Flash failure: Invalid Parameter"),
            (["flash", "misc", too_large_sparse],
             r"Sparse chunk \d+ of \d+ \(raw\) failed: image of %d bytes, partition of %d"
             % (misc.size * 2, misc.size),
             "Flash failure: Invalid Parameter"),
            (["flash", "/ESP/EFI/x.efi", small], r"Failed to get ESP partition: Not Found",
             "Flash failure: Not Found"),
            (["flash", "bootloader", small], r"Failed to get handle for 'bootloader2' partition",
             "Flash failure: Not Found"),
        ]
        for words, reason, fail in cases:
            r = vm.fastboot(*words, timeout=60)
            said, failed = reasons_of(r.stderr)
            F.check(r.returncode != 0, "%s succeeded" % " ".join(words))
            F.check(failed == fail, "%s: FAIL text %r, expected %r" % (" ".join(words), failed, fail))
            F.check(re.search(reason, said),
                    "%s: reason %r, expected %r" % (" ".join(words), said, reason))
            # The reason goes once, before the FAIL.
            first = re.search(r"\(bootloader\) (.*)$", r.stderr, re.M)
            F.check(first and r.stderr.count(first.group(0)) == 1
                    and r.stderr.rfind("(bootloader)") < r.stderr.find("FAILED"),
                    "%s: the reason did not come once before the FAIL: %s"
                    % (" ".join(words), r.stderr))

        # A slotted partition named without its slot (the client adds the slot itself, so
        # this one is sent as it stands).
        c = vmlib.FastbootTcp(vm.fastboot_port)
        try:
            answers = [vmlib.code_and_text(a) for a in c.command("erase:boot")]
        finally:
            c.close()
        F.check(answers == [("INFO", "No partition boot; the current slot's is boot_a"),
                            ("FAIL", "Erase failure: Not Found")],
                "erase:boot answered %s" % answers)

        F.check(vmlib.read_bytes(vm.disk, misc.offset, misc.size) == misc_before,
                "a refused image changed misc")
        v = subprocess.run(["sgdisk", "-v", vm.disk], capture_output=True, text=True, timeout=60)
        F.check("No problems found" in v.stdout, "sgdisk -v: %s" % v.stdout)
    finally:
        vmlib.finish(vm, work, F)


if __name__ == "__main__":
    main()
    F.exit()
