"""TCP over IPv4 between the host and the PB42 board: GE0 is a host TAP
device in a namespace of the test's own holding 10.231.1.2/24; the board's
/init (tcp_probe) gives eth0 10.231.1.1/24 and takes UDP commands. scapy,
in the namespace, checks the board's answers to segments for closed ports
and the segments that get none, connect() to multicast, ICMP errors about
the board's SYN and a non-blocking connect's results, and a stream of
malformed segments to a closed port and a listener (tcp_frames.py).
Traffic is bounded in count and time; the namespace is always removed.
Without the right to make namespaces, or without scapy, the test is
skipped."""
import os
import shutil
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
from veska_boot import ELF, EMU  # noqa: E402

NS = "veska-tcp4-%d" % os.getpid()
TAP = "vtap0"
BOARD = "10.231.1.1"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "tcp-probe.cpio")
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def in_ns(*args, **kw):
    return subprocess.run(["ip", "netns", "exec", NS, *args], capture_output=True, **kw)


def why_not():
    if not shutil.which("ip"):
        return "no ip tool"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    if subprocess.run([PY, "-c", "import scapy.all"], capture_output=True).returncode:
        return "no scapy (python3-scapy)"
    r = subprocess.run(["ip", "netns", "add", NS + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", NS + "-probe"], capture_output=True)
    return None


class TcpIpv4(unittest.TestCase):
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

    def test_resets_icmp_errors_and_malformed_segments(self):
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
                if "tcp_probe: ready" in line:
                    ready.set()
            ready.set()

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        ready.wait(timeout=240)
        self.assertIn("tcp_probe: ready", "".join(lines), "".join(lines))

        r = in_ns(PY, os.path.join(HERE, "tcp_frames.py"), BOARD, TAP, timeout=600, text=True)
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(r.stdout, r.stderr)
        if r.returncode == 2:
            self.skipTest("no scapy in the namespace")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + "".join(lines))
        self.assertIn("ok - a SYN to a closed port", r.stdout)

        in_ns(PY, "-c", "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
              "s.sendto(b'quit', ('%s', 7010))" % BOARD, timeout=30)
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
