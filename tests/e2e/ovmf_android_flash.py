"""On real UEFI firmware (OVMF, the loader booted from the Android disk's ESP over
virtio-blk, fastboot over the firmware's TCP4 stack), the stock fastboot client reads
variables, flashes raw and sparse images, erases, switches the active slot, writes and
removes files on the ESP (refusing paths with "..", nine folder levels and a file larger
than the room left), and locks and unlocks with the state on "teedata" (there is no
RPMB). Every write is checked on the disk file at the offsets sgdisk reads from its table.
One machine serves every check, in an order in which none spoils the next.
"""

import os
import subprocess

import ovmf_android as oa

oa.skip_unless_available()


def pattern(size, seed):
    out = bytearray()
    block = 0
    while len(out) < size:
        out += oa.sha256(f"{seed}:{block}".encode()).encode()
        block += 1
    return bytes(out[:size])


with oa.AndroidVm() as vm:
    work = vm.tmp.name
    check = lambda cond, msg: oa.check(cond, msg, vm)

    # getvar: the partition sizes are those of the table on the disk file.
    check(vm.getvar("product"), "getvar product: empty")
    for name in ("system_a", "vendor_b", "bootloader"):
        _, size = vm.partition(name)
        got = int(vm.getvar(f"partition-size:{name}"), 16)
        check(got == size, f"partition-size:{name} {got:#x}, the table says {size:#x}")
    check(vm.getvar("current-slot") == "a", "a fresh disk starts on slot a")

    # A raw image lands at the partition's offset; what follows it is untouched.
    raw = pattern(8 * 1024 * 1024 + 4096, "raw")
    raw_path = os.path.join(work, "raw.img")
    with open(raw_path, "wb") as f:
        f.write(raw)
    vm.fastboot("flash", "system_a", raw_path)
    check(vm.read("system_a", len(raw)) == raw, "system_a does not hold the raw image")
    check(vm.read("system_a", 4096, len(raw)) == bytes(4096), "bytes after the raw image changed")

    # A sparse image (data, a hole, data) lands as its raw form.
    expanded = pattern(3 * 1024 * 1024, "a") + bytes(5 * 1024 * 1024) + pattern(1024 * 1024, "b")
    plain = os.path.join(work, "vendor.raw")
    with open(plain, "wb") as f:
        f.write(expanded)
    sparse = os.path.join(work, "vendor.simg")
    subprocess.run(["img2simg", plain, sparse], check=True)
    with open(sparse, "rb") as f:
        check(f.read(4) == b"\x3a\xff\x26\xed", "img2simg made no sparse image")
    vm.fastboot("flash", "vendor_a", sparse)
    check(vm.read("vendor_a", len(expanded)) == expanded, "vendor_a does not hold the sparse image")

    # erase: the partition reads as zeros afterwards (plain block storage has no erase
    # command of its own).
    vm.fastboot("flash", "vendor_b", raw_path)
    vm.fastboot("erase", "vendor_b")
    check(vm.read("vendor_b", len(raw)) == bytes(len(raw)), "vendor_b is not erased")

    # set_active: the slot changes, and back.
    vm.fastboot("set_active", "b")
    check(vm.getvar("current-slot") == "b", "set_active b did not make slot b current")
    vm.fastboot("set_active", "a")
    check(vm.getvar("current-slot") == "a", "set_active a did not make slot a current")

    # A file on the ESP, in folders that do not exist yet; then its removal.
    esp, _ = vm.partition("bootloader")
    text = os.path.join(work, "hello.txt")
    with open(text, "wb") as f:
        f.write(b"written through the firmware's file system\n")
    vm.fastboot("flash", "/ESP/vantorel/test/hello.txt", text)
    got = oa.firmware.fat_read(vm.disk, "vantorel/test/hello.txt", esp)
    check(got == open(text, "rb").read(), f"the ESP holds {got!r}, not the file")
    check(oa.firmware.fat_read(vm.disk, oa.firmware.BOOT_FILE, esp) is not None,
          "the loader's own file left the ESP")
    out = vm.fastboot("flash", "/ESP/../outside.txt", text, expect_ok=False)
    check("FAILED" in out, f"a path with '..' was not refused: {out}")
    vm.fastboot("oem", "rm", "/ESP/vantorel/test/hello.txt")
    check(oa.firmware.fat_read(vm.disk, "vantorel/test/hello.txt", esp) is None,
          "oem rm left the file on the ESP")
    # Eight folder levels are made; nine are refused.
    eight = "/".join(f"d{i}" for i in range(8)) + "/deep.txt"
    vm.fastboot("flash", "/ESP/" + eight, text)
    check(oa.firmware.fat_read(vm.disk, eight, esp) == open(text, "rb").read(),
          "a file eight folders deep is not on the ESP")
    nine = "/".join(f"e{i}" for i in range(9)) + "/deep.txt"
    out = vm.fastboot("flash", "/ESP/" + nine, text, expect_ok=False)
    check(oa.firmware.fat_read(vm.disk, nine, esp) is None, "a file nine folders deep was written")
    # A file larger than the ESP's free room is refused, and none is left behind.
    big = os.path.join(work, "big.bin")
    with open(big, "wb") as f:
        f.write(pattern(64 * 1024 * 1024 - 4096, "big"))
    out = vm.fastboot("flash", "/ESP/big.bin", big, expect_ok=False)
    check(oa.firmware.fat_read(vm.disk, "big.bin", esp) is None, "a file that did not fit is left on the ESP")
    check(oa.firmware.fat_read(vm.disk, oa.firmware.BOOT_FILE, esp) is not None,
          "the full ESP lost the loader's own file")

    # lock and unlock, recorded on teedata: the note at the start of its last 512 bytes
    # names the store (2: teedata). A locked device refuses to flash.
    vm.fastboot("flashing", "lock")
    check(vm.getvar("unlocked") == "no", "flashing lock did not lock")
    note = vm.read("teedata")[-512:]
    check(note[:8] == b"VTLOCKNT" and note[8] == 2, f"no teedata lock note: {note[:16]!r}")
    out = vm.fastboot("flash", "system_a", text, expect_ok=False)
    check("locked" in out, f"a locked device flashed: {out}")
    check(vm.read("system_a", len(raw)) == raw, "a refused flash changed system_a")
    vm.fastboot("flashing", "unlock")
    check(vm.getvar("unlocked") == "yes", "flashing unlock did not unlock")

    # The state outlives a reset: locked again, and locked after the reboot.
    vm.fastboot("flashing", "lock")
    vm.reboot_and_wait()
    check(vm.getvar("unlocked") == "no", "the lock state did not outlive the reboot")

print("fastboot on OVMF: getvar, raw and sparse flash, erase, set_active, ESP files, "
      "lock and unlock on teedata")
