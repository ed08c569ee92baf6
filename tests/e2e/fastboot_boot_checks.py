"""fastboot boot answers OKAY only for an image the loader will start. On a fresh machine
(whose disk has a recovery partition, so that the ramdisk is placed), the stock fastboot
client boots a table of broken images made by mkbootimg: each is answered FAIL with its
reason, the machine goes on serving (getvar answers, no kernel handover is reported), and
neither the disk (the GPT and every partition up to 64 MiB, the A/B record in misc read
at sgdisk's offsets after each refusal) nor the RPMB file changes. Then a good image boots
on the same machine. On another fresh machine, "oem erase-efivars" removes the loader's
variables, the reboot reason among them, and "fastboot boot" still starts the kernel,
with the generic boot reason "reboot" on its command line. Last, the one check left for after the answer:
a slot whose verified command line (signed by vbmeta_tool) is longer than the room kept
for it makes the whole line too long for the kernel; the boot then fails after OKAY and
the machine serves fastboot again."""

import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys

import vmlib
from fastboot_boot_handover import HANDOVER_EXIT, make_kernel
from fastboot_boot_verified import DEV_KEY, Fixtures

PAGE = 2048
LARGEST_COMPARED = 64 * 1024 * 1024


def put(data, at, fmt, value):
    data = bytearray(data)
    struct.pack_into("<" + fmt, data, at, value)
    return bytes(data)


class Images:
    """Boot images made by mkbootimg around variants of the fixture kernel."""

    def __init__(self, work):
        self.work = work
        setup, self.code = make_kernel()
        self.kernel = setup + self.code
        self.ramdisk = os.path.join(work, "ramdisk")
        vmlib.write_file(self.ramdisk, vmlib.pattern(70000, 5))
        self.count = 0

    def make(self, kernel=None, cmdline="console=ttyS0 quiet", change=None):
        """A boot image file: the kernel (bytes) and the ramdisk, then change applied to the
        image's bytes."""
        self.count += 1
        kernel_path = os.path.join(self.work, "kernel%d" % self.count)
        image = os.path.join(self.work, "boot%d.img" % self.count)
        vmlib.write_file(kernel_path, kernel if kernel is not None else self.kernel)
        subprocess.run(["mkbootimg", "--header_version", "0", "--pagesize", str(PAGE), "--kernel", kernel_path,
                        "--ramdisk", self.ramdisk, "--cmdline", cmdline, "-o", image], check=True, timeout=60)
        if change:
            with open(image, "rb") as f:
                data = f.read()
            vmlib.write_file(image, change(data))
        return image

    def kernel_with(self, *fields):
        """The fixture kernel with setup-header fields (offset, struct format, value) set."""
        k = self.kernel
        for at, fmt, value in fields:
            k = put(k, at, fmt, value)
        return k


def refusal_table(im):
    """(name, image, the reason the FAIL answer carries)."""
    long_line = " ".join("word%04d=1" % i for i in range(130))  # 1429 characters
    return [
        # The client sends a file without the boot-image magic as the kernel of a boot image
        # of its own, whose kernel then has no setup header.
        ("bad magic", im.make(change=lambda d: b"ANDROIX!" + d[8:]), "bzImage kernel corrupt"),
        ("page size 0", im.make(change=lambda d: put(d, 36, "I", 0)),
         "Boot image pieces lie outside the downloaded data"),
        ("kernel size past the data", im.make(change=lambda d: put(d, 8, "I", len(d))),
         "Boot image pieces lie outside the downloaded data"),
        ("ramdisk size past the data", im.make(change=lambda d: put(d, 16, "I", len(d))),
         "Boot image pieces lie outside the downloaded data"),
        ("boot flag", im.make(im.kernel_with((0x1FE, "H", 0x55AA))), "bzImage kernel corrupt"),
        ("setup header signature", im.make(im.kernel_with((0x202, "I", 0x58726448))),
         "Setup code version is invalid"),
        ("boot protocol 2.11", im.make(im.kernel_with((0x206, "H", 0x020B))), "Kernel header version 20B too old"),
        ("not relocatable", im.make(im.kernel_with((0x234, "B", 0))), "Expected relocatable kernel"),
        ("init_size below the code", im.make(im.kernel_with((0x260, "I", len(im.code) - 1))),
         "bzImage kernel corrupt"),
        ("setup code covers the kernel", im.make(im.kernel_with((0x1F1, "B", len(im.kernel) // 512))),
         "bzImage kernel corrupt"),
        # Every allocation lies above 1 MiB: no room below a limit at 1 MiB + 4 KiB.
        ("ramdisk cannot be placed", im.make(im.kernel_with((0x22C, "I", 0x100FFF))),
         "Ramdisk address is too high!"),
        ("kernel memory beyond the machine", im.make(im.kernel_with((0x260, "I", 0xFFFFF000))),
         "No memory for the kernel: Out of Resources"),
        # A kernel that takes 1024 characters cannot take the image's 1429 and the loader's.
        ("command line too long", im.make(im.kernel_with((0x238, "I", 1024)), cmdline=long_line),
         "Kernel command line too long ("),
        ("non-ASCII command line", im.make(cmdline="console=ttyS0 name=caf\u00e9"),
         "Non-ascii characters in command line"),
    ]


def compared_regions(disk):
    """(name, offset, size) of what must stay unchanged: the two GPT copies and every
    partition up to 64 MiB, at sgdisk's offsets."""
    size = os.path.getsize(disk)
    regions = [("primary GPT", 0, 34 * 512), ("alternate GPT", size - 33 * 512, 33 * 512)]
    table = subprocess.run(["sgdisk", "-p", disk], capture_output=True, text=True, timeout=30).stdout
    for line in table.splitlines():
        fields = line.split()
        if len(fields) >= 7 and fields[0].isdigit():
            p = vmlib.partition(disk, fields[-1])
            if p.size <= LARGEST_COMPARED:
                regions.append((p.name, p.offset, p.size))
    return regions


def digest(path, offset, size):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        f.seek(offset)
        left = size
        while left:
            piece = f.read(min(left, 1 << 20))
            if not piece:
                break
            h.update(piece)
            left -= len(piece)
    return h.hexdigest()


def snapshot(disk, regions, rpmb):
    state = {name: digest(disk, offset, size) for name, offset, size in regions}
    state["rpmb file"] = digest(rpmb, 0, os.path.getsize(rpmb)) if os.path.exists(rpmb) else None
    return state


def ab_record(disk):
    return vmlib.read_bytes(disk, vmlib.partition(disk, "misc").offset + 2048, 32)


def boot_and_report(F, vm, image, report_path, name):
    """fastboot boot of a good image: the parsed handover report, or None."""
    r = vm.fastboot("boot", image, timeout=120)
    F.check(r.returncode == 0, "%s: fastboot boot failed: %s" % (name, r.stderr))
    F.check(vm.wait(60) == HANDOVER_EXIT, "%s: the machine did not hand over to the kernel" % name)
    if not F.check(os.path.exists(report_path), name + ": no handover report"):
        return None
    with open(report_path) as f:
        report = json.load(f)
    F.check(report["errors"] == [], "%s: report errors %r" % (name, report["errors"]))
    return report


def check_refusals(F, work, im):
    # A fresh disk with a recovery partition in place of userdata.
    with vmlib.Vm(work, "make-disk") as vm:
        F.check(vm.wait_listening(), "make-disk: machine did not start listening")
        disk = vm.disk
    userdata = vmlib.partition(disk, "userdata")
    out = subprocess.run(["sgdisk", "-d", str(userdata.number), "-n", "%d:0:+16M" % userdata.number,
                          "-c", "%d:recovery" % userdata.number, disk], capture_output=True, text=True, timeout=60)
    F.check(out.returncode == 0, "sgdisk: " + out.stdout + out.stderr)

    report_path = os.path.join(work, "checks-report.json")
    vm = vmlib.Vm(work, "checks", disk=disk, extra=["--handover-report", report_path])
    rpmb = os.path.join(vm.dir, "rpmb.bin")
    try:
        if not F.check(vm.wait_listening(), "checks: machine did not start listening"):
            return
        regions = compared_regions(disk)
        before = snapshot(disk, regions, rpmb)
        record = ab_record(disk)
        for name, image, reason in refusal_table(im):
            r = vm.fastboot("boot", image, timeout=120)
            F.check(r.returncode not in (0, None), "%s: fastboot boot was accepted: %s" % (name, r.stderr))
            F.check("FAILED (remote: '%s" % reason in r.stderr, "%s: reason %r not in %r" % (name, reason, r.stderr))
            F.check(vm.getvar("version") == "0.4", name + ": no longer serving fastboot")
            F.check(vm.proc.poll() is None and not os.path.exists(report_path), name + ": a kernel was started")
            F.check(ab_record(disk) == record, name + ": the A/B record in misc changed")

        # The same over the wire without the client, which would wrap a file that is no
        # boot image as a kernel.
        with open(im.make(change=lambda d: b"ANDROIX!" + d[8:]), "rb") as f:
            data = f.read()
        link = vmlib.FastbootTcp(vm.fastboot_port)
        try:
            answers = link.command("download:%08x" % len(data))
            F.check(vmlib.code_and_text(answers[-1])[0] == "DATA", "raw: download refused: %r" % answers)
            link.send(data)
            F.check(vmlib.code_and_text(link.reply())[0] == "OKAY", "raw: download not confirmed")
            answer = vmlib.code_and_text(link.command("boot")[-1])
            F.check(answer == ("FAIL", "buffer does not appear to contain an Android boot image"),
                    "raw: bad magic answered %r" % (answer,))
            answer = vmlib.code_and_text(link.command("getvar:version")[-1])
            F.check(answer == ("OKAY", "0.4"), "raw: getvar after the refusal answered %r" % (answer,))
        finally:
            link.close()

        after = snapshot(disk, regions, rpmb)
        for key in before:
            F.check(after[key] == before[key], "%s changed by the refused boots" % key)
        out = subprocess.run(["sgdisk", "-v", disk], capture_output=True, text=True, timeout=60)
        F.check("No problems found" in out.stdout, "sgdisk -v: " + out.stdout)

        # The same machine then boots a good image, ramdisk included.
        report = boot_and_report(F, vm, im.make(), report_path, "good")
        if report:
            F.check(report["kernel_sha256"] == hashlib.sha256(im.code).hexdigest(), "good: kernel copy differs")
            ramdisk = vmlib.pattern(70000, 5)
            F.check(report["ramdisk_sha256"] == hashlib.sha256(ramdisk).hexdigest(), "good: ramdisk differs")
            F.check("androidboot.bootreason=" in (report["cmdline"] or ""), "good: no boot reason: %r" % report["cmdline"])
    finally:
        if F:
            vm.dump()
        vm.kill()


def check_erased_variables(F, work, im):
    report_path = os.path.join(work, "erased-report.json")
    vm = vmlib.Vm(work, "erased", extra=["--handover-report", report_path])
    try:
        if not F.check(vm.wait_listening(), "erased: machine did not start listening"):
            return
        r = vm.fastboot("oem", "erase-efivars", timeout=60)
        F.check(r.returncode == 0, "erased: oem erase-efivars failed: " + r.stderr)
        report = boot_and_report(F, vm, im.make(), report_path, "erased")
        if report:
            words = (report["cmdline"] or "").split()
            reasons = [w for w in words if w.startswith("androidboot.bootreason=")]
            F.check(reasons == ["androidboot.bootreason=reboot"],
                    "erased: not the generic boot reason after the erase: %r" % words)
            F.check(any(w.startswith("androidboot.serialno=") for w in words) and "quiet" in words,
                    "erased: the loader's and the image's words missing: %r" % words)
            F.check(report["kernel_sha256"] == hashlib.sha256(im.code).hexdigest(), "erased: kernel copy differs")
    finally:
        if F:
            vm.dump()
        vm.kill()


def check_verified_line_too_long(F, work, im):
    fx = Fixtures(work)
    fx.fragment += " " + " ".join("verified%04d=1" % i for i in range(80))  # 1199 characters more
    vbmeta = fx.vbmeta("vbmeta-long.img", "SHA256_RSA4096", DEV_KEY)
    # Room for the loader's words, the room kept for the verification options and the
    # boot-time text, but not for the verified line.
    image = im.make(im.kernel_with((0x238, "I", 1600)))
    report_path = os.path.join(work, "long-report.json")
    vm = vmlib.Vm(work, "long", extra=["--handover-report", report_path])
    try:
        if not F.check(vm.wait_listening(), "long: machine did not start listening"):
            return
        for label, path in (("vbmeta_a", vbmeta), ("boot_a", fx.boot), ("system_a", fx.system),
                            ("tos_a", fx.tos)):
            r = vm.fastboot("flash", label, path, timeout=60)
            F.check(r.returncode == 0, "long: flash %s failed: %s" % (label, r.stderr))
        r = vm.fastboot("boot", image, timeout=120)
        F.check(r.returncode == 0, "long: fastboot boot refused: " + r.stderr)
        F.check(vm.wait_listening(count=2), "long: fastboot is not served again")
        F.check(vm.getvar("version") == "0.4", "long: no longer serving fastboot")
        console = vm.stdout()
        for text in ("Kernel command line too long (", "Process bootimage failed: Bad Buffer Size"):
            F.check(text in console, "long: %r not on the console" % text)
        F.check(vm.proc.poll() is None and not os.path.exists(report_path), "long: a kernel was started")
    finally:
        if F:
            vm.dump()
        vm.kill()


def main():
    F = vmlib.Failures()
    work = vmlib.new_workdir("vt-e2e-boot-checks-")
    try:
        im = Images(work)
        check_refusals(F, work, im)
        check_erased_variables(F, work, im)
        check_verified_line_too_long(F, work, im)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if F:
        print("%d check(s) failed" % len(F.items))
        return 1
    print("fastboot boot checks: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
