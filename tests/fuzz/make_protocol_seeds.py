"""Seeds for the ADB, dump-path, A/B record and command-line fuzz targets.
Usage: make_protocol_seeds.py <output directory>"""

import os
import struct
import sys
import zlib

CNXN, OPEN, OKAY, CLSE, WRTE = (0x4E584E43, 0x4E45504F, 0x59414B4F, 0x45534C43, 0x45545257)


def message(command, arg0, arg1, payload=b""):
    check = sum(payload) & 0xFFFFFFFF
    return struct.pack("<6I", command, arg0, arg1, len(payload), check,
                       command ^ 0xFFFFFFFF) + payload


def sync(request, path):
    return request + struct.pack("<I", len(path)) + path


def connect(max_payload=0x40000):
    return message(CNXN, 0x01000000, max_payload, b"host::features=shell_v2\0")


def pull(path, remote=9):
    return (message(OPEN, remote, 0, b"sync:\0") +
            message(WRTE, remote, 1, sync(b"STAT", path)) +
            message(WRTE, remote, 1, sync(b"RECV", path)) +
            message(WRTE, remote, 1, sync(b"QUIT", b"")) + message(CLSE, remote, 1))


def record(magic=b"\0AB0", major=1, slots=((15, 7, 0), (14, 7, 0)), good_crc=True):
    body = magic + bytes([major, 0, 0, 0])
    for priority, tries, successful in slots:
        body += bytes([priority, tries, successful, 0])
    body += bytes(12)
    crc = zlib.crc32(body) if good_crc else 0x12345678
    return body + struct.pack(">I", crc)


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    paths = [b"part:misc", b"part:system_a:1000:200", b"part:boot_a:ff", b"factory-part:misc",
             b"mbr", b"gpt-header", b"gpt-parts", b"gpt-factory-header", b"acpi:FACP",
             b"acpi:BERT", b"bert-region", b"efivar:OEMLock",
             b"efivar:OEMLock:00000001-0002-0003-0405-060708090a0b",
             b"efivar:LoaderEntryRebootReason", b"ram", b"ram:1000:2000", b"vmcore",
             b"vmcore:0:8000", b"part:nothing", b"::part::misc::"]

    # The ADB stream, behind a flags byte: 0x07 (magics and sums repaired, writes
    # answered), 0x00 (as it stands), 0x0F (locked).
    adb = os.path.join(out, "adb")
    session = connect() + b"".join(pull(p, 9 + i) for i, p in enumerate(paths[:8]))
    write(adb, "pulls", b"\x07" + session)
    write(adb, "pulls-more", b"\x07" + connect(4096) +
          b"".join(pull(p, 20 + i) for i, p in enumerate(paths[8:])))
    write(adb, "locked", b"\x0f" + connect() + pull(b"part:misc"))
    write(adb, "raw", b"\x00" + connect() + message(OPEN, 3, 0, b"reboot:bootloader\0"))
    write(adb, "split-path", b"\x07" + connect() + message(OPEN, 4, 0, b"sync:\0") +
          message(WRTE, 4, 1, b"RECV" + struct.pack("<I", 9)) + message(WRTE, 4, 1, b"part:misc"))
    write(adb, "reboot", b"\x03" + connect() + message(OPEN, 5, 0, b"reboot:recovery\0"))

    # Paths behind a flags byte (unlocked, reads of 4096 bytes; one opened twice).
    for i, p in enumerate(paths):
        write(os.path.join(out, "dump_path"), "path%02d" % i, b"\x08" + p)
    write(os.path.join(out, "dump_path"), "ram-twice", b"\x18ram")

    # The parsers alone, behind the byte that chooses one: a header with its payload, OPEN
    # payloads, sync requests and paths.
    alone = os.path.join(out, "adb_message")
    write(alone, "message", b"\x00" + message(OPEN, 3, 0, b"reboot:bootloader\0"))
    write(alone, "message-bad-sum", b"\x00" + message(WRTE, 3, 1, b"abc")[:-1] + b"abd")
    for i, payload in enumerate([b"sync:\0", b"reboot:recovery\0", b"reboot", b"shell:ls:x\0y"]):
        write(alone, "open%d" % i, b"\x01" + payload)
    write(alone, "sync-stat", b"\x02" + sync(b"STAT", b"part:misc"))
    write(alone, "sync-recv-header", b"\x02" + b"RECV" + struct.pack("<I", 9))
    write(alone, "sync-short", b"\x02" + b"RECV" + struct.pack("<I", 90) + b"part")
    for i, p in enumerate(paths):
        write(alone, "path%02d" % i, b"\x03" + p)

    # A/B records: default, a slot switched, spent tries, a bad CRC, a newer major
    # version, zeros; behind them the fault, verification and slot bytes.
    ab = os.path.join(out, "ab")
    tail = bytes([0x00, 0, 0, 1]) + struct.pack("<Q", 3) * 32 + struct.pack("<Q", 5) * 32
    write(ab, "default", record() + tail)
    write(ab, "b-preferred", record(slots=((14, 7, 0), (15, 7, 0))) + bytes([0x40, 3, 0, 0]))
    write(ab, "spent", record(slots=((15, 0, 0), (10, 0, 1))) + tail)
    write(ab, "bad-crc", record(good_crc=False) + tail)
    write(ab, "major-2", record(major=2) + tail)
    write(ab, "zeros", bytes(32) + bytes([0x08, 0, 0, 2]))

    # Command lines behind a flags byte: terminated (0) and sized (1).
    words = ("HFW.bdev=VIRTUAL HFW.boot=24 HFW.reset=power_on androidboot.serialno=X "
             "trusty.param_addr=0x1000 HFW.secureboot=1 dev_sec_info.param_addr=0x100000 "
             "fw_boottime=12 console=ttyS0  HFW.boot_target=CRASHMODE after")
    cmdline = os.path.join(out, "cmdline")
    write(cmdline, "words", b"\x00" + words.encode("utf-16-le"))
    write(cmdline, "sized", b"\x01" + words.encode("utf-16-le"))
    write(cmdline, "long-word", b"\x00" + ("HFW.reset=" + "r" * 300 + " x").encode("utf-16-le"))
    write(cmdline, "non-ascii", b"\x01" + "a b\u00e9 c".encode("utf-16-le"))


if __name__ == "__main__":
    main()
