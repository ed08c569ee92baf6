"""The loader meets a failing disk and RPMB (the machine's --fault): the stock fastboot
client's command that meets the fault answers FAIL, the loader serves the next commands,
and the disk file outside the command's target is byte for byte what it was.

- Disk writes: a raw flash whose write fails or is cut short, a sparse flash whose second
  chunk fails; a flash of the same image afterwards succeeds.
- Disk reads: "flash kernel" whose read of the boot image fails or comes back short; the
  boot image stays, and the same flash afterwards replaces the kernel.
- RPMB: "flashing lock" and "flashing unlock" meeting a bad MAC, a stale counter, a wrong
  nonce or an error result in each of their exchanges (the counter read that proves the
  store writable, the read of the lock record, the counter read of its write, the write).
  The lock state stays as it was: getvar, the RPMB file's record (block 100: 0xDC, the
  state), and again after a restart, where the same change then succeeds. A fault on the
  proving read refuses before the wipe; a fault on the record's own read or write comes
  after it, and userdata is then wiped while the state stays: what the loader does when
  the store fails after it was proven writable.
- A key programming that fails at the first start: the loader cannot record a lock state
  and refuses to change it, wiping nothing.

Each case runs on a fresh machine whose faults are armed (--fault-arm) only once it
listens, so that N counts the requests of the command under test."""

import concurrent.futures
import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()
MIB = 1048576
DISK_SIZE = "5500M"  # the default layout and a small userdata
RPMB_DATA = 4096     # the RPMB file's header, then 256-byte blocks
LOCK_BLOCK = 100     # the lock record of the virtio RPMB: 0xDC, then the state
CHUNK = 64 * 1024


# ---- the disk file ----

def disk_blocks(path, skip):
    """{offset: digest} of every 64 KiB piece of the file that holds a non-zero byte outside
    the (offset, end) ranges of skip, which count as zeros. Holes are zeros too, so a
    written block of zeros and a hole compare equal."""
    blocks = {}
    with open(path, "rb") as f:
        fd = f.fileno()
        size = os.fstat(fd).st_size
        at = 0
        while at < size:
            try:
                start = os.lseek(fd, at, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(fd, start, os.SEEK_HOLE)
            piece = start - start % CHUNK
            while piece < end:
                data = bytearray(os.pread(fd, CHUNK, piece))
                for lo, hi in skip:
                    a, b = max(lo, piece), min(hi, piece + len(data))
                    if a < b:
                        data[a - piece:b - piece] = bytes(b - a)
                if any(data):
                    blocks[piece] = hashlib.sha1(data).hexdigest()
                piece += CHUNK
            at = end
    return blocks


def changed_places(before, after, disk):
    """Where two disk_blocks maps differ, by partition name where one holds the offset."""
    offsets = sorted(o for o in set(before) | set(after) if before.get(o) != after.get(o))
    if not offsets:
        return []
    table = subprocess.run(["sgdisk", "-p", disk], capture_output=True, text=True).stdout
    names = [l.split()[-1] for l in table.splitlines() if l.split() and l.split()[0].isdigit()]
    parts = [vmlib.partition(disk, n) for n in names]
    places = []
    for o in offsets:
        inside = [p.name for p in parts if p.offset <= o < p.end]
        places.append("%s+%#x" % (inside[0], o - [p for p in parts if p.name == inside[0]][0].offset)
                      if inside else "byte %#x" % o)
    return places


def lock_record(rpmb):
    return vmlib.read_bytes(rpmb, RPMB_DATA + LOCK_BLOCK * 256, 2)


# ---- one machine per case ----

class Case:
    def __init__(self, work, name, faults, armed=True):
        self.name = name
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.disk = os.path.join(self.dir, "disk.img")
        self.rpmb = os.path.join(self.dir, "rpmb.bin")
        self.arm = os.path.join(self.dir, "arm")
        self.faults = faults
        self.armed = armed
        self.boots = 0
        self.vm = None
        self.failed = False

    def check(self, condition, message):
        if not condition:
            self.failed = True
        return F.check(condition, "%s: %s" % (self.name, message))

    def start(self, faults=True):
        """A machine on the case's files; with faults, armed once self.arm exists."""
        self.boots += 1
        extra = ["--disk-size", DISK_SIZE, "--rpmb", self.rpmb]
        if faults and self.faults:
            extra += ["--fault", self.faults]
            if self.armed:
                extra += ["--fault-arm", self.arm]
        self.vm = vmlib.Vm(self.dir, "boot%d" % self.boots, extra=extra, disk=self.disk)
        if not self.check(self.vm.wait_listening(60), "boot %d: the loader did not listen" % self.boots):
            self.stop()
            return False
        return True

    def stop(self):
        if self.vm:
            if self.failed:
                self.vm.dump()
            self.vm.kill()
            self.vm = None

    def arm_faults(self):
        vmlib.write_file(self.arm, b"")

    def part(self, name):
        return vmlib.partition(self.disk, name)

    def ok(self, r, what):
        return self.check(r.returncode == 0, "%s failed: %s" % (what, r.stderr))

    def refused(self, r, what):
        return self.check(r.returncode not in (0, None) and "FAILED" in r.stderr,
                          "%s did not answer FAIL: rc %s, %s" % (what, r.returncode, r.stderr))

    def fault_fired(self):
        return self.check(self.vm.wait_for_stderr("vantorel-vm: fault: " + self.faults.split(",")[0], 5),
                          "the fault %s never fired" % self.faults)

    def still_serves(self):
        return self.check(self.vm.getvar("product") == "quilvane_ref",
                          "the loader does not answer getvar after the fault")

    def unchanged_outside(self, before, skip, what):
        after = disk_blocks(self.disk, skip)
        places = changed_places(before, after, self.disk)
        return self.check(not places, "%s changed the disk outside its target: %s" %
                          (what, ", ".join(places[:8])))


# ---- disk writes ----

def sparse_image(d, raw_size):
    """A sparse image (img2simg) over raw data with zero runs, so that it has several
    chunks: (sparse path, the raw bytes)."""
    raw = bytearray(raw_size)
    for at in range(0, raw_size, 1 * MIB):
        raw[at:at + 256 * 1024] = os.urandom(256 * 1024)
    raw_path = os.path.join(d, "sparse.raw")
    vmlib.write_file(raw_path, bytes(raw))
    path = os.path.join(d, "sparse.img")
    subprocess.run(["img2simg", raw_path, path], check=True, capture_output=True, timeout=60)
    return path, bytes(raw)


def write_case(work, name, faults, sparse):
    c = Case(work, name, faults)
    if not c.start():
        return
    try:
        target = c.part("vendor_a")
        before = disk_blocks(c.disk, [(target.offset, target.end)])
        if sparse:
            image, data = sparse_image(c.dir, 6 * MIB)
        else:
            data = os.urandom(6 * MIB + 1000)  # two requests, then a tail through its block
            image = os.path.join(c.dir, "vendor.img")
            vmlib.write_file(image, data)
        c.arm_faults()
        c.refused(c.vm.fastboot("flash", "vendor_a", image), "flash vendor_a")
        c.fault_fired()
        c.still_serves()
        c.unchanged_outside(before, [(target.offset, target.end)], "the failed flash")
        # The same flash again: the loader writes all of it this time.
        if c.ok(c.vm.fastboot("flash", "vendor_a", image), "flash vendor_a after the fault"):
            c.check(vmlib.read_bytes(c.disk, target.offset, len(data)) == data,
                    "vendor_a does not hold the image after the second flash")
        c.unchanged_outside(before, [(target.offset, target.end)], "the second flash")
    finally:
        c.stop()


# ---- disk reads ----

def read_case(work, name, faults):
    c = Case(work, name, faults)
    if not c.start():
        return
    try:
        d = c.dir
        for piece, size in (("k", 70000), ("r", 30000)):
            vmlib.write_file(os.path.join(d, piece), os.urandom(size))
        image = os.path.join(d, "boot.img")
        subprocess.run(["mkbootimg", "--header_version", "0", "--pagesize", "2048",
                        "--kernel", os.path.join(d, "k"), "--ramdisk", os.path.join(d, "r"),
                        "-o", image], check=True, timeout=60)
        if not c.ok(c.vm.fastboot("flash", "boot_a", image), "flash boot_a"):
            return
        boot = c.part("boot_a")
        before = disk_blocks(c.disk, [])
        kernel = os.urandom(150001)
        vmlib.write_file(os.path.join(d, "k2"), kernel)
        c.arm_faults()
        c.refused(c.vm.fastboot("flash", "kernel", os.path.join(d, "k2")), "flash kernel")
        c.fault_fired()
        c.check("Failed to load the current bootimage" in c.vm.stdout(),
                "no 'Failed to load the current bootimage' on the console")
        c.still_serves()
        c.unchanged_outside(before, [], "the failed kernel flash")  # boot_a included
        outside = disk_blocks(c.disk, [(boot.offset, boot.end)])
        if c.ok(c.vm.fastboot("flash", "kernel", os.path.join(d, "k2")), "flash kernel after the fault"):
            c.check(vmlib.read_bytes(c.disk, boot.offset + 2048, len(kernel)) == kernel,
                    "boot_a does not hold the new kernel")
        c.unchanged_outside(outside, [(boot.offset, boot.end)], "the kernel flash")
    finally:
        c.stop()


# ---- RPMB ----

def write_userdata(c, seed):
    u = c.part("userdata")
    with open(c.disk, "r+b") as f:
        f.seek(u.offset)
        f.write(vmlib.pattern(MIB, seed))


def userdata_holds(c, seed):
    u = c.part("userdata")
    return vmlib.read_bytes(c.disk, u.offset, MIB) == vmlib.pattern(MIB, seed)


def userdata_zero(c):
    u = c.part("userdata")
    return vmlib.read_bytes(c.disk, u.offset, MIB) == bytes(MIB)


def check_state(c, unlocked, when):
    want = {"unlocked": "yes" if unlocked else "no", "secure": "no" if unlocked else "yes"}
    for name, value in want.items():
        got = c.vm.getvar(name)
        c.check(got == value, "%s: getvar %s is %r, not %r" % (when, name, got, value))
    record = lock_record(c.rpmb)
    c.check(record == bytes([0xDC, 1 if unlocked else 0]),
            "%s: the RPMB lock record is %s" % (when, record.hex()))


def rpmb_case(work, name, faults, command, before_wipe):
    """command ("lock" or "unlock") meets the faults on a device in the other state."""
    c = Case(work, name, faults)
    if not c.start():
        return
    try:
        unlocked = command == "lock"
        # A fresh machine is provisioning: the first change records a state, wiping nothing;
        # from the next start on the device is provisioned.
        if not c.ok(c.vm.fastboot("flashing", "unlock" if unlocked else "lock"), "the first change"):
            return
        c.stop()
        if not c.start():
            return
        check_state(c, unlocked, "before the fault")
        write_userdata(c, 21)
        u = c.part("userdata")
        before = disk_blocks(c.disk, [(u.offset, u.end)])
        c.arm_faults()
        c.refused(c.vm.fastboot("flashing", command), "flashing " + command)
        c.fault_fired()
        c.still_serves()
        check_state(c, unlocked, "after the refused " + command)
        if before_wipe:
            c.check(userdata_holds(c, 21), "userdata was wiped although the store was not writable")
        else:
            c.check(userdata_zero(c), "userdata was not wiped before the record failed")
        c.unchanged_outside(before, [(u.offset, u.end)], "the refused " + command)
        c.stop()

        # A restart without faults reads the same state, and the change then goes through.
        if not c.start(faults=False):
            return
        check_state(c, unlocked, "after a restart")
        write_userdata(c, 22)
        c.ok(c.vm.fastboot("flashing", command), "flashing %s after the restart" % command)
        check_state(c, not unlocked, "after the change")
        c.check(userdata_zero(c), "the change after the restart did not wipe userdata")
    finally:
        c.stop()


def key_case(work):
    """The key programming of the first start fails: the lock record cannot be read, so
    the device reads as locked, and an unlock is refused before anything is wiped."""
    c = Case(work, "key-programming-fails", "rpmb-result:key@1=1", armed=False)
    if not c.start():
        return
    try:
        c.fault_fired()
        c.check("rpmb key init failure for loader" in c.vm.stdout(), "no key set-up failure logged")
        c.check(c.vm.getvar("unlocked") == "no", "a device without its RPMB key reads unlocked")
        write_userdata(c, 31)
        before = disk_blocks(c.disk, [])
        c.refused(c.vm.fastboot("flashing", "unlock"), "flashing unlock without a key")
        c.check("Cannot write lock state to RPMB" in c.vm.stdout(), "the refusal does not name the store")
        c.check(c.vm.getvar("unlocked") == "no", "the refused unlock opened the device")
        c.unchanged_outside(before, [], "the refused unlock")
        c.check(lock_record(c.rpmb) == bytes(2), "a lock record appeared without a key")
        c.stop()
        # With the key programmed at the next start, nothing was ever recorded: provisioning.
        if not c.start(faults=False):
            return
        c.check(c.vm.getvar("unlocked") == "yes", "no recorded state, yet not provisioning")
        c.ok(c.vm.fastboot("flashing", "lock"), "flashing lock once the key is programmed")
        check_state(c, False, "after the lock")
        c.check(userdata_holds(c, 31), "locking a provisioning device wiped userdata")
    finally:
        c.stop()


# The exchanges of a lock change, counted from the arming: counter 1 proves the store
# writable; then userdata is wiped; read 1 reads the lock record's block, counter 2 and
# write 1 write it.
RPMB_CASES = [
    ("rpmb-bad-mac:counter@1", True),
    ("rpmb-bad-nonce:counter@1", True),
    ("rpmb-result:counter@1=1", True),
    ("rpmb-bad-mac:read@1", False),
    ("rpmb-bad-nonce:read@1", False),
    ("rpmb-result:read@1=6", False),
    ("rpmb-stale-counter:counter@2", False),
    ("rpmb-bad-mac:write@1", False),
    ("rpmb-stale-counter:write@1", False),
    ("rpmb-result:write@1=5", False),
]


def main():
    work = vmlib.new_workdir("vantorel-fault-injection-")
    jobs = [
        (write_case, "write-error", "disk-write-error@1", False),
        (write_case, "write-short", "disk-write-short@1", False),
        (write_case, "sparse-write-error", "disk-write-error@2", True),
        (read_case, "read-error", "disk-read-error@1"),
        (read_case, "read-short", "disk-read-short@1"),
        (key_case,),
    ]
    for command in ("lock", "unlock"):
        for faults, before_wipe in RPMB_CASES:
            name = "%s-%s" % (command, faults.replace(":", "-").replace("@", "-").replace("=", "-"))
            jobs.append((rpmb_case, name, faults, command, before_wipe))
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            futures = [pool.submit(job[0], work, *job[1:]) for job in jobs]
            for future in futures:
                error = future.exception()
                F.check(error is None, "a case raised %r" % (error,))
    finally:
        subprocess.run(["rm", "-rf", work])
    F.exit()


main()
