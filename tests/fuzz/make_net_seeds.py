"""Seeds for the fastboot_command and tcp_framing fuzz targets: small programs in their
input formats (see the harnesses) for the usual sessions and the hostile ones.
Usage: make_net_seeds.py <output directory>"""

import os
import struct
import sys


def command_steps(lock, steps):
    """fastboot_command: the lock byte, then per step a kind byte (0xFE a disconnect, 0xFD
    a failing write, 0xFC completions inside the calls on or off, 0xF0 a message with a 2-byte length, below 0xF0 a message of that
    length) and the message's bytes."""
    out = bytes([lock])
    for s in steps:
        if s == "!":
            out += b"\xfe"
        elif s == "x":
            out += b"\xfd"
        elif s == "~":
            out += b"\xfc"
        elif len(s) < 0xF0:
            out += bytes([len(s)]) + s
        else:
            out += b"\xf0" + struct.pack("<H", len(s)) + s
    return out


# tcp_framing operations (the op byte modulo 14).
CONNECT, RAW, FRAMED, FB01, TX_OK, TX_FAIL, RX_END, REFUSE, CLOCK, CHUNK, RUN, ANSWER, READ, \
    CLOSE = range(14)


def framed(length, body, fill):
    return bytes([FRAMED]) + struct.pack("<H", length) + b"\0" + struct.pack("<H", body) + \
        bytes([fill])


def raw(data):
    return bytes([RAW, len(data)]) + data


HANDSHAKE = bytes([CONNECT, TX_OK, FB01, RUN])
ANSWER_AND_READ = bytes([ANSWER, 64, RUN, TX_OK, READ, 1])


def main():
    out = sys.argv[1]
    seeds = {
        "fastboot_command/commands": command_steps(0, [
            b"getvar:version", b"getvar all one two", b"download:00000010", b"0123456789abcdef",
            b"flash:system", b"oem setvar name value", b"oem echo " + b"e" * 50, b"reboot"]),
        "fastboot_command/hostile": command_steps(1, [
            b"oem setvar X " + b"A" * 51 + b"erase:vbmeta_b", b"download:10",
            b"i" * 16 + b"erase:vbmeta_b", b"  ::", b"getvar" + b" w" * 16, b"!",
            b"getvar:all", b"x", b"getvar:all", b"download:00000100", b"!", b"flash:x",
            b"x", b"reboot"]),
        "fastboot_command/at_once": command_steps(0, [
            b"~", b"getvar:version", b"getvar all a b c", b"download:00000020", b"d" * 16,
            b"d" * 16, b"flash:system", b"oem echo " + b"e" * 50, b"~", b"getvar:version",
            b"reboot"]),
        "tcp_framing/handshake": HANDSHAKE + framed(14, 14, ord("g")) + bytes([RUN]) +
        ANSWER_AND_READ + framed(0, 0, 0) + bytes([RUN]) + ANSWER_AND_READ +
        bytes([READ, 0, 0x10, 0x00]) + framed(0x1000, 0x800, ord("d")) +
        framed(0x800, 0x800, ord("d")) + bytes([RUN, RUN]),
        "tcp_framing/oversize": HANDSHAKE + framed(200, 200, ord("A")) + framed(14, 14, 0x41) +
        bytes([RUN]) + ANSWER_AND_READ + bytes([RUN]) + ANSWER_AND_READ + bytes([RUN]),
        "tcp_framing/failures": HANDSHAKE + framed(14, 14, ord("g")) + bytes([RUN, ANSWER, 64,
        TX_FAIL, 1, RUN, CONNECT, TX_OK]) + raw(b"FB02") + bytes([RUN, RUN, CONNECT, TX_OK, FB01,
        RUN, RX_END, 0, RUN, CONNECT, REFUSE, 1, FB01, RUN, CHUNK, 0, CONNECT, FB01, RUN,
        CLOCK, 7, RUN, CLOCK, 7, RUN, CLOSE, 1, CLOSE, 0, RUN, CLOCK, 7, RUN]),
    }
    for name, data in seeds.items():
        path = os.path.join(out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
