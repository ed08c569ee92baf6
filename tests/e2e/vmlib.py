"""Shared helpers of the end-to-end scripts: a vantorel-vm on a fresh disk with its own
ports and files, the real fastboot client pointed at it, and partition offsets of the disk
file as sgdisk reads them."""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

VM = os.environ.get("VANTOREL_VM", "vantorel-vm")
FASTBOOT = shutil.which("fastboot") or "fastboot"
LISTENING = "Fastboot is listening on TCP"
# With --usb the loader serves over USB; this is what it says when it does.
USB_LISTENING = "USB for fastboot transport layer selected"


class Failures:
    """Collects failed checks of a script; each check prints at once."""

    def __init__(self):
        self.items = []

    def check(self, condition, message):
        if not condition:
            self.items.append(message)
            print("FAIL: " + message, flush=True)
        return bool(condition)

    def __bool__(self):
        return bool(self.items)

    def exit(self):
        """Ends the script: "ok" and status 0, or the count of failed checks and status 1."""
        print("%d failure(s)" % len(self.items) if self else "ok")
        sys.exit(1 if self else 0)


# What vantorel-vm prints on stderr once its listening sockets are open (the TCP ports,
# and with --usb the USB bridge's).
PORTS = re.compile(r"^vantorel-vm: fastboot on tcp:[0-9.]+:(\d+), adb on tcp:[0-9.]+:(\d+)$",
                   re.M)
USB_PORTS = re.compile(r"fastboot over USB on tcp:[0-9.]+:(\d+), adb over USB on tcp:[0-9.]+:(\d+)$",
                       re.M)


def read_ports(path, proc, timeout=30, pattern=PORTS):
    """(fastboot port, adb port) as the machine writing its stderr into path reports them,
    or None when it ends or stays silent. Machines started with port 0 bind free ports
    themselves, so tests running at once never pick the same one."""
    deadline = time.monotonic() + timeout
    while True:
        with open(path, "rb") as f:
            m = pattern.search(f.read().decode("ascii", "replace"))
        if m:
            return int(m.group(1)), int(m.group(2))
        if proc.poll() is not None or time.monotonic() >= deadline:
            return None
        time.sleep(0.05)


class Vm:
    """vantorel-vm in a directory of its own: disk, RPMB, console files and two ports that
    the machine chooses (read back from its stderr when first asked for). The console goes
    to files, since a full pipe would stall the machine."""

    def __init__(self, work, name, extra=(), once=False, disk=None, env=None, usb=False):
        """usb: the machine has the USB device controller, and fastboot() and serial go
        through the USB bridge (usb_fastboot_port; adb over USB on usb_adb_port)."""
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.disk = disk or os.path.join(self.dir, "disk.img")
        self.usb = usb
        self.stdout_path = os.path.join(self.dir, "stdout")
        self.stderr_path = os.path.join(self.dir, "stderr")
        args = [VM, "--disk", self.disk, "--rpmb", os.path.join(self.dir, "rpmb.bin"),
                "--fastboot-port", "0", "--adb-port", "0"]
        self.listening = LISTENING
        if usb:
            args += ["--usb", "--usb-fastboot-port", "0", "--usb-adb-port", "0"]
            self.listening = USB_LISTENING
        if once:
            args.append("--once")
        args += list(extra)
        self.out = open(self.stdout_path, "wb")
        self.err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=self.err,
                                     start_new_session=True,
                                     env=dict(os.environ, **env) if env else None)
        self._ports = None
        self._usb_ports = None

    def ports(self):
        """(fastboot, adb) host ports; (0, 0) when the machine never reported them."""
        if self._ports is None:
            self._ports = read_ports(self.stderr_path, self.proc) or (0, 0)
        return self._ports

    @property
    def fastboot_port(self):
        return self.ports()[0]

    @property
    def adb_port(self):
        return self.ports()[1]

    def usb_ports(self):
        """(fastboot, adb) host ports of the USB bridge; (0, 0) without --usb or a report."""
        if self._usb_ports is None:
            found = read_ports(self.stderr_path, self.proc, pattern=USB_PORTS) if self.usb else None
            self._usb_ports = found or (0, 0)
        return self._usb_ports

    @property
    def usb_fastboot_port(self):
        return self.usb_ports()[0]

    @property
    def usb_adb_port(self):
        return self.usb_ports()[1]

    @property
    def serial(self):
        return "tcp:127.0.0.1:%d" % (self.usb_fastboot_port if self.usb else self.fastboot_port)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("ascii", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("ascii", "replace")

    def wait_for_console(self, text, timeout, count=1):
        """True once text appears count times on the console (stops early if the machine
        ends)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.stdout().count(text) >= count:
                return True
            if self.proc.poll() is not None:
                return self.stdout().count(text) >= count
            time.sleep(0.1)
        return False

    def wait_for_stderr(self, text, timeout):
        """True once text appears in the machine's own messages."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.stderr():
                return True
            time.sleep(0.1)
        return text in self.stderr()

    def wait_listening(self, timeout=60, count=1):
        return self.wait_for_console(self.listening, timeout, count)

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        self.out.close()
        self.err.close()

    def dump(self):
        print("--- console of %s (tail) ---\n%s" % (self.dir, self.stdout()[-4000:]))
        print("--- stderr ---\n" + self.stderr()[-2000:], flush=True)

    def fastboot(self, *args, timeout=60):
        """Runs the fastboot client against this machine; a CompletedProcess (returncode
        None after a timeout)."""
        command = [FASTBOOT, "-s", self.serial] + list(args)
        try:
            return subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
            err = e.stderr.decode() if isinstance(e.stderr, bytes) else (e.stderr or "")
            return subprocess.CompletedProcess(command, None, out, err + "\n<timeout>")

    def getvar(self, name, timeout=30):
        """The value the client prints for getvar:name, or None."""
        r = self.fastboot("getvar", name, timeout=timeout)
        m = re.search(r"^%s: ?(.*)$" % re.escape(name), r.stderr, re.M)
        return m.group(1) if r.returncode == 0 and m else None


class Partition:
    def __init__(self, number, name, first, last, block_size):
        self.number, self.name = number, name
        self.first, self.last, self.block_size = first, last, block_size

    @property
    def offset(self):
        return self.first * self.block_size

    @property
    def size(self):
        return (self.last - self.first + 1) * self.block_size

    @property
    def end(self):
        return self.offset + self.size


def partition(disk, name):
    """The partition called name in the disk file's table, from `sgdisk -p` (number) and
    `sgdisk -i N` (first and last sector)."""
    table = subprocess.run(["sgdisk", "-p", disk], capture_output=True, text=True,
                           timeout=30).stdout
    m = re.search(r"Sector size \(logical(?:/physical)?\): (\d+)", table)
    block_size = int(m.group(1)) if m else 512
    number = None
    for line in table.splitlines():
        fields = line.split()
        if len(fields) >= 7 and fields[0].isdigit() and fields[-1] == name:
            number = int(fields[0])
    if number is None:
        raise KeyError("no partition %s on %s" % (name, disk))
    info = subprocess.run(["sgdisk", "-i", str(number), disk], capture_output=True,
                          text=True, timeout=30).stdout
    first = int(re.search(r"First sector: (\d+)", info).group(1))
    last = int(re.search(r"Last sector: (\d+)", info).group(1))
    return Partition(number, name, first, last, block_size)


def read_bytes(path, offset, size):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(size)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def pattern(size, seed):
    """size bytes that differ from zeros and from other seeds."""
    block = bytes((i * 7 + seed) & 0xFF for i in range(4096))
    return (block * (size // 4096 + 1))[:size]


class FastbootTcp:
    """A raw fastboot-over-TCP client: the "FB01" handshake, then messages with an
    8-byte big-endian length."""

    def __init__(self, port, timeout=10, handshake=b"FB01"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.greeting = self.recv_exact(4)
        if handshake is not None:
            self.sock.sendall(handshake)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            piece = self.sock.recv(n - len(data))
            if not piece:
                raise ConnectionError("connection closed after %d of %d bytes" % (len(data), n))
            data += piece
        return data

    def send(self, payload):
        self.sock.sendall(struct.pack(">Q", len(payload)) + payload)

    def send_raw(self, data):
        self.sock.sendall(data)

    def reply(self):
        (length,) = struct.unpack(">Q", self.recv_exact(8))
        return self.recv_exact(length)

    def command(self, text):
        """Sends a command; the list of answers up to the final OKAY/FAIL/DATA one."""
        self.send(text if isinstance(text, bytes) else text.encode())
        answers = []
        while True:
            a = self.reply()
            answers.append(a)
            if not a.startswith(b"INFO"):
                return answers

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def code_and_text(answer):
    """("OKAY", "text") from one answer; the text ends at its first NUL."""
    return answer[:4].decode("ascii", "replace"), answer[4:].split(b"\0", 1)[0].decode(
        "ascii", "replace")


def new_workdir(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def finish(vm, work, failures):
    """The end of a script's machine: its output shown when a check failed, then the
    machine stopped and the work folder removed."""
    if failures:
        vm.dump()
    vm.kill()
    subprocess.run(["rm", "-rf", work])


def run_scenarios(prefix, failures, scenarios):
    """Runs each scenario(work) in a thread of its own, all in one work folder made from
    prefix and removed at the end; an exception of a scenario is a failure of the script,
    not only of its thread."""

    def guarded(scenario, work):
        try:
            scenario(work)
        except Exception as e:  # noqa: BLE001
            failures.check(False, "%s raised %r" % (scenario.__name__, e))

    work = new_workdir(prefix)
    try:
        runs = [threading.Thread(target=guarded, args=(s, work)) for s in scenarios]
        for t in runs:
            t.start()
        for t in runs:
            t.join()
    finally:
        subprocess.run(["rm", "-rf", work])
