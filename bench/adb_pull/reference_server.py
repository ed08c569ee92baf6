"""A minimal ADB device of the bench's own: the reference for what the stock adb client can
take. It speaks what vantorel's crash mode speaks (version 0x01000000 with payload sums,
a maximum payload of 256 KiB, the banner "bootloader::", the sync service's STAT and RECV)
and serves one file, a byte range of a disk file, as DATA pieces of 64 KiB packed into
WRTEs of the full negotiated payload, each sent once the host's OKAY for the previous one
has come. The payload sums are worked out before the host connects, so that serving costs
a read of the disk file and a send per WRTE.

Run: reference_server.py --disk FILE --offset N --size N --path NAME; it prints
"port N" once it listens on 127.0.0.1 and serves until it is killed."""

import argparse
import os
import socket
import struct
import sys

A_CNXN, A_OPEN, A_OKAY, A_CLSE, A_WRTE = (0x4E584E43, 0x4E45504F, 0x59414B4F, 0x45534C43,
                                          0x45545257)
VERSION = 0x01000000
DEVICE_MAX_PAYLOAD = 0x40000
PIECE = 65536
STAT_MODE_FILE = 0x81B6

try:
    import numpy

    def byte_sum(data):
        return int(numpy.frombuffer(data, dtype=numpy.uint8).sum(dtype=numpy.uint64))
except ImportError:  # slower, the same sums
    def byte_sum(data):
        return sum(data)


def header(command, arg0, arg1, payload_length, check):
    return struct.pack("<6I", command, arg0, arg1, payload_length, check & 0xFFFFFFFF,
                       command ^ 0xFFFFFFFF)


class Stream:
    """The file's sync stream (DATA header and piece, ..., DONE) cut into WRTE payloads of
    at most `payload` bytes, headers never split, as the device packs it; each payload is
    a list of (disk offset, length) reads and literal header bytes, with its byte sum."""

    def __init__(self, fd, offset, size, payload):
        self.fd, self.messages = fd, []
        parts, fill, check = [], 0, 0
        at = 0

        def flush():
            nonlocal parts, fill, check
            self.messages.append((parts, fill, check))
            parts, fill, check = [], 0, 0

        while True:
            n = min(PIECE, size - at)
            head = (b"DATA" + struct.pack("<I", n)) if n > 0 else b"DONE\0\0\0\0"
            if payload - fill < 8:
                flush()
            parts.append(head)
            fill += 8
            check += byte_sum(head)
            if n == 0:
                break
            done = 0
            while done < n:
                if fill == payload:
                    flush()
                k = min(n - done, payload - fill)
                data = os.pread(fd, k, offset + at + done)
                parts.append((offset + at + done, k))
                fill += k
                check += byte_sum(data)
                done += k
            at += n
        flush()

    def buffers(self, index):
        """The payload of WRTE index as a list of byte strings, its length and its sum."""
        parts, fill, check = self.messages[index]
        return [p if isinstance(p, bytes) else os.pread(self.fd, p[1], p[0]) for p in parts], \
            fill, check


class Connection:
    def __init__(self, sock, files):
        self.sock, self.files = sock, files
        self.payload = DEVICE_MAX_PAYLOAD
        self.remote = 0
        self.sync_input = b""

    def recv_exact(self, n):
        data = bytearray()
        while len(data) < n:
            piece = self.sock.recv(n - len(data))
            if not piece:
                raise EOFError
            data += piece
        return bytes(data)

    def read_message(self):
        command, arg0, arg1, length, _, _ = struct.unpack("<6I", self.recv_exact(24))
        return command, arg0, arg1, self.recv_exact(length) if length else b""

    def send(self, command, arg0, arg1, payload=b"", check=None):
        if check is None:
            check = byte_sum(payload)
        self.sock.sendall(header(command, arg0, arg1, len(payload), check) + payload)

    def write(self, payload, check=None):
        """One WRTE, then the host's OKAY for it (its other messages are answered on the way)."""
        self.write_buffers([payload], len(payload), byte_sum(payload) if check is None else check)

    def write_buffers(self, buffers, length, check):
        """A WRTE whose payload is the buffers, sent in one system call, then the OKAY."""
        data = [header(A_WRTE, 1, self.remote, length, check)] + buffers
        total = 24 + length
        sent = self.sock.sendmsg(data)
        if sent < total:  # the rest, in order
            self.sock.sendall(b"".join(data)[sent:])
        while True:
            command, arg0, arg1, data = self.read_message()
            if command == A_OKAY:
                return
            if not self.handle(command, arg0, arg1, data):
                raise EOFError

    def handle(self, command, arg0, arg1, data):
        """A host message outside a write; False when the socket ends."""
        if command == A_CNXN:
            self.payload = min(arg1, DEVICE_MAX_PAYLOAD)
            self.send(A_CNXN, VERSION, self.payload, b"bootloader::")
        elif command == A_OPEN:
            if data.rstrip(b"\0") != b"sync:":
                self.send(A_CLSE, 0, arg0)
            else:
                self.remote = arg0
                self.send(A_OKAY, 1, arg0)
        elif command == A_WRTE:
            self.send(A_OKAY, 1, arg0)
            self.sync_input += data
        elif command == A_CLSE:
            self.remote = 0
            self.sync_input = b""
            return False
        return True

    def sync_requests(self):
        while len(self.sync_input) >= 8:
            ident, length = self.sync_input[:4], struct.unpack("<I", self.sync_input[4:8])[0]
            if ident == b"QUIT":
                self.sync_input = b""
                self.send(A_CLSE, 1, self.remote)
                return
            if len(self.sync_input) < 8 + length:
                return
            path = self.sync_input[8:8 + length].decode("ascii", "replace")
            self.sync_input = self.sync_input[8 + length:]
            stream = self.files.get((path, self.payload))
            if ident == b"STAT":
                mode = STAT_MODE_FILE if stream else 0
                self.write(b"STAT" + struct.pack("<III", mode, 0, 0))
            elif ident == b"RECV":
                if stream is None:
                    reason = b"Cannot open '%s'" % path.encode()
                    self.write(b"FAIL" + struct.pack("<I", len(reason)) + reason)
                    continue
                for i in range(len(stream.messages)):
                    self.write_buffers(*stream.buffers(i))

    def serve(self):
        try:
            while True:
                if not self.handle(*self.read_message()):
                    continue
                self.sync_requests()
        except (EOFError, ConnectionError):
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--disk", required=True)
    parser.add_argument("--offset", type=int, required=True)
    parser.add_argument("--size", type=int, required=True)
    parser.add_argument("--path", required=True, help="the name the host pulls")
    args = parser.parse_args()
    fd = os.open(args.disk, os.O_RDONLY)
    # Streams for the payloads a host may offer: the stock client offers 1 MiB.
    files = {(args.path, p): Stream(fd, args.offset, args.size, p) for p in (DEVICE_MAX_PAYLOAD,)}
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Connection(sock, files).serve()
        sock.close()


if __name__ == "__main__":
    sys.exit(main())
