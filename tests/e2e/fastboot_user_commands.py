"""The commands users type, through the real client over TCP: "fastboot reboot recovery"
and "fastboot reboot fastboot" (sent as reboot-recovery and reboot-fastboot) reset into
those targets; "oem help" lists every OEM sub-command on a line of its own; getvar of
partition-size:boot and partition-type:boot without a slot suffix answers for the current
slot's partition, as the client expects (its sizes checked against sgdisk's table)."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()

OEM_SUBCOMMANDS = ["off-mode-charge", "crash-event-menu", "setvar", "garbage-disk", "reboot",
                   "fw-update", "set-storage", "reprovision", "rm", "set-watchdog-counter-max",
                   "slot-fallback", "erase-efivars", "clear-rpmb", "get-hashes",
                   "get-provisioning-logs", "help"]


def scenario_queries(work):
    vm = vmlib.Vm(work, "queries")
    before = len(F.items)
    try:
        if not F.check(vm.wait_listening(60), "queries: the loader did not listen"):
            return
        slot = vm.getvar("current-slot")
        F.check(slot == "a", "current-slot is %r, expected a" % slot)
        for name in ["boot", "vbmeta", "system", "tos"]:
            part = vmlib.partition(vm.disk, "%s_%s" % (name, slot))
            size = vm.getvar("partition-size:%s" % name)
            F.check(size is not None and int(size, 16) == part.size,
                    "partition-size:%s is %r, sgdisk gives %d for %s_%s"
                    % (name, size, part.size, name, slot))
            kind = vm.getvar("partition-type:%s" % name)
            F.check(kind is not None and kind == vm.getvar("partition-type:%s_%s" % (name, slot)),
                    "partition-type:%s is %r, not that of %s_%s" % (name, kind, name, slot))
        # Only the slotted partitions' bare names answer; others stay unknown.
        r = vm.fastboot("getvar", "partition-size:nothing")
        F.check("Unknown variable" in r.stderr,
                "partition-size:nothing answered: %s" % r.stderr)

        r = vm.fastboot("oem", "help")
        F.check(r.returncode == 0, "oem help failed: %s" % r.stderr)
        # The client may print the first line behind its own progress text.
        lines = re.findall(r"\(bootloader\) ([^\s:]+)", r.stderr)
        F.check(lines == OEM_SUBCOMMANDS,
                "oem help lists %s, expected %s" % (lines, OEM_SUBCOMMANDS))
        for line in re.findall(r"\(bootloader\) (.*)$", r.stderr, re.M):
            F.check(len(line) <= 59, "oem help line longer than an info line: %r" % line)
    finally:
        if len(F.items) > before:
            vm.dump()
        vm.kill()


def scenario_reboot_recovery(work):
    vm = vmlib.Vm(work, "recovery", once=True)
    before = len(F.items)
    try:
        if not F.check(vm.wait_listening(60), "recovery: the loader did not listen"):
            return
        r = vm.fastboot("reboot", "recovery", timeout=30)
        F.check(r.returncode == 0, "reboot recovery failed: %s" % r.stderr)
        F.check(vm.wait(30) == 0, "reboot recovery: vantorel-vm did not stop at the reset")
        F.check("the host firmware would boot recovery" in vm.stderr(),
                "reboot recovery: the reset did not ask for recovery")
        F.check("Rebooting to recovery ..." in vm.stdout(), "no 'Rebooting to recovery ...' line")
    finally:
        if len(F.items) > before:
            vm.dump()
        vm.kill()


def scenario_reboot_fastboot(work):
    vm = vmlib.Vm(work, "fastboot")
    before = len(F.items)
    try:
        if not F.check(vm.wait_listening(60), "reboot fastboot: the loader did not listen"):
            return
        # The client waits for a user-space fastboot after this; the loader serves instead.
        vm.fastboot("reboot", "fastboot", timeout=20)
        F.check(vm.wait_for_stderr("reset: starting the loader (fastboot)", 30),
                "reboot fastboot: the machine did not reset into the loader")
        F.check(vm.wait_listening(60, count=2), "the loader did not come back after reboot fastboot")
        F.check("Rebooting to fastboot ..." in vm.stdout(), "no 'Rebooting to fastboot ...' line")
        F.check(vm.getvar("version") == "0.4", "no getvar answer after reboot fastboot")
    finally:
        if len(F.items) > before:
            vm.dump()
        vm.kill()


def main():
    vmlib.run_scenarios("vantorel-user-commands-", F,
                        [scenario_queries, scenario_reboot_recovery, scenario_reboot_fastboot])


if __name__ == "__main__":
    main()
    F.exit()
