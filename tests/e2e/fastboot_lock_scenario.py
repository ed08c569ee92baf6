"""The lock and unlock scenario that fastboot_lock_rpmb.py and fastboot_lock_teedata.py run
with the real fastboot client against vantorel-vm: a fresh machine is provisioning and
unlocked; flashing lock records the state without wiping; a locked device refuses flash
and erase; the state survives reboot-bootloader and restarts on the same disk and RPMB
files; the last byte of "persistent" decides whether flashing unlock is allowed; unlocking
and locking a provisioned device zero userdata (checked in the disk file while the
machine is stopped)."""

import os
import shutil

import vmlib

# The default layout needs a little more than 5.3 GiB; userdata takes what is left.
DISK_SIZE = "5500M"
# Where the lock record lies in "teedata" when the simulated store keeps it on virtual
# media: the 0xDC marker, then the state byte.
TEEDATA_STATE_OFFSET = 25600
STATE_MARKER = 0xDC
MIB = 1048576


class Scenario:
    def __init__(self, name, store_args, record_in_teedata, usb=False):
        self.F = vmlib.Failures()
        self.name = name
        self.store_args = list(store_args)
        self.record_in_teedata = record_in_teedata
        self.usb = usb  # fastboot through the machine's USB bridge
        self.work = vmlib.new_workdir("vantorel-fastboot-lock-%s-" % name)
        self.disk = os.path.join(self.work, "disk.img")
        self.rpmb = os.path.join(self.work, "rpmb.bin")
        self.boots = 0
        self.vm = None  # the machine running now

    # ---- the machine ----

    def boot(self):
        """A new vantorel-vm on the scenario's disk and RPMB files (the store arguments
        last, so that --no-rpmb wins over the helper's --rpmb)."""
        self.boots += 1
        extra = ["--disk-size", DISK_SIZE, "--rpmb", self.rpmb] + self.store_args
        vm = vmlib.Vm(self.work, "boot%d" % self.boots, extra=extra, disk=self.disk, usb=self.usb)
        self.vm = vm
        if not self.F.check(vm.wait_listening(60), "boot %d: the loader did not listen" % self.boots):
            vm.dump()
            vm.kill()
            return None
        return vm

    def stop(self, vm):
        if self.F:
            vm.dump()
        vm.kill()
        self.vm = None

    # ---- the disk file ----

    def part(self, name):
        return vmlib.partition(self.disk, name)

    def write_userdata_pattern(self, seed):
        """A pattern over the first and the last MiB of userdata."""
        u = self.part("userdata")
        with open(self.disk, "r+b") as f:
            f.seek(u.offset)
            f.write(vmlib.pattern(MIB, seed))
            f.seek(u.end - MIB)
            f.write(vmlib.pattern(MIB, seed + 1))

    def userdata_holds(self, seed):
        u = self.part("userdata")
        return (vmlib.read_bytes(self.disk, u.offset, MIB) == vmlib.pattern(MIB, seed) and
                vmlib.read_bytes(self.disk, u.end - MIB, MIB) == vmlib.pattern(MIB, seed + 1))

    def userdata_zero(self):
        u = self.part("userdata")
        return (vmlib.read_bytes(self.disk, u.offset, MIB) == bytes(MIB) and
                vmlib.read_bytes(self.disk, u.end - MIB, MIB) == bytes(MIB))

    def set_ability_byte(self, value):
        p = self.part("persistent")
        with open(self.disk, "r+b") as f:
            f.seek(p.end - 1)
            f.write(bytes([value]))

    def check_teedata_record(self, state):
        """In teedata mode the record holds the state; otherwise teedata has none."""
        t = self.part("teedata")
        got = vmlib.read_bytes(self.disk, t.offset + TEEDATA_STATE_OFFSET, 2)
        if self.record_in_teedata:
            self.F.check(got == bytes([STATE_MARKER, state]),
                         "teedata lock record is %s, not dc %02x" % (got.hex(), state))
        else:
            self.F.check(got[0] != STATE_MARKER,
                         "the lock record went to teedata although the RPMB is there")

    # ---- checks over fastboot ----

    def check_state(self, vm, locked, when):
        want = {"secure": "yes" if locked else "no", "unlocked": "no" if locked else "yes",
                "device-state": "locked" if locked else "unlocked"}
        for name, value in want.items():
            got = vm.getvar(name)
            self.F.check(got == value, "%s: getvar %s is %r, not %r" % (when, name, got, value))

    def check_ok(self, r, what):
        return self.F.check(r.returncode == 0, "%s failed: %s" % (what, r.stderr))

    def check_refused(self, r, text, what):
        self.F.check(r.returncode not in (0, None) and text in r.stderr,
                     "%s was not refused with '%s': %s" % (what, text, r.stderr))

    # ---- the scenario ----

    def run(self):
        F = self.F
        # A fresh machine: no lock state recorded, so provisioning and unlocked.
        vm = self.boot()
        if not vm:
            return F
        self.check_state(vm, False, "fresh machine")
        r = vm.fastboot("flashing", "get_unlock_ability")
        F.check(r.returncode == 0 and "The device can be unlocked." in r.stderr,
                "fresh machine: get_unlock_ability: %s" % r.stderr)
        self.stop(vm)
        self.write_userdata_pattern(11)

        # Locking while provisioning records the state and wipes nothing.
        vm = self.boot()
        if not vm:
            return F
        self.check_ok(vm.fastboot("flashing", "lock"), "flashing lock")
        self.check_state(vm, True, "after flashing lock")
        misc = self.part("misc")
        before = vmlib.read_bytes(self.disk, misc.offset, 4096)
        image = os.path.join(vm.dir, "misc.img")
        vmlib.write_file(image, vmlib.pattern(4096, 3))
        self.check_refused(vm.fastboot("flash", "misc", image),
                           "Prohibited command in locked state.", "flash on a locked device")
        self.check_refused(vm.fastboot("erase", "misc"), "command not allowed in locked state",
                           "erase on a locked device")
        F.check(vmlib.read_bytes(self.disk, misc.offset, 4096) == before,
                "misc changed on a locked device")
        self.check_ok(vm.fastboot("reboot", "bootloader", timeout=30), "reboot bootloader")
        F.check(vm.wait_listening(60, count=2), "the loader did not come back after reboot bootloader")
        self.check_state(vm, True, "after reboot bootloader")
        self.stop(vm)
        F.check(self.userdata_holds(11), "userdata was wiped by the lock while provisioning")
        self.check_teedata_record(0)

        # The last byte of "persistent" at 0: unlocking is refused and nothing changes.
        self.set_ability_byte(0)
        vm = self.boot()
        if not vm:
            return F
        self.check_state(vm, True, "after a restart")
        r = vm.fastboot("flashing", "get_unlock_ability")
        F.check(r.returncode == 0 and "Unlock is disabled." in r.stderr and
                "activate 'Enable OEM Unlock'." in r.stderr,
                "get_unlock_ability with the byte 0: %s" % r.stderr)
        self.check_refused(vm.fastboot("flashing", "unlock"), "Unlock is disabled.",
                           "flashing unlock with the byte 0")
        self.check_state(vm, True, "after a refused unlock")
        self.stop(vm)
        F.check(self.userdata_holds(11), "userdata changed by a refused unlock")

        # The byte 1: unlocking wipes userdata and unlocks.
        self.set_ability_byte(1)
        vm = self.boot()
        if not vm:
            return F
        r = vm.fastboot("flashing", "get_unlock_ability")
        F.check(r.returncode == 0 and "The device can be unlocked." in r.stderr,
                "get_unlock_ability with the byte 1: %s" % r.stderr)
        self.check_ok(vm.fastboot("flashing", "unlock", timeout=120), "flashing unlock")
        self.check_state(vm, False, "after flashing unlock")
        F.check("Erasing userdata..." in vm.stdout() and "Erase done." in vm.stdout(),
                "no userdata erase on the console")
        self.check_ok(vm.fastboot("flashing", "unlock"), "a second flashing unlock")
        F.check("Device is already in the required state." in vm.stdout(),
                "no 'Device is already in the required state.' on the console")
        self.check_ok(vm.fastboot("erase", "misc"), "erase on an unlocked device")
        self.stop(vm)
        F.check(self.userdata_zero(), "userdata was not zeroed by flashing unlock")
        self.check_teedata_record(1)

        # Unlocked survives a restart; locking a provisioned device wipes userdata.
        self.write_userdata_pattern(21)
        vm = self.boot()
        if not vm:
            return F
        self.check_state(vm, False, "unlocked after a restart")
        self.check_ok(vm.fastboot("flashing", "lock", timeout=120), "flashing lock")
        self.check_state(vm, True, "after the second flashing lock")
        self.stop(vm)
        F.check(self.userdata_zero(), "userdata was not zeroed by flashing lock")
        self.check_teedata_record(0)
        return F


def main(name, store_args, record_in_teedata, usb=False):
    scenario = Scenario(name, store_args, record_in_teedata, usb)
    try:
        F = scenario.run()
    finally:
        if scenario.vm:
            scenario.vm.dump()
            scenario.vm.kill()
        shutil.rmtree(scenario.work, ignore_errors=True)
    if F:
        print("%d check(s) failed" % len(F.items))
        return 1
    print("all checks passed")
    return 0
