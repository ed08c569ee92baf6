"""The special flash targets through the real fastboot client against vantorel-vm: kernel
and ramdisk replacement in the active slot's boot image (made by mkbootimg, read back with
unpack_bootimg), "mbr", "oemvars", the targets that fail in this environment, "efirun",
and finally "gpt" with a new layout (sgdisk -v, getvar partition-size of a new label)."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()
MIB = 1048576


def unpack(image, out):
    subprocess.run(["unpack_bootimg", "--boot_img", image, "--out", out], check=True,
                   capture_output=True, timeout=60)
    pieces = {}
    for name in ("kernel", "ramdisk", "second"):
        path = os.path.join(out, name)
        pieces[name] = open(path, "rb").read() if os.path.exists(path) else b""
    return pieces


def boot_image_checks(vm):
    slot = vm.getvar("current-slot")
    label = "boot_" + slot.lstrip("_") if slot else "boot"
    d = vm.dir
    kernel, ramdisk, second = os.urandom(70000), os.urandom(30000), os.urandom(3000)
    for name, data in (("k", kernel), ("r", ramdisk), ("s", second)):
        vmlib.write_file(os.path.join(d, name), data)
    image = os.path.join(d, "boot.img")
    subprocess.run(["mkbootimg", "--header_version", "0", "--pagesize", "2048",
                    "--kernel", os.path.join(d, "k"), "--ramdisk", os.path.join(d, "r"),
                    "--second", os.path.join(d, "s"), "--cmdline", "console=ttyS0",
                    "-o", image], check=True, timeout=60)
    r = vm.fastboot("flash", label, image)
    F.check(r.returncode == 0, "flash %s failed: %s" % (label, r.stderr))

    new_kernel, new_ramdisk = os.urandom(150001), os.urandom(1234)
    vmlib.write_file(os.path.join(d, "k2"), new_kernel)
    vmlib.write_file(os.path.join(d, "r2"), new_ramdisk)
    r = vm.fastboot("flash", "kernel", os.path.join(d, "k2"))
    F.check(r.returncode == 0, "flash kernel failed: %s" % r.stderr)
    r = vm.fastboot("flash", "ramdisk", os.path.join(d, "r2"))
    F.check(r.returncode == 0, "flash ramdisk failed: %s" % r.stderr)

    part = vmlib.partition(vm.disk, label)
    vmlib.write_file(os.path.join(d, "read.img"), vmlib.read_bytes(vm.disk, part.offset, 4 * MIB))
    pieces = unpack(os.path.join(d, "read.img"), os.path.join(d, "unpacked"))
    F.check(pieces["kernel"] == new_kernel, "the boot image does not hold the new kernel")
    F.check(pieces["ramdisk"] == new_ramdisk, "the boot image does not hold the new ramdisk")
    F.check(pieces["second"] == second, "the second stage did not move along")
    header = vmlib.read_bytes(vm.disk, part.offset, 1632)
    original = open(image, "rb").read(1632)
    F.check(header[64:1632] == original[64:1632] and header[36:40] == original[36:40],
            "the header block changed beyond the sizes")

    # A kernel that cannot fit: refused, the partition keeps its image.
    huge = os.path.join(d, "huge")
    vmlib.write_file(huge, bytes(part.size))
    r = vm.fastboot("flash", "kernel", huge, timeout=120)
    F.check(r.returncode != 0, "a kernel larger than %s was accepted" % label)
    F.check("Kernel image is too large to fit in the boot partition" in vm.stdout(),
            "no 'too large' message on the console")
    F.check(vmlib.read_bytes(vm.disk, part.offset, 1632) == header, "the boot image changed")


def simple_target_checks(vm):
    d = vm.dir
    # "mbr": the boot code only; the protective MBR's records stay.
    before = vmlib.read_bytes(vm.disk, 0, 512)
    code = os.urandom(440)
    vmlib.write_file(os.path.join(d, "mbr"), code)
    r = vm.fastboot("flash", "mbr", os.path.join(d, "mbr"))
    F.check(r.returncode == 0, "flash mbr failed: %s" % r.stderr)
    after = vmlib.read_bytes(vm.disk, 0, 512)
    F.check(after[:440] == code and after[440:] == before[440:], "mbr: wrong bytes at LBA 0")
    vmlib.write_file(os.path.join(d, "mbr441"), os.urandom(441))
    r = vm.fastboot("flash", "mbr", os.path.join(d, "mbr441"))
    F.check(r.returncode != 0 and "Invalid Parameter" in r.stderr, "a 441-byte mbr: %s" % r.stderr)

    # "oemvars": a good file, and one that stops at its second line.
    vmlib.write_file(os.path.join(d, "vars"), b"# settings\n[d] Foo %01%02\nBar some text\n")
    r = vm.fastboot("flash", "oemvars", os.path.join(d, "vars"))
    F.check(r.returncode == 0, "flash oemvars failed: %s" % r.stderr)
    vmlib.write_file(os.path.join(d, "badvars"), b"Foo 1\n[q] Bar 2\n")
    r = vm.fastboot("flash", "oemvars", os.path.join(d, "badvars"))
    F.check(r.returncode != 0, "a bad oemvars file was accepted")
    F.check("Unknown attribute code 'q'" in vm.stdout() and "Failed at line 2" in vm.stdout(),
            "no oemvars line message on the console")
    vmlib.write_file(os.path.join(d, "fbvars"),
                     b"GUID = 1ac80a82-4f0c-456b-9a99-debeb431fcc1\nFoo 1\n")
    r = vm.fastboot("flash", "oemvars", os.path.join(d, "fbvars"))
    F.check(r.returncode != 0 and "Access Denied" in r.stderr,
            "oemvars under the fastboot GUID: %s" % r.stderr)

    # Targets that fail in this environment, each with its reason: partitions have no
    # handles of their own here, so there is no ESP file system. The boot-loader update
    # writes its spare first, finds no handle for it and erases it again; the boot
    # loader itself stays as it was.
    blob = os.path.join(d, "blob")
    vmlib.write_file(blob, os.urandom(4096))
    loader = vmlib.partition(vm.disk, "bootloader")
    loader_bytes = (loader.last - loader.first + 1) * loader.block_size
    loader_before = vmlib.read_bytes(vm.disk, loader.first * loader.block_size, loader_bytes)
    spare = vmlib.partition(vm.disk, "bootloader2")
    vmlib.write_file(os.path.join(d, "old-spare"), vmlib.pattern(8192, 5))
    r = vm.fastboot("flash", "bootloader2", os.path.join(d, "old-spare"))
    F.check(r.returncode == 0, "flash bootloader2 failed: %s" % r.stderr)
    for target, status, message in (
            ("/ESP/EFI/BOOT/x.efi", "Not Found", "Failed to get partition ESP: Not Found"),
            ("sfu", "Not Found", "Failed to get partition ESP: Not Found"),
            ("ifwi", "Not Found", "Failed to get partition ESP: Not Found"),
            ("bootloader", "Not Found",
             "Failed to get handle for 'bootloader2' partition: Not Found")):
        r = vm.fastboot("flash", target, blob)
        F.check(r.returncode != 0 and ("Flash failure: " + status) in r.stderr,
                "flash %s: %s" % (target, r.stderr))
        F.check(message in vm.stdout(), "flash %s: console lacks '%s'" % (target, message))
    F.check(vmlib.read_bytes(vm.disk, spare.first * spare.block_size, 8192) == bytes(8192),
            "flash bootloader left data on the spare")
    F.check(vmlib.read_bytes(vm.disk, loader.first * loader.block_size, loader_bytes)
            == loader_before, "flash bootloader changed the boot-loader partition")

    # The machine's I/O controller takes the "ioc" image and keeps it beside the disk.
    r = vm.fastboot("flash", "ioc", blob)
    F.check(r.returncode == 0, "flash ioc failed: %s" % r.stderr)
    kept = vm.disk + ".ioc-firmware"
    F.check(os.path.exists(kept) and open(kept, "rb").read() == open(blob, "rb").read(),
            "the I/O controller did not get the image")
    F.check(vm.wait_for_stderr("ioc: firmware update of 4096 bytes", 10),
            "no firmware update announced on stderr")


def efirun_check(vm):
    # The image is handed back to the loader, which does not start it but serves a new
    # fastboot run.
    listening = vm.stdout().count(vmlib.LISTENING)
    image = os.path.join(vm.dir, "app.efi")
    vmlib.write_file(image, b"MZ" + os.urandom(8190))
    r = vm.fastboot("flash", "efirun", image)
    F.check(r.returncode == 0, "flash efirun failed: %s" % r.stderr)
    F.check(vm.wait_listening(60, listening + 1), "no new fastboot run after efirun")
    F.check(vm.getvar("product") is not None, "getvar after efirun failed")


def gpt_check(vm):
    d = vm.dir
    size = os.path.getsize(vm.disk)
    other = os.path.join(d, "layout.img")
    with open(other, "wb") as f:
        f.truncate(size)
    subprocess.run(["sgdisk", "-o", "-n", "1:2048:+16M", "-c", "1:bootloader",
                    "-n", "2:0:+64M", "-c", "2:newsystem", "-n", "3:0:+1M", "-c", "3:misc",
                    other], check=True, capture_output=True, timeout=60)
    gpt = os.path.join(d, "gpt.bin")
    vmlib.write_file(gpt, vmlib.read_bytes(other, 0, 512 + 16896))
    r = vm.fastboot("flash", "gpt", gpt)
    F.check(r.returncode == 0, "flash gpt failed: %s" % r.stderr)
    v = subprocess.run(["sgdisk", "-v", vm.disk], capture_output=True, text=True, timeout=60)
    F.check("No problems found" in v.stdout, "sgdisk -v after flash gpt:\n" + v.stdout)
    value = vm.getvar("partition-size:newsystem")
    F.check(value is not None and int(value, 16) == 64 * MIB,
            "partition-size:newsystem is %r" % value)
    F.check(vm.getvar("partition-size:system_a") in (None, ""), "system_a is still published")

    # A "gpt binary" list with two partitions that both take the rest: refused, the
    # table stays.
    table = vmlib.read_bytes(vm.disk, 0, 34 * 512)
    record = lambda mib, name: (mib & 0xFFFFFFFF).to_bytes(4, "little") + \
        name.encode("utf-16-le").ljust(72, b"\0") + os.urandom(32)
    binary = (0x6A8B0DA1).to_bytes(4, "little") + (0).to_bytes(4, "little") + \
        (2).to_bytes(4, "little") + record(-1, "a") + record(-1, "b")
    vmlib.write_file(gpt, binary)
    r = vm.fastboot("flash", "gpt", gpt)
    F.check(r.returncode != 0, "a list with two rest-of-disk partitions was accepted")
    F.check("More than 1 partition has -1 length 1" in vm.stdout(), "no two -1 message")
    F.check(vmlib.read_bytes(vm.disk, 0, 34 * 512) == table, "the table changed")


def main():
    work = vmlib.new_workdir("vantorel-fastboot-targets-")
    vm = vmlib.Vm(work, "targets")
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        boot_image_checks(vm)
        simple_target_checks(vm)
        efirun_check(vm)
        gpt_check(vm)
    finally:
        if F:
            vm.dump()
        vm.kill()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
    sys.exit(1 if F else 0)
