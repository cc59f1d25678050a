"""Resets and SYNs on a live connection between the host and the PB42
board: GE0 is a host TAP device in a namespace of the test's own holding
10.231.1.2/24; the board's /init (tcp_tool) gives eth0 10.231.1.1/24 and
runs its sink on port 9. The host's kernel opens the connection; scapy
(tcp_rst_frames.py) injects on its tuple: resets off RCV.NXT inside the
window and SYNs draw one challenge ACK each and the connection carries on,
a reset outside the window draws nothing, and the reset at RCV.NXT ends the
board's read with -131. Traffic is bounded; the namespace is always
removed. Without the right to make namespaces, /dev/net/tun or scapy the
test is skipped."""
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
from veska_boot import ELF, EMU  # noqa: E402

NS = "veska-tcprst-%d" % os.getpid()
TAP = "vtap0"
BOARD = "10.231.1.1"
HOST = "10.231.1.2"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "tcp-tool.cpio")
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


class TcpRst(unittest.TestCase):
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

    def test_resets_and_syns_on_a_live_tuple(self):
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
                if "tcp_tool: ready" in line:
                    ready.set()
            ready.set()

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        ready.wait(timeout=240)
        self.assertIn("tcp_tool: ready", "".join(lines), "".join(lines))

        r = in_ns(PY, os.path.join(HERE, "tcp_rst_frames.py"), BOARD, TAP, timeout=300, text=True)
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(r.stdout, r.stderr)
        if r.returncode == 2:
            self.skipTest("no scapy in the namespace")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + "".join(lines))
        deadline = time.time() + 30
        while time.time() < deadline and not re.search(r"tcp_tool: sink read -?\d+", "".join(lines)):
            time.sleep(0.5)
        m = re.search(r"tcp_tool: sink read (-?\d+)", "".join(lines))
        self.assertTrue(m, "".join(lines))
        self.assertEqual(m.group(1), "-131", "".join(lines))

        if shutil.which("nc"):
            in_ns("sh", "-c", "printf 'quit\\n' | nc -N -w 5 %s 5000" % BOARD, timeout=30)
        try:
            emu.wait(timeout=60 if shutil.which("nc") else 1)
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
