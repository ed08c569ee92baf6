"""fastboot oem get-hashes through the real client over TCP against vantorel-vm: ext4 images
made by mke2fs flashed into system_a and vendor_a are hashed over their whole partitions,
and the digests equal what sha1sum and md5sum compute over the partition bytes read from
the disk file at the offsets sgdisk reports. A vendor partition without a file system makes
the command fail."""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()


def digest_of_partition(tool, disk, part):
    """tool (sha1sum, md5sum) over the partition's bytes of the disk file."""
    dd = subprocess.Popen(["dd", "if=" + disk, "bs=1M", "iflag=skip_bytes,count_bytes",
                           "skip=%d" % part.offset, "count=%d" % part.size, "status=none"],
                          stdout=subprocess.PIPE)
    out = subprocess.run([tool], stdin=dd.stdout, capture_output=True, text=True, timeout=240)
    dd.stdout.close()
    dd.wait(timeout=60)
    return out.stdout.split()[0]


def reported(output):
    """{target: hash} from the client's "(bootloader) target: ..." / "hash: ..." lines (the
    client may print its progress text in front of the first)."""
    result = {}
    target = None
    for line in output.splitlines():
        m = re.search(r"\(bootloader\) target: (.*)$", line)
        if m:
            target = m.group(1).strip()
            continue
        m = re.search(r"\(bootloader\) hash: ([0-9a-f]+)$", line.strip())
        if m and target is not None:
            result[target] = m.group(1)
            target = None
    return result


def make_ext4(path, size_mib, label):
    vmlib.write_file(path, b"")
    r = subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-L", label, path, "%dM" % size_mib],
                       capture_output=True, text=True, timeout=60)
    return r.returncode == 0, r.stderr


def main():
    work = vmlib.new_workdir("vantorel-fastboot-oem-hashes-")
    vm = vmlib.Vm(work, "hashes")
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        disk = vm.disk
        system = vmlib.partition(disk, "system_a")
        vendor = vmlib.partition(disk, "vendor_a")

        for name, size in (("system", 8), ("vendor", 4)):
            image = os.path.join(vm.dir, name + ".img")
            ok, why = make_ext4(image, size, name)
            if not F.check(ok, "mke2fs of %s failed: %s" % (name, why)):
                return
            r = vm.fastboot("flash", name + "_a", image)
            F.check(r.returncode == 0, "flash %s_a failed: %s" % (name, r.stderr))

        r = vm.fastboot("oem", "get-hashes", timeout=240)
        F.check(r.returncode == 0, "oem get-hashes failed: %s" % r.stderr)
        hashes = reported(r.stderr)
        want = digest_of_partition("sha1sum", disk, system)
        F.check(hashes.get("/system_a") == want,
                "system_a: reported %s, sha1sum %s" % (hashes.get("/system_a"), want))
        want = digest_of_partition("sha1sum", disk, vendor)
        F.check(hashes.get("/vendor_a") == want,
                "vendor_a: reported %s, sha1sum %s" % (hashes.get("/vendor_a"), want))
        for label in ("/boot_a", "/tos_a", "/vbmeta_a"):
            F.check(len(hashes.get(label, "")) == 40, "no SHA-1 line for %s: %s" % (label, r.stderr))
        F.check("Ext4 filesystem found" in vm.stdout(), "no 'Ext4 filesystem found' on the console")

        # MD5 on request: 32 hexadecimal characters per hash.
        r = vm.fastboot("oem", "get-hashes", "md5", timeout=240)
        F.check(r.returncode == 0, "oem get-hashes md5 failed: %s" % r.stderr)
        hashes = reported(r.stderr)
        want = digest_of_partition("md5sum", disk, vendor)
        F.check(hashes.get("/vendor_a") == want,
                "vendor_a: reported %s, md5sum %s" % (hashes.get("/vendor_a"), want))
        F.check(hashes and all(len(h) == 32 for h in hashes.values()),
                "MD5 lines are not 32 characters: %s" % hashes)

        r = vm.fastboot("oem", "get-hashes", "sha256")
        F.check(r.returncode != 0 and "Fail to set the algorithm, Unsupported" in r.stderr,
                "oem get-hashes sha256: %s" % r.stderr)

        # A vendor partition without a file system.
        r = vm.fastboot("erase", "vendor_a")
        F.check(r.returncode == 0, "erase vendor_a failed: %s" % r.stderr)
        r = vm.fastboot("oem", "get-hashes", "sha1", timeout=240)
        F.check(r.returncode != 0 and "Failed to get hash for vendor" in r.stderr,
                "get-hashes with an empty vendor_a: %s" % r.stderr)
        F.check("/system_a" in reported(r.stderr), "system_a was not hashed before vendor_a")
    finally:
        if F:
            vm.dump()
        vm.kill()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
    print("%d failure(s)" % len(F.items) if F else "ok")
    sys.exit(1 if F else 0)
