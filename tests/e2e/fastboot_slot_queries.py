"""Slot queries leave misc alone. From a fresh machine, with the real fastboot client:
getvar all, getvar current-slot and the slot variables, an unsuffixed flash boot (it goes
to boot_a), refused commands, flash gpt with the disk's own table and the same queries
after it, and an update package; the whole of misc (at sgdisk's offsets in the disk file)
and the RPMB file stay byte for byte the same through all of it. Only fastboot boot, which
verifies the slots on disk, writes misc: neither slot holds a vbmeta image, so both are
marked unbootable. A new start on that disk still answers current-slot a, so the client
can flash boot and make slot a active again; erase misc then leaves misc blank."""

import os
import struct
import subprocess
import sys
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402
from fastboot_boot_handover import HANDOVER_EXIT, make_kernel  # noqa: E402

F = vmlib.Failures()


def ab_record(a, b):
    """The 32 bytes of an A/B record; a and b are (priority, tries, successful)."""
    body = b"\0AB0" + bytes([1, 0, 0, 0]) + bytes(a) + b"\0" + bytes(b) + b"\0" + bytes(12)
    return body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


DEFAULT_RECORD = ab_record((15, 7, 0), (14, 7, 0))


def part_bytes(disk, name, size=None):
    p = vmlib.partition(disk, name)
    return vmlib.read_bytes(disk, p.offset, size or p.size)


def record(disk):
    return vmlib.read_bytes(disk, vmlib.partition(disk, "misc").offset + 2048, 32)


class Watch:
    """The bytes a step must leave alone: all of misc, the RPMB file, the table and the
    head of both boot partitions."""

    def __init__(self, vm):
        self.vm = vm
        self.last = self.take()

    def take(self):
        disk = self.vm.disk
        with open(os.path.join(self.vm.dir, "rpmb.bin"), "rb") as f:
            rpmb = f.read()
        return {"misc": part_bytes(disk, "misc"), "rpmb": rpmb,
                "table": vmlib.read_bytes(disk, 0, 34 * 512),
                "boot_a": part_bytes(disk, "boot_a", 1 << 20),
                "boot_b": part_bytes(disk, "boot_b", 1 << 20)}

    def same(self, step, changing=()):
        """Checks that step changed nothing but the parts named in changing."""
        now = self.take()
        for key, value in now.items():
            if key not in changing:
                F.check(value == self.last[key], "%s changed %s" % (step, key))
        self.last = now


def queries(vm, watch, when):
    r = vm.fastboot("getvar", "all")
    F.check(r.returncode == 0 and "current-slot: a" in r.stderr,
            "%s: getvar all: %s" % (when, r.stderr[-600:]))
    watch.same(when + ": getvar all")
    F.check(vm.getvar("current-slot") == "a", "%s: current-slot is %r" % (when, vm.getvar("current-slot")))
    watch.same(when + ": getvar current-slot")
    for name, value in (("slot-successful:a", "no"), ("slot-unbootable:a", "no"),
                        ("slot-unbootable:b", "no"), ("slot-retry-count:a", "7"),
                        ("slot-retry-count:b", "7"), ("has-slot:boot", "yes"), ("slot-count", "2")):
        got = vm.getvar(name)
        F.check(got == value, "%s: %s is %r, expected %r" % (when, name, got, value))
    watch.same(when + ": slot variables")


def flash_boot(vm, watch, when, image, seed):
    """An unsuffixed flash boot: the client asks current-slot and writes boot_a."""
    data = vmlib.pattern(64 * 1024, seed)
    vmlib.write_file(image, data)
    r = vm.fastboot("flash", "boot", image)
    F.check(r.returncode == 0 and "boot_a" in r.stderr, "%s: flash boot: %s" % (when, r.stderr))
    F.check(part_bytes(vm.disk, "boot_a", len(data)) == data, when + ": boot_a does not hold the image")
    watch.same(when + ": flash boot", changing=("boot_a",))


def refusals(vm, watch, when):
    """Commands the loader refuses; it then serves the next command."""
    fb = vmlib.FastbootTcp(vm.fastboot_port)
    try:
        for command in ("set_active:_c", "set_active:", "set_active:_a:x", "getvar:slot-retry-count:c",
                        "getvar:current-slot:a"):
            code, text = vmlib.code_and_text(fb.command(command)[-1])
            F.check(code == "FAIL", "%s: %s answered %s %s" % (when, command, code, text))
        data = vmlib.pattern(4096, 9)
        code, _ = vmlib.code_and_text(fb.command("download:%08x" % len(data))[-1])
        F.check(code == "DATA", when + ": download refused")
        fb.send(data)
        F.check(vmlib.code_and_text(fb.reply())[0] == "OKAY", when + ": download not finished")
        # boot_a holds no boot image, so neither piece can replace anything in it.
        for command in ("flash:kernel", "flash:ramdisk", "flash:boot_c"):
            code, text = vmlib.code_and_text(fb.command(command)[-1])
            F.check(code == "FAIL", "%s: %s answered %s %s" % (when, command, code, text))
    finally:
        fb.close()
    F.check(vm.getvar("product") is not None, when + ": no answer after the refusals")
    watch.same(when + ": refusals")


def main():
    work = vmlib.new_workdir("vantorel-fastboot-slot-queries-")
    report = os.path.join(work, "report.json")
    vm = vmlib.Vm(work, "fresh", extra=["--handover-report", report])
    later = None
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        # Start-up wrote the default record onto the blank misc of the new disk.
        F.check(record(vm.disk) == DEFAULT_RECORD, "no default record after start-up")
        watch = Watch(vm)
        boot_image = os.path.join(vm.dir, "boot.img")

        queries(vm, watch, "fresh")
        flash_boot(vm, watch, "fresh", boot_image, 1)
        refusals(vm, watch, "fresh")

        gpt = os.path.join(vm.dir, "gpt.bin")
        vmlib.write_file(gpt, vmlib.read_bytes(vm.disk, 0, 512 + 16896))
        r = vm.fastboot("flash", "gpt", gpt)
        F.check(r.returncode == 0, "flash gpt failed: %s" % r.stderr)
        v = subprocess.run(["sgdisk", "-v", vm.disk], capture_output=True, text=True, timeout=60)
        F.check("No problems found" in v.stdout, "sgdisk -v after flash gpt:\n" + v.stdout)
        # The new table resets the record, here to the bytes it held already.
        F.check(record(vm.disk) == DEFAULT_RECORD, "flash gpt did not leave the default record")
        watch.same("flash gpt", changing=("table",))

        queries(vm, watch, "after flash gpt")
        flash_boot(vm, watch, "after flash gpt", boot_image, 2)
        refusals(vm, watch, "after flash gpt")

        # An update package: the client makes the current slot active (it is already, so
        # the record stays as it is) and flashes boot and system to it.
        package = os.path.join(vm.dir, "update.zip")
        boot = vmlib.pattern(8192, 3)
        system = vmlib.pattern(65536, 4)
        with zipfile.ZipFile(package, "w") as z:
            z.writestr("android-info.txt", "")
            z.writestr("boot.img", boot)
            z.writestr("system.img", system)
        r = vm.fastboot("--skip-reboot", "update", package, timeout=120)
        F.check(r.returncode == 0 and "boot_a" in r.stderr and "system_a" in r.stderr,
                "update failed: %s" % r.stderr[-1500:])
        F.check(part_bytes(vm.disk, "boot_a", len(boot)) == boot, "update did not write boot_a")
        F.check(part_bytes(vm.disk, "system_a", len(system)) == system, "update did not write system_a")
        watch.same("update", changing=("boot_a",))

        # The kernel boot verifies the slots: the only step that writes misc.
        setup, code = make_kernel()
        kernel = os.path.join(vm.dir, "kernel")
        vmlib.write_file(kernel, setup + code)
        image = os.path.join(vm.dir, "kernel-boot.img")
        subprocess.run(["mkbootimg", "--header_version", "0", "--kernel", kernel, "-o", image],
                       check=True, timeout=60)
        r = vm.fastboot("boot", image, timeout=120)
        F.check(r.returncode == 0, "fastboot boot failed: %s" % r.stderr)
        F.check(vm.wait(60) == HANDOVER_EXIT, "no kernel handover")
        F.check(record(vm.disk) == ab_record((0, 0, 0), (0, 0, 0)),
                "the boot's flow did not mark both slots unbootable: %s" % record(vm.disk).hex())
        watch.same("fastboot boot", changing=("misc",))
        vm.kill()

        # Both slots unbootable: the next start still names slot a, so the client can
        # flash it and make it active again.
        later = vmlib.Vm(work, "again", disk=vm.disk)
        if not F.check(later.wait_listening(60), "the loader did not start again"):
            return
        watch = Watch(later)
        F.check(later.getvar("current-slot") == "a", "current-slot with both slots unbootable: %r"
                % later.getvar("current-slot"))
        F.check(later.getvar("slot-unbootable:a") == "yes", "slot a does not read unbootable")
        watch.same("getvar with both slots unbootable")
        flash_boot(later, watch, "both unbootable", boot_image, 5)
        r = later.fastboot("set_active", "a")
        F.check(r.returncode == 0, "set_active a failed: %s" % r.stderr)
        F.check(record(later.disk) == ab_record((15, 7, 0), (0, 0, 0)),
                "set_active a wrote %s" % record(later.disk).hex())
        watch.same("set_active a", changing=("misc",))
        F.check(later.getvar("slot-unbootable:a") == "no", "slot a still reads unbootable")

        # An erased misc stays erased: the slot variables it republishes read it as the
        # default record without writing one.
        r = later.fastboot("erase", "misc")
        F.check(r.returncode == 0, "erase misc failed: %s" % r.stderr)
        F.check(part_bytes(later.disk, "misc") == bytes(vmlib.partition(later.disk, "misc").size),
                "misc is not blank after erase misc: record %s" % record(later.disk).hex())
        watch.same("erase misc", changing=("misc",))
        for name, value in (("current-slot", "a"), ("slot-unbootable:b", "no"), ("slot-retry-count:b", "7")):
            got = later.getvar(name)
            F.check(got == value, "after erase misc: %s is %r, expected %r" % (name, got, value))
        refusals(later, watch, "after erase misc")
    finally:
        if F and later:
            later.dump()
        if later:
            later.kill()
        vmlib.finish(vm, work, F)


if __name__ == "__main__":
    main()
    F.exit()
