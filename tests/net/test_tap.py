"""The PB42 board's GE0 on a host TAP device in a network namespace of the
test's own: frames sent from the host come back from the board's bounce
fixture, and the host's tcpdump (when installed) sees both directions. Traffic
is bounded in count and time; the namespace is always removed. Without the
right to make namespaces the test is skipped."""
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
from veska_boot import EMU, SELFTEST_ELF, scratch_dir

NS = "veska-ether-%d" % os.getpid()
TAP = "vtap0"
COUNT = 40


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def can_make_namespaces():
    if not shutil.which("ip"):
        return "no ip tool"
    r = subprocess.run(["ip", "netns", "add", NS + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", NS + "-probe"], capture_output=True)
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    return None


class TapBounce(unittest.TestCase):
    def setUp(self):
        why = can_make_namespaces()
        if why:
            self.skipTest(why)
        ip("netns", "add", NS)
        self.addCleanup(lambda: ip("netns", "del", NS, check=False))
        # No traffic of the host's own on the tap: only the test's frames.
        for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
            subprocess.run(["ip", "netns", "exec", NS, "sysctl", "-qw", key + "=1"], capture_output=True)
        ip("-n", NS, "tuntap", "add", "dev", TAP, "mode", "tap")
        ip("-n", NS, "link", "set", TAP, "up")

    def test_frames_from_the_host_come_back(self):
        d = scratch_dir("veska-tap-")
        self.addCleanup(shutil.rmtree, d, True)
        cap = os.path.join(d, "tap.pcap")
        mon = os.path.join(d, "monitor.sock")
        emu = subprocess.Popen(
            ["ip", "netns", "exec", NS, EMU, "-nographic", "-no-reboot", "-icount-limit", "20000000000",
             "-M", "ar7161", "-kernel", SELFTEST_ELF,
             "-append", "selftest=ag71xx machtype=PB42 ethaddr=02:00:00:00:00:10 ag71xx_test=bounce",
             "-device", "phy,bus=mdio0,addr=20,id=0x004dd072",
             "-netdev", "tap,id=t0,ifname=%s,script=no,downscript=no" % TAP, "-device", "gmac,unit=0,netdev=t0",
             "-monitor", "unix:%s,server=on,wait=off" % mon],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
            encoding="latin-1")
        self.addCleanup(lambda: emu.poll() is None and emu.kill())
        dump = None
        if shutil.which("tcpdump"):
            dump = subprocess.Popen(["ip", "netns", "exec", NS, "tcpdump", "-q", "-n", "-i", TAP, "-c",
                                     str(2 * COUNT), "-w", cap, "ether proto 0x88b5"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: dump.poll() is None and dump.kill())
        # The board is ready for frames once GE0's receive engine runs.
        ready = False
        deadline = time.time() + 120
        while time.time() < deadline and emu.poll() is None and not ready:
            time.sleep(0.2)
            try:
                with socket.socket(socket.AF_UNIX) as m:
                    m.connect(mon)
                    m.sendall(b"info network\n")
                    reply = b""
                    while b"(veska-emu)" not in reply:
                        chunk = m.recv(4096)
                        if not chunk:
                            break
                        reply += chunk
                ready = b"gmac0: netdev=t0 link=on rx-engine=on" in reply
            except OSError:
                continue
        out = []
        self.assertTrue(ready, "GE0 never started receiving")
        peer = subprocess.run(["ip", "netns", "exec", NS, sys.executable, os.path.join(HERE, "tap_peer.py"), TAP,
                               str(COUNT), "30"], capture_output=True, text=True, timeout=90)
        rest, err = emu.communicate(timeout=180)
        text = "".join(out) + rest
        self.assertEqual(peer.returncode, 0, peer.stdout + peer.stderr + text)
        # The case ran (it is not skipped), whatever its number among the cases.
        self.assertRegex(text, r"ok \d+ - ag71xx\.bounce(?! #)", text + err)
        self.assertRegex(text, r"\d+ passed, 0 failed")
        if dump:
            try:
                dump.wait(timeout=10)
            except subprocess.TimeoutExpired:
                dump.kill()
            r = subprocess.run(["tcpdump", "-n", "-r", cap], capture_output=True, text=True)
            lines = [l for l in r.stdout.splitlines() if l.strip() and not l[0].isspace()]
            self.assertEqual(len(lines), 2 * COUNT, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
