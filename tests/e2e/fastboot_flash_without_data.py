"""A flash with nothing downloaded, from a raw fastboot-over-TCP client: on a fresh
connection, after a refused download (too large, unparsable, also after an earlier good
download) and after a download cut off mid-way, "flash:misc" is answered FAIL "No data
downloaded"; misc, the GPT area and the RPMB file stay as they were, the disk still
verifies, and the stock client is served afterwards."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmlib  # noqa: E402

F = vmlib.Failures()


def final(answers):
    return vmlib.code_and_text(answers[-1])


def watched(vm, misc):
    with open(os.path.join(vm.dir, "rpmb.bin"), "rb") as f:
        rpmb = f.read()
    return (vmlib.read_bytes(vm.disk, misc.offset, misc.size),
            vmlib.read_bytes(vm.disk, 0, 34 * 512), rpmb)


def flash_misc(vm, what, before=()):
    """Sends the commands of before (text, or bytes sent as one data message), then
    "flash:misc" and "getvar:version" on one connection."""
    client = vmlib.FastbootTcp(vm.fastboot_port)
    try:
        for sent in before:
            if isinstance(sent, bytes):
                client.send(sent)
                answer = final([client.reply()])
                F.check(answer[0] == "OKAY", "%s: the download answered %r" % (what, answer))
            else:
                client.command(sent)
        answer = final(client.command("flash:misc"))
        F.check(answer == ("FAIL", "No data downloaded"),
                "%s: flash:misc answered %r" % (what, answer))
        answer = final(client.command("getvar:version"))
        F.check(answer == ("OKAY", "0.4"), "%s: the next command answered %r" % (what, answer))
    except OSError as e:
        F.check(False, "%s: connection failed: %s" % (what, e))
    finally:
        client.close()


def main():
    work = vmlib.new_workdir("vantorel-fastboot-no-data-")
    vm = vmlib.Vm(work, "nodata")
    try:
        if not F.check(vm.wait_listening(60), "the loader did not start listening"):
            return
        misc = vmlib.partition(vm.disk, "misc")
        before = watched(vm, misc)

        flash_misc(vm, "no download yet")
        flash_misc(vm, "a size above max-download-size", ["download:ffffffff"])
        flash_misc(vm, "a good download, then an unparsable size",
                   ["download:00000010", vmlib.pattern(16, 9), "download:12g"])
        flash_misc(vm, "a good download, then a size too large",
                   ["download:00000010", vmlib.pattern(16, 9), "download:ffffffffffff"])

        # A download cut off after half of its data; the next connection flashes nothing.
        client = vmlib.FastbootTcp(vm.fastboot_port)
        try:
            answer = final(client.command("download:00100000"))
            F.check(answer == ("DATA", "00100000"), "download:00100000 answered %r" % (answer,))
            client.send(vmlib.pattern(512 * 1024, 4))
            time.sleep(0.5)
        finally:
            client.close()
        flash_misc(vm, "an interrupted download")
        F.check("Download interrupted after 524288 of 1048576 bytes" in vm.stdout(),
                "no interrupted download logged")

        F.check(watched(vm, misc) == before, "misc, the GPT area or the RPMB file changed")
        F.check("Flash done." not in vm.stdout(), "a flash was reported done")
        r = subprocess.run(["sgdisk", "-v", vm.disk], capture_output=True, text=True, timeout=60)
        F.check("No problems found" in r.stdout, "sgdisk -v: %s" % r.stdout)
        F.check(vm.getvar("version") == "0.4", "the stock client is not served afterwards")
    finally:
        vmlib.finish(vm, work, F)


if __name__ == "__main__":
    main()
    F.exit()
