"""IGMP between the PB42 board and a host namespace: GE0 is a host TAP
device in a namespace of the test's own holding 10.231.1.2/24; the board's
/init (igmp_ctl) gives eth0 10.231.1.1/24 and joins and leaves groups on
command. igmp_host.py, inside the namespace, watches the board's reports
on a packet socket (and the join's with tcpdump -vv), sends IGMPv3, IGMPv2,
IGMPv1 and malformed queries and another host's report with scapy, and
checks what the board answers. Traffic is a few dozen small frames; the
namespace is always removed. Without namespaces, /dev/net/tun, tcpdump or
scapy the test is skipped."""
import os
import shutil
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
from veska_boot import ELF, EMU, scratch_dir  # noqa: E402

NS = "veska-igmp-%d" % os.getpid()
TAP = "vtap0"
BOARD = "10.231.1.1"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "igmp-ctl.cpio")
# Debian's scapy belongs to the system's interpreter.
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def in_ns(*args, **kw):
    return subprocess.run(["ip", "netns", "exec", NS, *args], capture_output=True, **kw)


def why_not():
    if not shutil.which("ip"):
        return "no ip tool"
    if not shutil.which("tcpdump"):
        return "no tcpdump"
    if subprocess.run([PY, "-c", "import scapy.all"], capture_output=True).returncode:
        return "no python3-scapy"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    r = subprocess.run(["ip", "netns", "add", NS + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", NS + "-probe"], capture_output=True)
    return None


class Igmp(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        ip("netns", "add", NS)
        self.addCleanup(lambda: ip("netns", "del", NS, check=False))
        for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
            in_ns("sysctl", "-qw", key + "=1")
        # The namespace's own host stays quiet: no IGMP of its own.
        in_ns("sysctl", "-qw", "net.ipv4.conf.all.force_igmp_version=0")
        ip("-n", NS, "tuntap", "add", "dev", TAP, "mode", "tap")
        ip("-n", NS, "link", "set", TAP, "address", "02:00:00:00:00:aa")
        ip("-n", NS, "addr", "add", "10.231.1.2/24", "dev", TAP)
        ip("-n", NS, "link", "set", TAP, "up")

    def test_reports_and_queries(self):
        d = scratch_dir("veska-igmp-")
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
                if "igmp_ctl: ready" in line:
                    ready.set()
            ready.set()

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        ready.wait(timeout=240)
        self.assertIn("igmp_ctl: ready", "".join(lines), "".join(lines))

        r = in_ns(PY, os.path.join(HERE, "igmp_host.py"), TAP, BOARD, os.path.join(d, "join.pcap"), timeout=300,
                  text=True)
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(r.stdout, r.stderr)
        failed = [l for l in r.stdout.splitlines() if l.startswith("not ok")]
        self.assertEqual(failed, [], r.stdout + r.stderr + "".join(lines))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("join: two reports", r.stdout)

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
        self.assertNotIn("RTNL: assertion failed", text)


if __name__ == "__main__":
    unittest.main()
