"""flash gpt takes only a table that stands on this disk. On a fresh machine the disk's own
first blocks, damaged one way each, are answered FAIL with the reason, and every refusal
leaves the disk (its first and last MiB byte for byte, sgdisk -v), the RPMB file and the
variables (getvar all) as they were, with the next commands served; a later flash still
writes its partition. The undamaged blocks and an sgdisk --backup file flash; on a disk of
4096-byte blocks its own first blocks flash back (checked by sgdisk over a loop device of
that block size) and a table of 512-byte blocks is refused."""

import os
import re
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()
MIB = 1 << 20
LINE = re.compile(r"^\(bootloader\) (.*)$")


# ---- the raw table: protective MBR block, header block, entry array (block size b) ----

def u32(img, at):
    return struct.unpack_from("<I", img, at)[0]


def u64(img, at):
    return struct.unpack_from("<Q", img, at)[0]


def fix_crcs(img, b):
    """The entry-array CRC and the header CRC recomputed, so that the checks behind them
    are reached."""
    count = u32(img, b + 80)
    array = bytes(img[2 * b:2 * b + count * 128])
    if len(array) == count * 128:
        struct.pack_into("<I", img, b + 88, zlib.crc32(array))
    struct.pack_into("<I", img, b + 16, 0)
    struct.pack_into("<I", img, b + 16, zlib.crc32(bytes(img[b:b + 92])))


def entry(n, b):
    """Byte offset of entry n (from 1) in the image."""
    return 2 * b + (n - 1) * 128


def damaged(own, b, change, fix=True):
    img = bytearray(own)
    change(img)
    if fix:
        fix_crcs(img, b)
    return bytes(img)


def set64(at, value):
    return lambda img: struct.pack_into("<Q", img, at, value)


def set32(at, value):
    return lambda img: struct.pack_into("<I", img, at, value)


def flip(at):
    def change(img):
        img[at] ^= 1
    return change


def full_name(n, b):
    def change(img):
        img[entry(n, b) + 56:entry(n, b) + 128] = "x".encode("utf-16-le") * 36
    return change


def overlap(n, b):
    """Entry n starts on the last block of entry n - 1."""
    def change(img):
        struct.pack_into("<Q", img, entry(n, b) + 32, u64(img, entry(n - 1, b) + 40))
    return change


def as_4096_blocks(own):
    """The same table laid out in 4096-byte blocks."""
    img = bytearray(2 * 4096 + 16384)
    img[0:512] = own[0:512]
    img[4096:4096 + 92] = own[512:512 + 92]
    img[8192:8192 + 16384] = own[1024:1024 + 16384]
    return bytes(img)


def gpt_binary_two_rests():
    record = lambda mib, name, tag: (mib & 0xFFFFFFFF).to_bytes(4, "little") + \
        name.encode("utf-16-le").ljust(72, b"\0") + bytes([tag]) * 32
    return struct.pack("<III", 0x6A8B0DA1, 0, 2) + record(-1, "a", 1) + record(-1, "b", 2)


# ---- observations ----

def disk_edges(disk):
    size = os.path.getsize(disk)
    return vmlib.read_bytes(disk, 0, MIB) + vmlib.read_bytes(disk, size - MIB, MIB)


def table_bytes(disk, b):
    """The headers' 92 bytes and both entry arrays: what an accepted flash of the same
    table writes again (the protective MBR record is written in its own form)."""
    last = os.path.getsize(disk) // b - 1
    return (vmlib.read_bytes(disk, b, 92) + vmlib.read_bytes(disk, 2 * b, 16384) +
            vmlib.read_bytes(disk, (last - 16384 // b) * b, 16384) +
            vmlib.read_bytes(disk, last * b, 92))


def variables(vm):
    r = vm.fastboot("getvar", "all")
    if not F.check(r.returncode == 0, "getvar all failed: %s" % r.stderr):
        return None
    return sorted(m.group(1) for m in map(LINE.match, r.stderr.splitlines()) if m)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def sgdisk_verify(device):
    return subprocess.run(["sgdisk", "-v", device], capture_output=True, text=True,
                          timeout=60).stdout


def verify_4096(disk):
    """sgdisk -v over a read-only loop device of 4096-byte blocks; None when no loop
    device can be set up here."""
    r = subprocess.run(["losetup", "-r", "-b", "4096", "-f", "--show", disk],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0 or not r.stdout.strip():
        print("note: no loop device (%s); the 4096-byte table is checked by its CRCs only" %
              r.stderr.strip(), flush=True)
        return None
    device = r.stdout.strip()
    try:
        return sgdisk_verify(device)
    finally:
        subprocess.run(["losetup", "-d", device], capture_output=True, timeout=60)


def crcs_hold(disk, b):
    """The primary and alternate headers and arrays of a disk of b-byte blocks pass their
    CRCs (read here, independently of the loader)."""
    last = os.path.getsize(disk) // b - 1
    for lba in (1, last):
        h = bytearray(vmlib.read_bytes(disk, lba * b, 92))
        if h[:8] != b"EFI PART":
            return False
        crc = u32(h, 16)
        struct.pack_into("<I", h, 16, 0)
        array = vmlib.read_bytes(disk, u64(h, 72) * b, u32(h, 80) * u32(h, 84))
        if zlib.crc32(bytes(h)) != crc or zlib.crc32(array) != u32(h, 88):
            return False
    return True


# ---- the scenarios ----

def refused(vm, path, reason, b):
    """Flashes path as "gpt": FAIL with reason, nothing changed, the next command served."""
    edges, rpmb = disk_edges(vm.disk), read_file(os.path.join(vm.dir, "rpmb.bin"))
    before_vars = variables(vm)
    r = vm.fastboot("flash", "gpt", path)
    F.check(r.returncode != 0 and reason in r.stderr,
            "flash gpt %s: expected FAIL '%s': %s" % (os.path.basename(path), reason, r.stderr))
    F.check(disk_edges(vm.disk) == edges, "%s: the disk changed" % os.path.basename(path))
    F.check(read_file(os.path.join(vm.dir, "rpmb.bin")) == rpmb,
            "%s: the RPMB changed" % os.path.basename(path))
    F.check(variables(vm) == before_vars, "%s: the variables changed" % os.path.basename(path))
    if b == 512:
        v = sgdisk_verify(vm.disk)
        F.check("No problems found" in v, "%s: sgdisk -v after the refusal:\n%s" % (
            os.path.basename(path), v))


def disk_of_512_byte_blocks(work):
    vm = vmlib.Vm(work, "b512")
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        d, b = vm.dir, 512
        own = vmlib.read_bytes(vm.disk, 0, 34 * b)
        table = table_bytes(vm.disk, b)
        last = os.path.getsize(vm.disk) // b - 1
        last_usable = u64(own, b + 48)
        size_before = vm.getvar("partition-size:system_a")
        cases = [
            ("header-crc", damaged(own, b, flip(b + 60), fix=False),
             "Invalid GPT: header CRC mismatch"),
            ("array-crc", damaged(own, b, flip(entry(3, b) + 56), fix=False),
             "Invalid GPT: entry array CRC mismatch"),
            ("beyond-last-usable", damaged(own, b, set64(entry(17, b) + 40, last_usable + 1)),
             "Invalid GPT: entry 17 outside usable LBAs"),
            ("overlap", damaged(own, b, overlap(3, b)), "Invalid GPT: entry 3 overlaps entry 2"),
            ("129-entries", damaged(own, b, set32(b + 80, 129)),
             "Invalid GPT: 129 entries, at most 128"),
            ("unterminated-name", damaged(own, b, full_name(1, b)),
             "Invalid GPT: entry 1 name not terminated"),
            ("last-usable-beyond-disk", damaged(own, b, set64(b + 48, last - 32)),
             "Invalid GPT: last usable LBA %d beyond this disk" % (last - 32)),
            ("4096-byte-blocks", as_4096_blocks(own),
             "Invalid GPT: image has 4096-byte blocks, disk 512"),
            ("two-rests.bin", gpt_binary_two_rests(), "More than 1 partition has -1 length 1"),
        ]
        for name, data, reason in cases:
            path = os.path.join(d, name)
            vmlib.write_file(path, data)
            refused(vm, path, reason, b)
        F.check(vm.getvar("partition-size:system_a") == size_before,
                "partition-size:system_a changed after the refusals")

        # A later flash still writes its partition.
        vbmeta = vmlib.partition(vm.disk, "vbmeta_a")
        data = vmlib.pattern(4096, 5)
        path = os.path.join(d, "vbmeta.img")
        vmlib.write_file(path, data)
        r = vm.fastboot("flash", "vbmeta_a", path)
        F.check(r.returncode == 0, "flash vbmeta_a after the refusals: %s" % r.stderr)
        F.check(vmlib.read_bytes(vm.disk, vbmeta.offset, 4096) == data, "vbmeta_a not written")

        # The undamaged blocks flash, and write the same table again.
        path = os.path.join(d, "own.bin")
        vmlib.write_file(path, own)
        r = vm.fastboot("flash", "gpt", path)
        F.check(r.returncode == 0, "flash gpt of the disk's own blocks: %s" % r.stderr)
        F.check(table_bytes(vm.disk, b) == table, "the disk's own table changed when flashed back")
        v = sgdisk_verify(vm.disk)
        F.check("No problems found" in v, "sgdisk -v after flashing the own table:\n" + v)

        # An sgdisk --backup file of another layout flashes as that layout.
        other = os.path.join(d, "layout.img")
        with open(other, "wb") as f:
            f.truncate(os.path.getsize(vm.disk))
        subprocess.run(["sgdisk", "-o", "-n", "1:2048:+16M", "-c", "1:bootloader",
                        "-n", "2:0:+64M", "-c", "2:fromsgdisk", "-n", "3:0:+1M", "-c", "3:misc",
                        other], check=True, capture_output=True, timeout=60)
        backup = os.path.join(d, "backup.bin")
        subprocess.run(["sgdisk", "--backup=" + backup, other], check=True,
                       capture_output=True, timeout=60)
        r = vm.fastboot("flash", "gpt", backup)
        F.check(r.returncode == 0, "flash gpt of an sgdisk backup file: %s" % r.stderr)
        v = sgdisk_verify(vm.disk)
        F.check("No problems found" in v, "sgdisk -v after the backup file:\n" + v)
        part = vmlib.partition(vm.disk, "fromsgdisk")
        F.check(part.size == 64 * MIB, "fromsgdisk is %d bytes" % part.size)
        value = vm.getvar("partition-size:fromsgdisk")
        F.check(value is not None and int(value, 16) == 64 * MIB,
                "partition-size:fromsgdisk is %r" % value)

        r = vm.fastboot("flash", "gpt", path)
        F.check(r.returncode == 0, "flash gpt of the own blocks again: %s" % r.stderr)
        F.check(table_bytes(vm.disk, b) == table, "the own table did not come back")
    finally:
        if F:
            vm.dump()
        vm.kill()


def disk_of_4096_byte_blocks(work):
    vm = vmlib.Vm(work, "b4096", extra=["--disk-block-size", "4096"])
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        d, b = vm.dir, 4096
        F.check(vm.getvar("logical-block-size") == "0x1000",
                "logical-block-size is %r" % vm.getvar("logical-block-size"))
        own = vmlib.read_bytes(vm.disk, 0, 2 * b + 16384)
        F.check(own[b:b + 8] == b"EFI PART", "no header at LBA 1 of the 4096-byte disk")
        table = table_bytes(vm.disk, b)

        # The same table in 512-byte blocks, and the own one with an overlap: refused.
        small = bytearray(34 * 512)
        small[0:512] = own[0:512]
        small[512:512 + 92] = own[b:b + 92]
        small[1024:1024 + 16384] = own[2 * b:2 * b + 16384]
        for name, data, reason in (
                ("512-byte-blocks", bytes(small), "Invalid GPT: image has 512-byte blocks, disk 4096"),
                ("overlap", damaged(own, b, overlap(2, b)), "Invalid GPT: entry 2 overlaps entry 1")):
            path = os.path.join(d, name)
            vmlib.write_file(path, data)
            refused(vm, path, reason, b)

        path = os.path.join(d, "own.bin")
        vmlib.write_file(path, own)
        r = vm.fastboot("flash", "gpt", path)
        F.check(r.returncode == 0, "flash gpt of the 4096-byte disk's own blocks: %s" % r.stderr)
        F.check(table_bytes(vm.disk, b) == table, "the 4096-byte disk's table changed")
        F.check(crcs_hold(vm.disk, b), "the 4096-byte disk's tables fail their CRCs")
        v = verify_4096(vm.disk)
        if v is not None:
            F.check("No problems found" in v, "sgdisk -v (4096-byte loop device):\n" + v)
        F.check(vm.getvar("partition-size:userdata") is not None, "userdata is not published")
    finally:
        if F:
            vm.dump()
        vm.kill()


def main():
    work = vmlib.new_workdir("vantorel-fastboot-gpt-checks-")
    try:
        disk_of_512_byte_blocks(work)
        disk_of_4096_byte_blocks(work)
    finally:
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
    F.exit()
