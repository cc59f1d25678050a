"""A board whose switch ports are host TAP devices, each in a namespace of
the test's own (names with the test's pid), with the switch client (swctl)
as /init taking commands on the console. The taps are made in the
emulator's namespace, attached by the emulator, then moved into their
port's namespace and given 10.233.0.(10+N)/24; the board's eth0 is
10.233.0.1. SwitchBoardCase boots, sends commands, runs host tools in a
port's namespace and removes everything when the test ends."""
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
from veska_boot import ELF, EMU

PID = os.getpid()
EMU_NS = "veska-sw%d-emu" % PID
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "swctl.cpio")
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
BOARD = "10.233.0.1"


def port_ns(n):
    return "veska-sw%d-p%d" % (PID, n)


def tap_name(n):
    return "vsw%d" % n


def host_ip(n):
    return "10.233.0.%d" % (10 + n)


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def why_not():
    for tool in ("ip", "ping"):
        if not shutil.which(tool):
            return "no %s tool" % tool
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    r = subprocess.run(["ip", "netns", "add", EMU_NS + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", EMU_NS + "-probe"], capture_output=True)
    return None


class SwitchBoardCase(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        self.lines = []
        self.lock = threading.Lock()
        self.emu = None

    def boot(self, machine, board, ports, device, extra=(), monitor=False, addrs=None, pre=None):
        """ports: the switch port numbers to cable; device(ids) gives the
        -device value from {port: netdev id}; pre() runs once the
        emulator's namespace exists (for taps of the test's own)."""
        ip("netns", "add", EMU_NS)
        self.addCleanup(lambda: ip("netns", "del", EMU_NS, check=False))
        if pre:
            pre()
        for n in ports:
            ip("netns", "add", port_ns(n))
            self.addCleanup(lambda n=n: ip("netns", "del", port_ns(n), check=False))
            ip("-n", EMU_NS, "tuntap", "add", "dev", tap_name(n), "mode", "tap")
        args = [EMU, "-nographic", "-no-reboot", "-icount-limit", "400000000000", "-M", machine,
                # IPv6 off from boot: the switch's counters and tables are
                # to see the hosts' frames only, not the board's own reports
                # and probes.
                "-kernel", ELF, "-initrd", ARCHIVE, "-append", "board=" + board + " ipv6.disable_ipv6=1"]
        ids = {}
        for n in ports:
            ids[n] = "p%d" % n
            args += ["-netdev", "tap,id=p%d,ifname=%s,script=no,downscript=no" % (n, tap_name(n))]
        args += ["-device", device(ids)]
        if monitor:
            self.monitor_path = os.path.join("/tmp", "veska-sw%d.mon" % PID)
            args += ["-monitor", "unix:%s,server=on,wait=off" % self.monitor_path]
        args += list(extra)
        self.emu = subprocess.Popen(["ip", "netns", "exec", EMU_NS] + args, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    encoding="latin-1", bufsize=1)
        self.addCleanup(self.stop)
        t = threading.Thread(target=self.reader, daemon=True)
        t.start()
        self.assertTrue(self.wait_for("swctl: ready", 240), self.console())
        # The emulator holds the taps: they go to their ports' namespaces.
        for n in ports:
            ip("-n", EMU_NS, "link", "set", tap_name(n), "netns", port_ns(n))
            for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
                self.in_ns(n, "sysctl", "-qw", key + "=1")
            ip("-n", port_ns(n), "addr", "add", (addrs or {}).get(n, host_ip(n)) + "/24", "dev", tap_name(n))
            ip("-n", port_ns(n), "link", "set", tap_name(n), "up")

    def reader(self):
        for line in self.emu.stdout:
            with self.lock:
                self.lines.append(line)

    def stop(self):
        if self.emu and self.emu.poll() is None:
            self.emu.kill()
            self.emu.wait(timeout=10)
        if self.emu:
            for f in (self.emu.stdin, self.emu.stdout):
                try:
                    f.close()
                except OSError:
                    pass

    def console(self):
        with self.lock:
            return "".join(self.lines)

    def wait_for(self, pattern, timeout=60, start=0):
        deadline = time.time() + timeout
        rx = re.compile(pattern)
        while time.time() < deadline:
            with self.lock:
                for line in self.lines[start:]:
                    m = rx.search(line)
                    if m:
                        return m
            if self.emu.poll() is not None:
                return None
            time.sleep(0.1)
        return None

    def cmd(self, line, timeout=60):
        """Sends one command; returns the swctl lines it printed."""
        with self.lock:
            start = len(self.lines)
        self.emu.stdin.write(line + "\n")
        self.emu.stdin.flush()
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                got = [ln.rstrip("\n") for ln in self.lines[start:]]
            # The output, then the next prompt.
            if any(g.endswith("swctl: ready") for g in got):
                return [g[g.index("swctl: "):] for g in got if "swctl: " in g and not g.endswith("ready")]
            time.sleep(0.05)
        self.fail("no reply to %r\n%s" % (line, self.console()))

    def up_eth0(self, speed):
        """Addresses and brings up eth0; waits for its link at `speed`
        Mbit/s full duplex."""
        self.assertIn("swctl: ifup eth0 addr=0 up=0", self.cmd("ifup eth0 %s/24" % BOARD))
        self.assertTrue(self.wait_for(r"eth0: link up \(%dMbps/Full duplex\)" % speed, 60), self.console())

    def set_ok(self, line):
        out = self.cmd(line)
        self.assertTrue(out and out[-1].endswith("err=0"), (line, out))

    def value(self, line):
        """The value a "get" prints: a number or a port list."""
        out = self.cmd("get " + line)
        self.assertTrue(out and out[-1].endswith("err=0"), (line, out))
        got = [m.group(1) for m in (re.match(r"swctl: \S+ = (.*)$", o) for o in out) if m]
        self.assertTrue(got, (line, out))
        return got[-1]

    def in_ns(self, n, *args, timeout=60):
        return subprocess.run(["ip", "netns", "exec", port_ns(n), *args], capture_output=True, text=True,
                              timeout=timeout)

    def ping(self, n, dst, count=2):
        r = self.in_ns(n, "ping", "-n", "-c", str(count), "-i", "0.3", "-W", "2", dst, timeout=60)
        return r.returncode == 0

    def monitor(self, line):
        import socket
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.monitor_path)
        s.sendall(line.encode() + b"\n")
        data = b""
        s.settimeout(10)
        while b"(veska-emu) " not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return data.decode(errors="replace")
