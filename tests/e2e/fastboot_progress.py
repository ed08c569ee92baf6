"""Long work tells the real client how far it is while the command runs: "oem
garbage-disk" over a 6 GiB disk prints "(bootloader) filling the disk with garbage: N%"
lines as it goes, at most one a second and with growing percentages, before its OKAY;
afterwards a flash names the table check the scrubbed disk fails (sgdisk finds no partition
either). A sparse flash that fills 2 GiB of system_a with a pattern prints its own
lines when it takes long enough, and the pattern is on the disk at sgdisk's offsets. A host
that goes away while its long command prints progress leaves nothing of that command to the
host greeted after it: the newcomer's first answer is the answer to its own command."""

import os
import re
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()


def timed_lines(vm, *words, timeout=300):
    """Runs the client; (rc, [(seconds since the start, line)], whole stderr, seconds)."""
    start = time.monotonic()
    p = subprocess.Popen([vmlib.FASTBOOT, "-s", vm.serial] + list(words),
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = []
    text = b""
    # The client ends progress lines with newlines; read byte-wise to stamp each on arrival.
    while True:
        b = p.stderr.read(1)
        if not b:
            break
        text += b
        if b == b"\n":
            line = text.rsplit(b"\n", 2)[-2].decode("ascii", "replace")
            lines.append((time.monotonic() - start, line))
        if time.monotonic() - start > timeout:
            p.kill()
            break
    rc = p.wait()
    return rc, lines, text.decode("ascii", "replace"), time.monotonic() - start


def progress_of(lines, what):
    """[(seconds, percent)] of the client's lines for the work named what."""
    found = []
    for at, line in lines:
        m = re.search(r"\(bootloader\) %s: (\d+)%%" % re.escape(what), line)
        if m:
            found.append((at, int(m.group(1))))
    return found


def check_paced(found, what):
    percents = [p for _, p in found]
    F.check(percents == sorted(set(percents)), "%s: percentages not growing: %s" % (what, percents))
    F.check(all(0 <= p < 100 for p in percents), "%s: percentages out of range: %s" % (what, percents))
    gaps = [b[0] - a[0] for a, b in zip(found, found[1:])]
    # One a second at most; the client's arrival times may bunch by a little.
    F.check(all(g >= 0.8 for g in gaps), "%s: lines closer than a second: %s" % (what, gaps))


def scenario_garbage(work):
    vm = vmlib.Vm(work, "garbage", extra=["--disk-size", "6G"])
    before = len(F.items)
    try:
        if not F.check(vm.wait_listening(60), "garbage: the loader did not listen"):
            return
        r = vm.fastboot("flashing", "unlock", timeout=120)
        if not F.check(r.returncode == 0, "flashing unlock failed: %s" % r.stderr):
            return
        rc, lines, text, took = timed_lines(vm, "oem", "garbage-disk")
        F.check(rc == 0, "oem garbage-disk failed: %s" % text)
        found = progress_of(lines, "filling the disk with garbage")
        print("garbage-disk: %.1f s, progress %s" % (took, found), flush=True)
        F.check(len(found) >= 2, "garbage-disk printed %d progress lines in %.1f s" % (len(found), took))
        check_paced(found, "garbage-disk")
        if found:
            # Lines come while the work runs, not all at its end.
            F.check(found[0][0] < took - 1.0, "the first progress line came only at the end")
        ok = [at for at, line in lines if "OKAY" in line]
        F.check(ok and all(at <= ok[-1] for at, _ in found), "progress lines after the OKAY")

        r = vm.fastboot("flash", "boot_a", os.path.join(work, "garbage", "stdout"), timeout=60)
        F.check("No partition boot_a: the disk has no valid GPT (neither GPT header passes its "
                "checks); flash one to the gpt target"
                in " ".join(re.findall(r"\(bootloader\) (.*)$", r.stderr, re.M)),
                "flash after garbage-disk did not name the table check: %s" % r.stderr)
        # sgdisk sees no table either (it offers an empty one of its own).
        try:
            vmlib.partition(vm.disk, "boot_a")
            F.check(False, "sgdisk still finds boot_a on the scrubbed disk")
        except KeyError:
            pass
    finally:
        if len(F.items) > before:
            vm.dump()
        vm.kill()


def scenario_host_replaced(work):
    vm = vmlib.Vm(work, "replaced", extra=["--disk-size", "6G"])
    before = len(F.items)
    try:
        if not F.check(vm.wait_listening(60), "replaced: the loader did not listen"):
            return
        r = vm.fastboot("flashing", "unlock", timeout=120)
        if not F.check(r.returncode == 0, "flashing unlock failed: %s" % r.stderr):
            return
        first = vmlib.FastbootTcp(vm.fastboot_port, timeout=60)
        first.send(b"oem garbage-disk")
        answer = first.reply()
        F.check(answer.startswith(b"INFO") and b"garbage" in answer,
                "garbage-disk's first answer was %r, not a progress line" % answer)
        # Gone with a reset, while the command still runs.
        first.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        first.close()
        second = vmlib.FastbootTcp(vm.fastboot_port, timeout=180)
        answers = second.command("getvar:version")
        F.check([vmlib.code_and_text(a) for a in answers] == [("OKAY", "0.4")],
                "the next host got %r for its getvar" % answers)
        second.close()
        F.check(vm.getvar("version") == "0.4", "the stock client is not served afterwards")
    finally:
        if len(F.items) > before:
            vm.dump()
        vm.kill()


def fill_image(path, blocks, pattern):
    """A sparse image of 4096-byte blocks: one fill chunk of the 32-bit pattern."""
    header = struct.pack("<IHHHHIIII", 0xED26FF3A, 1, 0, 28, 12, 4096, blocks, 1, 0)
    chunk = struct.pack("<HHII", 0xCAC2, 0, blocks, 16) + struct.pack("<I", pattern)
    vmlib.write_file(path, header + chunk)


def scenario_fill_flash(work):
    vm = vmlib.Vm(work, "fill")
    before = len(F.items)
    try:
        if not F.check(vm.wait_listening(60), "fill: the loader did not listen"):
            return
        r = vm.fastboot("flashing", "unlock", timeout=120)
        if not F.check(r.returncode == 0, "flashing unlock failed: %s" % r.stderr):
            return
        system = vmlib.partition(vm.disk, "system_a")
        image = os.path.join(work, "fill.simg")
        fill_image(image, system.size // 4096, 0x5A5AA5A5)
        rc, lines, text, took = timed_lines(vm, "flash", "system_a", image)
        F.check(rc == 0, "flash of the fill image failed: %s" % text)
        found = progress_of(lines, "flashing system_a")
        print("fill flash: %.1f s, progress %s" % (took, found), flush=True)
        check_paced(found, "fill flash")
        # With whole-second clock readings, a flash of more than 3 s has shown one line.
        if took > 3.5:
            F.check(found, "a %.1f s flash printed no progress" % took)
        want = struct.pack("<I", 0x5A5AA5A5) * 1024
        for at in (0, system.size // 2, system.size - 4096):
            F.check(vmlib.read_bytes(vm.disk, system.offset + at, 4096) == want,
                    "system_a at %d does not hold the fill pattern" % at)
    finally:
        if len(F.items) > before:
            vm.dump()
        vm.kill()


def main():
    vmlib.run_scenarios("vantorel-progress-", F, [scenario_garbage, scenario_fill_flash, scenario_host_replaced])


if __name__ == "__main__":
    main()
    F.exit()
