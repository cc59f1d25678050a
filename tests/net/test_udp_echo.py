"""UDP between the host and the PB42 board: GE0 is a host TAP device in a
namespace of the test's own holding 10.231.1.2/24. The board's /init gives
eth0 10.231.1.1/24 and serves a UDP echo on port 7777. The host's `nc -u`
(netcat-openbsd) sends datagrams of several sizes and gets each back; a
datagram to a closed port is answered with an ICMP port unreachable (the
host's connected socket reports connection refused, and tcpdump, when
installed, sees type 3 code 3); scapy-made datagrams check the length and
checksum rules and the quote of the port unreachable (udp_frames.py), and
UDP-Lite datagrams the coverage rules of both directions (udplite_frames.py); and
the board as client sends a datagram to the host's listening `nc -u -l`. Traffic is bounded in count and time; the
namespace is always removed. Without the right to make namespaces, or
without nc, the test is skipped."""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
from veska_boot import ELF, EMU, scratch_dir  # noqa: E402

NS = "veska-udp4-%d" % os.getpid()
TAP = "vtap0"
BOARD = "10.231.1.1"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "udp-echo.cpio")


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


# Runs in the namespace: a connected UDP socket sends to a port nobody
# serves and reports what the next receive says.
REFUSED_PROBE = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.connect((sys.argv[1], int(sys.argv[2])))
s.send(b"anyone there?")
try:
    s.recv(100)
    print("answered")
except ConnectionRefusedError:
    print("refused")
except socket.timeout:
    print("timeout")
"""


class UdpEcho(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        ip("netns", "add", NS)
        self.addCleanup(lambda: ip("netns", "del", NS, check=False))
        for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
            in_ns("sysctl", "-qw", key + "=1")
        ip("-n", NS, "tuntap", "add", "dev", TAP, "mode", "tap")
        ip("-n", NS, "addr", "add", "10.231.1.2/24", "dev", TAP)
        ip("-n", NS, "link", "set", TAP, "up")

    def nc_roundtrip(self, payload):
        """One datagram to the echo port and the answer nc printed."""
        r = in_ns("nc", "-u", "-w", "3", BOARD, "7777", input=payload, timeout=30)
        return r.stdout

    def test_echo_refusal_and_board_client(self):
        d = scratch_dir("veska-udp-")
        self.addCleanup(shutil.rmtree, d, True)
        emu = subprocess.Popen(
            ["ip", "netns", "exec", NS, EMU, "-nographic", "-no-reboot", "-icount-limit", "200000000000",
             "-M", "ar7161", "-kernel", ELF, "-initrd", ARCHIVE,
             "-append", "machtype=PB42 ethaddr=02:00:00:00:00:10",
             "-device", "phy,bus=mdio0,addr=20,id=0x004dd072",
             "-netdev", "tap,id=t0,ifname=%s,script=no,downscript=no" % TAP, "-device", "gmac,unit=0,netdev=t0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
            encoding="latin-1")
        self.addCleanup(lambda: emu.poll() is None and emu.kill())
        lines = []
        ready = threading.Event()

        def reader():
            for line in emu.stdout:
                lines.append(line)
                if "udp_echo: ready" in line:
                    ready.set()
            ready.set()

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        ready.wait(timeout=240)
        self.assertIn("udp_echo: ready", "".join(lines), "".join(lines))

        dump = None
        cap = os.path.join(d, "icmp.pcap")
        if shutil.which("tcpdump"):
            dump = subprocess.Popen(["ip", "netns", "exec", NS, "tcpdump", "-n", "-i", TAP, "-c", "1", "-w", cap,
                                     "icmp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: dump.poll() is None and dump.kill())
            time.sleep(1)

        # The first datagram may wait for ARP: retry it a few times.
        got = b""
        for _ in range(5):
            got = self.nc_roundtrip(b"hello board\n")
            if got:
                break
        self.assertEqual(got, b"hello board\n", "".join(lines))
        for size in (1, 1472, 1473, 8000):
            payload = bytes((i * 7 + size) % 251 + 1 for i in range(size))
            self.assertEqual(self.nc_roundtrip(payload), payload, "%d bytes\n%s" % (size, "".join(lines)))

        # A closed port: the host's socket hears the refusal.
        r = in_ns(sys.executable, "-c", REFUSED_PROBE, BOARD, "7000", timeout=30, text=True)
        self.assertEqual(r.stdout.strip(), "refused", r.stdout + r.stderr + "".join(lines))
        if dump:
            try:
                dump.wait(timeout=10)
            except subprocess.TimeoutExpired:
                dump.kill()
            r = subprocess.run(["tcpdump", "-n", "-v", "-r", cap], capture_output=True, text=True)
            self.assertIn("udp port 7000 unreachable", r.stdout, r.stdout + r.stderr)

        # Hand-made datagrams: lengths, checksums and the port unreachable's quote.
        # Debian's scapy belongs to the system's interpreter.
        py = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        r = in_ns(py, os.path.join(HERE, "udp_frames.py"), BOARD, "7777", "7001", timeout=120, text=True)
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(r.stdout, r.stderr)
        if r.returncode != 2:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr + "".join(lines))
        # UDP-Lite with partial coverage, to the board's UDP-Lite echo sockets.
        r = in_ns(py, os.path.join(HERE, "udplite_frames.py"), BOARD, "7777", "7779", "7780", "7781", "7782",
                  timeout=120, text=True)
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(r.stdout, r.stderr)
        if r.returncode != 2:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr + "".join(lines))

        # The board as client: "call" makes it send to the host's port 7778.
        listener = subprocess.Popen(["ip", "netns", "exec", NS, "nc", "-u", "-l", "-W", "1", "10.231.1.2", "7778"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: listener.poll() is None and listener.kill())
        time.sleep(0.5)
        self.nc_roundtrip(b"call")
        try:
            out, _ = listener.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            listener.kill()
            out, _ = listener.communicate()
        self.assertEqual(out, b"board calling\n", "".join(lines))

        in_ns("nc", "-u", "-w", "1", BOARD, "7777", input=b"quit", timeout=30)
        try:
            emu.wait(timeout=60)
        except subprocess.TimeoutExpired:
            emu.kill()
        t.join(timeout=10)
        emu.stdout.close()
        emu.stderr.close()
        text = "".join(lines)
        self.assertNotIn("Kernel panic", text)
        self.assertNotIn("Oops", text)
        self.assertNotIn("WARNING:", text)


if __name__ == "__main__":
    unittest.main()
