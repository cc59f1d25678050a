"""IPv4 echo between the host and the PB42 board: GE0 is a host TAP device
in a namespace of the test's own holding 10.231.1.2/24. The board's /init
gives eth0 10.231.1.1/24 through the address ioctls, pings 10.231.1.2 over a
raw ICMP socket, then answers the host's `ping -c 5 10.231.1.1`. Traffic is
bounded in count and time; the namespace is always removed. Without the
right to make namespaces, or without ping, the test is skipped."""
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
from veska_boot import ELF, EMU  # noqa: E402

NS = "veska-ping4-%d" % os.getpid()
TAP = "vtap0"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "inet-ping.cpio")


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def why_not():
    if not shutil.which("ip"):
        return "no ip tool"
    if not shutil.which("ping"):
        return "no ping (iputils-ping)"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    r = subprocess.run(["ip", "netns", "add", NS + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", NS + "-probe"], capture_output=True)
    return None


class Ipv4Ping(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        ip("netns", "add", NS)
        self.addCleanup(lambda: ip("netns", "del", NS, check=False))
        for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
            subprocess.run(["ip", "netns", "exec", NS, "sysctl", "-qw", key + "=1"], capture_output=True)
        ip("-n", NS, "tuntap", "add", "dev", TAP, "mode", "tap")
        ip("-n", NS, "addr", "add", "10.231.1.2/24", "dev", TAP)
        ip("-n", NS, "link", "set", TAP, "up")

    def test_host_and_board_ping_each_other(self):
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
                if "inet_ping: ready" in line:
                    ready.set()
            ready.set()

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        ready.wait(timeout=240)
        text = "".join(lines)
        self.assertIn("inet_ping: ready", text, text)
        self.assertIn("inet_ping: 3 of 3 replies from 10.231.1.2", text, text)
        # 1600 bytes with IP_HDRINCL on a 1500-byte device: -EMSGSIZE, and
        # the error queue holds EMSGSIZE with the MTU.
        self.assertIn("inet_ping: oversized header-included send -97, queued error 97 info 1500", text, text)

        # The host's pings: five requests, all answered with their data.
        r = subprocess.run(["ip", "netns", "exec", NS, "ping", "-n", "-c", "5", "-i", "0.5", "-W", "5",
                            "10.231.1.1"], capture_output=True, text=True, timeout=120)
        emu.kill()
        t.join(timeout=10)
        emu.stdout.close()
        emu.stderr.close()
        text = "".join(lines)
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(r.stdout, text)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + text)
        self.assertIn("5 packets transmitted, 5 received", r.stdout, r.stdout + text)
        self.assertNotIn("Kernel panic", text)
        self.assertNotIn("Oops", text)


if __name__ == "__main__":
    unittest.main()
