"""fastboot boot over slots verified on disk. vbmeta_tool makes the keys and the vbmeta
images: vbmeta_a is signed with the development key of the built-in key area and carries a
hash descriptor for boot, a hashtree descriptor for system (with a real tree behind the
data), a chain descriptor to a second vbmeta image in the footer of tos (signed with a key
made by the tool) and a kernel cmdline descriptor with partition placeholders. The images
go to slot _a with the real fastboot client; the machine's handover report then shows
what the kernel was handed.

Checks: the verification options in their order with the size and SHA-256 digest of the
two vbmeta images as one stream, the GUIDs put in for the placeholders, the slot suffix,
the orange state of an unlocked device, the serial number and the host words, and the A/B
record in misc (slot _a stays bootable and spends one try). A vbmeta_a signed with a key
the device does not trust still boots on the unlocked device, with the rejected key and
the allowed flow result reported on the console, and a locked device refuses the boot.
Slot _b, without a vbmeta image, is set unbootable in both runs."""

import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys

import vmlib
from fastboot_boot_handover import HANDOVER_EXIT, check_locked_boot_refused, make_kernel

SOURCE = os.environ.get("VANTOREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.environ.get("VANTOREL_BINARY_DIR", os.path.join(SOURCE, "build"))
TOOL = os.path.join(BINARY, "tools", "vbmeta_tool", "vbmeta_tool")
KEYS = os.path.join(SOURCE, "tests", "fixtures", "keys")
DEV_KEY = os.path.join(KEYS, "dev_rsa4096.pem")
OTHER_KEY = os.path.join(KEYS, "dev_rsa2048.pem")

BLOCK = 4096
SYSTEM_BLOCKS = 16
SYSTEM_SALT = bytes(range(0x10, 0x30))
BOOT_SALT = "a5a5a5a5"
TOS_PARTITION_SIZE = 16 * 1024 * 1024
HOST_WORD = "extraword=7"


def tool(*args):
    out = subprocess.run([TOOL] + list(args), capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise RuntimeError("vbmeta_tool %s: %s%s" % (" ".join(args), out.stdout, out.stderr))


def verity_tree(data):
    """One level of SHA-256 block hashes, padded to a block, and the root digest over it
    (the dm-verity layout of a tree that fits one hash block)."""
    level = b"".join(hashlib.sha256(SYSTEM_SALT + data[i:i + BLOCK]).digest()
                     for i in range(0, len(data), BLOCK))
    level += bytes(BLOCK - len(level))
    return level, hashlib.sha256(SYSTEM_SALT + level).hexdigest()


def vbmeta_image(path):
    """The image proper of a vbmeta file: the 256-byte header and the two blocks whose
    sizes it gives (big-endian at 12 and 20)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"AVB0":
        raise RuntimeError(path + ": not a vbmeta image")
    auth, aux = struct.unpack_from(">QQ", data, 12)
    return data[:256 + auth + aux]


class Fixtures:
    def __init__(self, work):
        self.work = work
        setup, self.code = make_kernel()
        kernel = self.path("kernel")
        vmlib.write_file(kernel, setup + self.code)
        self.boot = self.path("boot.img")
        subprocess.run(["mkbootimg", "--header_version", "0", "--kernel", kernel,
                        "--cmdline", "console=ttyS0 quiet", "-o", self.boot], check=True, timeout=60)

        # system: data blocks, then the hash tree at the end of the data.
        data = vmlib.pattern(SYSTEM_BLOCKS * BLOCK, 9)
        tree, self.system_root = verity_tree(data)
        self.system = self.path("system.img")
        vmlib.write_file(self.system, data + tree)

        # tos: data with its own vbmeta image (signed with a key of the tool) in a footer.
        self.chain_key = self.path("chain.pem")
        chain_public = self.path("chain.bin")
        tool("make-key", "--bits", "2048", "--output", self.chain_key)
        tool("public-key", "--key", self.chain_key, "--output", chain_public)
        tos_data = self.path("tos.bin")
        vmlib.write_file(tos_data, vmlib.pattern(8192, 3))
        self.tos_vbmeta = self.path("tos.vbmeta")
        tool("make-vbmeta", "--output", self.tos_vbmeta, "--algorithm", "SHA256_RSA2048",
             "--key", self.chain_key, "--hash", "name=tos,image=%s,alg=sha256" % tos_data)
        self.tos = self.path("tos.img")
        shutil.copyfile(tos_data, self.tos)
        tool("add-footer", "--image", self.tos, "--vbmeta", self.tos_vbmeta,
             "--partition-size", str(TOS_PARTITION_SIZE))
        self.chain_public = chain_public

        self.fragment = ('dm="1 vroot none ro 1,0 %d verity 1 PARTUUID=$(ANDROID_SYSTEM_PARTUUID) '
                         'PARTUUID=$(ANDROID_SYSTEM_PARTUUID) %d %d %d %d sha256 %s %s 1 '
                         '$(ANDROID_VERITY_MODE)" root=/dev/dm-0 vt.boot=$(ANDROID_BOOT_PARTUUID)'
                         % (SYSTEM_BLOCKS * BLOCK // 512, BLOCK, BLOCK, SYSTEM_BLOCKS, SYSTEM_BLOCKS,
                            self.system_root, SYSTEM_SALT.hex()))

    def path(self, name):
        return os.path.join(self.work, name)

    def vbmeta(self, name, algorithm, key):
        out = self.path(name)
        tool("make-vbmeta", "--output", out, "--algorithm", algorithm, "--key", key,
             "--hash", "name=boot,image=%s,alg=sha256,salt=%s" % (self.boot, BOOT_SALT),
             "--hashtree", "name=system,image-size=%d,tree-offset=%d,tree-size=%d,alg=sha256,"
                           "salt=%s,root=%s" % (SYSTEM_BLOCKS * BLOCK, SYSTEM_BLOCKS * BLOCK, BLOCK,
                                                SYSTEM_SALT.hex(), self.system_root),
             "--chain", "name=tos,location=1,key=%s" % self.chain_public,
             "--cmdline", self.fragment)
        return out


def guid(disk, label):
    info = subprocess.run(["sgdisk", "-i", str(vmlib.partition(disk, label).number), disk],
                          capture_output=True, text=True, timeout=30).stdout
    for line in info.splitlines():
        if line.startswith("Partition unique GUID:"):
            return line.split(":", 1)[1].strip().lower()
    raise KeyError(label)


def ab_slots(disk):
    """(priority, tries, successful) of slots _a and _b from the record in misc."""
    raw = vmlib.read_bytes(disk, vmlib.partition(disk, "misc").offset + 2048, 32)
    return tuple(tuple(raw[at:at + 3]) for at in (8, 12))


def boot_slot_a(F, fx, name, vbmeta):
    """Flashes vbmeta_a, boot_a, system_a and tos_a on a new machine, then boots the image;
    the report (or None), the machine and the expected verification text."""
    report_path = fx.path(name + "-report.json")
    vm = vmlib.Vm(fx.work, name, extra=["--handover-report", report_path, "--", HOST_WORD])
    try:
        if not F.check(vm.wait_listening(), name + ": machine did not start listening"):
            vm.dump()
            return None, vm
        for label, path in (("vbmeta_a", vbmeta), ("boot_a", fx.boot), ("system_a", fx.system),
                            ("tos_a", fx.tos)):
            r = vm.fastboot("flash", label, path, timeout=60)
            F.check(r.returncode == 0, "%s: flash %s failed: %s" % (name, label, r.stderr))
        serial = vm.getvar("serialno")
        F.check(serial, name + ": no serial number")
        r = vm.fastboot("boot", fx.boot, timeout=60)
        F.check(r.returncode == 0, "%s: fastboot boot failed: %s" % (name, r.stderr))
        status = vm.wait(60)
        F.check(status == HANDOVER_EXIT, "%s: machine exit status %r, expected %d" % (name, status, HANDOVER_EXIT))
        if not F.check(os.path.exists(report_path), name + ": no handover report"):
            vm.dump()
            return None, vm
        with open(report_path) as f:
            report = json.load(f)
        report["_serial"] = serial
        return report, vm
    finally:
        vm.kill()


def expected_options(fx, disk, vbmeta):
    images = vbmeta_image(vbmeta) + vbmeta_image(fx.tos_vbmeta)
    system = guid(disk, "system_a")
    fragment = (fx.fragment.replace("$(ANDROID_SYSTEM_PARTUUID)", system)
                .replace("$(ANDROID_VERITY_MODE)", "restart_on_corruption")
                .replace("$(ANDROID_BOOT_PARTUUID)", guid(disk, "boot_a")))
    options = [
        "androidboot.vbmeta.device=PARTUUID=" + guid(disk, "vbmeta_a"),
        "androidboot.vbmeta.avb_version=1.1",
        "androidboot.vbmeta.device_state=unlocked",
        "androidboot.vbmeta.hash_alg=sha256",
        "androidboot.vbmeta.size=%d" % len(images),
        "androidboot.vbmeta.digest=" + hashlib.sha256(images).hexdigest(),
        "androidboot.veritymode=enforcing",
    ]
    return fragment + " " + " ".join(options)


def check_report(F, name, fx, vm, report, vbmeta):
    cmdline = report["cmdline"] or ""
    words = cmdline.split()
    F.check(report["errors"] == [], "%s: report errors %r" % (name, report["errors"]))
    F.check(report["kernel_sha256"] == hashlib.sha256(fx.code).hexdigest(), name + ": kernel copy differs")
    # The loader's pieces in front, then the image's own line, the verified line, the host
    # words and the boot-time text.
    verified = expected_options(fx, vm.disk, vbmeta)
    head = "androidboot.slot_suffix=_a skip_initramfs rootwait ro init=/init androidboot.bootloader="
    F.check(cmdline.startswith(head), "%s: line does not start with %r: %r" % (name, head, cmdline))
    F.check("root=PARTUUID" not in cmdline.split(verified)[0],
            "%s: a root= piece was added although the verified line names root: %r" % (name, cmdline))
    tail = " console=ttyS0 quiet " + verified + " HFW.bdev=VIRTUAL "
    F.check(tail in cmdline, "%s: verified line %r not between the image line and the host words in %r"
            % (name, verified, cmdline))
    F.check(HOST_WORD in cmdline.split(verified)[-1].split(), "%s: host word %s missing: %r" % (name, HOST_WORD, cmdline))
    F.check(cmdline.count("androidboot.vbmeta.digest=") == 1, "%s: digest given twice: %r" % (name, cmdline))
    F.check("androidboot.verifiedbootstate=orange" in words, "%s: not orange: %r" % (name, cmdline))
    F.check("androidboot.serialno=%s" % report["_serial"] in words,
            "%s: serial number %r missing from %r" % (name, report["_serial"], cmdline))
    for w in ("HFW.bdev=VIRTUAL", "androidboot.bootreason=power_on"):
        F.check(w in words, "%s: %s missing from %r" % (name, w, cmdline))
    F.check(words and words[-1].startswith("androidboot.boottime=FWS:"),
            "%s: boot-time text is not last: %r" % (name, cmdline))
    # Slot _a was verified and chosen: it stays bootable and has spent one of its 7 tries.
    # Slot _b holds no vbmeta image: malformed metadata is never an allowed error, so it is
    # set unbootable even on the unlocked device.
    a, b = ab_slots(vm.disk)
    F.check(a == (15, 6, 0), "%s: slot _a record %r, expected priority 15, 6 tries left" % (name, a))
    F.check(b == (0, 0, 0), "%s: slot _b record %r, expected unbootable" % (name, b))


def main():
    F = vmlib.Failures()
    work = vmlib.new_workdir("vt-e2e-verified-")
    try:
        fx = Fixtures(work)

        # Signed with the development key: verified, booted orange because unlocked.
        signed = fx.vbmeta("vbmeta-dev.img", "SHA256_RSA4096", DEV_KEY)
        report, vm = boot_slot_a(F, fx, "dev", signed)
        if report:
            check_report(F, "dev", fx, vm, report, signed)
            console = vm.stdout()
            F.check("Public key used to sign data rejected" not in console, "dev: development key rejected")
            F.check("Allow avb ab flow with result" not in console,
                    "dev: the flow reported a verification error: " + console[-3000:])
        if F:
            vm.dump()

        # Signed with a key the device does not hold: the unlocked device boots it anyway,
        # with the error reported and the state still orange.
        foreign = fx.vbmeta("vbmeta-other.img", "SHA256_RSA2048", OTHER_KEY)
        report, vm = boot_slot_a(F, fx, "foreign", foreign)
        if report:
            check_report(F, "foreign", fx, vm, report, foreign)
            console = vm.stdout()
            for text in ("ERROR: vbmeta_a: Public key used to sign data rejected.",
                         "DEBUG: Allow avb ab flow with result OK_WITH_VERIFICATION_ERROR because "
                         "|allow_verification_error| is true."):
                F.check(text in console, "foreign: %r not on the console" % text)
            F.check("setting unbootable" not in console.split("Processing boot image")[-1]
                    .split("Error verifying slot_b")[0],
                    "foreign: slot _a set unbootable: " + console[-3000:])
        if F:
            vm.dump()

        # The same disk, locked: the boot command is refused and no kernel starts.
        disk = vm.disk
        report_path = fx.path("locked-report.json")
        with vmlib.Vm(work, "locked", disk=disk, extra=["--handover-report", report_path]) as vm:
            check_locked_boot_refused(F, vm, fx.boot, report_path, lock_timeout=60, boot_timeout=60)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if F:
        print("%d check(s) failed" % len(F.items))
        return 1
    print("fastboot boot verified: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
