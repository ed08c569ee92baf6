"""What a host on the fastboot and ADB ports cannot do to the device, one scenario per
run (the scenario's name is the argument), each on a fresh small disk of its own, with
the stock fastboot and adb clients. The disk file and the RPMB file are read
independently: partitions at sgdisk's offsets, the RPMB file's layout (a 4 KiB header,
then 256-byte blocks; the virtio RPMB keeps the lock record in block 100: 0xDC, then the
state byte), and the lock-state note at the start of the last 512 bytes of "teedata"
("VTLOCKNT", the store: 1 RPMB, 2 teedata, a CRC-32).

  clear_rpmb       a locked device refuses "oem clear-rpmb" and nothing changes; an
                   unlocked one clears its records and stays unlocked (and recorded: a
                   later lock wipes)
  crash_and_back   "oem reboot crashmode", then "adb reboot bootloader": unlock works and
                   wipes as after a fresh start
  crash_start      a machine started in crash mode, then "adb reboot bootloader": the same
  store_vanishes   a device locked on the RPMB reads locked when started without an RPMB
                   or with a blank one, and its owner can still unlock it; a device that
                   never recorded a state stays provisioning
  no_store         without an RPMB and without "teedata", lock is refused naming the store
                   and nothing is written
  wiped            after "oem garbage-disk" (with and without an RPMB) or a table without
                   partitions, and a restart, an unlocked device stays unlocked and "flash
                   gpt" plus a flash of every partition brings it back byte for byte; a
                   locked device refuses both
"""

import hashlib
import os
import shutil
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adb_pull  # noqa: E402
import vmlib  # noqa: E402

F = vmlib.Failures()
MIB = 1048576
SECTOR = 512
ADB_LISTENING = "ADB is listening on TCP"

RPMB_DATA_OFFSET = 4096
RPMB_BLOCK = 256
STATE_BLOCK = 100
STATE_MARKER = 0xDC

# The small disk: every partition the loader looks for, userdata taking the rest.
LAYOUT = [("boot_a", 1), ("boot_b", 1), ("vbmeta_a", 1), ("vbmeta_b", 1), ("misc", 1),
          ("persistent", 1), ("teedata", 1), ("system_a", 8), ("userdata", 0)]
DISK_MIB = 64


def make_disk(path, layout=LAYOUT):
    """A 64 MiB disk partitioned by sgdisk; the last byte of "persistent" allows
    unlocking."""
    with open(path, "wb") as f:
        f.truncate(DISK_MIB * MIB)
    args = ["sgdisk", "-o"]
    for number, (name, mib) in enumerate(layout, 1):
        start = "2048" if number == 1 else "0"
        args += ["-n", "%d:%s:%s" % (number, start, "+%dM" % mib if mib else "0"),
                 "-c", "%d:%s" % (number, name)]
    r = subprocess.run(args + [path], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError("sgdisk: " + r.stdout + r.stderr)
    names = [n for n, _ in layout]
    if "persistent" in names:
        p = vmlib.partition(path, "persistent")
        with open(path, "r+b") as f:
            f.seek(p.end - 1)
            f.write(b"\x01")


def sgdisk_ok(path):
    """sgdisk -v finds a table (it makes a blank one in memory for a disk without) and
    no problem in it."""
    r = subprocess.run(["sgdisk", "-v", path], capture_output=True, text=True, timeout=60)
    return (r.returncode == 0 and "No problems found" in r.stdout and
            "Creating new GPT entries" not in r.stdout), r.stdout


class Device:
    """One device over several boots: its disk and RPMB files and the machine running
    now."""

    def __init__(self, work, name, layout=LAYOUT):
        self.name = name
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.disk = os.path.join(self.dir, "disk.img")
        self.rpmb = os.path.join(self.dir, "rpmb.bin")
        make_disk(self.disk, layout)
        self.boots = 0
        self.vm = None

    def boot(self, *extra, wait=vmlib.LISTENING):
        self.boots += 1
        vm = vmlib.Vm(self.dir, "boot%d" % self.boots, extra=["--rpmb", self.rpmb] + list(extra),
                      disk=self.disk)
        self.vm = vm
        if not F.check(vm.wait_for_console(wait, 60),
                       "%s boot %d: no '%s'" % (self.name, self.boots, wait)):
            self.stop()
            return None
        return vm

    def stop(self):
        if self.vm:
            if F:
                self.vm.dump()
            self.vm.kill()
        self.vm = None

    # ---- reading the files ----

    def part(self, name):
        return vmlib.partition(self.disk, name)

    def snapshot(self):
        """Digests of the whole disk file and the whole RPMB file."""
        def digest(path):
            if not os.path.exists(path):
                return None
            with open(path, "rb") as f:
                return hashlib.sha256(f.read()).hexdigest()
        return digest(self.disk), digest(self.rpmb)

    def rpmb_block(self, block):
        return vmlib.read_bytes(self.rpmb, RPMB_DATA_OFFSET + block * RPMB_BLOCK, RPMB_BLOCK)

    def lock_record(self):
        """The state byte of the RPMB's lock record, or None without a record."""
        b = self.rpmb_block(STATE_BLOCK)
        return b[1] if b[0] == STATE_MARKER else None

    def note(self):
        """The store the lock-state note names, or None without a valid note."""
        t = self.part("teedata")
        data = vmlib.read_bytes(self.disk, t.end - 512, 16)
        if data[:8] != b"VTLOCKNT":
            return None
        store, crc = struct.unpack_from("<II", data, 8)
        return store if zlib.crc32(data[:12]) == crc else None

    def write_userdata(self, seed):
        u = self.part("userdata")
        with open(self.disk, "r+b") as f:
            f.seek(u.offset)
            f.write(vmlib.pattern(u.size, seed))

    def userdata_is(self, seed):
        u = self.part("userdata")
        want = bytes(u.size) if seed is None else vmlib.pattern(u.size, seed)
        return vmlib.read_bytes(self.disk, u.offset, u.size) == want

    # ---- checks over fastboot ----

    def state(self, vm):
        return vm.getvar("unlocked"), vm.getvar("secure")

    def check_state(self, vm, locked, when):
        want = ("no", "yes") if locked else ("yes", "no")
        got = self.state(vm)
        F.check(got == want, "%s: %s: unlocked/secure are %s, not %s" % (self.name, when, got, want))

    def ok(self, vm, *args, timeout=120):
        r = vm.fastboot(*args, timeout=timeout)
        F.check(r.returncode == 0, "%s: fastboot %s failed: %s" % (self.name, " ".join(args), r.stderr))
        return r

    def refused(self, vm, text, *args):
        r = vm.fastboot(*args)
        F.check(r.returncode not in (0, None) and text in r.stderr,
                "%s: fastboot %s was not refused with '%s': %s" % (self.name, " ".join(args), text,
                                                                    r.stderr))
        return r


def adb_reboot_bootloader(d, vm):
    """adb connects to crash mode and asks for the bootloader; True once fastboot is back."""
    adb = adb_pull.Adb(vm.adb_port)
    try:
        r = adb.run("connect", adb.serial, serial=False)
        if not F.check(r.returncode == 0 and "connected" in r.stdout,
                       "%s: adb connect failed: %s %s" % (d.name, r.stdout, r.stderr)):
            return False
        count = vm.stdout().count(vmlib.LISTENING) + 1
        r = adb.run("reboot", "bootloader")
        F.check(r.returncode == 0, "%s: adb reboot bootloader failed: %s" % (d.name, r.stderr))
    finally:
        adb.kill_server()
    return F.check(vm.wait_listening(60, count=count), "%s: no fastboot after adb reboot bootloader" % d.name)


# ---- the scenarios ----

def clear_rpmb(work):
    d = Device(work, "clear_rpmb")
    vm = d.boot()
    if not vm:
        return
    d.ok(vm, "flashing", "lock")
    d.stop()
    F.check(d.lock_record() == 0, "the RPMB holds no locked record after flashing lock")

    # Locked: refused like any command a locked device does not take; nothing changes.
    vm = d.boot()
    if not vm:
        return
    before = d.snapshot()
    d.refused(vm, "command not allowed in locked state", "oem", "clear-rpmb")
    d.check_state(vm, True, "after the refused clear-rpmb")
    d.stop()
    F.check(d.snapshot() == before, "a refused clear-rpmb changed the disk or the RPMB file")
    vm = d.boot()
    if not vm:
        return
    d.check_state(vm, True, "a restart after the refused clear-rpmb")
    d.ok(vm, "flashing", "unlock")
    d.stop()

    # Unlocked: the records go, the device stays unlocked, and stays recorded.
    d.write_userdata(5)
    vm = d.boot()
    if not vm:
        return
    d.ok(vm, "oem", "clear-rpmb")
    d.check_state(vm, False, "after clear-rpmb")
    d.stop()
    F.check(d.lock_record() == 1, "clear-rpmb left the RPMB record %r, not unlocked" % d.lock_record())
    for block in range(98, 108):
        if block != STATE_BLOCK:
            F.check(d.rpmb_block(block) == bytes(RPMB_BLOCK), "clear-rpmb left RPMB block %d" % block)
    F.check(d.userdata_is(5), "clear-rpmb changed userdata")
    vm = d.boot()
    if not vm:
        return
    d.check_state(vm, False, "a restart after clear-rpmb")
    d.ok(vm, "flashing", "lock")
    d.check_state(vm, True, "after the lock that follows clear-rpmb")
    d.stop()
    F.check(d.userdata_is(None), "the lock after clear-rpmb did not wipe userdata (provisioning?)")


def crash_then_unlock(d, vm_in_crash_mode):
    """From a crash-mode machine of a locked device whose userdata holds pattern 7: back
    to the boot loader, unlock (which must wipe), and a restart that reads unlocked."""
    if not adb_reboot_bootloader(d, vm_in_crash_mode):
        return
    vm = vm_in_crash_mode
    d.check_state(vm, True, "back from crash mode")
    d.ok(vm, "flashing", "unlock")
    d.check_state(vm, False, "after the unlock that follows crash mode")
    d.stop()
    F.check(d.userdata_is(None), "the unlock after crash mode did not wipe userdata")
    F.check(d.lock_record() == 1, "the RPMB record is %r after the unlock, not 1" % d.lock_record())
    vm = d.boot()
    if vm:
        d.check_state(vm, False, "a restart after the unlock that followed crash mode")
        d.ok(vm, "flashing", "lock")
        d.check_state(vm, True, "a lock after the restart")
    d.stop()


def locked_device(work, name):
    d = Device(work, name)
    vm = d.boot()
    if not vm:
        return None
    d.ok(vm, "flashing", "lock")
    d.stop()
    d.write_userdata(7)
    return d


def crash_and_back(work):
    d = locked_device(work, "crash_and_back")
    if not d:
        return
    vm = d.boot()
    if not vm:
        return
    d.ok(vm, "oem", "reboot", "crashmode")
    if F.check(vm.wait_for_console(ADB_LISTENING, 60), "no crash mode after oem reboot crashmode"):
        crash_then_unlock(d, vm)
    d.stop()


def crash_start(work):
    d = locked_device(work, "crash_start")
    if not d:
        return
    vm = d.boot("--crashmode", wait=ADB_LISTENING)
    if vm:
        crash_then_unlock(d, vm)
    d.stop()


def store_vanishes(work):
    d = locked_device(work, "store_vanishes")
    if not d:
        return
    F.check(d.lock_record() == 0, "no locked record in the RPMB file")
    F.check(d.note() == 1, "the lock-state note does not name the RPMB: %r" % d.note())

    image = os.path.join(d.dir, "misc.img")
    vmlib.write_file(image, vmlib.pattern(4096, 3))
    for label, extra in (("without an RPMB", ["--no-rpmb"]), ("with a blank RPMB", [])):
        if not extra:
            os.remove(d.rpmb)
        vm = d.boot(*extra)
        if not vm:
            return
        before = d.snapshot()[0]
        d.check_state(vm, True, "started " + label)
        d.refused(vm, "Prohibited command in locked state.", "flash", "misc", image)
        d.refused(vm, "command not allowed in locked state", "erase", "userdata")
        r = vm.fastboot("flashing", "lock")
        F.check(r.returncode == 0 and "Device is already in the required state." in vm.stdout(),
                "%s: flashing lock is not 'already locked' (provisioning?): %s" % (label, r.stderr))
        d.stop()
        F.check(d.snapshot()[0] == before, "the disk changed on the device started " + label)
        F.check(d.userdata_is(7), "userdata changed on the device started " + label)

    # The owner can still unlock it, with the wipe.
    vm = d.boot("--no-rpmb")
    if not vm:
        return
    d.ok(vm, "flashing", "unlock")
    d.check_state(vm, False, "after unlocking without an RPMB")
    d.stop()
    F.check(d.userdata_is(None), "unlocking without an RPMB did not wipe userdata")
    F.check(d.note() == 2, "the note does not name teedata after the unlock: %r" % d.note())

    # A device that never recorded a state is provisioning, with or without an RPMB.
    fresh = Device(work, "never_recorded")
    fresh.write_userdata(8)
    vm = fresh.boot("--no-rpmb")
    if vm:
        fresh.check_state(vm, False, "a fresh device without an RPMB")
        # Provisioning: the first lock records the state and wipes nothing.
        fresh.ok(vm, "flashing", "lock")
        fresh.stop()
        F.check(fresh.userdata_is(8), "the first lock of a provisioning device wiped userdata")
        F.check(fresh.note() == 2, "no teedata note after the first lock without an RPMB")
    fresh.stop()


def no_store(work):
    d = Device(work, "no_store", layout=[n for n in LAYOUT if n[0] != "teedata"])
    d.write_userdata(9)
    vm = d.boot("--no-rpmb")
    if not vm:
        return
    before = d.snapshot()[0]
    d.refused(vm, "Cannot write lock state to teedata", "flashing", "lock")
    d.check_state(vm, False, "after the refused lock")
    d.stop()
    F.check(d.snapshot()[0] == before, "a refused lock changed the disk")
    F.check(d.userdata_is(9), "a refused lock changed userdata")


def save_partitions(d):
    """The raw table (the protective MBR, the header and the entry array: LBA 0 to 33)
    and every partition's bytes."""
    table = vmlib.read_bytes(d.disk, 0, 2 * SECTOR + 16384)
    parts = {}
    for name, _ in LAYOUT:
        p = d.part(name)
        parts[name] = vmlib.read_bytes(d.disk, p.offset, p.size)
    return table, parts


def bring_back(d, vm, table, parts, what):
    path = os.path.join(d.dir, "gpt.bin")
    vmlib.write_file(path, table)
    d.ok(vm, "flash", "gpt", path)
    for name, data in parts.items():
        path = os.path.join(d.dir, name + ".img")
        vmlib.write_file(path, data)
        d.ok(vm, "flash", name, path)
    d.check_state(vm, False, what + ", brought back")
    d.stop()
    good, out = sgdisk_ok(d.disk)
    F.check(good, "%s: sgdisk -v after bringing the disk back:\n%s" % (what, out))
    for name, data in parts.items():
        p = d.part(name)
        F.check(vmlib.read_bytes(d.disk, p.offset, p.size) == data,
                "%s: %s differs from before" % (what, name))


def wiped_unlocked(work, name, extra, wipe):
    d = Device(work, name)
    vm = d.boot(*extra)
    if not vm:
        return
    # Locked, then unlocked: a recorded unlocked state (not provisioning).
    d.ok(vm, "flashing", "lock")
    d.ok(vm, "flashing", "unlock")
    system = os.path.join(d.dir, "system.img")
    vmlib.write_file(system, vmlib.pattern(8 * MIB, 4))
    d.ok(vm, "flash", "system_a", system)
    d.stop()
    table, parts = save_partitions(d)

    vm = d.boot(*extra)
    if not vm:
        return
    if wipe == "garbage":
        r = vm.fastboot("oem", "garbage-disk", timeout=120)
        if "Unsupported" in r.stderr:
            print("%s: skipped, the processor has no RDRAND" % name)
            d.stop()
            return
        F.check(r.returncode == 0, "%s: oem garbage-disk failed: %s" % (name, r.stderr))
    else:
        empty = os.path.join(d.dir, "empty.img")
        with open(empty, "wb") as f:
            f.truncate(DISK_MIB * MIB)
        subprocess.run(["sgdisk", "-o", empty], capture_output=True, timeout=60)
        path = os.path.join(d.dir, "empty-gpt.bin")
        vmlib.write_file(path, vmlib.read_bytes(empty, 0, 2 * SECTOR + 16384))
        d.ok(vm, "flash", "gpt", path)
    d.stop()
    good, _ = sgdisk_ok(d.disk)
    if wipe == "garbage":
        F.check(not good, "%s: the table survived oem garbage-disk" % name)

    vm = d.boot(*extra)
    if not vm:
        return
    d.check_state(vm, False, "%s: a restart after the wipe" % name)
    bring_back(d, vm, table, parts, name)


def wiped_locked(work):
    d = locked_device(work, "wiped_locked")
    if not d:
        return
    table, _ = save_partitions(d)
    vm = d.boot()
    if not vm:
        return
    before = d.snapshot()
    d.refused(vm, "command not allowed in locked state", "oem", "garbage-disk")
    path = os.path.join(d.dir, "gpt.bin")
    vmlib.write_file(path, table)
    d.refused(vm, "Prohibited command in locked state.", "flash", "gpt", path)
    d.stop()
    F.check(d.snapshot() == before, "a locked device changed under garbage-disk or flash gpt")


def wiped(work):
    wiped_unlocked(work, "garbage_rpmb", [], "garbage")
    wiped_unlocked(work, "garbage_teedata", ["--no-rpmb"], "garbage")
    wiped_unlocked(work, "empty_table", [], "empty")
    wiped_locked(work)


SCENARIOS = {"clear_rpmb": clear_rpmb, "crash_and_back": crash_and_back,
             "crash_start": crash_start, "store_vanishes": store_vanishes,
             "no_store": no_store, "wiped": wiped}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in SCENARIOS:
        print("usage: fastboot_trust.py " + "|".join(SCENARIOS))
        sys.exit(2)
    work = vmlib.new_workdir("vantorel-trust-%s-" % sys.argv[1])
    try:
        SCENARIOS[sys.argv[1]](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    F.exit()


if __name__ == "__main__":
    main()
