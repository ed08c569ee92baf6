"""fastboot over USB: vantorel-vm --usb serves fastboot over its USB device controller and
the stock client reaches it through the machine's USB bridge. getvar all answers as over
TCP on the same disk; a 300 MiB raw image (sent by the client as sparse pieces, since it is
above max-download-size) lands on system_a byte for byte at the offset sgdisk gives; a host
that vanishes in the middle of a download, or a client killed while it flashes, leaves the
device serving the next client; fastboot boot hands the image to the kernel."""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fastboot_boot_handover  # noqa: E402
import vmlib  # noqa: E402

F = vmlib.Failures()
MIB = 1048576


def getvar_all(vm):
    r = vm.fastboot("getvar", "all")
    lines = [l for l in r.stderr.splitlines() if l.startswith("(bootloader) ")]
    return r, sorted(lines)


def same_bytes(image, disk, offset):
    r = subprocess.run(["cmp", "-n", str(os.path.getsize(image)), image, disk, "0", str(offset)],
                       capture_output=True, text=True, timeout=120)
    return r.returncode == 0, r.stdout + r.stderr


def machine_said_nothing_wrong(vm, name):
    bad = [l for l in vm.stderr().splitlines()
           if l.startswith("vantorel-vm: usb: ") and "the loader serves USB first" not in l]
    F.check(not bad, "%s: the USB model reported: %s" % (name, bad))


def flash_and_vanish(work):
    # getvar all over TCP, then over USB on the same disk: the same answers.
    tcp = vmlib.Vm(work, "tcp")
    try:
        if not F.check(tcp.wait_listening(60), "tcp: the loader did not listen"):
            tcp.dump()
            return
        r, over_tcp = getvar_all(tcp)
        F.check(r.returncode == 0 and len(over_tcp) > 20, "tcp: getvar all: %s" % r.stderr[-500:])
    finally:
        tcp.kill()
    vm = vmlib.Vm(work, "usb", disk=tcp.disk, usb=True)
    try:
        if not F.check(vm.wait_listening(60), "usb: the loader did not serve USB"):
            return
        r, over_usb = getvar_all(vm)
        F.check(r.returncode == 0, "usb: getvar all failed: %s" % r.stderr[-500:])
        F.check(over_usb == over_tcp, "getvar all over USB differs from TCP: %s" %
                sorted(set(over_usb) ^ set(over_tcp))[:10])
        F.check(vm.getvar("version") == "0.4", "usb: getvar version")

        # 300 MiB raw: above max-download-size, so the client resparses it into pieces.
        limit = int(vm.getvar("max-download-size") or "0", 16)
        image = os.path.join(vm.dir, "system.img")
        block = os.urandom(MIB)
        with open(image, "wb") as f:
            for i in range(300):
                f.write(block[i:] + block[:i])
        F.check(os.path.getsize(image) > limit > 0, "the image is not above max-download-size")
        r = vm.fastboot("flash", "system_a", image, timeout=600)
        F.check(r.returncode == 0, "usb: flash system_a failed: %s" % r.stderr[-800:])
        F.check("Sending sparse 'system_a' 1/" in r.stderr, "the client did not resparse: %s" % r.stderr[-500:])
        part = vmlib.partition(vm.disk, "system_a")
        ok, why = same_bytes(image, vm.disk, part.offset)
        F.check(ok, "system_a does not hold the 300 MiB image: " + why)

        # A host that vanishes mid-download: the bridge pulls the cable, the next client
        # finds the device enumerated again and serving.
        raw = vmlib.FastbootTcp(vm.usb_fastboot_port)
        F.check(raw.greeting == b"FB01", "usb: bridge handshake %r" % raw.greeting)
        answers = raw.command("download:%08x" % (64 * MIB))
        F.check(answers[-1] == b"DATA%08x" % (64 * MIB), "usb: download answer %r" % answers)
        raw.send(bytes(MIB))
        raw.close()
        F.check(vm.getvar("version") == "0.4", "usb: no answer after a host vanished mid-download")
        small = os.path.join(vm.dir, "misc.img")
        vmlib.write_file(small, vmlib.pattern(65536, 7))
        r = vm.fastboot("flash", "misc", small)
        F.check(r.returncode == 0, "usb: flash after a vanished host failed: %s" % r.stderr)
        ok, why = same_bytes(small, vm.disk, vmlib.partition(vm.disk, "misc").offset)
        F.check(ok, "misc does not hold the image after a vanished host: " + why)

        # Commands the engine refuses come back over USB as over TCP.
        raw = vmlib.FastbootTcp(vm.usb_fastboot_port)
        code, text = vmlib.code_and_text(raw.command(b"getvar:" + b"x" * 60)[-1])
        F.check((code, text) == ("FAIL", "Inappropriate command buffer or length"),
                "usb: a 67-byte command: %s %s" % (code, text))
        code, _ = vmlib.code_and_text(raw.command("getvar:version")[-1])
        F.check(code == "OKAY", "usb: the command after a refused one: %s" % code)
        raw.close()

        # The stock client killed while it flashes, wherever it is.
        client = subprocess.Popen([vmlib.FASTBOOT, "-s", vm.serial, "flash", "system_b", image],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.1)
        client.kill()
        client.wait()
        F.check(vm.getvar("version") == "0.4", "usb: no answer after the client was killed")
        F.check(vm.proc.poll() is None, "usb: the machine stopped")
        machine_said_nothing_wrong(vm, "usb")
    finally:
        if F:
            vm.dump()
        vm.kill()


def boot_over_usb(work):
    setup, code = fastboot_boot_handover.make_kernel()
    kernel = os.path.join(work, "kernel")
    ramdisk = os.path.join(work, "ramdisk")
    image = os.path.join(work, "boot.img")
    vmlib.write_file(kernel, setup + code)
    vmlib.write_file(ramdisk, vmlib.pattern(70000, 5))
    subprocess.run(["mkbootimg", "--header_version", "0", "--kernel", kernel, "--ramdisk", ramdisk,
                    "--cmdline", "console=ttyS0 quiet", "-o", image], check=True, timeout=60)
    report, vm, _ = fastboot_boot_handover.run_vm_boot(F, work, "boot", image, usb=True)
    if report:
        fastboot_boot_handover.check_common(F, "usb boot", report, code)
    elif vm:
        vm.dump()


def main():
    work = vmlib.new_workdir("vantorel-usb-fastboot-")
    try:
        flash_and_vanish(work)
        boot_over_usb(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    F.exit()


if __name__ == "__main__":
    main()
