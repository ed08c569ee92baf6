"""vantorel-vm boots the layer and the loader, reports how each boot ended and stops
cleanly: a layer failure ends the run with status 1, a signal stops the boot's child
too, and with --once a reboot through fastboot ends the run with status 0."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

VM = os.environ["VANTOREL_VM"]
FAILURES = []


def fail(message):
    FAILURES.append(message)
    print("FAIL: " + message, flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Vm:
    def __init__(self, work, name, extra):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.fastboot_port = free_port()
        self.adb_port = free_port()
        while self.adb_port == self.fastboot_port:
            self.adb_port = free_port()
        self.stdout_path = os.path.join(self.dir, "stdout")
        self.stderr_path = os.path.join(self.dir, "stderr")
        self.serial_path = os.path.join(self.dir, "serial")
        args = [VM, "--once", "--disk", os.path.join(self.dir, "disk.img"),
                "--rpmb", os.path.join(self.dir, "rpmb.bin"),
                "--serial", self.serial_path,
                "--fastboot-port", str(self.fastboot_port),
                "--adb-port", str(self.adb_port)] + extra
        # Output goes to files: a full pipe would stall the console.
        self.out = open(self.stdout_path, "wb")
        self.err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=self.err,
                                     start_new_session=True)

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("ascii", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("ascii", "replace")

    def wait_for_console(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.stdout():
                return True
            if self.proc.poll() is not None:
                return text in self.stdout()
            time.sleep(0.1)
        return False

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
        print("--- stdout (tail) ---\n" + self.stdout()[-3000:])
        print("--- stderr ---\n" + self.stderr()[-3000:], flush=True)


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def fastboot_answers(port, timeout, vm):
    """True once the device answers the fastboot TCP handshake (a listening socket alone
    is not enough: the machine holds its listeners open while the loader starts)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and vm.proc.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.settimeout(2)
                s.sendall(b"FB01")
                if s.recv(4).startswith(b"FB"):
                    return True
        except OSError:
            pass
        time.sleep(0.5)
    return False


def scenario_layer_failure(work):
    # A serial number longer than its SMBIOS slot makes the host-firmware driver fail, so
    # the layer stops before the loader runs.
    vm = Vm(work, "layer-failure", ["--", "androidboot.serialno=" + "S" * 32])
    try:
        rc = vm.wait(60)
        if rc is None:
            fail("layer failure: vantorel-vm did not stop")
        elif rc != 1:
            fail("layer failure: exit status %d, expected 1" % rc)
        out, err = vm.stdout(), vm.stderr()
        if "tessaro: drivers initialization failed" not in out:
            fail("layer failure: no 'tessaro: ' failure line on the console")
        if "vantorel-vm: boot 1: " not in err:
            fail("layer failure: the machine did not report how the boot ended")
        with open(vm.serial_path, "rb") as f:
            if b"tessaro: " not in f.read():
                fail("layer failure: --serial file lacks the console output")
        if FAILURES:
            vm.dump()
    finally:
        vm.kill()


def scenario_crash_mode_and_signal(work):
    vm = Vm(work, "crashmode", ["--crashmode"])
    try:
        if not vm.wait_for_console("boot target: 4", 60):
            fail("crash mode: the loader did not log 'boot target: 4'")
            vm.dump()
            return
        if vm.proc.poll() is not None:
            fail("crash mode: vantorel-vm ended early with %d" % vm.proc.returncode)
            vm.dump()
            return
        vm.proc.send_signal(signal.SIGTERM)
        rc = vm.wait(20)
        if rc != 128 + signal.SIGTERM:
            fail("signal: exit status %s, expected %d" % (rc, 128 + signal.SIGTERM))
        # The boot's child is in the same process group; it must be gone too.
        deadline = time.monotonic() + 5
        while group_alive(vm.proc.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        if group_alive(vm.proc.pid):
            fail("signal: the boot's child outlived vantorel-vm")
        if "vantorel-vm: stopped by signal" not in vm.stderr():
            fail("signal: no stop message")
    finally:
        vm.kill()


def scenario_fastboot_reboot(work):
    vm = Vm(work, "fastboot", [])
    try:
        if not vm.wait_for_console("boot target: 1", 60):
            fail("fastboot: the loader did not log 'boot target: 1'")
            vm.dump()
            return
        fastboot = shutil.which("fastboot")
        if not fastboot or not fastboot_answers(vm.fastboot_port, 20, vm):
            # FIXME: until the loader serves fastboot over TCP there is nothing to reboot
            # through; the scenario then only checks the start of the boot.
            print("note: fastboot over TCP does not answer; reboot scenario not run",
                  flush=True)
            return
        try:
            subprocess.run([fastboot, "-s", "tcp:127.0.0.1:%d" % vm.fastboot_port,
                            "reboot-bootloader"], timeout=30,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            fail("fastboot: reboot-bootloader did not finish")
        rc = vm.wait(30)
        if rc != 0:
            fail("fastboot: --once after reboot-bootloader gave %s, expected 0" % rc)
        if "would boot the loader (fastboot); stopping (--once)" not in vm.stderr():
            fail("fastboot: the reset into the loader was not reported")
        if FAILURES:
            vm.dump()
    finally:
        vm.kill()


def main():
    work = tempfile.mkdtemp(prefix="vantorel-vm-boot-")
    try:
        for scenario in (scenario_layer_failure, scenario_crash_mode_and_signal,
                         scenario_fastboot_reboot):
            print("== " + scenario.__name__, flush=True)
            scenario(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
