"""Hosts that vanish in the middle of things, over fastboot TCP: a raw client resets its
connection while the device sends getvar:all's info lines, after an error, during a
download, a flash and an erase, and a stock `fastboot flash` is stopped with Ctrl-C in the
middle of its download (through a slow relay, so that the download is still running).
After each the next host gets "FB01" within a second and is served; at the end the stock
client flashes as if nothing happened, and nothing outside the commands' targets changed
on the disk."""

import os
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402
import vmlib  # noqa: E402

F = vmlib.Failures()
MIB = 1 << 20


def next_host_greeted(vm, what, since):
    hostile.check_next_host(F, vm.fastboot_port, what, since)


def raw_scenarios(vm, work):
    def getvar_all(c):
        c.send(b"getvar:all")
        c.reply()  # the first info line is in; many more are on their way

    def after_error(c):
        F.check(vmlib.code_and_text(c.command("frobnicate")[-1])[0] == "FAIL",
                "frobnicate was not refused")
        c.send(b"getvar:version")  # reset before the answer is read

    def during_download(c):
        c.command("download:00800000")
        # The data's length, then only a part of it.
        c.send_raw(struct.pack(">Q", 8 * MIB) + vmlib.pattern(MIB, 1))

    def during_flash(c):
        c.command("download:01000000")
        c.send(vmlib.pattern(16 * MIB, 2))
        F.check(vmlib.code_and_text(c.reply()) == ("OKAY", ""), "the download was not taken")
        c.send(b"flash:system_b")

    def during_erase(c):
        c.send(b"erase:boot_b")

    scenarios = [("getvar:all", getvar_all), ("an error", after_error),
                 ("a download", during_download), ("a flash", during_flash),
                 ("an erase", during_erase)]
    for what, act in scenarios:
        client = vmlib.FastbootTcp(vm.fastboot_port)
        try:
            act(client)
        except OSError as e:
            F.check(False, "%s: the device dropped the host first: %s" % (what, e))
        hostile.reset(client.sock)
        next_host_greeted(vm, "a reset during " + what, time.monotonic())


def stopped_stock_flash(vm, work):
    """A stock flash through a slow relay, stopped with SIGINT mid-download."""
    image = os.path.join(work, "big.img")
    vmlib.write_file(image, vmlib.pattern(48 * MIB, 5))
    relay = hostile.Relay(vm.fastboot_port, 8 * MIB)
    try:
        before = vm.stdout().count("Receiving")
        client = subprocess.Popen([vmlib.FASTBOOT, "-s", "tcp:127.0.0.1:%d" % relay.port,
                                   "flash", "system_a", image],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while vm.stdout().count("Receiving") == before and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1.0)  # about 8 of the 48 MiB are in
        client.send_signal(signal.SIGINT)
        stopped = time.monotonic()
        client.wait(timeout=20)
        next_host_greeted(vm, "a stock flash stopped with Ctrl-C", stopped)
        F.check(vm.wait_for_console("Download interrupted after", 5),
                "the download was not interrupted (console has no 'Download interrupted')")
    finally:
        relay.stop()


def main():
    work = vmlib.new_workdir("vantorel-vanished-host-")
    vm = vmlib.Vm(work, "vm")
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        targets = [hostile.partition_range(vm.disk, n) for n in ("system_b", "boot_b")]
        system_a = vmlib.partition(vm.disk, "system_a")
        outside = hostile.digest_outside(vm.disk, targets + [(system_a.offset, system_a.size)])
        system_a_before = vmlib.read_bytes(vm.disk, system_a.offset, 64 * MIB)

        raw_scenarios(vm, work)
        stopped_stock_flash(vm, work)
        F.check(vmlib.read_bytes(vm.disk, system_a.offset, 64 * MIB) == system_a_before,
                "the interrupted download reached system_a")

        # The stock client flashes as if nothing happened.
        image = os.path.join(work, "small.img")
        data = vmlib.pattern(3 * MIB + 512, 9)
        vmlib.write_file(image, data)
        r = vm.fastboot("flash", "system_a", image)
        F.check(r.returncode == 0, "the stock flash failed after the resets: %s" % r.stderr)
        F.check(vmlib.read_bytes(vm.disk, system_a.offset, len(data)) == data,
                "system_a does not hold the flashed image")
        F.check(hostile.digest_outside(vm.disk, targets + [(system_a.offset, system_a.size)])
                == outside, "something outside system_a, system_b and boot_b changed")
        r = subprocess.run(["sgdisk", "-v", vm.disk], capture_output=True, text=True)
        F.check("No problems found" in r.stdout, "sgdisk -v: " + r.stdout + r.stderr)
        F.check(vm.proc.poll() is None, "vantorel-vm ended: %s" % vm.proc.returncode)
    finally:
        vmlib.finish(vm, work, F)


if __name__ == "__main__":
    main()
    F.exit()
