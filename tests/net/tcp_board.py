"""The PB42 board running the TCP tool (tcp_tool as /init) on a host TAP
device in a namespace of the test's own: the namespace's address is
10.231.1.2/24, the board's 10.231.1.1. TcpBoardCase makes the namespace,
boots the board, follows its console and runs host tools in the namespace;
everything is removed when the test ends. With a fault script the board's
frames go through fault_relay.py (the emulator's UDP back end on the
namespace's loopback) on their way to and from the tap."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
from veska_boot import ELF, EMU  # noqa: E402

NS = "veska-tcp4-%d" % os.getpid()
TAP = "vtap0"
BOARD = "10.231.1.1"
HOST = "10.231.1.2"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "tcp-tool.cpio")
BIG = 10 * 1024 * 1024
# Debian's Python, which has scapy, for the scripts run in the namespace.
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
# The fault relay's end and the board's, on the namespace's loopback.
RELAY_ADDR, RELAY_BOARD = "127.0.0.1:47001", "127.0.0.1:47002"


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def in_ns(*args, **kw):
    return subprocess.run(["ip", "netns", "exec", NS, *args], capture_output=True, **kw)


def why_not():
    if not shutil.which("ip"):
        return "no ip tool"
    if not shutil.which("nc"):
        return "no nc (netcat-openbsd)"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    r = subprocess.run(["ip", "netns", "add", NS + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", NS + "-probe"], capture_output=True)
    return None


def source_stream(n):
    """The board's source bytes: xorshift32 from 0x12345678, big-endian words."""
    out = bytearray()
    x = 0x12345678
    while len(out) < n:
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out += x.to_bytes(4, "big")
    return bytes(out[:n])


def tcpdump_capture(case, ns, tap, path, ports):
    """tcpdump in namespace ns on the tap for these TCP ports into path,
    killed at the case's end at the latest; call what it returns to stop it
    and get the capture's lines (numeric, absolute sequence numbers)."""
    expr = " or ".join("tcp port %d" % p for p in ports)
    dump = subprocess.Popen(["ip", "netns", "exec", ns, "tcpdump", "-U", "-n", "-s", "128", "-i", tap, "-w", path, expr],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    case.addCleanup(lambda: dump.poll() is None and dump.kill())
    time.sleep(1)

    def stop():
        time.sleep(1)  # tcpdump writes what it still holds
        dump.terminate()
        try:
            dump.wait(timeout=10)
        except subprocess.TimeoutExpired:
            dump.kill()
        r = subprocess.run(["tcpdump", "-n", "-S", "-tt", "-r", path], capture_output=True, text=True)
        return r.stdout.splitlines()
    return stop


class TcpBoardCase(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        ip("netns", "add", NS)
        self.addCleanup(lambda: ip("netns", "del", NS, check=False))
        for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
            in_ns("sysctl", "-qw", key + "=1")
        ip("-n", NS, "tuntap", "add", "dev", TAP, "mode", "tap")
        ip("-n", NS, "addr", "add", HOST + "/24", "dev", TAP)
        ip("-n", NS, "link", "set", TAP, "up")
        self.dir = tempfile.mkdtemp(prefix="veska-tcp-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start_relay(self, script):
        """The fault relay (fault_relay.py) between the board's UDP back end
        and the tap; its log is self.relay_log."""
        ip("-n", NS, "link", "set", "lo", "up")
        self.relay_log = os.path.join(self.dir, "relay.log")
        relay = subprocess.Popen(["ip", "netns", "exec", NS, PY, os.path.join(HERE, "fault_relay.py"),
                                  "--tap", TAP, "--listen", RELAY_ADDR, "--board", RELAY_BOARD,
                                  "--script", json.dumps(script), "--log", self.relay_log],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: relay.poll() is None and relay.kill())
        for _ in range(100):
            if os.path.exists(self.relay_log):
                with open(self.relay_log) as f:
                    if "relay: ready" in f.read():
                        break
            if relay.poll() is not None:
                self.fail("the fault relay ended: " + relay.stderr.read())
            time.sleep(0.1)
        self.relay = relay

    def stop_relay(self):
        """Ends the relay; its log's lines."""
        self.relay.terminate()
        try:
            self.relay.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.relay.kill()
        with open(self.relay_log) as f:
            return f.read().splitlines()

    def boot(self, relay=None, extra=()):
        """Boots the board on the tap, or through the fault relay with the
        given script; extra: more emulator options."""
        if relay is not None:
            self.start_relay(relay)
            net = "socket,id=t0,udp=%s,localaddr=%s" % (RELAY_ADDR, RELAY_BOARD)
        else:
            net = "tap,id=t0,ifname=%s,script=no,downscript=no" % TAP
        emu = subprocess.Popen(
            ["ip", "netns", "exec", NS, EMU, "-nographic", "-no-reboot", "-icount-limit", "2000000000000",
             "-M", "ar7161", "-kernel", ELF, "-initrd", ARCHIVE,
             "-append", "machtype=PB42 ethaddr=02:00:00:00:00:10",
             "-device", "phy,bus=mdio0,addr=20,id=0x004dd072",
             "-netdev", net, "-device", "gmac,unit=0,netdev=t0", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
            encoding="latin-1")
        self.addCleanup(lambda: emu.poll() is None and emu.kill())
        self.lines = []
        ready = threading.Event()
        self.changed = threading.Condition()

        def reader():
            for line in emu.stdout:
                with self.changed:
                    self.lines.append(line)
                    self.changed.notify_all()
                if "tcp_tool: ready" in line:
                    ready.set()
            ready.set()

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        ready.wait(timeout=240)
        self.assertIn("tcp_tool: ready", self.console(), self.console())
        return emu, t

    def console(self):
        return "".join(self.lines)

    def wait_console(self, pattern, timeout=120):
        """The first match of pattern in the console, waiting for it."""
        deadline = time.time() + timeout
        with self.changed:
            while True:
                m = re.search(pattern, self.console())
                if m or time.time() > deadline:
                    return m
                self.changed.wait(timeout=1)

    def control(self, line):
        return self.nc(5000, line.encode() + b"\n", timeout=60).decode(errors="replace")

    def capture(self, ports):
        """tcpdump on the tap for these TCP ports; call what it returns to
        stop it and get the capture's lines."""
        return tcpdump_capture(self, NS, TAP, os.path.join(self.dir, "capture.pcap"), ports)

    def finish(self, emu, t):
        """Powers the board off through tcp_tool's control port; its console
        must hold no panic, oops or warning. The command goes over the
        board's link: with the fault relay on it, finish before stop_relay,
        or the board never hears it and is killed a minute later."""
        self.nc(5000, b"quit\n", timeout=30)
        try:
            emu.wait(timeout=60)
        except subprocess.TimeoutExpired:
            emu.kill()
            emu.wait()
        t.join(timeout=10)
        emu.stdout.close()
        emu.stderr.close()
        text = self.console()
        for bad in ("Kernel panic", "Oops", "WARNING:"):
            self.assertNotIn(bad, text)

    def nc(self, port, data, timeout=120, extra=()):
        r = in_ns("nc", "-N", "-w", "30", *extra, BOARD, str(port), input=data, timeout=timeout)
        return r.stdout

