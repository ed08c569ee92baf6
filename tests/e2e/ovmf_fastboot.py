"""Fastboot over the firmware's own network stack: on OVMF with a virtio NIC, vantorel.efi
listens on TCP 5554 through the firmware's TCP4 protocol, the real fastboot client reads
variables through a port forwarded from 127.0.0.1, and "fastboot reboot" resets the machine
through the firmware's ResetSystem (QEMU runs with -no-reboot, so the reset ends it).
"""

import subprocess

import ovmf_vm

LISTEN_TIMEOUT = 240  # seconds until the loader listens; OVMF also runs DHCP first
COMMAND_TIMEOUT = 60

ovmf_vm.skip_unless_available()
efi = ovmf_vm.efi_image()


def listening(lines):
    return any(l == "TCP for fastboot transport layer selected" for l in lines)


def gave_up(lines):
    reason = ovmf_vm.crashed(lines)
    if reason:
        return reason
    if any(l.startswith("Fastboot mode failed") for l in lines):
        return "the fastboot run failed"
    return None


with ovmf_vm.OvmfVm(efi, fastboot_port=0) as vm:
    port = vm.fastboot_port
    vm.wait_for(listening, LISTEN_TIMEOUT, gave_up)

    def fastboot(*args):
        cmd = ["fastboot", "-s", f"tcp:127.0.0.1:{port}", *args]
        try:
            r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, timeout=COMMAND_TIMEOUT, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            ovmf_vm.fail(f"{' '.join(cmd)} did not finish in {COMMAND_TIMEOUT} s", vm.log())
        if r.returncode != 0:
            ovmf_vm.fail(f"{' '.join(cmd)} failed ({r.returncode}):\n{r.stdout}", vm.log())
        return r.stdout

    def getvar(name):
        for line in fastboot("getvar", name).splitlines():
            if line.startswith(name + ": "):
                return line[len(name) + 2:].strip()
        ovmf_vm.fail(f"getvar {name}: no value", vm.log())

    product = getvar("product")
    if not product:
        ovmf_vm.fail("getvar product: empty", vm.log())
    max_download = int(getvar("max-download-size"), 16)
    if max_download < 8 * 1024 * 1024:
        ovmf_vm.fail(f"max-download-size {max_download:#x} below 8 MiB", vm.log())

    fastboot("reboot")
    try:
        vm.proc.wait(timeout=COMMAND_TIMEOUT)
    except subprocess.TimeoutExpired:
        ovmf_vm.fail("the machine did not reset after fastboot reboot", vm.log())
    lines = vm.lines()

for expected in ("GOT getvar:product", "GOT getvar:max-download-size", "GOT reboot"):
    if expected not in lines:
        ovmf_vm.fail(f"serial log lacks \"{expected}\"", "\n".join(lines))
print(f"fastboot over OVMF TCP4: product {product}, max-download-size {max_download:#x}, "
      "reboot reset the machine")
