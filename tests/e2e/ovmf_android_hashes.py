"""oem get-hashes on real UEFI firmware (OVMF): besides the partitions' digests, the
boot-loader files are read through the firmware's own FAT driver, every file of the active
ESP under "/bootloader/", each with the SHA-1 of its bytes.

The digests are taken from the answers as the serial log shows them. The command goes on
with the file-system partitions, whose digests cover the whole partition (2 GiB for
system_a, about 90 s under TCG): the client is let go once vbmeta_a's digest, the one after
the boot-loader files, was sent.
"""

import hashlib
import os
import subprocess

import ovmf_android as oa

oa.skip_unless_available()
efi = oa.ovmf_vm.efi_image()

with oa.AndroidVm() as vm:
    work = vm.tmp.name
    check = lambda cond, msg: oa.check(cond, msg, vm)
    # Small images with file systems and boot headers, so that each partition's digest
    # covers the image, not the whole partition.
    kernel = os.path.join(work, "kernel")
    with open(kernel, "wb") as f:
        f.write(os.urandom(64 * 1024))
    for part in ("boot_a", "tos_a"):
        image = os.path.join(work, part + ".img")
        subprocess.run(["mkbootimg", "--kernel", kernel, "--output", image], check=True)
        vm.fastboot("flash", part, image)
    note = os.path.join(work, "note.txt")
    with open(note, "wb") as f:
        f.write(b"a file of the boot loader\n")
    vm.fastboot("flash", "/ESP/vantorel/note.txt", note)

    client = subprocess.Popen(["fastboot", "-s", f"tcp:127.0.0.1:{vm.fastboot_port}", "oem",
                               "get-hashes"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        lines = vm.wait_for(lambda l: "SENT INFOtarget: /vbmeta_a" in l and
                            l.index("SENT INFOtarget: /vbmeta_a") + 1 < len(l) and
                            l[l.index("SENT INFOtarget: /vbmeta_a") + 1].startswith("SENT INFOhash:"),
                            120)
    finally:
        client.kill()
        client.wait()
    out = "\n".join(l for l in lines if l.startswith("SENT INFO"))
    hashes = {}
    target = None
    for line in lines:
        if line.startswith("SENT INFOtarget: "):
            target = line[len("SENT INFOtarget: "):]
        elif line.startswith("SENT INFOhash: ") and target:
            hashes[target] = line[len("SENT INFOhash: "):]
    for path, local in (("/bootloader/EFI/BOOT/BOOTX64.EFI", efi),
                        ("/bootloader/vantorel/note.txt", note)):
        want = hashlib.sha1(open(local, "rb").read()).hexdigest()
        check(hashes.get(path) == want, f"{path}: hash {hashes.get(path)}, expected {want}:\n{out}")
    for part in ("/boot_a", "/tos_a", "/vbmeta_a"):
        check(part in hashes, f"no hash of {part}:\n{out}")

print(f"oem get-hashes on OVMF: {len(hashes)} digests, the boot-loader files among them")
