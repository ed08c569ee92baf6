"""Bad input on the fastboot TCP wire, from a raw socket client speaking the "FB01" framing
(8-byte big-endian lengths): an over-long command, too many words, an unknown command,
bad download sizes, a bad handshake and a connection dropped in the middle of a download.
After each the device must go on serving the next client."""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()


def final(answers):
    return vmlib.code_and_text(answers[-1])


def served(vm, what):
    """A new client is greeted and answers getvar:version."""
    try:
        client = vmlib.FastbootTcp(vm.fastboot_port)
        try:
            ok = client.greeting == b"FB01" and final(client.command("getvar:version")) == ("OKAY", "0.4")
        finally:
            client.close()
    except OSError as e:
        ok = False
        print("served after %s: %s" % (what, e))
    return F.check(ok, "no new client served after " + what)


def main():
    work = vmlib.new_workdir("vantorel-fastboot-wire-")
    vm = vmlib.Vm(work, "wire")
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        client = vmlib.FastbootTcp(vm.fastboot_port)
        try:
            F.check(client.greeting == b"FB01", "greeting %r, expected FB01" % client.greeting)
            cases = [
                # (what is sent, expected final answer; None: any FAIL)
                (b"getvar:" + b"v" * 57, ("FAIL", "Inappropriate command buffer or length")),
                (b"getvar:" + b"v" * 56, ("FAIL", "Unknown variable")),
                (b"oem" + b" w" * 16, None),
                (b"frobnicate", ("FAIL", "unknown command")),
                (b"getvar", ("FAIL", "Invalid parameter")),
                (b"download:0", ("FAIL", "Failed to parse the download size")),
                (b"download:00000000", ("FAIL", "Failed to parse the download size")),
                (b"download:12g", ("FAIL", "Failed to parse the download size")),
                (b"download:zz", ("FAIL", "Failed to parse the download size")),
                (b"download:ffffffffffffffff", ("FAIL", "data too large")),
                (b"getvar:version", ("OKAY", "0.4")),
            ]
            for sent, expected in cases:
                try:
                    answer = final(client.command(sent))
                except OSError as e:
                    F.check(False, "%r: connection failed: %s" % (sent[:20], e))
                    break
                if expected is None:
                    F.check(answer[0] == "FAIL", "%r answered %r, expected FAIL" % (sent, answer))
                else:
                    F.check(answer == expected, "%r answered %r, expected %r" % (sent, answer, expected))
        finally:
            client.close()
        served(vm, "the bad commands")

        # A bad handshake gets nothing more, and the next host is served.
        bad = vmlib.FastbootTcp(vm.fastboot_port, handshake=b"FB99")
        try:
            bad.send(b"getvar:version")
            bad.sock.settimeout(2)
            try:
                got = bad.sock.recv(64)
                F.check(got == b"", "a bad handshake was answered: %r" % got)
            except socket.timeout:
                pass
        except OSError:
            pass
        finally:
            bad.close()
        F.check(vm.wait_for_console("Invalid fastboot TCP protocol version", 10),
                "no 'Invalid fastboot TCP protocol version' on the console")
        served(vm, "a bad handshake")

        # A download cut off after half of its data.
        client = vmlib.FastbootTcp(vm.fastboot_port)
        try:
            answer = final(client.command("download:00100000"))
            F.check(answer == ("DATA", "00100000"), "download:00100000 answered %r" % (answer,))
            client.send(vmlib.pattern(512 * 1024, 4))
            time.sleep(0.5)
        finally:
            client.close()
        served(vm, "a connection dropped mid-download")
        F.check(vm.proc.poll() is None, "vantorel-vm ended: %s" % vm.proc.returncode)
    finally:
        vmlib.finish(vm, work, F)


if __name__ == "__main__":
    main()
    F.exit()
