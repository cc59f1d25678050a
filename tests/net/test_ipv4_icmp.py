"""ICMP and reassembly on the PB42 board against the host's ping: GE0 is a
host TAP device in a namespace of the test's own holding 10.231.1.2/24; the
board's /init gives eth0 10.231.1.1/24 and then answers what arrives. An
echo request larger than the link's MTU arrives in fragments, is
reassembled and answered in full; echo requests to the subnet's broadcast
address get no reply with the board's default settings. Traffic is bounded
in count and time; the namespace is always removed. Without the right to
make namespaces, or without ping, the test is skipped."""
import os
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
sys.path.insert(0, HERE)
from veska_boot import ELF, EMU  # noqa: E402
from test_ipv4_ping import why_not  # noqa: E402

NS = "veska-icmp4-%d" % os.getpid()
TAP = "vtap0"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "inet-ping.cpio")


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def ping(*args):
    return subprocess.run(["ip", "netns", "exec", NS, "ping", "-n", *args], capture_output=True, text=True,
                          timeout=120)


class Ipv4Icmp(unittest.TestCase):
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

    def test_fragmented_echo_and_broadcast(self):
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
        self.assertIn("inet_ping: ready", "".join(lines), "".join(lines))

        # 4000 bytes of data: three fragments each way, the reply's data
        # checked by ping against what it sent.
        big = ping("-c", "3", "-i", "0.5", "-W", "5", "-s", "4000", "-M", "dont", "10.231.1.1")
        # The broadcast address: the board ignores broadcast echoes.
        bcast = ping("-b", "-c", "2", "-i", "0.5", "-W", "2", "10.231.1.255")
        emu.kill()
        t.join(timeout=10)
        emu.stdout.close()
        emu.stderr.close()
        text = "".join(lines)
        self.assertIn("3 packets transmitted, 3 received", big.stdout, big.stdout + big.stderr + text)
        self.assertIn("4008 bytes from 10.231.1.1", big.stdout, big.stdout)
        self.assertIn("2 packets transmitted, 0 received", bcast.stdout, bcast.stdout + bcast.stderr + text)
        self.assertNotIn("Kernel panic", text)
        self.assertNotIn("Oops", text)


if __name__ == "__main__":
    unittest.main()
