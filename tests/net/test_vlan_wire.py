"""Tagged frames between the host and PB42's VLAN devices: eth0 is a host
TAP device in a namespace of the test's own, with no address. The board's
/init (vlan_peer) makes eth0.5 (tag priority 3 for buffer priority 0),
eth0.8 (an address of its own) and the 802.1ad device eth0.7. A peer
script (vlan_frames.py) on the TAP sends tagged ARP and ICMP requests and
checks the tagged answers, their protocol, id and priority; a frame tagged
6 finds no device and gets no answer. tcpdump -e decodes the tags. Then a
relay (vlan_relay.py) plays a host VLAN device on a TAP device of its own, and the
host's ping and a 1 MiB nc transfer reach eth0.5, whose sink reports the
SHA-256. Traffic is bounded; the namespace is always removed."""
import hashlib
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

NS = "veska-vlan-%d" % os.getpid()
TAP = "vtap0"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "vlan-wire.cpio")


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def why_not():
    if not shutil.which("ip"):
        return "no ip tool"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    r = subprocess.run(["ip", "netns", "add", NS + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", NS + "-probe"], capture_output=True)
    return None


class VlanWire(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        ip("netns", "add", NS)
        self.addCleanup(lambda: ip("netns", "del", NS, check=False))
        for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
            subprocess.run(["ip", "netns", "exec", NS, "sysctl", "-qw", key + "=1"], capture_output=True)
        ip("-n", NS, "tuntap", "add", "dev", TAP, "mode", "tap")
        ip("-n", NS, "link", "set", TAP, "up")

    def test_tagged_frames(self):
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
                if "vlan_peer: ready" in line or "set-up failed" in line:
                    ready.set()
            ready.set()

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        ready.wait(timeout=240)
        text = "".join(lines)
        self.assertIn("vlan_peer: ready", text, text)

        dump = None
        if shutil.which("tcpdump"):
            dump = subprocess.Popen(["ip", "netns", "exec", NS, "tcpdump", "-e", "-nn", "-l", "-c", "200",
                                     "-i", TAP], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            time.sleep(1.0)
        r = subprocess.run(["ip", "netns", "exec", NS, sys.executable, os.path.join(HERE, "vlan_frames.py"), TAP],
                           capture_output=True, text=True, timeout=180)
        dumped = ""
        if dump:
            time.sleep(0.5)
            dump.terminate()
            dumped = dump.communicate(timeout=10)[0]

        # The host's own stack on VLAN 5 through the relay: ping, then 1 MiB by nc.
        nc_out = ping = None
        if shutil.which("nc") and shutil.which("ping"):
            relay = subprocess.Popen(["ip", "netns", "exec", NS, sys.executable, os.path.join(HERE, "vlan_relay.py"),
                                      "vv0", TAP, "5"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(lambda: relay.poll() is None and relay.kill())
            relay.stdout.readline()
            ip("-n", NS, "link", "set", "vv0", "mtu", "1496")
            ip("-n", NS, "addr", "add", "10.231.5.2/24", "dev", "vv0")
            ip("-n", NS, "link", "set", "vv0", "up")
            ping = subprocess.run(["ip", "netns", "exec", NS, "ping", "-n", "-c", "3", "-i", "0.3", "-W", "5",
                                   "10.231.5.1"], capture_output=True, text=True, timeout=60)
            blob = bytes((i * 131 + (i >> 9)) & 0xff for i in range(1 << 20))
            nc_out = subprocess.run(["ip", "netns", "exec", NS, "nc", "-N", "-w", "20", "10.231.5.1", "9"],
                                    input=blob, capture_output=True, timeout=120)
            deadline = time.time() + 30
            want = "vlan_peer: received %d bytes sha256 %s" % (len(blob), hashlib.sha256(blob).hexdigest())
            while time.time() < deadline and want not in "".join(lines):
                time.sleep(0.2)
            relay.kill()
        emu.kill()
        t.join(timeout=10)
        emu.stdout.close()
        emu.stderr.close()
        text = "".join(lines)
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(r.stdout, dumped, text)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + text)
        self.assertIn("vlan 6: nothing answers", r.stdout)
        if dump:
            board = [l for l in dumped.splitlines() if l.split()[1:2] == ["02:00:00:00:00:10"]]
            self.assertTrue(any("vlan 5, p 3" in l for l in board), dumped)
            self.assertTrue(any("ethertype 802.1Q-QinQ (0x88a8)" in l and "vlan 7, p 0" in l for l in board), dumped)
        if ping is not None:
            self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr + text)
            self.assertIn("3 packets transmitted, 3 received", ping.stdout)
            self.assertEqual(nc_out.returncode, 0, nc_out.stderr)
            self.assertIn(want, text, text)
        self.assertNotIn("Kernel panic", text)
        self.assertNotIn("Oops", text)


if __name__ == "__main__":
    unittest.main()
