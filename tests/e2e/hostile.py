"""Helpers of the end-to-end scripts that play a hostile or vanishing host: connections
reset instead of closed, the time until the next host is greeted, a raw ADB client, a
throttling relay in front of the machine, the machine's CPU time and memory from /proc,
and a digest of what a disk file holds outside given byte ranges."""

import hashlib
import os
import socket
import struct
import threading
import time

import vmlib

GREETING_LIMIT = 1.0  # seconds until the next host gets "FB01"


def reset(sock):
    """Closes a socket with a reset (RST), as a host that vanished leaves it."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    except OSError:
        pass


def greeted_and_served(port, timeout=10):
    """One new connection to port: (the time.monotonic() at which it was greeted with
    "FB01", or None; whether its getvar:version was then answered "OKAY0.4")."""
    try:
        client = vmlib.FastbootTcp(port, timeout=timeout)
    except OSError:
        return None, False
    try:
        greeted = time.monotonic() if client.greeting == b"FB01" else None
        try:
            answer = client.command("getvar:version")[-1]
        except OSError:
            return greeted, False
        return greeted, greeted is not None and vmlib.code_and_text(answer) == ("OKAY", "0.4")
    finally:
        client.close()


def check_next_host(failures, port, what, since):
    """The next host (one connection) is greeted within GREETING_LIMIT of `since` (a
    time.monotonic()) and is served."""
    greeted, ok = greeted_and_served(port)
    if failures.check(greeted is not None, "%s: the next host was not greeted" % what):
        failures.check(greeted - since <= GREETING_LIMIT,
                       "%s: the next host was greeted %.2f s later" % (what, greeted - since))
    failures.check(ok, "%s: the next host was not served" % what)


# ---- the machine's processes ----

def _stat_fields(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def boot_process(vm):
    """The pid of the machine's running boot (the child the machine forks per boot)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if int(_stat_fields(int(entry))[1]) == vm.proc.pid:
                return int(entry)
        except (OSError, IndexError, ValueError):
            continue
    return None


def cpu_seconds(pid):
    """User and system CPU time of a process, in seconds."""
    fields = _stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def idle_cpu_percent(vm, seconds=3.0):
    """CPU use of the machine (its own process and its boot's) over a few seconds."""
    pids = [vm.proc.pid, boot_process(vm)]
    before = sum(cpu_seconds(p) for p in pids if p)
    start = time.monotonic()
    time.sleep(seconds)
    after = sum(cpu_seconds(p) for p in pids if p)
    return 100.0 * (after - before) / (time.monotonic() - start)


# ---- the disk ----

def digest_outside(path, exclude=(), block=65536):
    """A digest of the non-zero blocks of a (sparse) disk file and where they are, leaving
    out the byte ranges (offset, size) of exclude: equal digests mean nothing was written
    outside those ranges (zeros written over a hole count as nothing)."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        fd = f.fileno()
        end = os.fstat(fd).st_size
        at = 0
        while at < end:
            try:
                data_start = os.lseek(fd, at, os.SEEK_DATA)
            except OSError:  # no data after at
                break
            data_end = os.lseek(fd, data_start, os.SEEK_HOLE)
            pos = data_start - data_start % block
            while pos < data_end:
                cut = [(max(o, pos) - pos, min(o + s, pos + block) - pos)
                       for o, s in exclude if o < pos + block and o + s > pos]
                if cut != [(0, block)]:
                    f.seek(pos)
                    data = bytearray(f.read(block))
                    for a, b in cut:
                        data[a:b] = bytes(b - a)
                    if any(data):
                        h.update(struct.pack("<Q", pos) + data)
                pos += block
            at = data_end
    return h.hexdigest()


def partition_range(disk, name):
    p = vmlib.partition(disk, name)
    return (p.offset, p.size)


# ---- ADB ----

A_CNXN, A_OPEN, A_OKAY, A_CLSE, A_WRTE = (0x4E584E43, 0x4E45504F, 0x59414B4F, 0x45534C43,
                                          0x45545257)


class AdbRaw:
    """A raw ADB-over-TCP client: 24-byte little-endian headers with payload byte sums."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.settimeout(timeout)

    def send(self, command, arg0, arg1, payload=b""):
        header = struct.pack("<6I", command, arg0, arg1, len(payload), sum(payload) & 0xFFFFFFFF,
                             command ^ 0xFFFFFFFF)
        self.sock.sendall(header + payload)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            piece = self.sock.recv(n - len(data))
            if not piece:
                raise ConnectionError("connection closed after %d of %d bytes" % (len(data), n))
            data += piece
        return data

    def message(self):
        """(command, arg0, arg1, payload) of the next message."""
        command, arg0, arg1, length, _, _ = struct.unpack("<6I", self.recv_exact(24))
        return command, arg0, arg1, self.recv_exact(length) if length else b""

    def connect(self):
        """The handshake; the device's banner."""
        self.send(A_CNXN, 0x01000000, 256 * 1024, b"host::\0")
        command, _, _, payload = self.message()
        return payload if command == A_CNXN else None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def adb_served(port):
    """A new ADB host gets the "bootloader::" banner."""
    try:
        client = AdbRaw(port)
        try:
            return client.connect() == b"bootloader::"
        finally:
            client.close()
    except OSError:
        return False


# ---- a slow link ----

class Relay:
    """Forwards connections on a port of its own to the machine's port, host-to-device
    bytes at most `rate` bytes a second, so that a stock client can be stopped in the
    middle of a transfer. When one side closes or resets, the other side is closed or
    reset the same way."""

    def __init__(self, target_port, rate):
        self.target_port = target_port
        self.rate = rate
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            device = socket.create_connection(("127.0.0.1", self.target_port))
            threading.Thread(target=self._pump, args=(client, device, self.rate),
                             daemon=True).start()
            threading.Thread(target=self._pump, args=(device, client, None), daemon=True).start()

    @staticmethod
    def _pump(source, sink, rate):
        start, total = time.monotonic(), 0
        try:
            while True:
                try:
                    data = source.recv(16384 if rate else 65536)
                except ConnectionResetError:
                    reset(sink)
                    return
                if not data:
                    sink.shutdown(socket.SHUT_WR)
                    return
                sink.sendall(data)
                total += len(data)
                if rate:
                    ahead = total / rate - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
        except OSError:
            reset(sink)

    def stop(self):
        self.stopped = True
        self.listener.close()
