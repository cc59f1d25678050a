"""ARP between the host and the PB42 board: GE0 is a host TAP device in a
namespace of the test's own holding 10.231.1.2/24; the board's /init gives
eth0 10.231.1.1/24 and stays up. `arping` from the namespace must get the
board's MAC address back for 10.231.1.1, an address the board does not hold
must stay unanswered, and the host kernel's own resolution (before a ping)
must learn the same address. Traffic is bounded in count and time; the
namespace is always removed. Without the right to make namespaces, or
without arping, the test is skipped."""
import os
import re
import shutil
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
from veska_boot import ELF, EMU  # noqa: E402

NS = "veska-arp4-%d" % os.getpid()
TAP = "vtap0"
BOARD_MAC = "02:00:00:00:00:10"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "inet-ping.cpio")


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def why_not():
    if not shutil.which("ip"):
        return "no ip tool"
    if not shutil.which("arping"):
        return "no arping"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    r = subprocess.run(["ip", "netns", "add", NS + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", NS + "-probe"], capture_output=True)
    return None


class Arp(unittest.TestCase):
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

    def arping(self, target, count):
        return subprocess.run(["ip", "netns", "exec", NS, "arping", "-i", TAP, "-c", str(count), "-W", "0.3",
                               target], capture_output=True, text=True, timeout=60)

    def test_arping_gets_the_boards_address(self):
        emu = subprocess.Popen(
            ["ip", "netns", "exec", NS, EMU, "-nographic", "-no-reboot", "-icount-limit", "200000000000",
             "-M", "ar7161", "-kernel", ELF, "-initrd", ARCHIVE,
             "-append", "machtype=PB42 ethaddr=" + BOARD_MAC,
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
        self.assertIn("inet_ping: ready", "".join(lines), "".join(lines))

        held = self.arping("10.231.1.1", 3)
        absent = self.arping("10.231.1.77", 2)
        # The host kernel resolves the board by itself for its ping.
        ping = subprocess.run(["ip", "netns", "exec", NS, "ping", "-n", "-c", "1", "-W", "5", "10.231.1.1"],
                              capture_output=True, text=True, timeout=60) if shutil.which("ping") else None
        neigh = ip("-n", NS, "neigh", "show", "10.231.1.1", "dev", TAP, check=False).stdout
        emu.kill()
        t.join(timeout=10)
        emu.stdout.close()
        emu.stderr.close()
        text = "".join(lines)
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(held.stdout, absent.stdout, neigh, text)

        replies = re.findall(r"bytes from ([0-9a-f:]+) \(10\.231\.1\.1\)", held.stdout)
        self.assertEqual(len(replies), 3, held.stdout + held.stderr + text)
        self.assertEqual(set(replies), {BOARD_MAC}, held.stdout)
        self.assertEqual(held.returncode, 0, held.stdout + held.stderr)
        self.assertNotIn("bytes from", absent.stdout, absent.stdout)
        if ping is not None:
            self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr + text)
            self.assertIn("lladdr " + BOARD_MAC, neigh, neigh)
        self.assertNotIn("Kernel panic", text)
        self.assertNotIn("Oops", text)


if __name__ == "__main__":
    unittest.main()
