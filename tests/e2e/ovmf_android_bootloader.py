"""Boot-loader update on real UEFI firmware (OVMF): "flash bootloader" of a FAT image whose
\\EFI\\BOOT\\BOOTX64.EFI is a real UEFI application (the loader itself) puts the image in the
spare ESP, test-loads its program through the firmware's LoadImage, swaps the two ESPs'
ranges in the partition table, installs a load option "Android-QX" first in BootOrder and
erases the spare. The next boot starts that option (OVMF names it on the serial console).

Images that are no boot loader (not FAT, FAT without BOOTX64.EFI, a BOOTX64.EFI that does
not load) are refused: the old boot loader stays active, its bytes unchanged, and the spare
is erased.
"""

import os

import ovmf_android as oa

oa.skip_unless_available()
efi = oa.ovmf_vm.efi_image()
ERASED_CHECK = 1024 * 1024  # bytes of the spare that must read as zeros


def esp_state(vm):
    """The active ESP's range and bytes, and whether the spare's first MiB is zeros."""
    first, size = vm.partition("bootloader")
    return (first, size, oa.sha256(vm.read("bootloader")),
            vm.read("bootloader2", ERASED_CHECK) == bytes(ERASED_CHECK))


with oa.AndroidVm() as vm:
    work = vm.tmp.name
    check = lambda cond, msg: oa.check(cond, msg, vm)

    junk = os.path.join(work, "junk.efi")
    with open(junk, "wb") as f:
        f.write(b"MZ" + os.urandom(64 * 1024))
    bad_images = {
        "not_fat": None,
        "fat_without_bootx64": [("EFI/BOOT/other.efi", efi)],
        "bootx64_that_does_not_load": [("EFI/BOOT/BOOTX64.EFI", junk)],
    }
    before = esp_state(vm)
    for name, files in bad_images.items():
        path = os.path.join(work, name + ".img")
        if files is None:
            with open(path, "wb") as f:
                f.write(os.urandom(4 * 1024 * 1024))
        else:
            oa.make_fat_image(path, files)
        out = vm.fastboot("flash", "bootloader", path, expect_ok=False)
        check("FAILED" in out, f"{name}: not refused: {out}")
        after = esp_state(vm)
        check(after[:3] == before[:3], f"{name}: the active boot loader changed")
        check(after[3], f"{name}: the spare ESP is not erased")

    # A real boot loader: the loader itself.
    good = os.path.join(work, "good.img")
    oa.make_fat_image(good, [("EFI/BOOT/BOOTX64.EFI", efi)])
    old_first, _ = vm.partition("bootloader")
    old_spare_first, _ = vm.partition("bootloader2")
    vm.fastboot("flash", "bootloader", good)
    first, _ = vm.partition("bootloader")
    spare_first, _ = vm.partition("bootloader2")
    check((first, spare_first) == (old_spare_first, old_first),
          "the two ESPs did not swap their ranges")
    check(oa.firmware.fat_read(vm.disk, oa.firmware.BOOT_FILE, first) == open(efi, "rb").read(),
          "the active ESP does not hold the new boot loader")
    check(vm.read("bootloader2", ERASED_CHECK) == bytes(ERASED_CHECK), "the spare is not erased")

    # The firmware boots the new option first: its description and the new ESP's range
    # (HD(1,GPT,guid,start,size)) on the serial console.
    vm.reboot_and_wait()
    started = [l for l in vm.lines() if l.startswith("BdsDxe: starting Boot")]
    check(started, "OVMF did not say which option it started")
    check('"Android-QX"' in started[0], f"the first option started is not the new one: {started[0]}")
    check(f",{first // 512:#x}," in started[0].lower(),
          f"the option does not name the new ESP at sector {first // 512:#x}: {started[0]}")
    check(vm.getvar("product"), "the new boot loader does not serve fastboot")

print("boot-loader update on OVMF: bad images refused with the old one kept and the spare "
      "erased; a good one swapped in and booted through its load option")
