"""Start-up time of vantorel-vm: from the start of the process to the first answer of
"getvar:version" on its fastboot port (an existing disk, so no disk is made), against the
same for a minimal fastboot responder of the bench's own (a Python process that binds the
port, greets with "FB01" and answers the command), started and asked the same way in the
same run. The runs take turns; the best of each is reported."""

import argparse
import os
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import vmlib  # noqa: E402

RESPONDER = r"""
import socket, struct, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
while True:
    c, _ = s.accept(); c.sendall(b"FB01"); c.recv(4)
    n = struct.unpack(">Q", c.recv(8))[0]; c.recv(n)
    c.sendall(struct.pack(">Q", 7) + b"OKAY0.4"); c.close()
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def first_answer(port, proc, timeout=60):
    """Seconds until getvar:version is answered on port (polled every millisecond)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            client = vmlib.FastbootTcp(port, timeout=5)
        except OSError:
            time.sleep(0.001)
            continue
        try:
            answer = client.command("getvar:version")[-1]
            return answer[:4] == b"OKAY"
        except OSError:
            return False
        finally:
            client.close()
    return False


def timed_start(command, port):
    start = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        ok = first_answer(port, proc)
        return time.monotonic() - start if ok else None
    finally:
        try:
            os.killpg(proc.pid, 9)
        except ProcessLookupError:
            pass
        proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="runs of each (best is reported)")
    parser.add_argument("--work", default=None, help="folder for the disk")
    args = parser.parse_args()
    work = vmlib.new_workdir("vantorel-bench-startup-") if not args.work else \
        os.path.join(args.work, "run-%d" % os.getpid())
    os.makedirs(work, exist_ok=True)
    vm_times, ref_times = [], []
    try:
        disk = os.path.join(work, "disk.img")
        rpmb = os.path.join(work, "rpmb.bin")
        # A first start makes the disk and the RPMB file.
        first = vmlib.Vm(work, "first", disk=disk, extra=["--rpmb", rpmb])
        ok = first.wait_listening(60)
        first.kill()
        if not ok:
            first.dump()
            print("bench: the loader did not start listening")
            return 1
        for _ in range(args.runs):
            port = free_port()
            t = timed_start([vmlib.VM, "--disk", disk, "--rpmb", rpmb, "--fastboot-port",
                             str(port), "--adb-port", str(free_port())], port)
            if t is None:
                print("bench: vantorel-vm did not answer on its fastboot port")
                return 1
            vm_times.append(t)
            port = free_port()
            t = timed_start([sys.executable, "-c", RESPONDER, str(port)], port)
            if t is None:
                print("bench: the responder did not answer")
                return 1
            ref_times.append(t)
    finally:
        subprocess.run(["rm", "-rf", work])
    vm, ref = min(vm_times), min(ref_times)
    runs = lambda times: ", ".join("%.0f" % (t * 1e3) for t in times)  # noqa: E731
    print("start-up to the first fastboot answer:")
    print("vantorel-vm:        %.0f ms (runs: %s)" % (vm * 1e3, runs(vm_times)))
    print("python responder:   %.0f ms (runs: %s)" % (ref * 1e3, runs(ref_times)))
    print("ratio start-up/responder: %.2f" % (ref / vm))
    return 0


if __name__ == "__main__":
    sys.exit(main())
