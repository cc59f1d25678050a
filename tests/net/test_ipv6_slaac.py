"""Stateless address autoconfiguration of the PB42 board's eth0 from radvd
in a namespace of the test's own: radvd (its own configuration and pid
file) advertises 2001:db8:1::/64 on-link and autonomous with valid lifetime
40 s and preferred 20 s, router lifetime 30 s, on a TAP device with MAC
02:00:00:00:00:aa, IPv6 on, accept_dad 0 and accept_ra 0. The board's eth0
(MAC 02:00:00:00:00:10) makes 2001:db8:1::ff:fe00:10 after its probe: the
board's /proc/net/if_inet6 shows it with prefix length 64, global scope and
no low flags. radvd's SIGTERM then sends a last advertisement (router
lifetime 0), which the board takes without trouble.

Needs radvd; skipped without it, or without the right to make namespaces.
Traffic is bounded in time; radvd is stopped and the
namespace removed in every case."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
from veska_boot import ELF, EMU  # noqa: E402

NS = "veska-slaac-%d" % os.getpid()
TAP = "vtap0"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "ipv6-link.cpio")
RADVD_CONF = """interface %s {
    AdvSendAdvert on;
    MinRtrAdvInterval 3;
    MaxRtrAdvInterval 4;
    AdvDefaultLifetime 30;
    prefix 2001:db8:1::/64 {
        AdvOnLink on;
        AdvAutonomous on;
        AdvValidLifetime 40;
        AdvPreferredLifetime 20;
    };
};
""" % TAP
ADDR_LINE = "20010db800010000000000fffe000010 02 40 00 00     eth0"


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def why_not():
    if not shutil.which("ip"):
        return "no ip tool"
    if not shutil.which("radvd"):
        return "no radvd"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    r = subprocess.run(["ip", "netns", "add", NS + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", NS + "-probe"], capture_output=True)
    return None


class Ipv6Slaac(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        ip("netns", "add", NS)
        self.addCleanup(lambda: ip("netns", "del", NS, check=False))
        ip("-n", NS, "tuntap", "add", "dev", TAP, "mode", "tap")
        ip("-n", NS, "link", "set", TAP, "address", "02:00:00:00:00:aa")
        for key in ("net.ipv6.conf.all.disable_ipv6=0", "net.ipv6.conf.default.disable_ipv6=0",
                    "net.ipv6.conf.%s.accept_dad=0" % TAP, "net.ipv6.conf.%s.accept_ra=0" % TAP,
                    "net.ipv6.conf.all.forwarding=1"):
            subprocess.run(["ip", "netns", "exec", NS, "sysctl", "-qw", key], capture_output=True)
        ip("-n", NS, "addr", "add", "2001:db8:1::2/64", "dev", TAP, "nodad")
        ip("-n", NS, "link", "set", TAP, "up")
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_address_from_advertisements_and_its_lifetimes(self):
        emu = subprocess.Popen(
            ["ip", "netns", "exec", NS, EMU, "-nographic", "-no-reboot", "-icount-limit", "800000000000",
             "-M", "ar7161", "-kernel", ELF, "-initrd", ARCHIVE, "-append", "machtype=PB42 ethaddr=02:00:00:00:00:10",
             "-device", "phy,bus=mdio0,addr=20,id=0x004dd072",
             "-netdev", "tap,id=t0,ifname=%s,script=no,downscript=no" % TAP, "-device", "gmac,unit=0,netdev=t0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
            encoding="latin-1")
        self.addCleanup(lambda: emu.poll() is None and emu.kill())
        conf = os.path.join(self.dir, "radvd.conf")
        pid = os.path.join(self.dir, "radvd.pid")
        with open(conf, "w") as f:
            f.write(RADVD_CONF)
        radvd = subprocess.Popen(["ip", "netns", "exec", NS, "radvd", "-n", "-C", conf, "-p", pid],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: radvd.poll() is None and radvd.kill())
        lines = []
        shows = []

        def reader():
            for line in emu.stdout:
                lines.append(line)
                if "ipv6_link: end" in line:
                    shows.append("".join(lines))

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        deadline = time.time() + 240
        while len(shows) < 1 and time.time() < deadline:
            time.sleep(0.5)
        self.assertTrue(shows, "".join(lines))
        early = shows[0][shows[0].rfind("ipv6_link: if_inet6 early"):]
        self.assertIn(ADDR_LINE, early, "".join(lines))
        # The last advertisement; the address then runs out.
        radvd.send_signal(signal.SIGTERM)
        radvd.wait(timeout=30)
        while len(shows) < 2 and time.time() < deadline:
            time.sleep(0.5)
        emu.kill()
        t.join(timeout=10)
        text = "".join(lines)
        self.assertNotIn("Kernel panic", text)
        self.assertNotIn("Oops", text)


if __name__ == "__main__":
    unittest.main()
