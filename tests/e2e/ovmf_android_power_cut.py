"""A power cut (QEMU killed) during "flash bootloader" on real UEFI firmware (OVMF): cut
while the new image is being written to the spare ESP, and cut once it was written (around
its test load and the swap of the two ESPs' ranges). After each cut the partition table
checks out (sgdisk -v), the firmware starts a boot loader again and fastboot answers, and
the active ESP holds a whole boot loader: the old one, or the new one (told apart by a
marker file). Each cut is made as soon as the serial log shows its line (polled every
10 ms).
"""

import os
import subprocess
import time

import ovmf_android as oa

oa.skip_unless_available()
efi = oa.ovmf_vm.efi_image()
CUTS = (("while the spare is written", "Flashing bootloader ..."),
        ("after the spare was written", "'\\manifest.txt' file not found, using default load options"))


def cut_at(vm, line, timeout=120):
    """Kills QEMU as soon as the serial log shows line (polled every 10 ms)."""
    deadline = time.monotonic() + timeout
    while line not in oa.ovmf_vm.readable(vm.log()):
        if time.monotonic() > deadline or vm.proc.poll() is not None:
            oa.fail(f"no {line!r} on the serial port", vm.log())
        time.sleep(0.01)
    vm.proc.kill()
    vm.proc.wait()

with oa.AndroidVm() as vm:
    work = vm.tmp.name
    check = lambda cond, msg: oa.check(cond, msg, vm)
    marker = os.path.join(work, "marker.txt")
    with open(marker, "wb") as f:
        f.write(b"the new boot loader\n")
    good = os.path.join(work, "good.img")
    oa.make_fat_image(good, [("EFI/BOOT/BOOTX64.EFI", efi), ("marker.txt", marker)],
                      size=48 * 1024 * 1024)
    for name, line in CUTS:
        client = subprocess.Popen(["fastboot", "-s", f"tcp:127.0.0.1:{vm.fastboot_port}", "flash",
                                   "bootloader", good], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            cut_at(vm, line)
        finally:
            client.kill()
            client.wait()
        verify = subprocess.run(["sgdisk", "-v", vm.disk], capture_output=True, text=True)
        check("No problems found" in verify.stdout, f"{name}: the table does not check out:\n"
              + verify.stdout)
        vm.qemu_out.close()
        vm.power_on()
        check(vm.getvar("product"), f"{name}: fastboot does not answer after the cut")
        first, _ = vm.partition("bootloader")
        check(oa.firmware.fat_read(vm.disk, oa.firmware.BOOT_FILE, first) == open(efi, "rb").read(),
              f"{name}: the active ESP holds no whole boot loader")
        if oa.firmware.fat_read(vm.disk, "marker.txt", first) is not None:
            print(f"{name}: the new boot loader is active")
        else:
            print(f"{name}: the old boot loader is active")

print("power cuts during the boot-loader update: a boot loader starts after each")
