"""fastboot boot on real UEFI firmware (OVMF): a boot image around the Debian amd64 kernel
(the package's vmlinuz, fetched with apt-get download into the build folder the first time,
never part of the sources) is verified against the slot on disk (vbmeta_a made and signed
by vbmeta_tool with a hash descriptor for boot_a), the loader leaves the firmware and
starts the kernel, and the kernel's own "Command line:" line on the serial console holds
the verified-boot options, the slot suffix and the orange state of an unlocked device.
"""

import glob
import gzip
import hashlib
import os
import subprocess

import ovmf_android as oa

oa.skip_unless_available()
BINARY = os.environ["VANTOREL_BINARY_DIR"]
SOURCE = os.environ["VANTOREL_SOURCE_DIR"]
TOOL = os.path.join(BINARY, "tools", "vbmeta_tool", "vbmeta_tool")
DEV_KEY = os.path.join(SOURCE, "tests", "fixtures", "keys", "dev_rsa4096.pem")
KERNEL_TIMEOUT = 120  # seconds from the boot command to the kernel's command line


def debian_kernel():
    """The vmlinuz of the Debian linux-image-*-amd64 package, downloaded once."""
    cache = os.path.join(BINARY, "kernel-cache")
    found = glob.glob(os.path.join(cache, "x", "boot", "vmlinuz-*"))
    if found:
        return found[0]
    os.makedirs(cache, exist_ok=True)
    depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True,
                             text=True).stdout.split()
    names = [w for w in depends if w.startswith("linux-image-") and w[12:13].isdigit()]
    if not names:
        print("skipping: apt-cache knows no linux-image-*-amd64 package")
        raise SystemExit(oa.ovmf_vm.SKIP)
    r = subprocess.run(["apt-get", "download", names[0]], cwd=cache, capture_output=True, text=True)
    debs = glob.glob(os.path.join(cache, names[0] + "_*.deb"))
    if r.returncode != 0 or not debs:
        print("skipping: apt-get download " + names[0] + " failed: " + r.stderr.strip())
        raise SystemExit(oa.ovmf_vm.SKIP)
    os.makedirs(os.path.join(cache, "x"), exist_ok=True)
    tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", debs[0]], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", os.path.join(cache, "x"), "./boot"], stdin=tar.stdout,
                   check=True)
    tar.wait()
    return glob.glob(os.path.join(cache, "x", "boot", "vmlinuz-*"))[0]


kernel = debian_kernel()
with oa.AndroidVm() as vm:
    work = vm.tmp.name
    check = lambda cond, msg: oa.check(cond, msg, vm)
    ramdisk = os.path.join(work, "ramdisk.img")
    with open(ramdisk, "wb") as f:  # an empty cpio archive
        f.write(gzip.compress(b"070701" + b"0" * 104 + b"0000000B" + b"0" * 8 + b"TRAILER!!!\0\0\0"))
    boot = os.path.join(work, "boot.img")
    subprocess.run(["mkbootimg", "--header_version", "0", "--kernel", kernel, "--ramdisk", ramdisk,
                    "--cmdline", "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1",
                    "--output", boot], check=True)
    vbmeta = os.path.join(work, "vbmeta.img")
    r = subprocess.run([TOOL, "make-vbmeta", "--output", vbmeta, "--algorithm", "SHA256_RSA4096",
                        "--key", DEV_KEY, "--hash", f"name=boot,image={boot},alg=sha256"],
                       capture_output=True, text=True)
    check(r.returncode == 0, "vbmeta_tool: " + r.stdout + r.stderr)
    vm.fastboot("flash", "vbmeta_a", vbmeta)
    vm.fastboot("flash", "boot_a", boot)
    vm.fastboot("boot", boot)
    lines = vm.wait_for(lambda l: any("Command line:" in x for x in l), KERNEL_TIMEOUT)
    line = next(x for x in lines if "Command line:" in x)
    words = line.split("Command line:", 1)[1].split()
    with open(vbmeta, "rb") as f:
        image = f.read()
    for word in ("androidboot.slot_suffix=_a", "androidboot.verifiedbootstate=orange",
                 "androidboot.vbmeta.device_state=unlocked", "androidboot.vbmeta.hash_alg=sha256",
                 "console=ttyS0,115200"):
        check(word in words, f"the kernel's command line lacks {word}: {line}")
    digest = [w for w in words if w.startswith("androidboot.vbmeta.digest=")]
    check(len(digest) == 1 and len(digest[0].split("=", 1)[1]) == 64,
          f"no vbmeta digest on the kernel's command line: {line}")
    check(any(x.startswith("[") and "Linux version" in x and "Debian" in x for x in lines),
          "the kernel that ran is not the Debian one")

print("fastboot boot on OVMF started the Debian kernel: " + line.strip())
