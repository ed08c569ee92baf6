"""fastboot boot of a boot image made by mkbootimg around a kernel with an x86 setup header:
the machine takes the place of the kernel jump and reports what the kernel was handed.
Checks the command line (serial number, orange boot state on an unlocked device, slot
suffix, host words), the kernel copy and the ramdisk (left out on the A/B layout without
a recovery partition, loaded once one exists) against the files, the zero page, and that a
locked device refuses the boot command."""

import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys

import vmlib

HANDOVER_EXIT = 6
SETUP_SECTS = 3
CODE_BYTES = 40000


def make_kernel():
    setup = bytearray((SETUP_SECTS + 1) * 512)
    code = bytes((i * 13 + (i >> 9)) & 0xFF for i in range(CODE_BYTES))

    def put(at, fmt, value):
        struct.pack_into("<" + fmt, setup, at, value)

    put(0x1F1, "B", SETUP_SECTS)
    put(0x1FE, "H", 0xAA55)
    put(0x200, "B", 0xEB)
    put(0x201, "B", 0x66)
    put(0x202, "I", 0x53726448)  # "HdrS"
    put(0x206, "H", 0x020F)
    put(0x22C, "I", 0x7FFFFFFF)  # initrd_addr_max
    put(0x230, "I", 0x200000)    # kernel_alignment
    put(0x234, "B", 1)           # relocatable
    put(0x258, "Q", 0x1000000)   # pref_address
    put(0x260, "I", 0x40000)     # init_size
    return bytes(setup), code


def run_vm_boot(F, work, name, image, disk=None, extra=(), usb=False):
    """Boots image on a new machine (usb: through its USB bridge); the parsed report (or
    None), the machine and the client's result."""
    report_path = os.path.join(work, name + "-report.json")
    vm = vmlib.Vm(work, name, disk=disk, usb=usb,
                  extra=["--handover-report", report_path, "--", "extraword=7"] + list(extra))
    try:
        if not F.check(vm.wait_listening(), name + ": machine did not start listening"):
            vm.dump()
            return None, vm, None
        serial = vm.getvar("serialno")
        slot = vm.getvar("current-slot")
        r = vm.fastboot("boot", image, timeout=120)
        F.check(r.returncode == 0, "%s: fastboot boot failed: %s" % (name, r.stderr))
        status = vm.wait(60)
        F.check(status == HANDOVER_EXIT, "%s: machine exit status %r, expected %d" % (name, status, HANDOVER_EXIT))
        if not F.check(os.path.exists(report_path), name + ": no handover report"):
            vm.dump()
            return None, vm, r
        with open(report_path) as f:
            report = json.load(f)
        report["_serial"], report["_slot"] = serial, slot
        return report, vm, r
    finally:
        vm.kill()


def check_common(F, name, report, code):
    cmdline = report["cmdline"] or ""
    words = cmdline.split()
    F.check(report["errors"] == [], "%s: report errors %r" % (name, report["errors"]))
    F.check(report["_serial"] and "androidboot.serialno=%s" % report["_serial"] in words,
            "%s: serial number %r missing from %r" % (name, report["_serial"], cmdline))
    F.check("androidboot.verifiedbootstate=orange" in words, "%s: not orange: %r" % (name, cmdline))
    F.check(report["_slot"] and "androidboot.slot_suffix=_%s" % report["_slot"] in words,
            "%s: slot suffix of %r missing: %r" % (name, report["_slot"], cmdline))
    for w in ("extraword=7", "HFW.bdev=VIRTUAL", "console=ttyS0", "quiet", "androidboot.bootreason=power_on"):
        F.check(w in words, "%s: %s missing from %r" % (name, w, cmdline))
    F.check(words and words[-1].startswith("androidboot.boottime=FWS:"),
            "%s: boot-time text is not last: %r" % (name, cmdline))
    # The words that the loader consumes do not reach the kernel.
    F.check(not any(w.startswith("HFW.reset=") or w.startswith("fw_boottime=") for w in words),
            "%s: loader keys forwarded: %r" % (name, cmdline))
    F.check(report["kernel_size"] == len(code), "%s: kernel size %r, expected %d" % (name, report["kernel_size"], len(code)))
    F.check(report["kernel_sha256"] == hashlib.sha256(code).hexdigest(), name + ": kernel copy differs")
    bp = report["boot_params"]
    F.check(bp["code32_start"] == report["kernel_address"], name + ": code32_start is not the load address")
    F.check(bp["type_of_loader"] == 0xFF, name + ": type_of_loader not 0xff")
    F.check(bp["cmd_line_ptr"] != 0 and bp["header"] == "HdrS" and bp["version"] == 0x020F,
            name + ": setup header not copied: %r" % bp)
    F.check(bp["e820_entries"] == len(bp["e820_table"]) > 0, name + ": no E820 table")
    ram = [e for e in bp["e820_table"] if e["type"] == 1]
    F.check(any(e["addr"] <= report["boot_params_address"] < e["addr"] + e["size"] for e in ram),
            name + ": the zero page is not in E820 RAM")
    F.check(bp["efi_info"]["efi_loader_signature"] == "", name + ": efi_info filled on this layer")


def check_locked_boot_refused(F, vm, image, report_path, lock_timeout, boot_timeout):
    """Locks the device; fastboot boot is then refused, fastboot goes on serving and no
    kernel starts. The machine's output is printed when a check failed."""
    if F.check(vm.wait_listening(), "locked: machine did not start listening"):
        r = vm.fastboot("flashing", "lock", timeout=lock_timeout)
        F.check(r.returncode == 0, "locked: flashing lock failed: " + r.stderr)
        r = vm.fastboot("boot", image, timeout=boot_timeout)
        F.check(r.returncode not in (0, None), "locked: fastboot boot was accepted")
        F.check("command not allowed in locked state" in r.stderr,
                "locked: refusal text: " + r.stderr)
        F.check(vm.getvar("unlocked") == "no", "locked: no longer serving fastboot")
        F.check(vm.proc.poll() is None and not os.path.exists(report_path),
                "locked: a kernel was started")
    if F:
        vm.dump()


def main():
    F = vmlib.Failures()
    work = vmlib.new_workdir("vt-e2e-boot-")
    try:
        setup, code = make_kernel()
        kernel = os.path.join(work, "kernel")
        ramdisk = os.path.join(work, "ramdisk")
        image = os.path.join(work, "boot.img")
        vmlib.write_file(kernel, setup + code)
        ramdisk_data = vmlib.pattern(70000, 5)
        vmlib.write_file(ramdisk, ramdisk_data)
        subprocess.run(["mkbootimg", "--header_version", "0", "--kernel", kernel, "--ramdisk", ramdisk,
                        "--cmdline", "console=ttyS0 quiet", "-o", image], check=True, timeout=60)

        # The default A/B layout has no recovery partition: the ramdisk stays out.
        report, vm, _ = run_vm_boot(F, work, "ab", image)
        if report:
            check_common(F, "ab", report, code)
            F.check(report["ramdisk_size"] == 0 and report["ramdisk_sha256"] is None,
                    "ab: a ramdisk was loaded without a recovery partition")
            F.check("skip_initramfs" in report["cmdline"].split(), "ab: no skip_initramfs")

        # Same disk with a recovery partition in place of userdata: the ramdisk is loaded.
        disk = vm.disk
        userdata = vmlib.partition(disk, "userdata")
        out = subprocess.run(["sgdisk", "-d", str(userdata.number), "-n", "%d:0:+16M" % userdata.number,
                              "-c", "%d:recovery" % userdata.number, disk],
                             capture_output=True, text=True, timeout=60)
        F.check(out.returncode == 0, "sgdisk: " + out.stdout + out.stderr)
        # The first boot's A/B flow found no verifiable slot and marked both unbootable;
        # a cleared record in misc makes the loader start over with the default one.
        misc = vmlib.partition(disk, "misc")
        with open(disk, "r+b") as f:
            f.seek(misc.offset + 2048)
            f.write(bytes(32))
        report, _, _ = run_vm_boot(F, work, "recovery", image, disk=disk)
        if report:
            check_common(F, "recovery", report, code)
            F.check(report["ramdisk_size"] == len(ramdisk_data), "recovery: ramdisk size %r" % report["ramdisk_size"])
            F.check(report["ramdisk_sha256"] == hashlib.sha256(ramdisk_data).hexdigest(),
                    "recovery: ramdisk differs")
            F.check(report["boot_params"]["ramdisk_image"] == report["ramdisk_address"] >= 0x100000,
                    "recovery: ramdisk address")

        # A locked device refuses the boot command and keeps serving fastboot.
        report_path = os.path.join(work, "locked-report.json")
        with vmlib.Vm(work, "locked", extra=["--handover-report", report_path]) as vm:
            check_locked_boot_refused(F, vm, image, report_path, lock_timeout=180, boot_timeout=120)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if F:
        print("%d check(s) failed" % len(F.items))
        return 1
    print("fastboot boot: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
