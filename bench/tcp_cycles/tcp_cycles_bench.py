"""Time per cycle of connect, "download:00010000", 64 KiB of data, "flash:system_a" and
close, by a raw fastboot-over-TCP client (vmlib.FastbootTcp) against vantorel-vm, and of
the same client against a minimal echo in this process that greets with "FB01" and answers
every command as the device would (DATA for the download, OKAY otherwise) without doing
anything, measured in the same run. Also the RSS of the machine's boot before and after.

The echo runs in a thread of this process on its own port; the client is the same code
in both runs, so the ratio is what the loader, its TCP model and the flash add to a
connection that carries one small flash."""

import argparse
import os
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import hostile  # noqa: E402
import vmlib  # noqa: E402

SIZE = 64 * 1024


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


def echo_session(sock):
    """One connection of the echo: the handshake, then an answer to every message."""
    try:
        sock.sendall(b"FB01")
        if recv_exact(sock, 4) != b"FB01":
            return
        expecting_data = False
        while True:
            (length,) = struct.unpack(">Q", recv_exact(sock, 8))
            body = recv_exact(sock, length)
            if not expecting_data and body.startswith(b"download:"):
                answer = b"DATA" + body[9:17]
                expecting_data = True
            else:
                answer = b"OKAY" + bytes(60)
                expecting_data = False
            sock.sendall(struct.pack(">Q", len(answer)) + answer)
    except (ConnectionError, OSError):
        pass
    finally:
        sock.close()


def start_echo():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)

    def serve():
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            echo_session(sock)  # one host at a time, as the device serves them

    threading.Thread(target=serve, daemon=True).start()
    return listener


def one_cycle(port, data):
    c = vmlib.FastbootTcp(port)
    try:
        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if vmlib.code_and_text(c.command("download:%08x" % len(data))[-1])[0] != "DATA":
            return False
        c.send(data)
        if vmlib.code_and_text(c.reply())[0] != "OKAY":
            return False
        return vmlib.code_and_text(c.command("flash:system_a")[-1])[0] == "OKAY"
    finally:
        c.close()


def timed_cycles(port, cycles, data):
    start = time.monotonic()
    for i in range(cycles):
        if not one_cycle(port, data):
            raise RuntimeError("cycle %d failed" % i)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--work", default=None, help="folder for the machine's files")
    args = parser.parse_args()
    work = vmlib.new_workdir("vantorel-bench-cycles-") if not args.work else \
        os.path.join(args.work, "run-%d" % os.getpid())
    os.makedirs(work, exist_ok=True)
    data = vmlib.pattern(SIZE, 1)
    echo = start_echo()
    vm = vmlib.Vm(work, "vm")
    try:
        if not vm.wait_listening(60):
            vm.dump()
            print("bench: the loader did not start listening")
            return 1
        pid = hostile.boot_process(vm)
        one_cycle(vm.fastboot_port, data)  # the first flash reads the partition table
        rss_before = hostile.rss_kib(pid)
        echo_seconds = timed_cycles(echo.getsockname()[1], args.cycles, data)
        vm_seconds = timed_cycles(vm.fastboot_port, args.cycles, data)
        rss_after = hostile.rss_kib(pid)
        system_a = vmlib.partition(vm.disk, "system_a")
        if vmlib.read_bytes(vm.disk, system_a.offset, SIZE) != data:
            print("bench: system_a does not hold the flashed bytes")
            return 1
    finally:
        echo.close()
        vm.kill()
        subprocess.run(["rm", "-rf", work])
    per_vm, per_echo = vm_seconds / args.cycles * 1e3, echo_seconds / args.cycles * 1e3
    print("%d cycles of connect, download and flash of %d KiB, close" % (args.cycles, SIZE // 1024))
    print("vantorel-vm:    %.3f ms a cycle (%.2f s)" % (per_vm, vm_seconds))
    print("handshake echo: %.3f ms a cycle (%.2f s)" % (per_echo, echo_seconds))
    print("ratio vantorel-vm/echo: %.2f" % (per_vm / per_echo))
    print("machine RSS: %d KiB before, %d KiB after (%+d KiB)" %
          (rss_before, rss_after, rss_after - rss_before))
    return 0


if __name__ == "__main__":
    sys.exit(main())
