"""reboot-bootloader, reboot and continue through the real client over TCP. The machine
reads the reboot record after the reset: the loader's own target brings the loader back
on the same port; the others end the machine, which says what the host firmware would
boot (vantorel-vm exit status 0 with --once)."""

import os
import re
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()


def scenario_reboot_bootloader(work):
    vm = vmlib.Vm(work, "reboot-bootloader")
    before = len(F.items)
    try:
        if not F.check(vm.wait_listening(60), "reboot-bootloader: the loader did not listen"):
            return
        r = vm.fastboot("reboot-bootloader", timeout=30)
        F.check(r.returncode == 0, "reboot-bootloader failed: %s" % r.stderr)
        F.check(vm.wait_listening(60, count=2), "the loader did not come back after reboot-bootloader")
        F.check(vm.wait_for_stderr("reset: starting the loader (fastboot)", 10),
                "the machine did not report the reset into the loader")
        F.check(vm.getvar("version") == "0.4", "no getvar answer after reboot-bootloader")
        F.check(vm.proc.poll() is None, "vantorel-vm ended after reboot-bootloader")
        F.check("Rebooting to bootloader ..." in vm.stdout(), "no 'Rebooting to bootloader ...' line")
    finally:
        if len(F.items) > before:
            vm.dump()
        vm.kill()


def scenario_leaving(work, command, line):
    """command ends the run with the normal target; with --once the machine stops at the
    reset and says what the host firmware would boot."""
    vm = vmlib.Vm(work, command, once=True)
    before = len(F.items)
    try:
        if not F.check(vm.wait_listening(60), "%s: the loader did not listen" % command):
            return
        r = vm.fastboot(command, timeout=30)
        F.check(r.returncode == 0, "%s failed: %s" % (command, r.stderr))
        rc = vm.wait(30)
        F.check(rc == 0, "%s: vantorel-vm exit status %s, expected 0" % (command, rc))
        m = re.search(r"reset: the host firmware would boot (.*); stopping", vm.stderr())
        if F.check(m, "%s: the machine did not say what the host firmware would boot" % command):
            print("%s: the host firmware would boot %s" % (command, m.group(1)), flush=True)
            F.check(m.group(1) != "the loader (fastboot)",
                    "%s: the reset asked for the loader's fastboot target" % command)
        F.check(line in vm.stdout(), "%s: no '%s' line" % (command, line))
    finally:
        if len(F.items) > before:
            vm.dump()
        vm.kill()


def main():
    work = vmlib.new_workdir("vantorel-fastboot-reboot-")
    try:
        runs = [threading.Thread(target=scenario_reboot_bootloader, args=(work,)),
                threading.Thread(target=scenario_leaving, args=(work, "reboot", "Rebooting ...")),
                threading.Thread(target=scenario_leaving, args=(work, "continue", "Continuing ..."))]
        for t in runs:
            t.start()
        for t in runs:
            t.join()
    finally:
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
    print("%d failure(s)" % len(F.items) if F else "ok")
    sys.exit(1 if F else 0)
