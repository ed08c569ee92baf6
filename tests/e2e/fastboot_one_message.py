"""One message, one command, over fastboot TCP (and, with the argument "usb", over USB
through the machine's bridge, where each message is one transfer): a message longer than
the command buffer
gets one FAIL and nothing of its rest is run (not "oem setvar X AAAA...erase:vbmeta_b",
nor framed commands hidden inside it), and bytes behind a download's data in the same
message are neither data nor a command. vbmeta_b and system_b, filled with a pattern by
the stock client first, are checked byte for byte; afterwards the stock client still
works."""

import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402
import vmlib  # noqa: E402

F = vmlib.Failures()
REFUSED = ("FAIL", "Inappropriate command buffer or length")
SMUGGLED = b"erase:vbmeta_b"


def frame(body):
    return struct.pack(">Q", len(body)) + body


def nothing_more(client, what):
    """No further answer is on its way."""
    client.sock.settimeout(0.5)
    try:
        got = client.sock.recv(1)
        F.check(False, "%s: an extra answer came: %r" % (what, got))
    except socket.timeout:
        pass
    finally:
        client.sock.settimeout(10)


def main():
    usb = sys.argv[1:] == ["usb"]
    work = vmlib.new_workdir("vantorel-one-message-")
    vm = vmlib.Vm(work, "vm", usb=usb)
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        vbmeta_b = vmlib.partition(vm.disk, "vbmeta_b")
        system_b = vmlib.partition(vm.disk, "system_b")
        for part, seed in ((vbmeta_b, 3), (system_b, 4)):
            image = os.path.join(work, part.name + ".img")
            vmlib.write_file(image, vmlib.pattern(64 * 1024, seed))
            r = vm.fastboot("flash", part.name, image)
            F.check(r.returncode == 0, "flash %s failed: %s" % (part.name, r.stderr))
        vbmeta_before = vmlib.read_bytes(vm.disk, vbmeta_b.offset, 64 * 1024)
        outside = hostile.digest_outside(vm.disk, [(system_b.offset, system_b.size)])

        long_messages = [
            ("oem setvar with a command behind it", b"oem setvar X " + b"A" * 51 + SMUGGLED),
            ("a command exactly at the buffer's end", b"getvar:" + b"v" * 57 + SMUGGLED),
            ("framed commands inside", b"oem " + b"B" * 60 + frame(SMUGGLED) * 4),
            ("a megabyte of commands", (SMUGGLED + b" ") * 70000),
        ]
        client = vmlib.FastbootTcp(vm.usb_fastboot_port if usb else vm.fastboot_port)
        try:
            for what, message in long_messages:
                answers = client.command(message)
                F.check(len(answers) == 1 and vmlib.code_and_text(answers[0]) == REFUSED,
                        "%s: answered %r" % (what, answers))
                nothing_more(client, what)
                answer = vmlib.code_and_text(client.command("getvar:version")[-1])
                F.check(answer == ("OKAY", "0.4"), "%s: then getvar:version answered %r"
                        % (what, answer))

            # Bytes behind the announced size, in the data's own message. Over USB the data
            # ends on a packet boundary and what follows is, to the device, the next
            # transfer: a host may send a command there as it may anywhere.
            if not usb:
                image = vmlib.pattern(4096, 7)
                answer = vmlib.code_and_text(client.command("download:00001000")[-1])
                F.check(answer == ("DATA", "00001000"), "download:00001000 answered %r" % (answer,))
                client.send(image + SMUGGLED)
                answer = vmlib.code_and_text(client.reply())
                F.check(answer == ("OKAY", ""), "the download answered %r" % (answer,))
                nothing_more(client, "the download with bytes behind it")
                answer = vmlib.code_and_text(client.command("flash:system_b")[-1])
                F.check(answer == ("OKAY", ""), "flash:system_b answered %r" % (answer,))
                F.check(vmlib.read_bytes(vm.disk, system_b.offset, 4096) == image,
                        "system_b does not hold the downloaded bytes")
                F.check(vmlib.read_bytes(vm.disk, system_b.offset + 4096, 4096)
                        == vmlib.pattern(8192, 4)[4096:],
                        "the bytes behind the download reached system_b")
        finally:
            client.close()

        F.check(vmlib.read_bytes(vm.disk, vbmeta_b.offset, 64 * 1024) == vbmeta_before,
                "vbmeta_b was changed by a smuggled command")
        F.check(hostile.digest_outside(vm.disk, [(system_b.offset, system_b.size)]) == outside,
                "something outside system_b changed")
        F.check("erase" not in "".join(l for l in vm.stdout().splitlines()
                                       if l.startswith("GOT ")),
                "an erase command was received")
        F.check(vm.getvar("version") == "0.4", "the stock client is not served afterwards")
    finally:
        vmlib.finish(vm, work, F)


if __name__ == "__main__":
    main()
    F.exit()
