"""Crash mode with the stock adb client: `adb devices` lists the machine as "bootloader";
partitions pulled at an offset match the disk file at the offsets sgdisk gives; the
"VantorelLogs" variable holds the lines the loader printed; "ram" is a sparse image that
simg2img expands, whose conventional-memory chunks are exactly the machine's guest RAM
windows; "vmcore" is an ELF core whose program headers readelf lists as one load segment
per such window, with the same bytes; `adb reboot bootloader` leaves for fastboot."""

import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adb_pull  # noqa: E402
import vmlib  # noqa: E402

F = adb_pull.F
MIB = 1048576
PAGE = 4096
# The machine's guest RAM (machine/runtime/memory.h): the low window 1 MiB..4 MiB, whose
# first page holds the device-security-information block, and 512 MiB at the first free
# one of a few places below 4 GiB.
LOW_RAM = (0x101000, 0x400000)
HIGH_RAM_PLACES = (0x80000000, 0xA0000000, 0x50000000, 0x40000000)
HIGH_RAM_SIZE = 512 * MIB
KERNEL_OFFSET = 0xFFFF880000000000
RAW, DONT_CARE = 0xCAC1, 0xCAC3


def pull_file(adb, path, out, timeout=120):
    """Pulls path into out; the CompletedProcess and whether the file is there."""
    if os.path.exists(out):
        os.remove(out)
    r = adb.run("pull", path, out, timeout=timeout)
    return r, r.returncode == 0 and os.path.exists(out)


def sparse_chunks(path):
    """(header fields, [(type, start, end, file offset of the data)]) of a sparse image."""
    with open(path, "rb") as f:
        header = struct.unpack("<IHHHHIIII", f.read(28))
        chunks, block, at = [], 0, 28
        for _ in range(header[7]):
            kind, _, blocks, total = struct.unpack("<HHII", f.read(12))
            at += 12
            chunks.append((kind, block * PAGE, (block + blocks) * PAGE, at))
            f.seek(total - 12, 1)
            at += total - 12
            block += blocks
    return header, chunks


def same_range(path_a, offset_a, path_b, offset_b, size):
    r = subprocess.run(["cmp", "-n", str(size), path_a, path_b, str(offset_a), str(offset_b)],
                       capture_output=True, text=True, timeout=120)
    return r.returncode == 0


def expected_ram(chunks):
    """The machine's conventional ranges, with the high window placed where the pulled map
    says (it must be one of the places the machine tries)."""
    high = [c[1] for c in chunks if c[0] == RAW and c[2] - c[1] == HIGH_RAM_SIZE]
    base = high[0] if high and high[0] in HIGH_RAM_PLACES else None
    return [LOW_RAM, (base, base + HIGH_RAM_SIZE)] if base is not None else [LOW_RAM]


def check_ram(adb, vm, work):
    ram = os.path.join(work, "ram.img")
    r, ok = pull_file(adb, "ram", ram)
    if not F.check(ok, "ram not pulled: %s %s" % (r.stdout, r.stderr)):
        return None, None
    header, chunks = sparse_chunks(ram)
    magic, major, minor, file_header, chunk_header, block_size, blocks, count, _ = header
    F.check((magic, major, minor, file_header, chunk_header, block_size) ==
            (0xED26FF3A, 1, 0, 28, 12, PAGE), "ram: not a sparse image header: %r" % (header,))
    F.check(count == len(chunks) and blocks * PAGE == chunks[-1][2],
            "ram: the header's chunk and block counts do not match its chunks")
    raw = [(c[1], c[2]) for c in chunks if c[0] == RAW]
    expected = expected_ram(chunks)
    F.check(raw == expected, "ram: conventional chunks %s, the machine has %s" %
            ([(hex(a), hex(b)) for a, b in raw], [(hex(a), hex(b)) for a, b in expected]))
    F.check(all(c[0] in (RAW, DONT_CARE) for c in chunks), "ram: a chunk of another type")
    # Everything below the first window and the loader's image and heap are not dumped.
    F.check(chunks[0][:3] == (DONT_CARE, 0, 0x100000), "ram: the first MiB is not a hole")

    expanded = os.path.join(work, "ram.raw")
    r = subprocess.run(["simg2img", ram, expanded], capture_output=True, text=True, timeout=120)
    if F.check(r.returncode == 0, "simg2img failed on ram: %s" % r.stderr):
        F.check(os.path.getsize(expanded) == chunks[-1][2],
                "ram: expanded to %d bytes, not to the end of memory" % os.path.getsize(expanded))
        for kind, start, end, data in chunks:
            if kind == RAW:
                F.check(same_range(expanded, start, ram, data, end - start),
                        "ram: simg2img gives other bytes at 0x%x" % start)
        os.remove(expanded)

    # A bounded pull is the same memory.
    low_start, low_end = LOW_RAM
    r, ok = pull_file(adb, "ram:%x:%x" % (low_start, low_end - low_start), ram + ".low")
    if F.check(ok, "ram with boundaries not pulled: %s" % r.stderr):
        _, low = sparse_chunks(ram + ".low")
        F.check([c[:3] for c in low] == [(RAW, 0, low_end - low_start)],
                "ram:%x:%x is not one raw chunk: %r" % (low_start, low_end - low_start, low))
        F.check(same_range(ram + ".low", low[0][3], ram,
                           [c for c in chunks if c[1] == low_start][0][3], low_end - low_start),
                "ram with boundaries differs from the whole dump")
        os.remove(ram + ".low")
    return ram, chunks


def program_headers(path):
    r = subprocess.run(["readelf", "-hlW", path], capture_output=True, text=True, timeout=60)
    F.check(r.returncode == 0, "readelf failed on %s: %s" % (path, r.stderr))
    F.check(re.search(r"Type:\s+CORE", r.stdout) and re.search(r"Machine:\s+Advanced Micro "
                                                                 r"Devices X86-64", r.stdout),
            "%s is not an x86-64 ELF core:\n%s" % (path, r.stdout))
    headers = []
    for line in r.stdout.splitlines():
        fields = line.split()
        if fields and fields[0] in ("NOTE", "LOAD") and len(fields) >= 6:
            headers.append((fields[0],) + tuple(int(v, 16) for v in fields[1:6]))
    return headers


def check_vmcore(adb, vm, work, ram, chunks):
    core = os.path.join(work, "vmcore")
    r, ok = pull_file(adb, "vmcore", core)
    if not F.check(ok, "vmcore not pulled: %s %s" % (r.stdout, r.stderr)):
        return
    expected = expected_ram(chunks)
    headers = program_headers(core)
    count = 1 + len(expected)
    F.check(len(headers) == count and headers[0] == ("NOTE", 0, 0, 0, 0, 0),
            "vmcore: program headers %r" % (headers,))
    offset = 64 + 56 * count
    for (kind, off, vaddr, paddr, filesz, memsz), (start, end) in zip(headers[1:], expected):
        F.check((kind, off, vaddr, paddr, filesz, memsz) ==
                ("LOAD", offset, start + KERNEL_OFFSET, start, end - start, end - start),
                "vmcore: load header %r for 0x%x..0x%x" % ((kind, off, vaddr, paddr, filesz),
                                                           start, end))
        if ram and filesz == end - start:
            data = [c[3] for c in chunks if c[0] == RAW and c[1] == start]
            F.check(data and same_range(core, off, ram, data[0], filesz),
                    "vmcore: the segment at 0x%x differs from the ram dump" % start)
        offset += end - start
    F.check(os.path.getsize(core) == offset, "vmcore: %d bytes, the headers describe %d" %
            (os.path.getsize(core), offset))
    os.remove(core)

    # Boundaries leave out the windows outside them.
    high = expected[-1]
    path = "vmcore:%x:%x" % (high[0], 16 * MIB)
    r, ok = pull_file(adb, path, core)
    if F.check(ok, "%s not pulled: %s" % (path, r.stderr)):
        headers = program_headers(core)
        F.check(headers[1:] == [("LOAD", 64 + 112, high[0] + KERNEL_OFFSET, high[0], 16 * MIB,
                                 16 * MIB)], "%s: program headers %r" % (path, headers))
        os.remove(core)


def check_partitions(adb, vm, work):
    out = os.path.join(work, "part")
    boot = vmlib.partition(vm.disk, "boot_a")
    r, ok = pull_file(adb, "part:boot_a:1000", out)
    if F.check(ok, "part:boot_a:1000 not pulled: %s" % r.stderr):
        F.check(os.path.getsize(out) == boot.size - 0x1000 and
                same_range(out, 0, vm.disk, boot.offset + 0x1000, boot.size - 0x1000),
                "part:boot_a:1000 differs from the disk at %d" % (boot.offset + 0x1000))
    misc = vmlib.partition(vm.disk, "misc")
    r, ok = pull_file(adb, "part:misc", out)
    if F.check(ok, "part:misc not pulled: %s" % r.stderr):
        F.check(os.path.getsize(out) == misc.size and
                same_range(out, 0, vm.disk, misc.offset, misc.size),
                "part:misc differs from the disk at %d" % misc.offset)
    os.remove(out) if os.path.exists(out) else None


def check_logs(adb, vm, work):
    # An error saves the log ring into the variable.
    r, ok = pull_file(adb, "part:nothing", os.path.join(work, "nothing"))
    F.check(not ok, "a missing partition was pulled")
    out = os.path.join(work, "logs")
    r, ok = pull_file(adb, "efivar:VantorelLogs", out)
    if not F.check(ok, "efivar:VantorelLogs not pulled: %s %s" % (r.stdout, r.stderr)):
        return
    with open(out, "rb") as f:
        text = f.read().decode("ascii", "replace")
    for line in ("Cannot access partition 'nothing': Not Found", "adb implementation is initialized",
                 "Negociated payload size is 262144 bytes"):
        F.check(line in text, "VantorelLogs lacks %r:\n%s" % (line, text[-1500:]))
    # Every whole line of the ring is a line the loader printed on its console (the first
    # may have been cut by the ring).
    console = vm.stdout()
    lines = [l for l in text.split("\n")[1:] if l.strip()]
    missing = [l for l in lines if l not in console]
    F.check(lines and not missing, "VantorelLogs lines not on the console: %r" % missing[:5])


def main():
    work = vmlib.new_workdir("vantorel-adb-dumps-")
    name = "dumps"

    def prepare(first):
        boot = vmlib.partition(first.disk, "boot_a")
        with open(first.disk, "r+b") as f:
            f.seek(boot.offset)
            f.write(vmlib.pattern(boot.size, 0x5A))
        return True

    try:
        with adb_pull.crash_session(work, name, prepare) as session:
            if not session:
                return
            vm, adb = session
            r = adb.run("devices", serial=False)
            F.check(r.returncode == 0 and re.search(r"^%s\s+bootloader$" % re.escape(adb.serial),
                                                    r.stdout, re.M),
                    "adb devices does not list %s as bootloader:\n%s" % (adb.serial, r.stdout))
            check_partitions(adb, vm, work)
            check_logs(adb, vm, work)
            ram, chunks = check_ram(adb, vm, work)
            if chunks:
                check_vmcore(adb, vm, work, ram, chunks)
            F.check(vm.proc.poll() is None, "the machine stopped during the dumps")
            adb_pull.reboot_to_bootloader(vm, adb, name)
    finally:
        subprocess.run(["rm", "-rf", work])

if __name__ == "__main__":
    main()
    F.exit()
