"""Many hosts, one after another, on each TCP port: 10,000 connect/close cycles and 1,000
connect/reset cycles on the fastboot port (each host greeted first) and on the ADB port of
a crash-mode machine (each host's connection message answered first). The machine's
memory (the RSS of its boot process) stays within 16 MiB of where it started, the idle
machine uses well under 5 % of a CPU, and afterwards the stock client flashes as if
nothing happened."""

import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402
import vmlib  # noqa: E402

F = vmlib.Failures()
CLOSES = 10000
RESETS = 1000
RSS_SLACK_KIB = 16 * 1024
IDLE_CPU_PERCENT = 5.0


def fastboot_host(port, reset):
    c = vmlib.FastbootTcp(port, handshake=None)
    ok = c.greeting == b"FB01"
    if reset:
        hostile.reset(c.sock)
    else:
        c.close()
    return ok


def adb_host(port, reset):
    c = hostile.AdbRaw(port)
    ok = c.connect() == b"bootloader::"
    if reset:
        hostile.reset(c.sock)
    else:
        c.close()
    return ok


def cycles(vm, name, port, host):
    """Runs the cycles against one machine; checks the RSS of its boot and its idle CPU."""
    pid = hostile.boot_process(vm)
    if not F.check(pid, "%s: no boot process" % name):
        return
    idle = hostile.idle_cpu_percent(vm)
    print("%s: idle CPU %.2f %%" % (name, idle))
    F.check(idle < IDLE_CPU_PERCENT, "%s: the idle machine uses %.1f %% CPU" % (name, idle))
    start_rss = hostile.rss_kib(pid)
    start = time.monotonic()
    failed = 0
    for i in range(CLOSES + RESETS):
        try:
            if not host(port, i >= CLOSES):
                failed += 1
        except OSError:
            failed += 1
        if failed > 10:
            break
    took = time.monotonic() - start
    end_rss = hostile.rss_kib(pid)
    print("%s: %d cycles in %.1f s, RSS %d -> %d KiB" % (name, CLOSES + RESETS, took, start_rss,
                                                      end_rss))
    F.check(failed == 0, "%s: %d hosts were not served" % (name, failed))
    F.check(hostile.boot_process(vm) == pid, "%s: the boot ended during the cycles" % name)
    F.check(end_rss - start_rss <= RSS_SLACK_KIB,
            "%s: the RSS grew from %d to %d KiB" % (name, start_rss, end_rss))


def main():
    work = vmlib.new_workdir("vantorel-tcp-cycles-")
    fastboot = vmlib.Vm(work, "fastboot")
    adb = vmlib.Vm(work, "adb", extra=["--crashmode"])
    try:
        if not F.check(fastboot.wait_listening(60), "fastboot did not start listening"):
            return
        if not F.check(adb.wait_for_console("ADB is listening on TCP", 60),
                       "crash mode did not start listening"):
            return
        cycles(fastboot, "fastboot", fastboot.fastboot_port, fastboot_host)
        cycles(adb, "adb", adb.adb_port, adb_host)

        image = os.path.join(work, "system.img")
        data = vmlib.pattern(4 * 1024 * 1024, 2)
        vmlib.write_file(image, data)
        r = fastboot.fastboot("flash", "system_a", image)
        F.check(r.returncode == 0, "the stock flash failed after the cycles: %s" % r.stderr)
        system_a = vmlib.partition(fastboot.disk, "system_a")
        F.check(vmlib.read_bytes(fastboot.disk, system_a.offset, len(data)) == data,
                "system_a does not hold the flashed image")
        F.check(fastboot.getvar("version") == "0.4", "getvar version failed after the cycles")
        F.check(hostile.adb_served(adb.adb_port), "crash mode does not serve after the cycles")
    finally:
        if F:
            adb.dump()
        adb.kill()
        vmlib.finish(fastboot, work, F)


if __name__ == "__main__":
    main()
    F.exit()
