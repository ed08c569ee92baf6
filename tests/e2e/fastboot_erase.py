"""`fastboot erase userdata` with the stock client, on three disks: one that unmaps (the
erase takes the disk's write-zeroes requests and the disk file gives the space back), one
without discard and write-zeroes (--no-discard: the loader writes zeros), and one whose
write-zeroes request fails (the loader falls back to writing zeros). Every time the whole
partition reads zeros in the disk file (cmp against /dev/zero at sgdisk's offsets), the
partition before it keeps its bytes and the table still verifies."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()

DATA = 48 << 20  # bytes flashed into userdata before the erase

# (name, vantorel-vm options, the erase frees the data's space, console lines expected,
#  console lines not expected)
CASES = [
    ("unmapping disk", ["--disk-size", "8G"], True, [],
     ["Fallbacking to filling with zeros"]),
    ("disk without discard", ["--disk-size", "5500M", "--no-discard"], False,
     ["Fallbacking to filling with zeros"], []),
    ("failing write-zeroes", ["--disk-size", "5500M", "--fault", "disk-zero-error@1"], True,
     ["EFI_ERASE_BLOCK_PROTOCOL failed to erase block", "Fallbacking to filling with zeros"], []),
]


def allocated(path):
    return os.stat(path).st_blocks * 512


def reads_zeros(path, part):
    r = subprocess.run(["cmp", "-n", str(part.size), "-i", "%d:0" % part.offset, path, "/dev/zero"],
                       capture_output=True, text=True, timeout=300)
    return r.returncode == 0, r.stdout + r.stderr


def run_case(work, name, extra, frees, expected, unexpected):
    arm = os.path.join(work, name.replace(" ", "-") + ".arm")
    vm = vmlib.Vm(work, name.replace(" ", "-"), extra=extra + ["--fault-arm", arm])
    failed = len(F.items)
    try:
        if not F.check(vm.wait_listening(60), "%s: the loader did not start listening" % name):
            return
        data = os.path.join(vm.dir, "data.img")
        vmlib.write_file(data, vmlib.pattern(DATA, 3))
        r = vm.fastboot("flash", "userdata", data, timeout=120)
        if not F.check(r.returncode == 0, "%s: flash userdata: %s" % (name, r.stderr)):
            return
        userdata = vmlib.partition(vm.disk, "userdata")
        before_part = vmlib.partition(vm.disk, "vendor_b")
        neighbour = vmlib.read_bytes(vm.disk, before_part.end - 4096, 4096)
        F.check(vmlib.read_bytes(vm.disk, userdata.offset, 4096) == vmlib.pattern(4096, 3),
                "%s: the flashed data is not on the disk" % name)
        du_before = allocated(vm.disk)

        open(arm, "w").close()  # faults count from here on
        start = time.monotonic()
        r = vm.fastboot("erase", "userdata", timeout=240)
        took = time.monotonic() - start
        F.check(r.returncode == 0 and "Erasing 'userdata'" in r.stderr,
                "%s: erase userdata: %s" % (name, r.stderr))
        zeros, why = reads_zeros(vm.disk, userdata)
        F.check(zeros, "%s: userdata does not read zeros: %s" % (name, why))
        F.check(vmlib.read_bytes(vm.disk, before_part.end - 4096, 4096) == neighbour,
                "%s: the partition before userdata changed" % name)
        du_after = allocated(vm.disk)
        if frees:
            F.check(du_after <= du_before - DATA + (1 << 20),
                    "%s: the disk file still takes %d bytes (%d before the erase)"
                    % (name, du_after, du_before))
        else:
            F.check(du_after >= du_before, "%s: the zeros were not written" % name)
        console = vm.stdout()
        for line in expected:
            F.check(line in console, "%s: the console lacks %r" % (name, line))
        for line in unexpected:
            F.check(line not in console, "%s: the console says %r" % (name, line))
        r = subprocess.run(["sgdisk", "-v", vm.disk], capture_output=True, text=True, timeout=60)
        F.check("No problems found" in r.stdout, "%s: sgdisk -v: %s" % (name, r.stdout))
        F.check(vm.getvar("version") == "0.4", "%s: the client is not served afterwards" % name)
        print("%s: erase of %d MiB took %.2f s; disk file %d -> %d MiB"
              % (name, userdata.size >> 20, took, du_before >> 20, du_after >> 20), flush=True)
    finally:
        if len(F.items) > failed:
            vm.dump()
        vm.kill()


def main():
    work = vmlib.new_workdir("vantorel-fastboot-erase-")
    try:
        for case in CASES:
            run_case(work, *case)
    finally:
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
    F.exit()
