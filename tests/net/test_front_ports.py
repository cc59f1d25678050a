"""The board machines' front ports: `-M ID` with one `-nic tap,...` per
front port, taken in the order `-M ID,help` lists them, on a board of each
switch kind the rows use (the built-in switch, AR8216, AR8327, RTL8366S,
RTL8366RB, RTL8367, 88E6060) and on one with two plain MAC ports. The
board runs the switch client as /init with its ports up; a frame sent on
each tap in turn must enter the switch at the listed port (its counter in
`info switch`) and reach the MAC behind it (`info network`), or, for a
MAC's own cable, reach that MAC, and nothing else may count it. The taps
sit in one namespace of the test's own, IPv6 off so the host sends nothing
of its own; each probe is one frame, resent until it is counted."""
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
from veska_boot import ELF, EMU

PID = os.getpid()
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "swctl.cpio")
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
SEND = ("import socket, sys\n"
        "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)\n"
        "s.bind((sys.argv[1], 0))\n"
        "s.send(bytes.fromhex(sys.argv[2]))\n")


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def why_not():
    if not shutil.which("ip"):
        return "no ip tool"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    probe = "veska-fp%d-probe" % PID
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def front_ports(board):
    """[(N, text)] as -M ID,help lists them."""
    out = subprocess.run([EMU, "-M", board + ",help"], capture_output=True, text=True, timeout=30, check=True).stdout
    return [(int(m.group(1)), m.group(2)) for m in re.finditer(r"^  port=(\d+)  (.*)$", out, re.M)]


def counters(switch, network):
    """{("port", P): frames in, ("gmac", U): frames received}."""
    got = {}
    ports = re.findall(r"^ *port (\d+): .*?\bin[= ](\d+)", switch, re.M)
    assert len(ports) == len(set(p for p, _ in ports)), switch  # one switch chip
    for p, n in ports:
        got[("port", int(p))] = int(n)
    for u, n in re.findall(r"^gmac(\d): .* rx=(\d+) ", network, re.M):
        got[("gmac", int(u))] = int(n)
    return got


def where(text):
    """The counter a frame on the front port must move first, and the MAC
    it must reach."""
    m = re.match(r"\S+ port (\d+) \(PHY \d+\), (CPU port|straight to) gmac(\d)$", text)
    if m and m.group(2) == "CPU port":
        return ("port", int(m.group(1))), ("gmac", int(m.group(3)))
    m = m or re.match(r"gmac(\d)'s own cable", text)
    unit = int(m.group(3) if m.lastindex == 3 else m.group(1))
    return ("gmac", unit), ("gmac", unit)


class FrontPorts(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        self.lines = []
        self.lock = threading.Lock()
        self.emu = None

    def boot(self, board):
        self.ns = "veska-fp%d-%s" % (PID, re.sub(r"[^A-Za-z0-9]", "", board))
        ip("netns", "add", self.ns)
        self.addCleanup(lambda: ip("netns", "del", self.ns, check=False))
        for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
            subprocess.run(["ip", "netns", "exec", self.ns, "sysctl", "-qw", key + "=1"], check=True)
        self.ports = front_ports(board)
        self.assertTrue(self.ports, board)
        self.monitor_path = "/tmp/veska-fp%d-%s.mon" % (PID, re.sub(r"[^A-Za-z0-9]", "", board))
        # A killed emulator leaves its monitor socket behind.
        self.addCleanup(lambda: os.path.exists(self.monitor_path) and os.unlink(self.monitor_path))
        args = [EMU, "-nographic", "-no-reboot", "-icount-limit", "400000000000", "-M", board, "-kernel", ELF,
                "-initrd", ARCHIVE, "-append", "ipv6.disable_ipv6=1",
                "-monitor", "unix:%s,server=on,wait=off" % self.monitor_path]
        for n, _ in self.ports:
            ip("-n", self.ns, "tuntap", "add", "dev", "fp%d" % n, "mode", "tap")
            # No port= : each takes the next front port, in the listed order.
            args += ["-nic", "tap,ifname=fp%d,script=no,downscript=no" % n]
        self.emu = subprocess.Popen(["ip", "netns", "exec", self.ns] + args, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    encoding="latin-1", bufsize=1)
        self.addCleanup(self.stop)
        threading.Thread(target=self.reader, daemon=True).start()
        self.assertTrue(self.wait_for("swctl: ready", 300), self.console())
        for n, _ in self.ports:
            ip("-n", self.ns, "link", "set", "fp%d" % n, "up")
        macs = sorted(set(where(t)[1][1] for _, t in self.ports))
        for k in range(len(macs)):
            self.cmd("ifup eth%d 10.233.%d.1/24" % (k, 40 + k))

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

    def wait_for(self, pattern, timeout):
        deadline = time.time() + timeout
        rx = re.compile(pattern)
        while time.time() < deadline:
            with self.lock:
                if any(rx.search(line) for line in self.lines):
                    return True
            if self.emu.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def cmd(self, line, timeout=60):
        with self.lock:
            start = len(self.lines)
        self.emu.stdin.write(line + "\n")
        self.emu.stdin.flush()
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if any(g.rstrip("\n").endswith("swctl: ready") for g in self.lines[start:]):
                    return
            time.sleep(0.05)
        self.fail("no reply to %r\n%s" % (line, self.console()))

    def monitor(self, line):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(self.monitor_path)
        s.sendall(line.encode() + b"\n")
        data = b""
        while b"(veska-emu) " not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return data.decode(errors="replace")

    def counts(self):
        switch = self.monitor("info switch")
        return counters("" if "error: no switch" in switch else switch, self.monitor("info network"))

    def send(self, n):
        frame = "ffffffffffff" + "0200000000%02x" % n + "88b5" + "00" * 46
        subprocess.run(["ip", "netns", "exec", self.ns, PY, "-c", SEND, "fp%d" % n, frame], check=True,
                       capture_output=True, timeout=30)

    def each_port_in_turn(self, board, expected):
        self.boot(board)
        self.assertEqual([t for _, t in self.ports], expected)
        watched = set(where(t)[0] for _, t in self.ports)
        for n, text in self.ports:
            first, reached = where(text)
            before = self.counts()
            # Resent until counted: the port's PHY may still be negotiating.
            deadline = time.time() + 60
            while True:
                self.send(n)
                end = time.time() + 2
                while time.time() < end:
                    now = self.counts()
                    if now[first] > before[first] and now[reached] > before[reached]:
                        break
                    time.sleep(0.1)
                else:
                    self.assertLess(time.time(), deadline, "port=%d (%s): %s -> %s" % (n, text, before, now))
                    continue
                break
            for other in watched - {first, reached}:
                self.assertEqual(now[other], before[other], "port=%d (%s) also reached %s" % (n, text, other))

    def test_builtin_switch(self):
        # MAC 0 on PHY 4, MAC 1 into the switch: LAN ports 1-4 into GE1,
        # PHY 4 straight to GE0.
        self.each_port_in_turn("TL-WR841N-v9", switch("builtin-switch", range(1, 5), 1) +
                               ["builtin-switch port 5 (PHY 4), straight to gmac0"])

    def test_ar8216(self):
        # MAC 0 into the switch, MAC 1 on the switch's PHY 4 for itself.
        self.each_port_in_turn("JWAP003", switch("ar8216", range(1, 5), 0) +
                               ["gmac1's own cable (PHY 4 of the ar8216)"])

    def test_ar8327(self):
        # Both MACs on the one switch: its five ports.
        self.each_port_in_turn("DAP-2695-A1", switch("ar8327", range(1, 6), 0))

    def test_rtl8366s(self):
        self.each_port_in_turn("WNDR3700", switch("rtl8366s", range(0, 4), 0) +
                               ["gmac1's own cable (PHY 4 of the rtl8366s)"])

    def test_rtl8366rb(self):
        self.each_port_in_turn("TL-WR1043ND", switch("rtl8366rb", range(0, 5), 0))

    def test_rtl8367(self):
        self.each_port_in_turn("TL-WR2543N", switch("rtl8367", range(0, 5), 0))

    def test_88e6060(self):
        # The ports the distributed switch names wan, lan1-lan4.
        self.each_port_in_turn("TL-WR941ND", switch("mv88e6060", range(0, 5), 0))

    def test_two_plain_macs(self):
        self.each_port_in_turn("OM5P-ACv2", ["gmac0's own cable (PHY 4 on mdio0)", "gmac1's own cable (PHY 1 on mdio1)"])


def switch(chip, ports, mac):
    """The listing's lines for a switch's ports."""
    first_phy = 1 if chip.startswith("ar8") or chip == "builtin-switch" else 0
    return ["%s port %d (PHY %d), CPU port gmac%d" % (chip, p, p - first_phy, mac) for p in ports]


if __name__ == "__main__":
    unittest.main()
