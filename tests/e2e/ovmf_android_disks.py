"""On real UEFI firmware the loader acts on the disk it was started from and on no other.
The loader's disk is the last on its bus and in the boot order, behind a disk of the same
layout without a boot file and an empty SATA DVD-ROM drive, which the firmware tries (and
so finds) first; a flash must land on the loader's disk, at sgdisk's offsets, and leave the
other disk as it was.

    ovmf_android_disks.py BUS      BUS: sata (both disks on one AHCI controller) or nvme
"""

import os
import sys

import ovmf_android as oa

oa.skip_unless_available()
bus = sys.argv[1]

with oa.AndroidVm(disk_bus=bus, extra_disks=["other.img"], empty_dvd=True) as vm:
    check = lambda cond, msg: oa.check(cond, msg, vm)
    other = vm.extra_disks[0]
    other_before = vm.read("system_a", 1024 * 1024, disk=other)

    data = os.urandom(2 * 1024 * 1024)
    path = os.path.join(vm.tmp.name, "system.img")
    with open(path, "wb") as f:
        f.write(data)
    vm.fastboot("flash", "system_a", path)
    check(vm.read("system_a", len(data)) == data, "the loader's disk does not hold the image")
    check(vm.read("system_a", 1024 * 1024, disk=other) == other_before,
          "the flash reached the other disk")
    # The partition table the loader reads is its own disk's.
    _, size = vm.partition("userdata")
    check(int(vm.getvar("partition-size:userdata"), 16) == size,
          "the loader reads another disk's table")

print(f"{bus}: the flash landed on the loader's own disk only")
